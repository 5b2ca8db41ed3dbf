// The identity service end to end over its contract: sign-in flows, second
// factors, tokens, password reset, codes, groups and what its logs hold.
#include "host/identity/service.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "errors/error.hpp"
#include "host/docdb_sqlite.hpp"
#include "host/identity/crypto.hpp"
#include "host/identity/totp.hpp"
#include "host/logger.hpp"

namespace host::identity {
namespace {

using quor::Err;

constexpr const char* kAdminPassword = "s3cret-Admin-pw";

std::string Code(const Err& e) { return torvane::errors::CodeOf(e); }

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "iam-svc-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    sink_ = std::make_shared<LogSink>(quor::LogLevel::kTrace);
    sink_->SetEcho(false);
    sink_->SetCapture(true);
    Open();
  }
  void TearDown() override {
    svc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // (Re)opens the service on the same file and data directory, as a restart does.
  void Open(std::string signing_key = "") {
    svc_.reset();
    auto db = SqliteDocDB::Open(dir_ + "/torvane.db", "iam");
    ASSERT_TRUE(db.ok());
    IdentityOptions o;
    o.data_dir = dir_;
    o.signing_key = std::move(signing_key);
    o.password_cost = PasswordCost::Minimum();
    o.clock = [this] { return quor::Time::Unix(now_.load()); };
    o.log = MakeLoggers(sink_).R;
    auto s = IdentityService::Create(*db, o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc_ = *s;
    ASSERT_FALSE(svc_->SeedAdministrator("admin", "Admin@Torvane.local", kAdminPassword));
  }

  std::string StartPassword(const std::string& user) {
    auto init = svc_->AuthFlowInit({}, "", std::chrono::minutes(60), std::chrono::minutes(600), false,
                                   quor::CredentialUsernamePassword, user, std::nullopt, "");
    EXPECT_TRUE(init.ok()) << init.error().Text();
    EXPECT_EQ(init->State, quor::LoginFlowVerifyRequired);
    return init->FlowToken;
  }

  quor::Result<quor::FlowVerifyAnswer> Verify(const std::string& flow, const std::string& password,
                                              const std::string& code = "") {
    return svc_->AuthFlowVerify(flow, password, code, "", "", "", "", "");
  }

  quor::TokenSet SignIn(const std::string& user = "admin", const std::string& password = kAdminPassword) {
    auto r = Verify(StartPassword(user), password);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Step.State, quor::LoginFlowAuthenticated);
    EXPECT_TRUE(r->Step.Tokens.has_value());
    return r->Step.Tokens.value_or(quor::TokenSet{});
  }

  std::string AdminId() { return svc_->AccountGet("", "admin", "", "", "")->ID; }

  // The code of the newest message in the outbox.
  std::string LastCode(std::string* to = nullptr) {
    std::filesystem::path newest;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/outbox"))
      if (newest.empty() || e.path().filename().string() > newest.filename().string()) newest = e.path();
    std::ifstream in(newest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    std::regex_search(text, m, std::regex("To: ([^\n]*)"));
    if (to) *to = m[1];
    std::regex_search(text, m, std::regex("code is ([0-9]{6})"));
    return m[1];
  }
  size_t OutboxCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ + "/outbox")) ++n;
    return n;
  }

  std::string dir_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<IdentityService> svc_;
};

TEST_F(IdentityTest, PasswordSignInIssuesAVerifiablePair) {
  auto t = SignIn();
  auto v = svc_->TokenVerify(t.AccessToken);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_FALSE(v->MfaNeeded);
  EXPECT_EQ(v->Username, "admin");
  EXPECT_EQ(v->AccountID, AdminId());
  EXPECT_FALSE(v->DeviceID.empty());
  EXPECT_EQ(v->UserClaims, "");
  auto a = svc_->AccountGet(v->AccountID, "", "", "", "");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->ServiceAdmin);
  EXPECT_TRUE(a->Password);
  EXPECT_EQ(a->Email, "admin@torvane.local");
  ASSERT_EQ(a->Devices.size(), 1u);
  EXPECT_EQ(a->Devices[0].ID, v->DeviceID);
  // The bearer form is accepted too.
  EXPECT_TRUE(svc_->TokenVerify("Bearer " + t.AccessToken).ok());
}

