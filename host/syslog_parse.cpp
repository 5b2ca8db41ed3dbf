/*
 * Turns one syslog line into a Message, and a Message into the record the log store takes. Parse
 * reads the priority, then tries the RFC 5424 layout on copies of the cursor and the message; if
 * that fails it goes back to the same spot and reads the BSD layout, where whatever cannot be
 * recognised stays in the text. The small readers share one Cursor passed by reference, so each
 * field starts where the last one ended. ToRecord then maps the fields to tags and leaves out
 * empty ones.
 */
#include "host/syslog_parse.hpp"

#include <array>

namespace host::syslog {
namespace {

// Indexed by facility number, so the order carries the meaning: 4 is "auth", 16 is "local0".
constexpr std::array<std::string_view, 24> kFacilities = {
    "kern",     "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",     "cron",   "authpriv", "ftp",  "ntp",    "security", "console", "solaris-cron",
    "local0",   "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
constexpr std::array<std::string_view, 8> kSeverities = {"emerg",  "alert", "crit", "err",
                                                         "warning", "notice", "info", "debug"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the line; every read checks the end.
struct Cursor {
  // A view into the caller's line, which must outlive the cursor; results are copied into strings
  // before Parse returns.
  std::string_view s;
  size_t i = 0;
  bool End() const { return i >= s.size(); }
  char Peek() const { return End() ? '\0' : s[i]; }
  bool Eat(char c) {
    // Peek gives '\0' at the end, so without the End test Eat('\0') would succeed there and step
    // past the text.
    if (Peek() != c || End()) return false;
    ++i;
    return true;
  }
  // Up to the next space (or the end).
  std::string_view Word() {
    // Stops on the space without consuming it, so callers Eat it next; two spaces in a row give an
    // empty word.
    size_t b = i;
    while (!End() && s[i] != ' ') ++i;
    return s.substr(b, i - b);
  }
  std::string_view Rest() const { return End() ? std::string_view() : s.substr(i); }
};

// "<PRI>", 0..191 in at most three digits without a leading zero (except "0").
bool ReadPri(Cursor& c, int* pri) {
  // Works on a copy, so a rejected priority leaves c at the '<' and those characters stay part of
  // the message.
  Cursor t = c;
  if (!t.Eat('<')) return false;
  int v = 0, n = 0;
  while (Digit(t.Peek()) && n < 3) v = v * 10 + (t.s[t.i++] - '0'), ++n;
  // The loop stops after three digits, so "<1234>" fails here on the missing '>'.
  if (n == 0 || !t.Eat('>') || v > 191) return false;
  // c has not moved yet, so c.i + 1 is the first digit: "<0>" passes, "<013>" does not.
  if (n > 1 && c.s[c.i + 1] == '0') return false;
  *pri = v;
  c = t;
  return true;
}

std::string Nil(std::string_view w) { return w == "-" ? std::string() : std::string(w); }

int YearOf(const quor::Time& t) {
  // Rounds down rather than toward zero: second -1 gives day -1, which is in 1969, not day 0.
  int64_t days = t.sec / 86400 - (t.sec % 86400 < 0 ? 1 : 0), year;
  unsigned month, day;
  quor::CivilFromDays(days, &year, &month, &day);
  return static_cast<int>(year);
}

// "Mmm dd hh:mm:ss " (the day may be padded with a space), taken as UTC in
// the year of `received`, or the year before when that would lie more than a
// day ahead (a message from 31 December read on 1 January).
bool Read3164Time(Cursor& c, const quor::Time& received, quor::Time* out) {
  std::string_view s = c.Rest();
  // The layout is fixed at 16 bytes, so the length test must come first; the indexing below relies
  // on it.
  if (s.size() < 16 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':' || s[15] != ' ') return false;
  int month = -1;
  for (size_t m = 0; m < kMonths.size(); ++m)
    if (s.substr(0, 3) == kMonths[m]) month = static_cast<int>(m) + 1;
  if (month < 0) return false;
  auto two = [&](size_t at, bool space_ok, int* v) {
    char a = s[at], b = s[at + 1];
    if (!(Digit(a) || (space_ok && a == ' ')) || !Digit(b)) return false;
    *v = (a == ' ' ? 0 : (a - '0') * 10) + (b - '0');
    return true;
  };
  int day, h, mi, se;
  if (!two(4, true, &day) || !two(7, false, &h) || !two(10, false, &mi) || !two(13, false, &se)) return false;
  // Second 60 is let through for leap seconds and carries into the next minute in the sum below.
  if (day < 1 || day > 31 || h > 23 || mi > 59 || se > 60) return false;
  int year = YearOf(received);
  auto at = [&](int y) {
    return quor::Time::Unix(quor::DaysFromCivil(y, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            h * 3600 + mi * 60 + se);
  };
  quor::Time t = at(year);
  if (t.sec > received.sec + 86400) t = at(year - 1);
  *out = t;
  // Counts the trailing space too, leaving the cursor on the host or tag.
  c.i += 16;
  return true;
}

// RFC 5424's STRUCTURED-DATA: "-" or one or more "[id k="v" ...]" with \" \\ \] escapes.
bool ReadStructuredData(Cursor& c, std::string* out) {
  if (c.Peek() == '-') {
    ++c.i;
    return true;
  }
  size_t b = c.i;
  if (c.Peek() != '[') return false;
  // Elements follow each other directly; a space after a ']' ends the structured data.
  while (c.Peek() == '[' && !c.End()) {
    ++c.i;
    bool quoted = false;
    while (true) {
      if (c.End()) return false;
      char ch = c.s[c.i++];
      if (quoted) {
        // Skips the escaped character, so in [x k="a\"]"] neither the escaped quote nor the
        // bracket inside the value ends anything.
        if (ch == '\\' && !c.End()) ++c.i;
        else if (ch == '"') quoted = false;
      } else if (ch == '"') {
        quoted = true;
      } else if (ch == ']') {
        break;
      }
    }
  }
  *out = std::string(c.s.substr(b, c.i - b));
  return true;
}

// The cursor is taken by value, but m may already hold a time or structured data when this returns
// false, so callers must pass a Message they can discard.
bool Parse5424(Cursor c, Message* m) {
  if (!c.Eat('1') || !c.Eat(' ')) return false;
  std::string_view ts = c.Word();
  if (!c.Eat(' ')) return false;
  if (ts != "-") {
    quor::Time t;
    if (!quor::ParseRFC3339(std::string(ts), &t)) return false;
    m->time = t;
  }
  std::string_view host = c.Word(), app, proc, msgid;
  if (!c.Eat(' ')) return false;
  app = c.Word();
  if (!c.Eat(' ')) return false;
  proc = c.Word();
  if (!c.Eat(' ')) return false;
  msgid = c.Word();
  if (!c.Eat(' ')) return false;
  // Absent fields are sent as "-", so an empty word means a doubled space and the line is not this
  // format.
  if (host.empty() || app.empty() || proc.empty() || msgid.empty()) return false;
  if (!ReadStructuredData(c, &m->structured_data)) return false;
  if (!c.End() && !c.Eat(' ')) return false;
  std::string_view text = c.Rest();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // the UTF-8 BOM that may begin MSG
  m->hostname = Nil(host);
  m->app_name = Nil(app);
  m->proc_id = Nil(proc);
  m->msg_id = Nil(msgid);
  m->text = std::string(text);
  m->rfc5424 = true;
  return true;
}

// "TAG[PID]: MSG" or "TAG: MSG"; a tag is at most 48 characters of letters,
// digits and "-_./". Anything else is all message.
void Parse3164Content(std::string_view rest, Message* m) {
  size_t i = 0;
  // A longer tag stops at 48 on another tag character, which is neither '[' nor ':', so the whole
  // text becomes the message.
  while (i < rest.size() && i < 48) {
    char ch = rest[i];
    if (!(Digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_' || ch == '.' ||
          ch == '/'))
      break;
    ++i;
  }
  if (i > 0 && i < rest.size()) {
    std::string_view tag = rest.substr(0, i), pid;
    size_t j = i;
    if (rest[j] == '[') {
      size_t close = rest.find(']', j);
      // Without a close bracket in reach j stays on '[', the colon test fails and nothing is split
      // off.
      if (close != std::string_view::npos && close - j <= 32) {
        pid = rest.substr(j + 1, close - j - 1);
        j = close + 1;
      }
    }
    // For "cron[9]: over tcp", i is 4, close is 6 and j is 7, giving "cron", "9" and "over tcp".
    if (j < rest.size() && rest[j] == ':') {
      m->app_name = std::string(tag);
      m->proc_id = std::string(pid);
      ++j;
      // Drops a single space only; further indentation belongs to the message.
      if (j < rest.size() && rest[j] == ' ') ++j;
      m->text = std::string(rest.substr(j));
      return;
    }
  }
  m->text = std::string(rest);
}

}  // namespace

std::string_view FacilityName(int facility) {
  return facility >= 0 && facility < static_cast<int>(kFacilities.size()) ? kFacilities[facility] : std::string_view();
}

std::string_view SeverityName(int severity) {
  return severity >= 0 && severity < static_cast<int>(kSeverities.size()) ? kSeverities[severity] : std::string_view();
}

Message Parse(std::string_view line, const quor::Time& received) {
  if (line.size() > kMaxMessageBytes) line = line.substr(0, kMaxMessageBytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
  Message m;
  Cursor c{line};
  int pri = 13;  // RFC 3164: a message without a priority is user.notice
  if (ReadPri(c, &pri)) {
    // The priority is facility * 8 + severity: 11 gives 1 and 3, "user" and "err".
    m.facility = pri / 8;
    m.severity = pri % 8;
    Message full = m;
    if (Parse5424(c, &full)) return full;
  } else {
    m.facility = 1;
    m.severity = 5;
  }
  quor::Time t;
  if (Read3164Time(c, received, &t)) {
    m.time = t;
    // The host name follows the time; a word ending in ':' is a tag instead.
    Cursor h = c;
    std::string_view host = h.Word();
    // In "gw cron[9]: over tcp" the host is "gw"; in "cron[9]: over tcp" the '[' marks a tag, so
    // the cursor stays put for Parse3164Content.
    if (!host.empty() && host.back() != ':' && host.find('[') == std::string_view::npos && h.Eat(' ')) {
      m.hostname = std::string(host);
      c = h;
    }
  }
  Parse3164Content(c.Rest(), &m);
  return m;
}

quor::LogRecord ToRecord(const Message& m, const std::string& node_id, const std::string& root_id,
                         const quor::Time& received) {
  quor::LogRecord r;
  r.Time_ = m.time.value_or(received);
  r.NodeID = node_id;
  auto tag = [&](const char* key, std::string_view v) {
    // An empty value gets no tag at all, so readers must expect tags to be missing.
    if (!v.empty()) r.Tags[key] = std::string(v);
  };
  tag("Severity", SeverityName(m.severity));
  tag("Facility", FacilityName(m.facility));
  tag("Hostname", m.hostname);
  tag("AppName", m.app_name);
  tag("ProcID", m.proc_id);
  tag("MsgID", m.msg_id);
  tag("nodeid", node_id);
  tag("rootid", root_id);
  r.Fields["message"] = m.text;
  if (!m.structured_data.empty()) r.Fields["structured_data"] = m.structured_data;
  return r;
}

}  // namespace host::syslog
