// Sign-in as an attacker tries it, through the real host program over a
// socket: a leaked access token, a bind without a code, sessions that outlive
// a password change, identities told apart, free guessing, a flood of flows,
// codes sent to any number, and two hosts on one data folder. Each test runs
// its own host; other clients are other loopback addresses (127.0.0.2, ...),
// which the host's limits count apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/kit/outbox.hpp"
#include "tests/kit/real_host.hpp"

namespace {

using namespace torvane::testkit;

constexpr const char* kSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
admin:
  username: admin
  email: admin@torvane.local
)";

struct Answer {
  std::string code;    // "errCode"; "" on success
  std::string reason;  // "errReason"
  ojson resp;
};

Answer Read(const Reply& r) {
  Answer a;
  EXPECT_EQ(r.error, "");
  ojson env = r.Json();
  if (!env.is_object()) {
    ADD_FAILURE() << "not an envelope: " << r.status << " " << r.body;
    return a;
  }
  a.code = env.value("errCode", "");
  a.reason = env.value("errReason", "");
  if (env.contains("resp")) a.resp = env["resp"];
  return a;
}

class SignInE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = real_.Start(kSeed);
    ASSERT_EQ(why, "");
    password_ = real_.password();
  }

  Answer Call(const std::string& method, const std::string& target, const ojson& body, const std::string& token = "",
              const std::string& from = "127.0.0.1", Headers headers = {}) {
    if (!token.empty()) headers.push_back({"x-auth-token", token});
    return Read(Connection(real_.port(), from).Send(method, target, body.is_null() ? std::optional<std::string>()
                                                                             : std::optional<std::string>(body.dump()),
                                             headers));
  }
  Answer Init(const std::string& user, const std::string& from = "127.0.0.1") {
    return Call("POST", "/user/auth/flow/init", {{"method", "username_password"}, {"username", user}}, "", from);
  }
  Answer Guess(const std::string& user, const std::string& password, const std::string& from = "127.0.0.1") {
    Answer init = Init(user, from);
    if (!init.code.empty()) return init;
    return Call("POST", "/user/auth/flow/verify", {{"flowToken", init.resp.value("flowToken", "")}, {"password", password}},
                "", from);
  }
  // A full sign-in: the pair.
  std::pair<std::string, std::string> SignIn(const std::string& password, const std::string& from = "127.0.0.1") {
    Answer in = Guess("admin", password, from);
    EXPECT_EQ(in.code, "") << in.reason;
    EXPECT_EQ(in.resp.value("state", ""), "authenticated");
    return {in.resp.value("accessToken", ""), in.resp.value("refreshToken", "")};
  }
  std::vector<fs::path> Outbox() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(real_.dir() / "data" / "outbox", ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string LastCode() { return torvane::testkit::LastOutboxCode(real_.dir() / "data" / "outbox"); }

  RealHost real_;
  std::string password_;
};