TEST_F(IdentityTest, WrongPasswordAndUnknownUserGetTheSameAnswerAndTriesRunOut) {
  auto flow = StartPassword("admin");
  auto wrong = Verify(flow, "not-it");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(Code(wrong.error()), "shared.auth.credential_invalid");
  auto ghost = Verify(StartPassword("nobody"), "whatever");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().Text().substr(ghost.error().Text().find(':')),
            wrong.error().Text().substr(wrong.error().Text().find(':')));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Code(Verify(flow, "no").error()), "shared.auth.credential_invalid");
  EXPECT_EQ(Code(Verify(flow, "no").error()), "shared.auth.attempts_exceeded");
  // The flow is gone: even the right password no longer helps.
  EXPECT_EQ(Code(Verify(flow, kAdminPassword).error()), "shared.auth.flow_invalid");
}

TEST_F(IdentityTest, FlowsExpire) {
  auto flow = StartPassword("admin");
  now_ += 901;
  EXPECT_EQ(Code(Verify(flow, kAdminPassword).error()), "shared.auth.flow_expired");
  EXPECT_EQ(Code(Verify("made-up", kAdminPassword).error()), "shared.auth.flow_invalid");
}

TEST_F(IdentityTest, TotpEnrolmentThenSignInWithTheSecondFactor) {
  std::string id = AdminId();
  auto bind = svc_->TotpBind(id);
  ASSERT_TRUE(bind.ok());
  EXPECT_EQ(bind->Issuer, "Torvane");
  EXPECT_EQ(bind->Img.rfind("data:image/png;base64,", 0), 0u);
  std::string secret;
  ASSERT_TRUE(Base32Decode(bind->Secret, &secret));
  EXPECT_EQ(Code(svc_->TotpBindConfirm(id, TotpAt(secret, now_ + 90))), "shared.auth.code_invalid");  // beyond the drift
  ASSERT_FALSE(svc_->TotpBindConfirm(id, TotpAt(secret, now_)));
  ASSERT_FALSE(svc_->AccountEnableMFA(id));
  EXPECT_TRUE(svc_->AccountGet(id, "", "", "", "")->Totp);

  now_ += 30;
  auto first = Verify(StartPassword("admin"), kAdminPassword);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Step.State, quor::LoginFlowMFAVerify);
  EXPECT_FALSE(first->Step.Tokens.has_value());
  ASSERT_FALSE(first->Step.FlowToken.empty());
  ASSERT_GE(first->Step.MfaMethods.size(), 1u);
  EXPECT_EQ(first->Step.MfaMethods[0].Method, "totp");
  EXPECT_TRUE(first->Step.SetupMethods.empty());

  EXPECT_EQ(Code(svc_->AuthFlowMfaVerify(first->Step.FlowToken, "12345").error()), "shared.auth.code_invalid");
  std::string code = TotpAt(secret, now_);
  auto done = svc_->AuthFlowMfaVerify(first->Step.FlowToken, code);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->State, quor::LoginFlowAuthenticated);
  ASSERT_TRUE(done->Tokens.has_value());
  EXPECT_TRUE(svc_->TokenVerify(done->Tokens->AccessToken).ok());

  // The same code a second time, in a new sign-in, within its step.
  auto second = Verify(StartPassword("admin"), kAdminPassword);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Code(svc_->AuthFlowMfaVerify(second->Step.FlowToken, code).error()), "shared.auth.code_used");
  now_ += 30;
  EXPECT_TRUE(svc_->AuthFlowMfaVerify(second->Step.FlowToken, TotpAt(secret, now_)).ok());
}

TEST_F(IdentityTest, MfaWithoutAFactorEnrolsInsideTheFlow) {
  std::string id = AdminId();
  ASSERT_FALSE(svc_->AccountEmailUpdate(id, "", "", true));  // no e-mail: no factor at all
  ASSERT_FALSE(svc_->AccountEnableMFA(id));
  auto r = Verify(StartPassword("admin"), kAdminPassword);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Step.State, quor::LoginFlowMFASetup);
  EXPECT_EQ(r->Step.SetupMethods, (std::vector<quor::MfaType>{"totp", "email", "sms"}));
  std::string flow = r->Step.FlowToken;
  EXPECT_EQ(Code(svc_->AuthFlowMfaSetupConfirm(flow, "123456").error()), "shared.auth.flow_step_invalid");
  auto init = svc_->AuthFlowMfaSetupInitiate(flow, "totp", std::nullopt, "");
  ASSERT_TRUE(init.ok());
  std::string secret;
  ASSERT_TRUE(Base32Decode(init->Secret, &secret));
  auto done = svc_->AuthFlowMfaSetupConfirm(flow, TotpAt(secret, now_));
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->State, quor::LoginFlowAuthenticated);
  EXPECT_TRUE(done->Tokens.has_value());
  EXPECT_TRUE(svc_->AccountGet(id, "", "", "", "")->Totp);
}

