#include "controller/api/restful/engine/fileserver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "utils/sniff.hpp"
#include "utils/text.hpp"

namespace torvane::restful::engine {

// ---------------------------------------------------------------- paths

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (auto e : elements) {
    if (e.empty() && !any) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return {};
}

bool Within(std::string_view path, std::string_view root) {
  std::string p = CleanPath(path), r = CleanPath(root);
  if (r == ".") return p != ".." && p.rfind("../", 0) != 0 && p.front() != '/';
  if (p == r) return true;
  if (r == "/") return p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

bool ContainsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  size_t pos = 0;
  while (true) {
    size_t end = v.find('/', pos);
    std::string_view seg = v.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (seg == "..") return true;
    if (end == std::string_view::npos) return false;
    pos = end + 1;
  }
}

// ---------------------------------------------------------------- types and dates

std::string TypeByExtension(std::string_view ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower = util::AsciiLower(ext);
  for (const auto& [e, t] : kTypes)
    if (lower == e) return t;
  return {};
}

namespace {
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

bool Digits(std::string_view s, int* out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool Clock(std::string_view s, std::tm* tm) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && Digits(s.substr(0, 2), &tm->tm_hour) &&
         Digits(s.substr(3, 2), &tm->tm_min) && Digits(s.substr(6, 2), &tm->tm_sec) && tm->tm_hour < 24 &&
         tm->tm_min < 60 && tm->tm_sec < 61;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos >= s.size()) break;
    size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}
}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHTTPDate(std::string_view text, std::time_t* out) {
  if (text.size() > 64) return false;
  auto f = Fields(text);
  std::tm tm{};
  int year = 0, day = 0, month = -1;
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (!Digits(f[1], &day) || f[1].size() != 2 || (month = MonthIndex(f[2])) < 0 || f[3].size() != 4 ||
        !Digits(f[3], &year) || !Clock(f[4], &tm))
      return false;
  } else if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT") {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view d = f[1];
    if (d.size() != 9 || d[2] != '-' || d[6] != '-' || !Digits(d.substr(0, 2), &day) ||
        (month = MonthIndex(d.substr(3, 3))) < 0 || !Digits(d.substr(7, 2), &year) || !Clock(f[2], &tm))
      return false;
    year += year < 69 ? 2000 : 1900;
  } else if (f.size() == 5) {
    // Sun Nov  6 08:49:37 1994
    if ((month = MonthIndex(f[1])) < 0 || !Digits(f[2], &day) || f[2].size() > 2 || !Clock(f[3], &tm) ||
        f[4].size() != 4 || !Digits(f[4], &year))
      return false;
  } else {
    return false;
  }
  if (day < 1 || day > 31) return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  *out = timegm(&tm);
  return true;
}

// ---------------------------------------------------------------- replies

void Error(Context& c, std::string_view text, int status) {
  // A plain-text error must not claim the encoding of the file it replaces.
  c.DeleteHeader("Content-Length");
  c.DeleteHeader("Content-Encoding");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  c.Data(status, "text/plain; charset=utf-8", body);
}

namespace {

void LocalRedirect(Context& c, std::string target) {
  if (!c.Request().query.empty()) target += "?" + c.Request().query;
  c.SetHeader("Location", target);
  c.Status(301);
  c.WriteHeaderNow();
}

// Go's path.Base for URL paths.
std::string BaseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? "/" : std::string(p);
}

