// The REST routes end to end through the real host program: torvane-host runs
// as a child process (the plug-in, its gRPC server, the web handler on the
// host's HTTP server) with a seed of two root networks, a temporary data
// folder and the administrator's password in its environment. The test speaks
// HTTP to it over a socket as the front end does: sign in with a password,
// read the profile, switch the active root, log out; errors arrive in the
// reply envelope. Every wait is bounded and the child never outlives the test.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "tests/kit/real_host.hpp"

namespace {

using namespace torvane::testkit;

constexpr const char* kSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
  - {id: net-hq-lab, name: Lab, parent: net-hq}
  - {id: net-branch, name: Branch office}
nodes:
  - {id: node-hq-1, name: hq-gateway, network: net-hq, torvane: false}
admin:
  username: admin
  email: admin@torvane.local
)";

class RestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = real_.Start(kSeed);
    ASSERT_EQ(why, "");
    password_ = real_.password();
    port_ = real_.port();
    host_ = &real_.process();
  }

  // Starts the host again on the fixture's data folder, after a stop.
  void StartHost() {
    ASSERT_EQ(real_.Restart(), "");
    port_ = real_.port();
    host_ = &real_.process();
  }

  Reply Send(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
             const Headers& headers = {}) {
    return real_.Send(method, target, body, headers);
  }
  static Headers Token(const std::string& token) { return RealHost::Token(token); }

  // Starts a password flow for the administrator and answers its password.
  Reply PasswordSignIn(const std::string& password) {
    ojson init = ExpectSuccess(Send("POST", "/user/auth/flow/init", R"({"method":"username_password","username":"admin"})"));
    EXPECT_EQ(init.value("state", ""), "verify_required");
    const std::string flow = init.value("flowToken", "");
    EXPECT_FALSE(flow.empty());
    secrets_.push_back(flow);
    return Send("POST", "/user/auth/flow/verify", ojson{{"flowToken", flow}, {"password", password}}.dump());
  }

  // Stops the host (it must end cleanly) and checks that no secret reached its log.
  void StopAndCheckLog() {
    EXPECT_EQ(host_->Stop(), 0) << host_->Log();
    const std::string log = host_->Log();
    EXPECT_NE(log.find("Unary RPC: /master.TorvaneMaster/AuthFlowVerify"), std::string::npos);  // Trace lines ran
    secrets_.push_back(password_);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      for (const auto& s : secrets_) {
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << "a log line holds a secret: " << line;
        }
      }
  }

  RealHost real_;
  std::string password_;
  HostProcess* host_ = nullptr;
  int port_ = 0;
  std::vector<std::string> secrets_;
};