TEST_F(IdentityTest, RefreshKeepsTheSessionAndCarriesTheNewClaims) {
  auto t = SignIn();
  const std::string claims = R"({"root_id":"net-branch"})";
  auto n = svc_->TokenRefresh(claims, t, std::chrono::minutes(5));
  ASSERT_TRUE(n.ok()) << n.error().Text();
  auto v = svc_->TokenVerify(n->AccessToken);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->UserClaims, claims);
  EXPECT_EQ(v->DeviceID, svc_->TokenVerify(t.AccessToken)->DeviceID);

  // The old refresh token is spent; the new one works, also after the access token expired.
  EXPECT_EQ(Code(svc_->TokenRefresh(claims, t, std::chrono::minutes(5)).error()), "shared.auth.refresh_token_invalid");
  now_ += 6 * 60;
  EXPECT_EQ(Code(svc_->TokenVerify(n->AccessToken).error()), "shared.auth.access_token_expired");
  auto again = svc_->TokenRefresh(claims, *n, std::chrono::minutes(5));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(svc_->TokenVerify(again->AccessToken)->UserClaims, claims);

  // Two tokens of different sign-ins do not make a pair.
  auto other = SignIn();
  EXPECT_EQ(Code(svc_->TokenRefresh("", quor::TokenSet{other.AccessToken, again->RefreshToken}, {}).error()),
            "shared.auth.refresh_token_invalid");
  // The refresh token keeps its own end.
  now_ += 600 * 60;
  EXPECT_EQ(Code(svc_->TokenRefresh(claims, *again, std::chrono::minutes(5)).error()),
            "shared.auth.refresh_token_expired");
}

TEST_F(IdentityTest, BadTokensAreRefused) {
  auto t = SignIn();
  struct Case {
    std::string name, token, code;
  };
  std::string tampered = t.AccessToken;
  tampered[tampered.find('.') + 5] ^= 1;
  std::vector<Case> cases = {
      {"empty", "", "shared.auth.access_token_invalid"},
      {"garbage", "a.b.c", "shared.auth.access_token_invalid"},
      {"tampered", tampered, "shared.auth.access_token_invalid"},
      {"refresh as access", t.RefreshToken, "shared.auth.access_token_invalid"},
  };
  for (const auto& c : cases) {
    auto v = svc_->TokenVerify(c.token);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(Code(v.error()), c.code) << c.name;
  }
  EXPECT_NE(svc_->TokenVerify(t.RefreshToken).error().Text().find("not an access token"), std::string::npos);
  // An access token where a refresh token belongs.
  EXPECT_EQ(Code(svc_->TokenRefresh("", quor::TokenSet{t.AccessToken, t.AccessToken}, {}).error()),
            "shared.auth.refresh_token_invalid");

  // A token signed with another key: a host started with a key setting of its own.
  Open(std::string(48, 'z'));
  auto v = svc_->TokenVerify(t.AccessToken);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(Code(v.error()), "shared.auth.access_token_invalid");
  EXPECT_NE(v.error().Text().find("signature"), std::string::npos);
}

TEST_F(IdentityTest, LogoutEndsTheDevicesTokens) {
  auto t = SignIn();
  auto other = SignIn();
  auto v = svc_->TokenVerify(t.AccessToken);
  ASSERT_FALSE(svc_->Logout(v->AccountID, v->DeviceID));
  EXPECT_EQ(Code(svc_->TokenVerify(t.AccessToken).error()), "shared.auth.access_token_invalid");
  EXPECT_EQ(Code(svc_->TokenRefresh("", t, {}).error()), "shared.auth.access_token_invalid");
  EXPECT_TRUE(svc_->TokenVerify(other.AccessToken).ok());
}

