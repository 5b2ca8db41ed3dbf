// The log routes end to end through the real host program, its syslog
// receiver on (UDP and TCP on loopback, 127.0.0.1 being a seeded node's
// address): messages a node sends are found by the log query and in the log
// export; log parsers are saved and deleted; a node's collection is read,
// and setting it needs the root's write right. Every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "tests/kit/real_host.hpp"

namespace {

using namespace torvane::testkit;

// ---- Logs: syslog from a node's address over UDP and TCP, found by query and export ----

constexpr const char* kLogsSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
nodes:
  - {id: node-hq-1, name: hq-gateway, network: net-hq, torvane: true, addresses: [127.0.0.1]}
  - {id: node-hq-2, name: hq-spare, network: net-hq, torvane: true}
logs:
  - {node: node-hq-2, time: "2026-03-01T10:00:00Z", tags: {Severity: warning}, fields: {message: seeded record}}
admin:
  username: admin
  email: admin@torvane.local
)";

class LogsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(real_.Start(kLogsSeed, {"--syslog-udp", "127.0.0.1:0", "--syslog-tcp", "127.0.0.1:0"}), "");
  }
  Reply Send(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
             const Headers& headers = {}) {
    return real_.Send(method, target, body, headers);
  }
  static Headers Token(const std::string& token) { return RealHost::Token(token); }
  // The host must stop cleanly; its Trace lines must not hold the token.
  void StopAndCheckLog(const std::string& token) {
    EXPECT_EQ(real_.Stop(), 0) << real_.Log();
    EXPECT_EQ(real_.Log().find(token), std::string::npos);
  }

  // The port the host logged for a syslog listener ("udp" or "tcp").
  int SyslogPort(const std::string& proto) {
    std::smatch m;
    std::string log = real_.Log();
    if (!std::regex_search(log, m, std::regex("syslog on " + proto + " 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::stoi(m[1]);
  }

  static void SendUdp(int port, const std::string& message) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(message.size()));
    ::close(fd);
  }

  static void SendTcp(int port, const std::string& stream) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
    ::close(fd);
  }

  // A query of the last hour (and the next) with a keyword, as JSON.
  static std::string Query(const std::string& keyword) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return ojson{{"startTime", std::to_string(now - 3600000)},
                 {"endTime", std::to_string(now + 3600000)},
                 {"keyword", keyword},
                 {"item", "syslog"}}
        .dump();
  }

  RealHost real_;
};

TEST_F(LogsE2E, SyslogFromANodeIsFoundByQueryAndExport) {
  const int udp = SyslogPort("udp"), tcp = SyslogPort("tcp");
  ASSERT_GT(udp, 0) << real_.Log();
  ASSERT_GT(tcp, 0) << real_.Log();
  const std::string token = real_.SignInAdmin();
  ASSERT_FALSE(token.empty());

  // RFC 3164 over UDP (stamped now, in UTC), RFC 5424 octet-counted over TCP.
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  SendUdp(udp, std::string("<11>") + stamp + " gw sshd[42]: e2e-marker over udp");
  const std::string framed = "<14>1 - gw cron 7 - - e2e-marker over tcp";
  SendTcp(tcp, std::to_string(framed.size()) + " " + framed);

  // Stored asynchronously: poll, bounded.
  ojson list;
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    list = ExpectSuccess(Send("GET", "/log/query", Query("e2e-marker"), Token(token)));
    if (list.value("total", "0") == "2") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list.value("total", ""), "2") << list.dump();
  std::set<std::string> messages;
  for (const auto& r : list["records"]) {
    EXPECT_EQ(r.value("nodeId", ""), "node-hq-1");
    EXPECT_EQ(r.value("item", ""), "syslog");
    messages.insert(r.value("message", ""));
  }
  EXPECT_EQ(messages, (std::set<std::string>{"e2e-marker over udp", "e2e-marker over tcp"}));

  ojson exported = ExpectSuccess(Send(
      "POST", "/log/export", ojson{{"query", ojson::parse(Query("e2e-marker"))}, {"format", "csv"}}.dump(),
      Token(token)));
  EXPECT_EQ(exported.value("rows", ""), "2");
  const std::string csv = exported.value("content", "");
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "time,node_id,item,severity,facility,parser,message");
  EXPECT_NE(csv.find(",node-hq-1,syslog,err,user,,e2e-marker over udp\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",node-hq-1,syslog,info,user,,e2e-marker over tcp\n"), std::string::npos) << csv;

  // A rule of the query is checked before the platform is asked.
  ExpectError(Send("GET", "/log/query", Query("ab"), Token(token)),
              {200, "shared.request.param_invalid", {{"field", "keyword"}}, "a keyword is at least three characters"});
  StopAndCheckLog(token);
}

TEST_F(LogsE2E, SaveAndDeleteAParserReadACollection) {
  const std::string token = real_.SignInAdmin();
  ASSERT_FALSE(token.empty());

  ojson saved = ExpectSuccess(Send("PUT", "/log/parsers",
                                   R"({"name":"app","path":"/var/log/app.log","patterns":["^(?P<message>.*)$"],)"
                                   R"("fields":[{"name":"message","label":{"en-US":"Message"},"type":"string"}]})",
                                   Token(token)));
  const std::string id = saved.value("parserId", "");
  ASSERT_FALSE(id.empty()) << saved.dump();
  ojson got = ExpectSuccess(Send("GET", "/log/parsers/" + id, std::nullopt, Token(token)));
  EXPECT_EQ(got.value("name", ""), "app");
  EXPECT_EQ(got["fields"][0]["label"]["en-US"], "Message");
  ExpectSuccess(Send("DELETE", "/log/parsers/" + id, std::nullopt, Token(token)));
  ExpectError(Send("GET", "/log/parsers/" + id, std::nullopt, Token(token)),
              {200, "shared.resource.not_found", {{"parserId", id}}});
  ojson parsers = ExpectSuccess(Send("GET", "/log/parsers", std::nullopt, Token(token)));
  ASSERT_TRUE(parsers["parsers"].is_array());
  for (const auto& p : parsers["parsers"]) EXPECT_EQ(p.value("builtin", false), true) << p.dump();

  // The service administrator reads a node's collection; setting it needs the
  // root-write right, which only a network administrator holds.
  ojson read = ExpectSuccess(Send("GET", "/log/system-config/node-hq-1", std::nullopt, Token(token)));
  EXPECT_EQ(read, ojson::parse(R"({"nodeId":"node-hq-1"})"));
  ExpectError(Send("PUT", "/log/system-config", R"({"nodeId":"node-hq-1","remoteProtocol":"udp","remotePort":5514})",
                   Token(token)),
              {200, "shared.auth.permission_denied", {{"point", "log.write"}}});
  ExpectError(Send("GET", "/log/system-config/node-elsewhere", std::nullopt, Token(token)),
              {200, "shared.resource.not_found", {{"nodeId", "node-elsewhere"}}});
  StopAndCheckLog(token);
}

}  // namespace