void OpenError(Context& c, int err) {
  if (err == ENOENT || err == ENOTDIR) return Error(c, "404 page not found", 404);
  if (err == EACCES || err == EPERM) return Error(c, "403 Forbidden", 403);
  Error(c, "500 Internal Server Error", 500);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAt(int fd, int64_t offset, int64_t length, std::string* out) {
  size_t base = out->size();
  out->resize(base + static_cast<size_t>(length));
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out->data() + base + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool IsZeroTime(std::time_t t) { return t == 0; }

void SetLastModified(Context& c, std::time_t mtime) {
  if (!IsZeroTime(mtime)) c.SetHeader("Last-Modified", FormatHTTPDate(mtime));
}

void WriteNotModified(Context& c) {
  c.DeleteHeader("Content-Type");
  c.DeleteHeader("Content-Length");
  c.DeleteHeader("Content-Encoding");
  c.Status(304);
  c.WriteHeaderNow();
}

enum class Cond { kNone, kTrue, kFalse };

bool IsGetOrHead(const quor::HttpRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

// No ETag is ever set on these replies, so only "*" matches an entity tag.
bool ListHasStar(std::string_view list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    pos = end + 1;
  }
  return false;
}

Cond CheckIfMatch(const quor::HttpRequest& r) {
  std::string im = r.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  return ListHasStar(im) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const quor::HttpRequest& r, std::time_t mtime) {
  std::string ius = r.Header("If-Unmodified-Since");
  std::time_t t;
  if (ius.empty() || IsZeroTime(mtime) || !ParseHTTPDate(ius, &t)) return Cond::kNone;
  return mtime <= t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const quor::HttpRequest& r) {
  std::string inm = r.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  return ListHasStar(inm) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const quor::HttpRequest& r, std::time_t mtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ims = r.Header("If-Modified-Since");
  std::time_t t;
  if (ims.empty() || IsZeroTime(mtime) || !ParseHTTPDate(ims, &t)) return Cond::kNone;
  return mtime <= t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const quor::HttpRequest& r, std::time_t mtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ir = r.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir.front() == '"' || ir.rfind("W/", 0) == 0) return Cond::kFalse;  // an entity tag: ours have none
  std::time_t t;
  if (IsZeroTime(mtime) || !ParseHTTPDate(ir, &t)) return Cond::kFalse;
  return t == mtime ? Cond::kTrue : Cond::kFalse;
}

// True when the reply is complete; `range` is the Range header still to honour.
bool CheckPreconditions(Context& c, std::time_t mtime, std::string* range) {
  const auto& r = c.Request();
  Cond ch = CheckIfMatch(r);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, mtime);
  if (ch == Cond::kFalse) {
    c.Status(412);
    c.WriteHeaderNow();
    return true;
  }
  switch (CheckIfNoneMatch(r)) {
    case Cond::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(c);
      } else {
        c.Status(412);
        c.WriteHeaderNow();
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mtime) == Cond::kFalse) {
        WriteNotModified(c);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.Header("Range");
  if (!range->empty() && CheckIfRange(r, mtime) == Cond::kFalse) range->clear();
  return false;
}

struct ByteRange {
  int64_t start = 0, length = 0;
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

RangeResult ParseRanges(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (s.empty()) return RangeResult::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view ra = TrimOws(s.substr(pos, end - pos));
    pos = end + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view first = TrimOws(ra.substr(0, dash)), last = TrimOws(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      int64_t n;
      if (last.empty() || last.front() == '-' || !ParseInt64(last, &n)) return RangeResult::kInvalid;
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t a;
      if (!ParseInt64(first, &a)) return RangeResult::kInvalid;
      if (a >= size) {
        no_overlap = true;
        continue;
      }
      r.start = a;
      if (last.empty()) {
        r.length = size - a;
      } else {
        int64_t b;
        if (!ParseInt64(last, &b) || a > b) return RangeResult::kInvalid;
        if (b >= size) b = size - 1;
        r.length = b - a + 1;
      }
    }
    out->push_back(r);
  }
  if (no_overlap && out->empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) b += hex[rng() & 15];
  return b;
}