TEST_F(IdentityTest, AccountsAndSessionsSurviveARestart) {
  auto t = SignIn();
  ASSERT_FALSE(svc_->AccountPasswordSet(AdminId(), "changed-pw-1", false));
  Open();  // same key file, same database; the seed does not reset the password
  EXPECT_TRUE(svc_->TokenVerify(t.AccessToken).ok());
  EXPECT_EQ(Code(Verify(StartPassword("admin"), kAdminPassword).error()), "shared.auth.credential_invalid");
  SignIn("admin", "changed-pw-1");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, MakesItsDataDirectoryPrivate) {
  auto db = SqliteDocDB::Open(":memory:", "iam");
  ASSERT_TRUE(db.ok());
  IdentityOptions o;
  o.data_dir = dir_ + "/new/var";
  o.password_cost = PasswordCost::Minimum();
  auto s = IdentityService::Create(*db, o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(o.data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*s)->outbox_dir(), o.data_dir + "/outbox");
  EXPECT_FALSE((*s)->SeedAdministrator("root", "", "").Text().empty());  // no password: refused
}

TEST_F(IdentityTest, PasswordResetWithACodeFromTheOutbox) {
  auto init = svc_->AccountPasswordFlowInit("", "admin", "", "", "");
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->State, quor::PasswordFlowInitMethodRequired);
  ASSERT_EQ(init->Methods.size(), 2u);
  EXPECT_EQ(init->Methods[1].Method, "email");
  EXPECT_EQ(init->Methods[1].MaskedTarget, "a***@torvane.local");
  std::string flow = init->FlowToken;
  EXPECT_EQ(Code(svc_->AccountPasswordFlowComplete(flow, "new-pw-2")), "shared.auth.flow_step_invalid");

  auto sent = svc_->AccountPasswordFlowSendCode(flow, "email");
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->Result, quor::CodeSendResultSentOrIgnored);
  EXPECT_TRUE(sent->Code.empty());  // the code goes to the outbox only
  std::string to;
  std::string code = LastCode(&to);
  EXPECT_EQ(to, "admin@torvane.local");
  ASSERT_EQ(code.size(), 6u);
  // A second request at once is held back.
  auto again = svc_->AccountPasswordFlowSendCode(flow, "email");
  EXPECT_EQ(again->Result, quor::CodeSendResultCooldownRequired);
  EXPECT_GT(again->NextAllowed.count(), 0);

  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify(flow, code == "000000" ? "111111" : "000000", "")),
            "shared.auth.code_invalid");
  ASSERT_FALSE(svc_->AccountPasswordFlowVerify(flow, code, ""));
  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify(flow, code, "")), "shared.auth.code_used");
  EXPECT_EQ(Code(svc_->AccountPasswordFlowComplete(flow, kAdminPassword)), "shared.auth.password_reused");
  ASSERT_FALSE(svc_->AccountPasswordFlowComplete(flow, "new-pw-2"));
  EXPECT_EQ(Code(svc_->AccountPasswordFlowComplete(flow, "new-pw-3")), "shared.auth.flow_invalid");
  SignIn("admin", "new-pw-2");
}

TEST_F(IdentityTest, ExpiredCodesAreToldApart) {
  auto init = svc_->AccountPasswordFlowInit("", "", "admin@torvane.local", "", "");
  ASSERT_TRUE(init.ok());
  ASSERT_TRUE(svc_->AccountPasswordFlowSendCode(init->FlowToken, "email").ok());
  std::string code = LastCode();
  now_ += 601;
  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify(init->FlowToken, code, "")), "shared.auth.code_expired");
  now_ += 300;
  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify(init->FlowToken, code, "")), "shared.auth.flow_expired");
  ASSERT_TRUE(svc_->AccountEmailCodeSend("new@torvane.local", false).ok());
  std::string bind = LastCode();
  now_ += 601;
  EXPECT_EQ(Code(svc_->AccountEmailUpdate(AdminId(), "new@torvane.local", bind, false)), "shared.auth.code_expired");
}

TEST_F(IdentityTest, EmailCodeSignInCreatesTheAccountWhenAskedTo) {
  auto init = svc_->AuthFlowInit({}, "", {}, {}, true, quor::CredentialEmailCode, "", std::nullopt, "New@X.org");
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->State, quor::LoginFlowChallengeRequired);
  auto ch = svc_->AuthFlowGetChallenge(init->FlowToken, "totp", "");
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch->Result, quor::CodeSendResultSentOrIgnored);
  std::string to;
  std::string code = LastCode(&to);
  EXPECT_EQ(to, "new@x.org");
  auto r = Verify(init->FlowToken, "", code);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->AccountCreated);
  EXPECT_EQ(r->Step.State, quor::LoginFlowAuthenticated);
  EXPECT_EQ(r->Step.Account_->Email, "new@x.org");
  EXPECT_FALSE(r->Step.Account_->ServiceAdmin);

  // Without sign-up an unknown address gets the same answer but no message.
  size_t before = OutboxCount();
  auto quiet = svc_->AuthFlowInit({}, "", {}, {}, false, quor::CredentialEmailCode, "", std::nullopt, "ghost@x.org");
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(svc_->AuthFlowGetChallenge(quiet->FlowToken, "email", "")->Result, quor::CodeSendResultSentOrIgnored);
  EXPECT_EQ(OutboxCount(), before);
}