TEST_F(RestE2E, SignInReadProfileSwitchRootLogOut) {
  ojson version = ExpectSuccess(Send("GET", "/config"));
  EXPECT_EQ(version, ojson::parse(R"({"version":"v27.3.104","rename":false,"autoSignup":false})"));
  ojson methods = ExpectSuccess(Send("GET", "/user/login/methods"));
  ASSERT_TRUE(methods["methods"].is_array());
  EXPECT_EQ(methods["methods"].at(0), "username_password");

  // Sign in with the password.
  ojson in = ExpectSuccess(PasswordSignIn(password_));
  EXPECT_EQ(Keys(in), (std::vector<std::string>{"state", "accessToken", "refreshToken", "flowToken",
                                                "accountCreated", "availableMfaMethods", "availableSetupMethods"}));
  EXPECT_EQ(in["state"], "authenticated");
  EXPECT_EQ(in["accountCreated"], false);
  EXPECT_EQ(in["availableMfaMethods"], ojson::array());
  EXPECT_EQ(in["availableSetupMethods"], ojson::array());
  const std::string first = in.value("accessToken", "");
  const std::string first_refresh = in.value("refreshToken", "");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(first_refresh.empty());
  secrets_.insert(secrets_.end(), {first, first_refresh});

  // The profile: the default root is active; both roots are visible.
  ojson info = ExpectSuccess(Send("GET", "/user/info", std::nullopt, Token(first)));
  EXPECT_EQ(info["username"], "admin");
  EXPECT_EQ(info["email"], "admin@torvane.local");
  EXPECT_EQ(info["activeRootId"], "net-hq");
  EXPECT_EQ(info["activeRootRole"], "serviceAdmin");
  EXPECT_EQ(info["isSuperAdmin"], true);
  EXPECT_EQ(info["hasPassword"], true);
  EXPECT_EQ(info["needMfa"], false);
  EXPECT_TRUE(info["accesses"].is_null());  // a service administrator gets no list
  EXPECT_TRUE(info["phone"].is_null());
  EXPECT_EQ(info["passkeyCount"], 0);
  EXPECT_EQ(info["visiblePages"], ojson::parse(R"(["situation","scan"])"));
  const ojson roots = ojson::parse(
      R"([{"rootId":"net-hq","name":"Headquarters","isDefault":true,"role":"serviceAdmin"},)"
      R"({"rootId":"net-branch","name":"Branch office","isDefault":false,"role":"serviceAdmin"}])");
  EXPECT_EQ(info["roots"], roots);
  ojson listed = ExpectSuccess(Send("GET", "/network-scope/roots", std::nullopt, Token(first)));
  EXPECT_EQ(listed["roots"], roots);
  EXPECT_EQ(listed["activeRootId"], "net-hq");

  // The header given twice: its first value is the one sent.
  ExpectSuccess(Send("GET", "/user/info", std::nullopt, {{"x-auth-token", first}, {"X-Auth-Token", "other"}}));
  ExpectError(Send("GET", "/user/info", std::nullopt, {{"x-auth-token", "other"}, {"x-auth-token", first}}),
              {200, "shared.auth.access_token_invalid", {}, "*"});

  // A root that is not visible, and an empty one, are refused; nothing changes.
  ExpectError(Send("POST", "/network-scope/active", R"({"rootId":"net-elsewhere"})", Token(first)),
              {200, "shared.auth.permission_denied", {{"rootId", "net-elsewhere"}}});
  ExpectError(Send("POST", "/network-scope/active", R"({"rootId":"  "})", Token(first)),
              {200, "shared.request.required_field_missing", {{"field", "rootId"}}, "root id is required"});

  // Switch the active root: a new pair carries it.
  ojson chosen = ExpectSuccess(Send("POST", "/network-scope/active",
                                    ojson{{"rootId", " net-branch "}, {"refreshToken", first_refresh}}.dump(),
                                    Token(first)));
  EXPECT_EQ(Keys(chosen), (std::vector<std::string>{"activeRootId", "tokens"}));
  EXPECT_EQ(chosen["activeRootId"], "net-branch");
  ASSERT_TRUE(chosen["tokens"].is_object());
  const std::string token = chosen["tokens"].value("accessToken", "");
  ASSERT_FALSE(token.empty());
  EXPECT_NE(token, first);
  secrets_.insert(secrets_.end(), {token, chosen["tokens"].value("refreshToken", "")});

  info = ExpectSuccess(Send("GET", "/user/info", std::nullopt, Token(token)));
  EXPECT_EQ(info["activeRootId"], "net-branch");
  EXPECT_EQ(info["activeRootRole"], "serviceAdmin");
  ojson me = ExpectSuccess(Send("GET", "/user/current-user", std::nullopt, Token(token)));
  EXPECT_EQ(me["rootId"], "net-branch");
  EXPECT_EQ(me["role"], "serviceAdmin");
  EXPECT_EQ(me["isServiceAdmin"], true);
  EXPECT_EQ(me["isSuperService"], true);
  EXPECT_EQ(me["modules"].size(), 7u);
  listed = ExpectSuccess(Send("GET", "/network-scope/roots", std::nullopt, Token(token)));
  EXPECT_EQ(listed["activeRootId"], "net-branch");

  // Log out: the route reads no body, and "resp" is the empty object.
  EXPECT_EQ(ExpectSuccess(Send("POST", "/user/logout", "not json", Token(token))), ojson::object());

  // The sign-in has ended: both tokens are refused, by every route.
  for (const auto& old : {token, first}) {
    ExpectError(Send("GET", "/user/info", std::nullopt, Token(old)), {200, "shared.auth.access_token_invalid", {}, "*"});
    ExpectError(Send("GET", "/network-scope/roots", std::nullopt, Token(old)),
                {200, "shared.auth.access_token_invalid", {}, "*"});
  }
  ExpectError(Send("POST", "/network-scope/active", R"({"rootId":"net-hq"})", Token(token)),
              {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("POST", "/user/logout", std::nullopt, Token(token)),
              {200, "shared.auth.access_token_invalid", {}, "*"});

  StopAndCheckLog();
}

// What an attacker sends ends its own request only: a header Beast cannot
// hold is answered 431 and a token longer than the server takes is refused,
// and the host goes on serving. It runs on tcmalloc, whose memory stays flat
// while gRPC's threads come and go (bench/hostile.sh measures it).
TEST_F(RestE2E, HostileRequestsEndOnlyThemselves) {
  Reply big = Send("GET", "/info", std::nullopt, {{"x-a", std::string(65534, 'a')}});
  EXPECT_EQ(big.status, 431);
  ExpectError(Send("GET", "/config", std::nullopt, Token(std::string(20000, 't'))),
              {200, "shared.auth.access_token_invalid", {}, "*"});
  Reply info = Send("GET", "/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"name":"torvane"})");
  EXPECT_NE(ReadFile("/proc/" + std::to_string(host_->Pid()) + "/maps").find("libtcmalloc"), std::string::npos);
  EXPECT_EQ(host_->Stop(), 0) << host_->Log();
}

TEST_F(RestE2E, ErrorsArriveInTheEnvelope) {
  // A wrong password: the flow's error in the envelope, no tokens.
  secrets_.push_back("wrong-" + password_);
  ExpectError(PasswordSignIn("wrong-" + password_), {200, "shared.auth.credential_invalid", {}, "*"});

  // Tokens that are missing, not tokens, or not sendable as gRPC metadata
  // (the host must survive the last one).
  ExpectError(Send("GET", "/user/info"), {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("GET", "/user/info", std::nullopt, Token("")), {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("GET", "/user/current-user", std::nullopt, Token("not-a-token")),
              {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("GET", "/user/info", std::nullopt, Token("t\xC3\xA9")), {200, "shared.system.internal", {}, "*"});
  ExpectError(Send("POST", "/user/logout", std::nullopt, Token("a\tb")), {200, "shared.system.internal", {}, "*"});
  ExpectError(Send("GET", "/network-scope/roots", std::nullopt, Token("\xFF")), {200, "shared.system.internal", {}, "*"});
  ExpectSuccess(Send("GET", "/config"));

  // Bodies that cannot be bound: 400 and the envelope without meta or reason.
  const struct {
    std::string method, target;
    std::optional<std::string> body;
  } unbound[] = {
      {"POST", "/user/auth/flow/init", "not json"},
      {"POST", "/user/auth/flow/init", ""},
      {"POST", "/user/auth/flow/init", std::nullopt},
      {"POST", "/user/auth/flow/init", R"({"username":"admin","deviceCategory":"1"})"},
      {"POST", "/user/auth/flow/init", R"({"username":"admin","deviceCategory":2147483648})"},
      {"POST", "/user/auth/flow/init", R"({"phone":"+86 1"})"},
      {"POST", "/user/auth/flow/verify", R"(["flowToken"])"},
      {"POST", "/network-scope/active", R"({"rootId":7})"},
      {"POST", "/auth/refreshToken", "{"},
      {"DELETE", "/user/bind/passkey", std::nullopt},
  };
  for (const auto& tc : unbound) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body.value_or("(none)"));
    ExpectError(Send(tc.method, tc.target, tc.body), {400, "shared.request.param_invalid"});
  }

  // A body over the host's limit (32 MiB) is not read: 413 and the same envelope.
  ExpectError(Send("POST", "/user/auth/flow/init", std::nullopt, {{"Content-Length", std::to_string((32u << 20) + 1)}}),
              {413, "shared.request.param_invalid"});

  // A method name that is no login method: refused before any call.
  ExpectError(Send("POST", "/user/auth/flow/init", R"({"method":"carrier_pigeon","username":"admin"})"),
              {200, "shared.request.param_invalid", {{"field", "method"}}, "unknown login method: carrier_pigeon"});

  // A 400 leaves the connection usable for the next request.
  Connection conn(port_);
  ExpectError(conn.Send("POST", "/user/auth/flow/init", std::string("nope"), {}, false),
              {400, "shared.request.param_invalid"});
  ExpectSuccess(conn.Send("GET", "/config", std::nullopt, {}, true));

  // Paths and methods that no route has: the engine's 404, no envelope.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/user/bind/email"}, {"GET", "/config/"}, {"PUT", "/network-scope/active"}, {"GET", "/nope"}}) {
    Reply r = Send(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_TRUE(r.Json().is_null()) << r.body;
  }

  // The right password still signs in after all of this.
  ojson in = ExpectSuccess(PasswordSignIn(password_));
  EXPECT_EQ(in["state"], "authenticated");
  secrets_.insert(secrets_.end(), {in.value("accessToken", ""), in.value("refreshToken", "")});

  StopAndCheckLog();
}

// Choosing the active root writes an audit record to that root; the audit
// routes find it, export it, and still do after the host has restarted on
// the same data folder. Sign-ins are filed under no root and never listed.
TEST_F(RestE2E, AuditRecordsAreQueriedExportedAndKept) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const ojson range = {{"startTime", now - 600000}, {"endTime", now + 600000}};
  auto signIn = [&] {
    ojson in = ExpectSuccess(PasswordSignIn(password_));
    secrets_.insert(secrets_.end(), {in.value("accessToken", ""), in.value("refreshToken", "")});
    return in;
  };
  auto exportAs = [&](const std::string& token, ojson filter) {
    return ExpectSuccess(Send("POST", "/log/audit/export", ojson{{"filter", filter}, {"format", "csv"}}.dump(),
                              Token(token)));
  };

  ojson in = signIn();
  ojson chosen = ExpectSuccess(Send("POST", "/network-scope/active",
                                    ojson{{"rootId", "net-branch"}, {"refreshToken", in.value("refreshToken", "")}}.dump(),
                                    Token(in.value("accessToken", ""))));
  const std::string token = chosen["tokens"].value("accessToken", "");
  secrets_.insert(secrets_.end(), {token, chosen["tokens"].value("refreshToken", "")});

  ojson rows = ExpectSuccess(Send("GET", "/log/audit/records", range.dump(), Token(token)));
  ASSERT_EQ(rows["records"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["total"], "1");
  const ojson rec = rows["records"][0];
  EXPECT_EQ(rec["operation"], "27003");
  EXPECT_EQ(rec["eventType"], "torvane.identity");
  EXPECT_EQ(rec["subjectId"], "admin");
  EXPECT_EQ(rec["rootId"], "net-branch");
  EXPECT_EQ(rec["rootName"], "Branch office");
  EXPECT_EQ(rec["service"], "torvane");
  EXPECT_EQ(rec["tags"]["Role"], "user");

  ojson exported = exportAs(token, range);
  EXPECT_EQ(exported["rows"], "1");
  const std::string content = exported.value("content", "");
  EXPECT_EQ(content.rfind("time,service,root_id,", 0), 0u) << content;
  EXPECT_NE(content.find(",torvane,net-branch,,,torvane.identity,27003,account,admin,"), std::string::npos) << content;
  ExpectError(Send("POST", "/log/audit/export", ojson{{"filter", range}, {"format", "CSV"}}.dump(), Token(token)),
              {200, "shared.request.param_invalid", {{"field", "format"}}, "format is csv or jsonl"});
  ExpectError(Send("GET", "/log/audit/records", R"({"startTime":"1"})", Token(token)),
              {200, "shared.request.required_field_missing", {{"field", "startTime/endTime"}}, "a time range is required"});
  ojson saved = ExpectSuccess(Send("POST", "/log/audit/filters",
                                   R"({"filter":{"name":" branch ","scope":"root"}})", Token(token)));
  EXPECT_EQ(saved["name"], "branch");
  EXPECT_EQ(saved["rootId"], "net-branch");

  StopAndCheckLog();
  StartHost();
  ASSERT_GT(port_, 0);

  // A new sign-in works in the default root; the branch's record is read by naming it.
  in = signIn();
  const std::string again = in.value("accessToken", "");
  ojson branch = range;
  branch["rootIds"] = ojson::array({"net-branch"});
  rows = ExpectSuccess(Send("GET", "/log/audit/records", branch.dump(), Token(again)));
  ASSERT_EQ(rows["records"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["records"][0]["operation"], "27003");
  EXPECT_EQ(rows["records"][0]["time"], rec["time"]);
  EXPECT_EQ(rows["records"][0].value("rootName", ""), "");  // not the session's root
  EXPECT_NE(exportAs(again, branch).value("content", "").find(",27003,account,admin,"), std::string::npos);
  // The default root has no records of its own: the sign-ins are kept under no root.
  rows = ExpectSuccess(Send("GET", "/log/audit/records", range.dump(), Token(again)));
  EXPECT_EQ(rows.value("records", ojson::array()).size(), 0u) << rows.dump();
  // The branch's saved filter is kept, and stays the branch's.
  ojson filters = ExpectSuccess(Send("GET", "/log/audit/filters", R"({"scope":"root"})", Token(again)));
  EXPECT_EQ(filters.value("filters", ojson::array()).size(), 0u) << filters.dump();

  StopAndCheckLog();
}

}  // namespace