// Items 1 to 3: a plain access token resumes nothing, a bind needs its number
// and code, a password change or reset ends the other sign-ins, and a reused
// refresh token ends its own.
TEST_F(SignInE2E, TokensCannotBeTurnedAgainstTheirOwner) {
  auto [mine, mine_refresh] = SignIn(password_);
  auto [other, other_refresh] = SignIn(password_, "127.0.0.2");

  Answer resumed = Call("POST", "/user/auth/flow/resume", ojson::object(), other);
  EXPECT_EQ(resumed.code, "shared.auth.flow_step_invalid") << resumed.reason;
  Answer refreshed = Call("POST", "/auth/refreshToken", {{"accessToken", other}, {"refreshToken", other_refresh}});
  ASSERT_EQ(refreshed.code, "") << "the owner's pair must survive: " << refreshed.reason;
  other = refreshed.resp.value("accessToken", "");
  other_refresh = refreshed.resp.value("refreshToken", "");

  // Bind a phone with its code, then try to unbind it through the bind route.
  ASSERT_EQ(Call("POST", "/user/phone/code", {{"countryCode", "+86"}, {"number", "13800138000"}}).code, "");
  ASSERT_EQ(Call("POST", "/user/bind/phone", {{"countryCode", "+86"}, {"number", "13800138000"}, {"code", LastCode()}},
                 mine)
                .code,
            "");
  Answer unbind = Call("POST", "/user/bind/phone", {{"countryCode", ""}, {"number", ""}, {"code", ""}}, mine);
  EXPECT_NE(unbind.code, "");
  Answer info = Call("GET", "/user/info", nullptr, mine);
  ASSERT_EQ(info.code, "");
  EXPECT_EQ(info.resp["phone"].value("number", ""), "13800138000") << info.resp.dump();

  // A password change keeps the caller's sign-in and ends the other.
  ASSERT_EQ(Call("PUT", "/user/password", {{"password", "second-Admin-pw"}}, mine).code, "");
  EXPECT_EQ(Call("GET", "/user/info", nullptr, mine).code, "");
  EXPECT_EQ(Call("GET", "/user/info", nullptr, other).code, "shared.auth.access_token_invalid");
  EXPECT_NE(Call("POST", "/auth/refreshToken", {{"accessToken", other}, {"refreshToken", other_refresh}}).code, "");

  // A reused refresh token ends the sign-in it belongs to.
  Answer turned = Call("POST", "/auth/refreshToken", {{"accessToken", mine}, {"refreshToken", mine_refresh}});
  ASSERT_EQ(turned.code, "") << turned.reason;
  const std::string next = turned.resp.value("accessToken", "");
  EXPECT_EQ(Call("POST", "/auth/refreshToken", {{"accessToken", mine}, {"refreshToken", mine_refresh}}).code,
            "shared.auth.refresh_token_invalid");
  EXPECT_EQ(Call("GET", "/user/info", nullptr, next).code, "shared.auth.access_token_invalid");

  // A completed reset ends every sign-in.
  auto [kept, kept_refresh] = SignIn("second-Admin-pw");
  Answer reset = Call("POST", "/user/password/flow/init", {{"username", "admin"}});
  ASSERT_EQ(reset.code, "") << reset.reason;
  const std::string flow = reset.resp.value("flowToken", "");
  ASSERT_EQ(Call("POST", "/user/password/flow/code", {{"flowToken", flow}, {"method", "email"}}).code, "");
  ASSERT_EQ(Call("POST", "/user/password/flow/verify", {{"flowToken", flow}, {"code", LastCode()}}).code, "");
  ASSERT_EQ(Call("POST", "/user/password/flow/complete", {{"flowToken", flow}, {"newPassword", "third-Admin-pw"}}).code,
            "");
  EXPECT_EQ(Call("GET", "/user/info", nullptr, kept).code, "shared.auth.access_token_invalid");
  EXPECT_NE(Call("POST", "/auth/refreshToken", {{"accessToken", kept}, {"refreshToken", kept_refresh}}).code, "");
  SignIn("third-Admin-pw");
}

// Item 4: before a credential is proven, a known and an unknown identity get the same answers.
TEST_F(SignInE2E, KnownAndUnknownIdentitiesLookAlike) {
  auto codeFlow = [&](const std::string& email) {
    std::vector<std::string> seen;
    Answer init = Call("POST", "/user/auth/flow/init", {{"method", "email_code"}, {"email", email}});
    seen.push_back(init.code + init.resp.value("state", ""));
    const std::string flow = init.resp.value("flowToken", "");
    Answer ch = Call("POST", "/user/auth/flow/challenge", {{"flowToken", flow}, {"mfaMethod", "email"}});
    seen.push_back(ch.code + ch.resp.dump());
    Answer wrong = Call("POST", "/user/auth/flow/verify", {{"flowToken", flow}, {"code", "000000"}});
    seen.push_back(wrong.code + ": " + wrong.reason);
    return seen;
  };
  size_t files = Outbox().size();
  auto known = codeFlow("admin@torvane.local");
  EXPECT_EQ(Outbox().size(), files + 1);
  auto unknown = codeFlow("ghost@example.org");
  EXPECT_EQ(Outbox().size(), files + 1) << "a code went to an unknown address";
  EXPECT_EQ(known, unknown);
  EXPECT_EQ(unknown.back(), "shared.auth.code_invalid: the code is wrong");

  // A reset for an unknown name gets a flow like an account without recovery means.
  Answer reset = Call("POST", "/user/password/flow/init", {{"username", "nobody-here"}});
  ASSERT_EQ(reset.code, "") << reset.reason;
  EXPECT_EQ(reset.resp.value("noRecovery", false), true);
  EXPECT_FALSE(reset.resp.value("flowToken", "").empty());
  EXPECT_EQ(reset.resp["methods"], ojson::array());
}