TEST_F(IdentityTest, ProvidersThisHostLacksSayTheyAreNotAvailable) {
  for (const char* m : {"wechat", "apple", "google", "passkey"}) {
    auto r = svc_->AuthFlowInit({}, "", {}, {}, true, m, "", std::nullopt, "");
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(Code(r.error()), "shared.auth.method_not_available") << m;
    EXPECT_NE(r.error().Text().find("not available on this host"), std::string::npos);
  }
  auto methods = svc_->LoginMethods();
  ASSERT_TRUE(methods.ok());
  for (const auto& m : *methods) EXPECT_TRUE(m.find("password") != std::string::npos || m.find("code") != std::string::npos) << m;
  std::string id = AdminId();
  EXPECT_EQ(Code(svc_->AccountWeChatUpdate(id, "app", "code")), "shared.auth.method_not_available");
  EXPECT_FALSE(svc_->AccountWeChatUpdate(id, "", ""));  // unbinding what was never bound
  EXPECT_EQ(Code(svc_->AccountAppleUpdate(id, "tok")), "shared.auth.method_not_available");
  EXPECT_EQ(Code(svc_->AccountGoogleUpdate(id, "tok")), "shared.auth.method_not_available");
  EXPECT_EQ(Code(svc_->AccountPasskeyBindChallengeGet("x", id).error()), "shared.auth.method_not_available");
  quor::HttpResponse resp;
  svc_->AppleRedirect(quor::HttpRequest{}, resp);
  EXPECT_EQ(resp.status, 501);
  EXPECT_NE(resp.body.find("not available on this host"), std::string::npos);
}

TEST_F(IdentityTest, GroupsAccessesAndTheirConditions) {
  ASSERT_TRUE(svc_->GroupCreate("viewer", "", "", R"({"rootIDs":null})").ok());
  auto dup = svc_->GroupCreate("viewer", "", "", "");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(quor::IsIamError(dup.error(), quor::IamErrc::kUserGroupNameAlreadyExists));
  quor::TimeControl w;
  w.TimeRanges.push_back({quor::Time::Unix(0), quor::Time::Unix(253402300799)});
  ASSERT_FALSE(svc_->AccessCreate("event.read", "event", "read", w));
  EXPECT_EQ(Code(svc_->AccessCreate("event.read", "event", "read", w)), "shared.access.name_already_exists");
  EXPECT_EQ(Code(svc_->AccessGrantToGroup("viewer", {"nope"})), "shared.resource.not_found");
  ASSERT_FALSE(svc_->AccessGrantToGroup("viewer", {"event.read", "event.read"}));

  auto id = svc_->AccountCreate("vera", "", "vera-pw", "vera@x.org", "", true, std::nullopt, "", true);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(Code(svc_->AccountCreate("vera", "", "pw", "", "", true, std::nullopt, "", true).error()),
            "shared.account.already_exists");
  ASSERT_FALSE(svc_->AccountJoinGroup("viewer", {*id}));
  EXPECT_EQ(Code(svc_->AccountJoinGroup("viewer", {"missing"})), "shared.account.not_found");
  auto acc = svc_->AccountAccessList(*id);
  ASSERT_TRUE(acc.ok());
  ASSERT_EQ(acc->size(), 1u);
  EXPECT_EQ(acc->begin()->second.at(0).Scope, "event");
  EXPECT_EQ(acc->begin()->second.at(0).Window, w);
  quor::GroupFilter gf;
  gf.Members = {*id};
  auto groups = svc_->GroupList(gf, {}, {0, 500});
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->at(0).GroupMembers, 1);
  quor::AccountFilter af;
  af.Groups = {"viewer"};
  auto list = svc_->AccountList(af, {}, {0, 1});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Total, 1);
  EXPECT_EQ(list->Accounts.at(0).Username, "vera");
  auto missing = svc_->AccountGet("", "", "", "", "nobody@x.org");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Code(missing.error()), "shared.account.not_found");
  ASSERT_FALSE(svc_->AccountDelete(*id));
  EXPECT_EQ(Code(svc_->AccountGet(*id, "", "", "", "").error()), "shared.account.not_found");
}