void ServeContent(Context& c, const std::string& name, std::time_t mtime, int64_t size, int fd) {
  SetLastModified(c, mtime);
  std::string range_header;
  if (CheckPreconditions(c, mtime, &range_header)) return;

  std::string ctype = c.ResponseHeader("Content-Type");
  bool have_type = std::any_of(c.Response().headers.begin(), c.Response().headers.end(),
                               [](const auto& h) { return util::EqualFold(h.first, "Content-Type"); });
  if (!have_type) {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      std::string head;
      int64_t n = std::min<int64_t>(size, 512);
      if (!ReadAt(fd, 0, n, &head)) return Error(c, "500 Internal Server Error", 500);
      ctype = util::SniffContentType(head);
    }
    c.SetHeader("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (ParseRanges(range_header, size, &ranges)) {
    case RangeResult::kOk:
      break;
    case RangeResult::kNoOverlap:
      if (size == 0) {
        ranges.clear();
        break;
      }
      c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return Error(c, "invalid range: failed to overlap", 416);
    case RangeResult::kInvalid:
      return Error(c, "invalid range", 416);
  }
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  if (sum > size) ranges.clear();  // more bytes than the file: a careless or hostile client

  bool head_only = c.Request().method == "HEAD";
  std::string body;
  int code = 200;
  if (ranges.size() == 1) {
    code = 206;
    c.SetHeader("Content-Range", ranges[0].ContentRange(size));
    if (!head_only && !ReadAt(fd, ranges[0].start, ranges[0].length, &body))
      return Error(c, "500 Internal Server Error", 500);
    if (head_only) body.clear();
    sum = ranges[0].length;
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = Boundary();
    for (const auto& r : ranges) {
      body += "--" + boundary + "\r\nContent-Range: " + r.ContentRange(size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      if (!ReadAt(fd, r.start, r.length, &body)) return Error(c, "500 Internal Server Error", 500);
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    c.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    sum = static_cast<int64_t>(body.size());
    if (head_only) body.clear();
  } else {
    if (!head_only && !ReadAt(fd, 0, size, &body)) return Error(c, "500 Internal Server Error", 500);
    sum = size;
  }
  c.SetHeader("Accept-Ranges", "bytes");
  if (c.ResponseHeader("Content-Encoding").empty()) c.SetHeader("Content-Length", std::to_string(sum));
  c.Status(code);
  c.Write(body);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// A relative URL for a directory entry: percent-encoded, "./" in front when
// the name would otherwise read as a scheme.
std::string EntryHref(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : name) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(ch)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  size_t colon = out.find(':');
  if (colon != std::string::npos && out.find('/') > colon) out = "./" + out;
  return out;
}

void DirList(Context& c, int fd) {
  int dup = ::dup(fd);
  DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!dir) {
    if (dup >= 0) ::close(dup);
    return Error(c, "Error reading directory", 500);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    bool is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    names.push_back(std::string(n) + (is_dir ? "/" : ""));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) body += "<a href=\"" + HtmlEscape(EntryHref(n)) + "\">" + HtmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  c.Data(200, "text/html; charset=utf-8", c.Request().method == "HEAD" ? std::string() : body);
}

std::string TrimTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void ServeFile(Context& c, const std::string& name, const std::string& root) {
  const std::string& url = c.Request().path;
  if (ContainsDotDot(url)) return Error(c, "invalid URL path", 400);
  if (url.find('\0') != std::string::npos || name.find('\0') != std::string::npos)
    return Error(c, "404 page not found", 404);
  if (!root.empty() && !Within(name, root)) return Error(c, "invalid URL path", 400);
  constexpr std::string_view kIndex = "/index.html";
  if (url.size() >= kIndex.size() && url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0)
    return LocalRedirect(c, "./");

  std::string full = name.empty() ? "." : name;
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OpenError(c, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OpenError(c, errno);
  std::string served = full;

  if (S_ISDIR(st.st_mode)) {
    if (url.empty() || url.back() != '/') return LocalRedirect(c, BaseOf(url) + "/");
    std::string index = TrimTrailingSlash(full) + "/index.html";
    Fd ifd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat ist {};
    if (ifd.get() >= 0 && ::fstat(ifd.get(), &ist) == 0) {
      fd = std::move(ifd);
      st = ist;
      served = index;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    if (CheckIfModifiedSince(c.Request(), st.st_mtime) == Cond::kFalse) return WriteNotModified(c);
    SetLastModified(c, st.st_mtime);
    return DirList(c, fd.get());
  }
  ServeContent(c, served, st.st_mtime, static_cast<int64_t>(st.st_size), fd.get());
}

}  // namespace torvane::restful::engine
