// Syslog parsing: the two formats, the fallbacks for what cannot be read,
// the record a message becomes, and the TCP framing.
#include "host/syslog_parse.hpp"

#include <gtest/gtest.h>

namespace host::syslog {
namespace {

// Fixed so that results do not depend on the clock. RFC 3164 times carry no year, so the expected
// seconds below follow from this one: "Mar  1 09:00:00" must come out as 1772355600, one hour
// before it.
const quor::Time kReceived = quor::Time::Unix(1772359200);  // 2026-03-01T10:00:00Z

TEST(SyslogParse, ReadsBothFormats) {
  struct Case {
    const char* name;
    std::string line;
    int facility, severity;
    bool rfc5424;
    int64_t time;  // Unix seconds; 0: none read
    const char *host, *app, *proc, *msgid, *sd, *text;
  };
  // The number in angle brackets is facility * 8 + severity: 34 gives 4 and 2, 165 gives 20 and 5.
  // 192 would need facility 24, so that line is kept whole as text, with the defaults 1 and 5.
  // "Dec 31" would lie ahead of the receipt time in 2026, so it must land in 2025. When only the
  // part after a valid priority cannot be read, the text starts behind the priority.
  const Case cases[] = {
      {"RFC 5424", "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - \xEF\xBB\xBF'su root' failed",
       4, 2, true, 1065910455, "mymachine.example.com", "su", "", "ID47", "", "'su root' failed"},
      {"RFC 5424 with structured data",
       "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - [ex@32473 iut=\"3\" a=\"x\\\"]\"][b@1] event",
       20, 5, true, 1061727255, "192.0.2.1", "myproc", "8710", "", "[ex@32473 iut=\"3\" a=\"x\\\"]\"][b@1]", "event"},
      {"RFC 5424 all nil, no message", "<13>1 - - - - - -", 1, 5, true, 0, "", "", "", "", "", ""},
      {"RFC 3164 with pid", "<38>Feb  5 17:32:18 gw sshd[4321]: Accepted publickey", 4, 6, false, 1770312738, "gw",
       "sshd", "4321", "", "", "Accepted publickey"},
      {"RFC 3164 from last year", "<38>Dec 31 23:59:59 gw cron: tick", 4, 6, false, 1767225599, "gw", "cron", "", "",
       "", "tick"},
      {"RFC 3164 without host", "<30>Mar  1 09:00:00 ntpd: drift", 3, 6, false, 1772355600, "", "ntpd", "", "", "",
       "drift"},
      {"no priority", "plain words: here", 1, 5, false, 0, "", "", "", "", "", "plain words: here"},
      {"priority out of range", "<192>1 - h a p m - x", 1, 5, false, 0, "", "", "", "", "", "<192>1 - h a p m - x"},
      {"bad RFC 5424 time falls back", "<13>1 yesterday h a p m - x", 1, 5, false, 0, "", "", "", "", "",
       "1 yesterday h a p m - x"},
      {"unclosed structured data", "<13>1 - h a p m [x y=\"1 tail", 1, 5, false, 0, "", "", "", "", "",
       "1 - h a p m [x y=\"1 tail"},
      {"trailing line end", "<14>hello\r\n", 1, 6, false, 0, "", "", "", "", "", "hello"},
  };
  for (const auto& c : cases) {
    Message m = Parse(c.line, kReceived);
    EXPECT_EQ(m.facility, c.facility) << c.name;
    EXPECT_EQ(m.severity, c.severity) << c.name;
    EXPECT_EQ(m.rfc5424, c.rfc5424) << c.name;
    // Only whole seconds are compared, so the fractions in the RFC 5424 rows go unchecked here.
    EXPECT_EQ(m.time ? m.time->sec : 0, c.time) << c.name;
    EXPECT_EQ(m.hostname, c.host) << c.name;
    EXPECT_EQ(m.app_name, c.app) << c.name;
    EXPECT_EQ(m.proc_id, c.proc) << c.name;
    EXPECT_EQ(m.msg_id, c.msgid) << c.name;
    EXPECT_EQ(m.structured_data, c.sd) << c.name;
    EXPECT_EQ(m.text, c.text) << c.name;
  }
}

// Priority 11 is 1 * 8 + 3, hence "user" and "err". The tag map is compared as a whole, so the nil
// message id must leave no tag at all, not an empty one.
TEST(SyslogParse, RecordCarriesTagsFieldsAndTheTime) {
  auto rec = ToRecord(Parse("<11>1 - web nginx 77 - - upstream down", kReceived), "n1", "r1", kReceived);
  EXPECT_EQ(rec.NodeID, "n1");
  EXPECT_EQ(rec.Time_, kReceived);  // the message gave none
  const std::map<std::string, std::string> tags = {{"Severity", "err"}, {"Facility", "user"}, {"Hostname", "web"},
                                                   {"AppName", "nginx"}, {"ProcID", "77"},     {"nodeid", "n1"},
                                                   {"rootid", "r1"}};
  EXPECT_EQ(rec.Tags, tags);
  EXPECT_EQ(rec.Fields.at("message"), "upstream down");
  EXPECT_EQ(rec.Fields.count("structured_data"), 0u);
  EXPECT_EQ(FacilityName(23), "local7");
  EXPECT_EQ(FacilityName(24), "");
}

// The input is twice the bound plus the priority. Only the upper limit is checked, not the exact
// place of the cut.
TEST(SyslogParse, LongInputIsCutAtTheBound) {
  std::string line = "<13>" + std::string(kMaxMessageBytes * 2, 'x');
  EXPECT_LE(Parse(line, kReceived).text.size(), kMaxMessageBytes);
}

// The framer is passed by reference so that a frame begun in one chunk can end in the next. Each
// view is copied into a string at once, as it need not outlive the callback.
std::vector<std::string> Frames(StreamFramer& f, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) f.Feed(c, [&](std::string_view m) { out.emplace_back(m); });
  return out;
}

TEST(StreamFramer, OctetCountingAndLinesInAnyChunks) {
  // "<13>counted" is 11 bytes long, and "x\ny z" is 5, so the newline inside that last frame
  // belongs to the message. Between lines, a carriage return is dropped and an empty line yields
  // no frame.
  const std::string stream = "11 <13>counted\n<13>line one\r\n\n<13>line two\n5 x\ny z";
  const std::vector<std::string> want = {"<13>counted", "<13>line one", "<13>line two", "x\ny z"};
  // Both ends are included, so one chunk may be empty. A cut at 1 splits the count "11" itself.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    StreamFramer f;
    EXPECT_EQ(Frames(f, {stream.substr(0, cut), stream.substr(cut)}), want) << "cut at " << cut;
  }
  StreamFramer bytewise;
  std::vector<std::string> chunks;
  for (char c : stream) chunks.emplace_back(1, c);
  EXPECT_EQ(Frames(bytewise, chunks), want);
}

TEST(StreamFramer, OversizedFramesAreSkippedAndTheStreamStaysInStep) {
  StreamFramer f(16);
  // With a limit of 16, the 20 counted bytes must be passed over exactly, or "<13>after count" (15
  // bytes) would be lost. The huge count must not be waited for: reading resumes after its
  // newline, so "last" still arrives.
  auto got = Frames(f, {"20 " + std::string(20, 'a') + "<13>after count\n" + std::string(40, 'b') + "\nnext line\n" +
                        "99999999999 junk\nlast\n"});
  EXPECT_EQ(got, (std::vector<std::string>{"<13>after count", "next line", "last"}));
  EXPECT_EQ(f.oversized(), 3u);
}

}  // namespace
}  // namespace host::syslog