TEST_F(IdentityTest, NetworkScopesGetTheirRoot) {
  svc_->SetNetworks({{"net-hq", "HQ", "", true, {}, "net-hq"}, {"net-lab", "Lab", "net-hq", false, {}, "net-hq"}});
  ASSERT_FALSE(svc_->SetNetworkScopes(AdminId(), {{"net-lab", "", {"view"}, false}}));
  auto a = svc_->AccountGet(AdminId(), "", "", "", "");
  ASSERT_EQ(a->ManagedNetworks.size(), 1u);
  EXPECT_EQ(a->ManagedNetworks[0].RootID, "net-hq");
  EXPECT_EQ(Code(svc_->SetNetworkScopes(AdminId(), {{"net-x", "", {"view"}, false}})), "shared.resource.not_found");
}

// Sign-ins, refreshes and look-ups from many tasks at once, each with its own session.
TEST_F(IdentityTest, ConcurrentSessionsStayApart) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto init = svc_->AuthFlowInit({}, "", std::chrono::minutes(5), std::chrono::minutes(50), false,
                                       quor::CredentialUsernamePassword, "admin", std::nullopt, "");
        auto r = init ? Verify(init->FlowToken, kAdminPassword) : quor::Result<quor::FlowVerifyAnswer>(init.error());
        if (!r || !r->Step.Tokens) {
          ++failures;
          continue;
        }
        auto n = svc_->TokenRefresh("{\"t\":" + std::to_string(i) + "}", *r->Step.Tokens, std::chrono::minutes(5));
        auto v = n ? svc_->TokenVerify(n->AccessToken) : quor::Result<quor::TokenVerifyAnswer>(n.error());
        if (!v || v->UserClaims != "{\"t\":" + std::to_string(i) + "}") ++failures;
        if (!svc_->AccountGet("", "admin", "", "", "").ok()) ++failures;
        if (v && svc_->Logout(v->AccountID, v->DeviceID)) ++failures;
        if (n && svc_->TokenVerify(n->AccessToken).ok()) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Nothing secret reaches a log line or an error text.
TEST_F(IdentityTest, LogsAndErrorsHoldNoSecrets) {
  std::vector<std::string> secrets = {kAdminPassword};
  std::vector<std::string> texts;
  auto t = SignIn();
  secrets.insert(secrets.end(), {t.AccessToken, t.RefreshToken});
  auto bind = svc_->TotpBind(AdminId());
  secrets.push_back(bind->Secret);
  auto init = svc_->AccountPasswordFlowInit("", "admin", "", "", "");
  secrets.push_back(init->FlowToken);
  ASSERT_TRUE(svc_->AccountPasswordFlowSendCode(init->FlowToken, "email").ok());
  std::string code = LastCode();
  secrets.push_back(code);
  texts.push_back(svc_->AccountPasswordFlowVerify(init->FlowToken, "", "wrong-old-password").Text());
  ASSERT_FALSE(svc_->AccountPasswordFlowVerify(init->FlowToken, code, ""));
  texts.push_back(svc_->AccountPasswordFlowComplete(init->FlowToken, kAdminPassword).Text());
  ASSERT_FALSE(svc_->AccountPasswordFlowComplete(init->FlowToken, "brand-new-pw"));
  secrets.push_back("brand-new-pw");
  texts.push_back(Verify(StartPassword("admin"), "wrong-old-password").error().Text());
  texts.push_back(svc_->TokenVerify(t.AccessToken + "x").error().Text());
  std::ifstream key(dir_ + "/identity.key");
  std::string key_text((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
  secrets.push_back(key_text);
  secrets.push_back("wrong-old-password");

  auto lines = sink_->Captured();
  ASSERT_FALSE(lines.empty());
  lines.insert(lines.end(), texts.begin(), texts.end());
  for (const auto& line : lines)
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  // The store holds no secret either.
  std::ifstream db(dir_ + "/torvane.db", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  for (const auto& s : {std::string(kAdminPassword), std::string("brand-new-pw"), bind->Secret, t.RefreshToken})
    EXPECT_EQ(raw.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace host::identity
