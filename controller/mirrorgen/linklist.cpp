/*
 * Turns link list bytes into `LinkRecord`s and hands them on one at a time. Two loaders, one for a
 * path and one for a stream, gather the whole text under the size cap; `ForEachLink` then walks it
 * with a `CsvReader` and passes the usable rows to a sink. The sink either fills a vector or feeds
 * a `MirrorDigest`, so both routes share the same row checks and number rules. The text has to
 * stay alive during the walk, because the reader holds a view of it, not a copy.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "controller/mirrorgen/csv_reader.hpp"
#include "controller/mirrorgen/mirrorgen.hpp"
#include "utils/format.hpp"
#include "utils/sys_error.hpp"
#include "utils/text.hpp"

namespace torvane::mirrorgen {
namespace {

quor::Err TooLarge() { return util::Errorf("link list larger than %d bytes", kMaxLinkListBytes); }

// Control characters (C0, DEL, C1) and the Unicode line and paragraph separators:
// any of them would break a line of the rendered text.
bool HasControl(std::string_view s) {
  // C1 controls are the UTF-8 bytes C2 80 to C2 9F, and the separators are E2 80 A8 and E2 80 A9;
  // the index tests keep a sequence cut off at the end from being read past it.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return true;
  }
  return false;
}

quor::Result<std::string> ReadAll(std::istream& in) {
  std::string data;
  char chunk[1 << 16];
  while (in) {
    in.read(chunk, sizeof chunk);
    // The last read usually comes up short and sets the fail bit, yet `gcount` still tells how
    // many bytes arrived, so they are kept before the loop ends.
    size_t got = static_cast<size_t>(in.gcount());
    if (data.size() + got > kMaxLinkListBytes) return TooLarge();
    data.append(chunk, got);
  }
  if (in.bad()) return quor::MakeError("read link list: stream failure");
  return data;
}

}  // namespace

std::string_view TrimLen(std::string_view s) {
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return util::TrimSpace(s);
}

int64_t Atoi(std::string_view s) {
  s = TrimLen(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate the magnitude in unsigned arithmetic and saturate.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool over = false;
  for (char ch : s) {
    // A bad character gives 0 even after the value has overflowed, which is why the scan goes on
    // once `over` is set.
    if (ch < '0' || ch > '9') return 0;
    unsigned d = static_cast<unsigned>(ch - '0');
    // Tests v * 10 + d > limit without computing it. For a positive number with v =
    // 922337203685477580, digit 7 gives (limit - 7) / 10 = v and fits, while digit 8 gives one
    // less and saturates.
    if (!over && (v > (limit - d) / 10)) over = true;
    if (!over) v = v * 10 + d;
  }
  if (over) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the int64 minimum with no
  // signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

quor::Err ForEachLink(std::string_view text, quor::QuorLogger* log, const std::function<void(LinkRecord&&)>& sink) {
  if (text.size() > kMaxLinkListBytes) return TooLarge();
  CsvReader reader(text);
  std::vector<std::string_view> f;
  int line = 0;
  if (quor::Err err = reader.Read(f, &line)) return err;  // the header; an empty input gives EOF

  for (;;) {
    quor::Err err = reader.Read(f, &line);
    if (err.Is(ErrEOF())) break;
    if (err) return err;
    // The header fixes the width of all records, so a header under sixteen columns means every row
    // is skipped here, without an error.
    if (f.size() < kLinkListColumns) continue;

    std::string_view t[kLinkListColumns];
    bool control = false;
    for (size_t k = 0; k < kLinkListColumns; ++k) {
      t[k] = TrimLen(f[k]);
      control = control || HasControl(t[k]);
    }
    if (control) {
      if (log) log->Warn(util::Sprintf("[mirror] link list line %d: a field holds a control character, row skipped", line));
      continue;
    }
    // The record copies the text out of the fields, whose views end with the next `Read`.
    LinkRecord r;
    r.LinkID = t[0];
    r.LinkSign = t[1];
    r.LinkCollect = Atoi(t[2]);
    r.MaxPacketCount = Atoi(t[3]);
    r.MaxSnapBytes = Atoi(t[4]);
    r.LinkDevName = t[5];
    r.LinkPortName = t[6];
    r.LinkPortBW = Atoi(t[7]);
    r.LinkPortDir = t[8];
    r.MirrorNodeName = t[9];
    r.MirrorNicName = t[10];
    r.MirrorNicIP = t[11];
    r.MirrorSrcIP = t[12];
    r.LinkPortTag = t[13];
    r.PreviousLinkID = t[14];
    r.NextLinkID = t[15];
    sink(std::move(r));
  }
  return nullptr;
}

quor::Result<std::vector<LinkRecord>> ParseCSVText(std::string_view text, quor::QuorLogger* log) {
  std::vector<LinkRecord> out;
  quor::Err err = ForEachLink(text, log, [&](LinkRecord&& r) { out.push_back(std::move(r)); });
  if (err) return err;
  return out;
}

quor::Result<std::vector<LinkRecord>> ParseCSVFrom(std::istream& in, quor::QuorLogger* log) {
  auto data = ReadAll(in);
  if (!data.ok()) return data.error();
  return ParseCSVText(*data, log);
}

quor::Result<std::string> ReadLinkListFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Errorf("open %s: %s", path, util::ErrnoText(errno));
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxLinkListBytes)
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  quor::Err err;
  size_t used = 0;
  for (;;) {
    // Read straight into the buffer; it grows only when the file grew (or is no regular file).
    if (data.size() - used < (1 << 16)) data.resize(std::max(data.capacity(), used + (1 << 16)));
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = util::Errorf("read %s: %s", path, util::ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // Checked on the bytes really read, so a file that grows, or a device with no useful size, is
    // stopped too.
    if (used > kMaxLinkListBytes) {
      err = TooLarge();
      break;
    }
  }
  ::close(fd);
  data.resize(std::min(used, data.size()));
  if (err) return err;
  return data;
}

quor::Result<std::vector<LinkRecord>> ParseCSV(const std::string& path, quor::QuorLogger* log) {
  auto data = ReadLinkListFile(path);
  if (!data.ok()) return data.error();
  return ParseCSVText(*data, log);
}

quor::Result<MirrorTables> ReadMirrorTables(const std::string& path, quor::QuorLogger* log) {
  MirrorDigest digest;
  {
    // The block frees the file text before `Finish` builds the tables; the digest can do without
    // it since each record owns its strings.
    auto data = ReadLinkListFile(path);
    if (!data.ok()) return data.error();
    if (quor::Err err = ForEachLink(*data, log, [&](LinkRecord&& r) { digest.Add(std::move(r)); })) return err;
  }
  return digest.Finish();
}

}  // namespace torvane::mirrorgen