// Item 5: guessing backs off per source address and per account.
TEST_F(SignInE2E, GuessingIsSlowedPerSourceAndPerAccount) {
  // One source guesses against many names: past ten failures it waits.
  std::vector<std::string> codes;
  for (int i = 0; i < 12; ++i) codes.push_back(Guess("user" + std::to_string(i), "guess").code);
  EXPECT_EQ(codes[10], "shared.auth.credential_invalid");
  EXPECT_EQ(codes.back(), "shared.auth.attempts_exceeded");
  EXPECT_EQ(Guess("admin", password_).code, "shared.auth.attempts_exceeded");
  // Another source is not held back.
  SignIn(password_, "127.0.0.2");

  // Guesses at one account from many sources hold the account back, with the same code.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Guess("admin", "guess", "127.0.1." + std::to_string(i + 1)).code, "shared.auth.credential_invalid");
  EXPECT_EQ(Guess("admin", password_, "127.0.0.3").code, "shared.auth.attempts_exceeded");
}

// Item 6: a flood of flows from one source pushes out only its own.
TEST_F(SignInE2E, AFloodOfFlowsBlocksNoOtherClient) {
  std::string first;
  for (int i = 0; i < 200; ++i) {
    Answer a = Init("user" + std::to_string(i));
    ASSERT_EQ(a.code, "") << i << ": " << a.reason;
    if (i == 0) first = a.resp.value("flowToken", "");
  }
  EXPECT_EQ(Call("POST", "/user/auth/flow/verify", {{"flowToken", first}, {"password", "x"}}).code,
            "shared.auth.flow_invalid");
  SignIn(password_, "127.0.0.2");
  EXPECT_EQ(Call("POST", "/user/password/flow/init", {{"username", "admin"}}, "", "127.0.0.2").code, "");
}

// Item 7: one source may have only so many codes sent, whatever the numbers
// and whatever forwarding headers it claims.
TEST_F(SignInE2E, CodeSendingIsLimitedPerSource) {
  size_t files = Outbox().size();
  std::set<int64_t> results;
  for (int i = 0; i < 30; ++i) {
    Answer a = Call("POST", "/user/phone/code", {{"countryCode", "+86"}, {"number", std::to_string(13800000000 + i)}},
                    "", "127.0.0.1", {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}});
    ASSERT_EQ(a.code, "") << a.reason;
    results.insert(a.resp.value("result", int64_t{0}));
  }
  EXPECT_EQ(Outbox().size(), files + 10);
  EXPECT_EQ(results, (std::set<int64_t>{1, 4}));  // sent, then cooldown
  Answer other = Call("POST", "/user/phone/code", {{"countryCode", "+86"}, {"number", "13900000000"}}, "", "127.0.0.2");
  EXPECT_EQ(other.resp.value("result", int64_t{0}), 1);
  EXPECT_EQ(Outbox().size(), files + 11);
}

// Items 8 and 10: one data folder serves one host; its files are the owner's
// only; a stop leaves no write-ahead log; a restart needs no password once the
// administrator exists.
TEST_F(SignInE2E, OneDataFolderServesOneHost) {
  SignIn(password_);
  const fs::path data = real_.dir() / "data";
  auto mode = [&](const char* name) {
    struct stat st {};
    return ::stat((data / name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  EXPECT_EQ(mode("torvane.db"), 0600);
  EXPECT_EQ(mode("torvane.db-wal"), 0600);
  EXPECT_EQ(mode("torvane.db-shm"), 0600);
  EXPECT_EQ(mode("tsdb.db"), 0600);

  // A second host on the same folder refuses to start and names the first.
  HostProcess second;
  std::string why;
  ASSERT_TRUE(second.Spawn({TORVANE_HOST_PATH, "--plugin", TORVANE_PLUGIN_PATH, "--config",
                            (real_.dir() / "torvane.yaml").string(), "--seed", (real_.dir() / "seed.yaml").string(),
                            "--http", "127.0.0.1:0", "--static", (real_.dir() / "static").string(), "--data",
                            data.string()},
                           {"TORVANE_ADMIN_PASSWORD=" + password_}, real_.dir(), real_.dir() / "second.log", &why))
      << why;
  bool exited = false;
  EXPECT_EQ(second.WaitForHttpPort(&exited), 0);
  EXPECT_TRUE(exited);
  EXPECT_EQ(second.Stop(), 1);
  EXPECT_NE(second.Log().find("is in use by another torvane-host (pid "), std::string::npos) << second.Log();

  // A stop leaves the database checkpointed; the restart needs no password.
  EXPECT_EQ(real_.Stop(), 0) << real_.Log();
  EXPECT_FALSE(fs::exists(data / "torvane.db-wal"));
  EXPECT_FALSE(fs::exists(data / "tsdb.db-wal"));
  ASSERT_EQ(real_.Restart(false), "");
  EXPECT_NE(real_.Log().find("its stored password stands"), std::string::npos);
  SignIn(password_);
}

}  // namespace
