// The identity service end to end over its contract: sign-in flows, second
// factors, tokens, password reset, codes, groups and what its logs hold.
#include "host/identity/service.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "errors/error.hpp"
#include "host/docdb_sqlite.hpp"
#include "host/identity/crypto.hpp"
#include "host/identity/totp.hpp"
#include "host/logger.hpp"
#include "tests/kit/outbox.hpp"

namespace host::identity {
namespace {

using quor::Err;

constexpr const char* kAdminPassword = "s3cret-Admin-pw";

// Assertions compare this short code, such as "shared.auth.flow_invalid", so the wording of a
// message can change without breaking them. The few tests that care about wording look at Text()
// or Reason as well.
std::string Code(const Err& e) { return torvane::errors::CodeOf(e); }

// Each test runs against a real service on its own temporary directory, with a clock moved by hand
// and a log kept in memory. SetUp must create the directory and the sink before Open, which uses
// both. StartPassword opens a flow, Verify answers it, and SignIn does both and returns the
// tokens. Time passes when a test adds seconds to now_, so expiry and waits need no sleeping.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "iam-svc-XXXXXX").string();
    // The returned pointer refers to tmpl's own buffer. Assigning it to a std::string copies the
    // path before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl.data());
    // The sink outlives each reopened service, because the fixture holds it and Open hands the
    // same one on. Lines of earlier instances therefore stay in the capture, and a test that wants
    // the newest ones must remember where they start.
    sink_ = std::make_shared<LogSink>(quor::LogLevel::kTrace);
    sink_->SetEcho(false);
    sink_->SetCapture(true);
    Open();
  }
  void TearDown() override {
    // The service goes first, so the fixture no longer holds it when its files are deleted.
    svc_.reset();
    // With an error_code, a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // (Re)opens the service on the same file and data directory, as a restart does.
  void Open(std::string signing_key = "") {
    // The old instance is let go before the same file is opened again, so a reopen reads what was
    // stored and not what the old instance held in memory.
    svc_.reset();
    auto db = SqliteDocDB::Open(dir_ + "/torvane.db", "iam");
    // This and the other ASSERT checks here leave Open only, not the test that called it. The test
    // runs on after a failed Open.
    ASSERT_TRUE(db.ok());
    IdentityOptions o;
    o.data_dir = dir_;
    o.signing_key = std::move(signing_key);
    // The lowest cost keeps the many password checks quick; the back-off test alone makes more
    // than 40 guesses.
    o.password_cost = PasswordCost::Minimum();
    // The service reads the fixture's time through this pointer, so it must not be used after the
    // fixture is gone.
    o.clock = [this] { return quor::Time::Unix(now_.load()); };
    o.log = MakeLoggers(sink_).R;
    // Runs after the defaults are set, so a test can override any of them. It takes effect at the
    // next Open and not on a running service.
    if (tweak_) tweak_(o);
    auto s = IdentityService::Create(wrap_db_ ? wrap_db_(*db) : *db, o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc_ = *s;
    // Seeding runs at each Open, also when the account is already in the database, and must
    // succeed both times. An Err converts to true when it holds an error, which is why success is
    // written as ASSERT_FALSE throughout. The capitals in the address are deliberate test input:
    // later checks expect it in lower case.
    ASSERT_FALSE(svc_->SeedAdministrator("admin", "Admin@Torvane.local", kAdminPassword));
  }

  // Opens a password flow and returns its token. An unknown user must pass the same checks here,
  // since tests call it with names that have no account.
  std::string StartPassword(const std::string& user) {
    // The request is filled by position, so a field added in the middle of the struct would shift
    // the values after it. The 600 minutes are what the refresh test later runs past.
    auto init = svc_->AuthFlowInit({{}, "", std::chrono::minutes(60), std::chrono::minutes(600), false, quor::CredentialUsernamePassword, user, std::nullopt, ""});
    EXPECT_TRUE(init.ok()) << init.error().Text();
    EXPECT_EQ(init->State, quor::LoginFlowVerifyRequired);
    return init->FlowToken;
  }

  // Serves both password and code sign-ins: the unused one stays empty. It asserts nothing, so
  // callers can examine refusals as well as successes.
  quor::Result<quor::FlowVerifyAnswer> Verify(const std::string& flow, const std::string& password,
                                              const std::string& code = "") {
    return svc_->AuthFlowVerify({flow, password, code, "", "", "", "", ""});
  }

  // Expects a sign-in that ends at the password, so it suits an account without a second factor.
  // For one with MFA enabled, use StartPassword and Verify and carry on with the returned flow
  // token.
  quor::TokenSet SignIn(const std::string& user = "admin", const std::string& password = kAdminPassword) {
    auto r = Verify(StartPassword(user), password);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Step.State, quor::LoginFlowAuthenticated);
    EXPECT_TRUE(r->Step.Tokens.has_value());
    // If no tokens came back, the caller gets an empty set, and its own checks then fail in the
    // normal way instead of reading an empty optional.
    return r->Step.Tokens.value_or(quor::TokenSet{});
  }

  std::string AdminId() { return svc_->AccountGet({"", "admin", {"", ""}, ""})->ID; }

  // The code of the newest message in the outbox.
  std::string LastCode(std::string* to = nullptr) { return torvane::testkit::LastOutboxCode(dir_ + "/outbox", to); }
  // Tests compare this count before and after a call to prove that a message was or was not
  // written. Iterating a missing directory throws, so the outbox has to exist as soon as Open has
  // run, even before a first message.
  size_t OutboxCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ + "/outbox")) ++n;
    return n;
  }

  std::string dir_;
  std::function<void(IdentityOptions&)> tweak_;  // options of the next Open
  // When set, wraps the database before the service gets it; when empty, the service gets the
  // plain one. The store failure test uses it to inject write errors.
  std::function<std::shared_ptr<quor::DocDBHandler>(std::shared_ptr<quor::DocDBHandler>)> wrap_db_;
  // Atomic because the service may ask for the time on the worker threads of the concurrency
  // tests.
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
  // The device ID is what Logout later needs, together with the account ID, to end this one
  // sign-in.
  EXPECT_FALSE(v->DeviceID.empty());
  EXPECT_EQ(v->UserClaims, "");
  auto a = svc_->AccountGet({v->AccountID, "", {"", ""}, ""});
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
  // The comparison starts at the first colon, so only the part before it may differ between the
  // two answers. A caller must not learn from the rest whether the name exists.
  EXPECT_EQ(ghost.error().Text().substr(ghost.error().Text().find(':')),
            wrong.error().Text().substr(wrong.error().Text().find(':')));
  // Counting "not-it" above, these three make four wrong tries in this flow. The fifth, on the
  // next line, gets the attempts-exceeded answer. The try for "nobody" ran in a flow of its own
  // and does not count here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Code(Verify(flow, "no").error()), "shared.auth.credential_invalid");
  EXPECT_EQ(Code(Verify(flow, "no").error()), "shared.auth.attempts_exceeded");
  // The flow is gone: even the right password no longer helps.
  EXPECT_EQ(Code(Verify(flow, kAdminPassword).error()), "shared.auth.flow_invalid");
}

TEST_F(IdentityTest, FlowsExpire) {
  auto flow = StartPassword("admin");
  // One second more than 15 minutes. The right password is then refused because of the flow's age
  // alone.
  now_ += 901;
  EXPECT_EQ(Code(Verify(flow, kAdminPassword).error()), "shared.auth.flow_expired");
  // A token that was never issued is reported as invalid and not as expired, so callers can tell
  // the two apart.
  EXPECT_EQ(Code(Verify("made-up", kAdminPassword).error()), "shared.auth.flow_invalid");
}

TEST_F(IdentityTest, TotpEnrolmentThenSignInWithTheSecondFactor) {
  std::string id = AdminId();
  auto bind = svc_->TotpBind(id);
  ASSERT_TRUE(bind.ok());
  EXPECT_EQ(bind->Issuer, "Torvane");
  // rfind with position 0 tests for a prefix: the image must come as a data URI that a page can
  // show directly.
  EXPECT_EQ(bind->Img.rfind("data:image/png;base64,", 0), 0u);
  std::string secret;
  // TotpAt works on the raw secret, while the bind answer carries it as Base32 text for the user's
  // app.
  ASSERT_TRUE(Base32Decode(bind->Secret, &secret));
  // Codes change every 30 seconds, so this one belongs to a step three ahead. The refusal must
  // leave the enrolment open, because the next line confirms it with the current code.
  EXPECT_EQ(Code(svc_->TotpBindConfirm(id, TotpAt(secret, now_ + 90))), "shared.auth.code_invalid");  // beyond the drift
  ASSERT_FALSE(svc_->TotpBindConfirm(id, TotpAt(secret, now_)));
  ASSERT_FALSE(svc_->AccountEnableMFA(id));
  EXPECT_TRUE(svc_->AccountGet({id, "", {"", ""}, ""})->Totp);

  // Moves to the next 30-second step, so the sign-in below uses another code than the one already
  // spent on confirming the enrolment.
  now_ += 30;
  auto first = Verify(StartPassword("admin"), kAdminPassword);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Step.State, quor::LoginFlowMFAVerify);
  // The password alone must not yield tokens once MFA is on. The answer carries a flow token
  // instead, with which the second step is made.
  EXPECT_FALSE(first->Step.Tokens.has_value());
  ASSERT_FALSE(first->Step.FlowToken.empty());
  ASSERT_GE(first->Step.MfaMethods.size(), 1u);
  EXPECT_EQ(first->Step.MfaMethods[0].Method, "totp");
  EXPECT_TRUE(first->Step.SetupMethods.empty());

  // Five digits instead of six. The try is refused, but the flow stays open for the right code
  // that follows.
  EXPECT_EQ(Code(svc_->AuthFlowMfaVerify({first->Step.FlowToken, "12345"}).error()), "shared.auth.code_invalid");
  std::string code = TotpAt(secret, now_);
  auto done = svc_->AuthFlowMfaVerify({first->Step.FlowToken, code});
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->State, quor::LoginFlowAuthenticated);
  ASSERT_TRUE(done->Tokens.has_value());
  EXPECT_TRUE(svc_->TokenVerify(done->Tokens->AccessToken).ok());

  // The same code a second time, in a new sign-in, within its step.
  auto second = Verify(StartPassword("admin"), kAdminPassword);
  ASSERT_TRUE(second.ok());
  // The clock has not moved since the first use, so the code itself is still current and is
  // refused purely because it was spent. The flow survives this too: 30 seconds later the next
  // code completes it.
  EXPECT_EQ(Code(svc_->AuthFlowMfaVerify({second->Step.FlowToken, code}).error()), "shared.auth.code_used");
  now_ += 30;
  EXPECT_TRUE(svc_->AuthFlowMfaVerify({second->Step.FlowToken, TotpAt(secret, now_)}).ok());
}

TEST_F(IdentityTest, MfaWithoutAFactorEnrolsInsideTheFlow) {
  std::string id = AdminId();
  // The final true lets the address be cleared without a code. The e-mail has to go, because an
  // account that has one is asked to verify with it and would not reach the set-up state.
  ASSERT_FALSE(svc_->AccountEmailUpdate({id, "", "", true}));  // no e-mail: no factor at all
  ASSERT_FALSE(svc_->AccountEnableMFA(id));
  auto r = Verify(StartPassword("admin"), kAdminPassword);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Step.State, quor::LoginFlowMFASetup);
  // The order matters in this comparison, since two vectors are equal only when their elements
  // match one by one.
  EXPECT_EQ(r->Step.SetupMethods, (std::vector<quor::MfaType>{"totp", "email", "sms"}));
  std::string flow = r->Step.FlowToken;
  // Confirming before a method was initiated is out of order. It is refused without ending the
  // flow, which the next call goes on using.
  EXPECT_EQ(Code(svc_->AuthFlowMfaSetupConfirm({flow, "123456"}).error()), "shared.auth.flow_step_invalid");
  auto init = svc_->AuthFlowMfaSetupInitiate({flow, "totp", std::nullopt, ""});
  ASSERT_TRUE(init.ok());
  std::string secret;
  ASSERT_TRUE(Base32Decode(init->Secret, &secret));
  // The same flow token serves the whole enrolment. Confirming the factor also finishes the
  // sign-in, so no second code is asked for.
  auto done = svc_->AuthFlowMfaSetupConfirm({flow, TotpAt(secret, now_)});
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->State, quor::LoginFlowAuthenticated);
  EXPECT_TRUE(done->Tokens.has_value());
  // The factor now belongs to the account and not just to this flow, so later sign-ins can use it.
  EXPECT_TRUE(svc_->AccountGet({id, "", {"", ""}, ""})->Totp);
}

TEST_F(IdentityTest, RefreshKeepsTheSessionAndCarriesTheNewClaims) {
  auto t = SignIn();
  const std::string claims = R"({"root_id":"net-branch"})";
  // A refresh takes both tokens of the pair, the claims for the new access token and its lifetime,
  // here 5 minutes.
  auto n = svc_->TokenRefresh({claims, t, std::chrono::minutes(5)});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  auto v = svc_->TokenVerify(n->AccessToken);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->UserClaims, claims);
  // The device ID stays the same, so a refresh continues the existing session and does not open
  // another.
  EXPECT_EQ(v->DeviceID, svc_->TokenVerify(t.AccessToken)->DeviceID);

  // The new refresh token works, also after the access token expired.
  now_ += 6 * 60;
  // Six minutes have passed against a lifetime of five, so the access token has run out while its
  // refresh token still works on the next line.
  EXPECT_EQ(Code(svc_->TokenVerify(n->AccessToken).error()), "shared.auth.access_token_expired");
  auto again = svc_->TokenRefresh({claims, *n, std::chrono::minutes(5)});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(svc_->TokenVerify(again->AccessToken)->UserClaims, claims);

  // Two tokens of different sign-ins do not make a pair.
  auto other = SignIn();
  // Both tokens are current and correctly signed, so the refusal rests on their belonging to
  // different sessions.
  EXPECT_EQ(Code(svc_->TokenRefresh({"", quor::TokenSet{other.AccessToken, again->RefreshToken}, {}}).error()),
            "shared.auth.refresh_token_invalid");
  // The refresh token keeps its own end.
  now_ += 600 * 60;
  // The clock now stands at 6 + 600 = 606 minutes after the first sign-in, past the 600 minutes
  // asked for in StartPassword. The access token has expired as well, yet the answer names the
  // refresh token.
  EXPECT_EQ(Code(svc_->TokenRefresh({claims, *again, std::chrono::minutes(5)}).error()),
            "shared.auth.refresh_token_expired");
}

TEST_F(IdentityTest, BadTokensAreRefused) {
  auto t = SignIn();
  struct Case {
    std::string name, token, code;
  };
  std::string tampered = t.AccessToken;
  // Flips the lowest bit of the fifth character after the first dot. Length and dots stay as they
  // were, so the token still looks well formed but no longer matches what was signed.
  tampered[tampered.find('.') + 5] ^= 1;
  std::vector<Case> cases = {
      {"empty", "", "shared.auth.access_token_invalid"},
      {"garbage", "a.b.c", "shared.auth.access_token_invalid"},
      {"tampered", tampered, "shared.auth.access_token_invalid"},
      {"refresh as access", t.RefreshToken, "shared.auth.access_token_invalid"},
  };
  for (const auto& c : cases) {
    auto v = svc_->TokenVerify(c.token);
    // The case name in the message tells which row of the table failed.
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(Code(v.error()), c.code) << c.name;
  }
  // The code is the same for each bad token, so the text has to say that this one was of the wrong
  // kind.
  EXPECT_NE(svc_->TokenVerify(t.RefreshToken).error().Text().find("not an access token"), std::string::npos);
  // An access token where a refresh token belongs.
  EXPECT_EQ(Code(svc_->TokenRefresh({"", quor::TokenSet{t.AccessToken, t.AccessToken}, {}}).error()),
            "shared.auth.refresh_token_invalid");

  // A token signed with another key: a host started with a key setting of its own.
  Open(std::string(48, 'z'));
  // Open kept the database, so the sign-in is still on record. What changed is the key, and the
  // error text must point at the signature.
  auto v = svc_->TokenVerify(t.AccessToken);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(Code(v.error()), "shared.auth.access_token_invalid");
  EXPECT_NE(v.error().Text().find("signature"), std::string::npos);
}

TEST_F(IdentityTest, LogoutEndsTheDevicesTokens) {
  auto t = SignIn();
  auto other = SignIn();
  // Logout works on an account and device pair, and both are read from the token being ended.
  auto v = svc_->TokenVerify(t.AccessToken);
  ASSERT_FALSE(svc_->Logout(v->AccountID, v->DeviceID));
  EXPECT_EQ(Code(svc_->TokenVerify(t.AccessToken).error()), "shared.auth.access_token_invalid");
  // The refresh token dies with the device too. The pair is refused with the access token's code
  // because the session behind both has ended.
  EXPECT_EQ(Code(svc_->TokenRefresh({"", t, {}}).error()), "shared.auth.access_token_invalid");
  // Another sign-in of the same account is a device of its own and stays valid.
  EXPECT_TRUE(svc_->TokenVerify(other.AccessToken).ok());
}

TEST_F(IdentityTest, AccountsAndSessionsSurviveARestart) {
  auto t = SignIn();
  svc_->SetCallOrigin({"", t.AccessToken});  // the change comes from this sign-in, which stays
  ASSERT_FALSE(svc_->AccountPasswordSet(AdminId(), "changed-pw-1", false));
  // Clears the caller again, so the calls below do not run in the name of this sign-in.
  svc_->SetCallOrigin({});
  Open();  // same key file, same database; the seed does not reset the password
  EXPECT_TRUE(svc_->TokenVerify(t.AccessToken).ok());
  // Open has seeded the administrator again with the old password. Its refusal here proves that
  // seeding left the changed one alone.
  EXPECT_EQ(Code(Verify(StartPassword("admin"), kAdminPassword).error()), "shared.auth.credential_invalid");
  SignIn("admin", "changed-pw-1");
  // The struct keyword is needed because a function of the same name, stat, hides the type.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/identity.key").c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked to the nine permission bits. The signing key
  // must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, MakesItsDataDirectoryPrivate) {
  // An in-memory database keeps the store out of the directory, so the service itself has to
  // create it.
  auto db = SqliteDocDB::Open(":memory:", "iam");
  ASSERT_TRUE(db.ok());
  IdentityOptions o;
  // Both "new" and "var" are missing at this point, so the service has to create the parent as
  // well.
  o.data_dir = dir_ + "/new/var";
  o.password_cost = PasswordCost::Minimum();
  auto s = IdentityService::Create(*db, o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(o.data_dir.c_str(), &st), 0);
  // Keys and outgoing codes are kept below this directory, so group and others get no access at
  // all.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*s)->outbox_dir(), o.data_dir + "/outbox");
  EXPECT_FALSE((*s)->SeedAdministrator("root", "", "").Text().empty());  // no password: refused
}

TEST_F(IdentityTest, PasswordResetWithACodeFromTheOutbox) {
  auto init = svc_->AccountPasswordFlowInit({"", "admin", {"", ""}, ""});
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->State, quor::PasswordFlowInitMethodRequired);
  ASSERT_EQ(init->Methods.size(), 2u);
  // The e-mail is the second of two ways to recover, and its address is masked because whoever
  // opened the flow has proven nothing yet.
  EXPECT_EQ(init->Methods[1].Method, "email");
  EXPECT_EQ(init->Methods[1].MaskedTarget, "a***@torvane.local");
  std::string flow = init->FlowToken;
  // Setting the password before a code or the old password was verified is out of order. The flow
  // stays usable afterwards.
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
  // The clock has not moved since the first request. Being held back is a normal answer with a
  // waiting time, not an error.
  EXPECT_EQ(again->Result, quor::CodeSendResultCooldownRequired);
  EXPECT_GT(again->NextAllowed.count(), 0);

  // The guess must differ from the real code, or the test would fail by chance. If the code
  // happens to be "000000", "111111" is tried instead.
  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify({flow, code == "000000" ? "111111" : "000000", ""})),
            "shared.auth.code_invalid");
  ASSERT_FALSE(svc_->AccountPasswordFlowVerify({flow, code, ""}));
  // A code works once, even within the flow that accepted it.
  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify({flow, code, ""})), "shared.auth.code_used");
  // The current password is refused as the new one, but the verified flow survives, so the user
  // can choose another without a new code.
  EXPECT_EQ(Code(svc_->AccountPasswordFlowComplete(flow, kAdminPassword)), "shared.auth.password_reused");
  ASSERT_FALSE(svc_->AccountPasswordFlowComplete(flow, "new-pw-2"));
  // A successful reset uses up the flow, so its token cannot set a second password.
  EXPECT_EQ(Code(svc_->AccountPasswordFlowComplete(flow, "new-pw-3")), "shared.auth.flow_invalid");
  SignIn("admin", "new-pw-2");
}

TEST_F(IdentityTest, ExpiredCodesAreToldApart) {
  auto init = svc_->AccountPasswordFlowInit({"", "", {"", ""}, "admin@torvane.local"});
  ASSERT_TRUE(init.ok());
  ASSERT_TRUE(svc_->AccountPasswordFlowSendCode(init->FlowToken, "email").ok());
  std::string code = LastCode();
  // After 601 seconds the code is too old while the reset flow is still open. That order of
  // lifetimes is what makes the separate answer possible.
  now_ += 601;
  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify({init->FlowToken, code, ""})), "shared.auth.code_expired");
  // Now 901 seconds after the start, the flow itself has run out, and this is reported ahead of
  // the old code.
  now_ += 300;
  EXPECT_EQ(Code(svc_->AccountPasswordFlowVerify({init->FlowToken, code, ""})), "shared.auth.flow_expired");
  // The code for binding an address belongs to no flow, so its expiry is checked separately. It
  // too is refused after 601 seconds.
  ASSERT_TRUE(svc_->AccountEmailCodeSend("new@torvane.local", false).ok());
  std::string bind = LastCode();
  now_ += 601;
  EXPECT_EQ(Code(svc_->AccountEmailUpdate({AdminId(), "new@torvane.local", bind, false})), "shared.auth.code_expired");
}

TEST_F(IdentityTest, EmailCodeSignInCreatesTheAccountWhenAskedTo) {
  // The true allows an account to be created for an unknown address. The address has capitals so
  // that the checks below can show it is put into lower case.
  auto init = svc_->AuthFlowInit({{}, "", {}, {}, true, quor::CredentialEmailCode, "", std::nullopt, "New@X.org"});
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->State, quor::LoginFlowChallengeRequired);
  // The method named here is "totp", yet the code goes out by e-mail: the kind of flow decides the
  // channel before the first credential is proven.
  auto ch = svc_->AuthFlowGetChallenge({init->FlowToken, "totp", ""});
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
  // Signing up this way must not give administrator rights.
  EXPECT_FALSE(r->Step.Account_->ServiceAdmin);

  // Without sign-up an unknown address gets the same answer but no message.
  size_t before = OutboxCount();
  auto quiet = svc_->AuthFlowInit({{}, "", {}, {}, false, quor::CredentialEmailCode, "", std::nullopt, "ghost@x.org"});
  ASSERT_TRUE(quiet.ok());
  // The caller sees the very same result as for a real message; only the outbox, counted on the
  // next line, shows the difference.
  EXPECT_EQ(svc_->AuthFlowGetChallenge({quiet->FlowToken, "email", ""})->Result, quor::CodeSendResultSentOrIgnored);
  EXPECT_EQ(OutboxCount(), before);
}

TEST_F(IdentityTest, ProvidersThisHostLacksSayTheyAreNotAvailable) {
  for (const char* m : {"wechat", "apple", "google", "passkey"}) {
    auto r = svc_->AuthFlowInit({{}, "", {}, {}, true, m, "", std::nullopt, ""});
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(Code(r.error()), "shared.auth.method_not_available") << m;
    EXPECT_NE(r.error().Text().find("not available on this host"), std::string::npos);
  }
  auto methods = svc_->LoginMethods();
  ASSERT_TRUE(methods.ok());
  // The list offered to users must leave out what this host cannot do, so each name has to be a
  // password or a code method.
  for (const auto& m : *methods) EXPECT_TRUE(m.find("password") != std::string::npos || m.find("code") != std::string::npos) << m;
  std::string id = AdminId();
  EXPECT_EQ(Code(svc_->AccountWeChatUpdate({id, "app", "code"})), "shared.auth.method_not_available");
  // Removing a link needs no provider, so it succeeds where binding is refused, even when there is
  // nothing to remove.
  EXPECT_FALSE(svc_->AccountWeChatUpdate({id, "", ""}));  // unbinding what was never bound
  EXPECT_EQ(Code(svc_->AccountAppleUpdate(id, "tok")), "shared.auth.method_not_available");
  EXPECT_EQ(Code(svc_->AccountGoogleUpdate(id, "tok")), "shared.auth.method_not_available");
  EXPECT_EQ(Code(svc_->AccountPasskeyBindChallengeGet("x", id).error()), "shared.auth.method_not_available");
  quor::HttpResponse resp;
  // This handler answers a browser directly and returns no error, so the refusal has to be read
  // from the response: 501 is the HTTP status for "not implemented".
  svc_->AppleRedirect(quor::HttpRequest{}, resp);
  EXPECT_EQ(resp.status, 501);
  EXPECT_NE(resp.body.find("not available on this host"), std::string::npos);
}

TEST_F(IdentityTest, GroupsAccessesAndTheirConditions) {
  ASSERT_TRUE(svc_->GroupCreate({"viewer", "", "", R"({"rootIDs":null})"}).ok());
  auto dup = svc_->GroupCreate({"viewer", "", "", ""});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(quor::IsIamError(dup.error(), quor::IamErrc::kUserGroupNameAlreadyExists));
  quor::TimeControl w;
  // The range is wide enough to contain the test's clock, so the window does not shut the access
  // out.
  w.TimeRanges.push_back({quor::Time::Unix(0), quor::Time::Unix(253402300799)});
  ASSERT_FALSE(svc_->AccessCreate({"event.read", "event", "read", w}));
  EXPECT_EQ(Code(svc_->AccessCreate({"event.read", "event", "read", w})), "shared.access.name_already_exists");
  EXPECT_EQ(Code(svc_->AccessGrantToGroup("viewer", {"nope"})), "shared.resource.not_found");
  // Naming the same access twice in one call is accepted. An unknown name, as on the line before,
  // is refused.
  ASSERT_FALSE(svc_->AccessGrantToGroup("viewer", {"event.read", "event.read"}));

  auto id = svc_->AccountCreate({"vera", "", "vera-pw", "vera@x.org", "", true, std::nullopt, "", true});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(Code(svc_->AccountCreate({"vera", "", "pw", "", "", true, std::nullopt, "", true}).error()),
            "shared.account.already_exists");
  // The account receives no access directly. What AccountAccessList returns below can only have
  // come through the group.
  ASSERT_FALSE(svc_->AccountJoinGroup("viewer", {*id}));
  EXPECT_EQ(Code(svc_->AccountJoinGroup("viewer", {"missing"})), "shared.account.not_found");
  auto acc = svc_->AccountAccessList(*id);
  ASSERT_TRUE(acc.ok());
  ASSERT_EQ(acc->size(), 1u);
  EXPECT_EQ(acc->begin()->second.at(0).Scope, "event");
  // The time window must survive the way through the store and the group unchanged.
  EXPECT_EQ(acc->begin()->second.at(0).Window, w);
  quor::GroupFilter gf;
  gf.Members = {*id};
  auto groups = svc_->GroupList(gf, {}, {0, 500});
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->at(0).GroupMembers, 1);
  quor::AccountFilter af;
  af.Groups = {"viewer"};
  // The page holds at most one account, while Total counts the matches of the filter.
  auto list = svc_->AccountList(af, {}, {0, 1});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Total, 1);
  EXPECT_EQ(list->Accounts.at(0).Username, "vera");
  auto missing = svc_->AccountGet({"", "", {"", ""}, "nobody@x.org"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(Code(missing.error()), "shared.account.not_found");
  ASSERT_FALSE(svc_->AccountDelete(*id));
  EXPECT_EQ(Code(svc_->AccountGet({*id, "", {"", ""}, ""}).error()), "shared.account.not_found");
}

TEST_F(IdentityTest, NetworkScopesGetTheirRoot) {
  // The lab lies under the headquarters network, and both name "net-hq" as their root; a root
  // network names itself.
  svc_->SetNetworks({{"net-hq", "HQ", "", true, {}, "net-hq"}, {"net-lab", "Lab", "net-hq", false, {}, "net-hq"}});
  // The root is left blank in the request. The service looks it up in the networks set above and
  // stores it with the scope, so SetNetworks has to come first.
  ASSERT_FALSE(svc_->SetNetworkScopes(AdminId(), {{"net-lab", "", {"view"}, false}}));
  auto a = svc_->AccountGet({AdminId(), "", {"", ""}, ""});
  ASSERT_EQ(a->ManagedNetworks.size(), 1u);
  EXPECT_EQ(a->ManagedNetworks[0].RootID, "net-hq");
  EXPECT_EQ(Code(svc_->SetNetworkScopes(AdminId(), {{"net-x", "", {"view"}, false}})), "shared.resource.not_found");
}

// Sign-ins, refreshes and look-ups from many tasks at once, each with its own session.
TEST_F(IdentityTest, ConcurrentSessionsStayApart) {
  constexpr int kThreads = 8;
  // The workers count failures instead of asserting, because an ASSERT inside a thread would leave
  // only that thread's function. The main thread checks the sum after joining.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto init = svc_->AuthFlowInit({{}, "", std::chrono::minutes(5), std::chrono::minutes(50), false, quor::CredentialUsernamePassword, "admin", std::nullopt, ""});
        // A failed start is carried on as a failed result, so the one check below covers both
        // steps.
        auto r = init ? Verify(init->FlowToken, kAdminPassword) : quor::Result<quor::FlowVerifyAnswer>(init.error());
        if (!r || !r->Step.Tokens) {
          ++failures;
          continue;
        }
        // Each thread writes its own number into the claims, for example {"t":3}. If sessions got
        // mixed up, the verification would return another thread's number.
        auto n = svc_->TokenRefresh({"{\"t\":" + std::to_string(i) + "}", *r->Step.Tokens, std::chrono::minutes(5)});
        auto v = n ? svc_->TokenVerify(n->AccessToken) : quor::Result<quor::TokenVerifyAnswer>(n.error());
        if (!v || v->UserClaims != "{\"t\":" + std::to_string(i) + "}") ++failures;
        if (!svc_->AccountGet({"", "admin", {"", ""}, ""}).ok()) ++failures;
        // Logout returns an error value, so a true result here is the failure. The next line then
        // expects the ended token to be refused.
        if (v && svc_->Logout(v->AccountID, v->DeviceID)) ++failures;
        if (n && svc_->TokenVerify(n->AccessToken).ok()) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Token checks read under a shared lock, many at once; a sign-out on another
// thread still gets its turn in the middle of them, and no check that began
// after it passes.
TEST_F(IdentityTest, TokenChecksShareTheLockAndASignOutStillGetsIn) {
  auto t = SignIn();
  auto v = svc_->TokenVerify(t.AccessToken);
  ASSERT_TRUE(v.ok());
  // ended is set after Logout has returned, so a check that starts while it is true has no excuse
  // for passing.
  std::atomic<bool> ended{false}, stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Must be read before the check. Read afterwards, a check that rightly passed just before
        // the sign-out could see ended already true and be counted as wrong.
        bool after = ended.load();
        auto r = svc_->TokenVerify(t.AccessToken);
        ++checks;
        // A pass is wrong only if the sign-out was already complete when the check began. A
        // refusal is right even before ended is set, since the sign-out may have taken effect a
        // moment earlier, but it must carry the expected code.
        if (r.ok() ? after : Code(r.error()) != "shared.auth.access_token_invalid") ++wrong;
      }
    });
  // Waits until n checks have been made, for roughly ten seconds at least if they do not come.
  // Running out of time is not itself a failure, so a slow machine merely tests less.
  auto wait_checks = [&](long n) {
    for (int i = 0; i < 10000 && checks.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Makes sure the readers are busy before the sign-out asks for its turn; otherwise it might meet
  // no competition.
  wait_checks(2000);
  ASSERT_FALSE(svc_->Logout(v->AccountID, v->DeviceID));
  ended = true;
  // Another 2000 checks give the readers time to show a token that still passes after the
  // sign-out.
  wait_checks(checks.load() + 2000);
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(svc_->TokenVerify(t.AccessToken).ok());
}

// Nothing secret reaches a log line or an error text.
TEST_F(IdentityTest, LogsAndErrorsHoldNoSecrets) {
  // The test gathers every secret it meets here and the error texts in the next list, then
  // searches the log lines and those texts for each of them at the end.
  std::vector<std::string> secrets = {kAdminPassword};
  std::vector<std::string> texts;
  auto t = SignIn();
  secrets.insert(secrets.end(), {t.AccessToken, t.RefreshToken});
  auto bind = svc_->TotpBind(AdminId());
  secrets.push_back(bind->Secret);
  auto init = svc_->AccountPasswordFlowInit({"", "admin", {"", ""}, ""});
  secrets.push_back(init->FlowToken);
  ASSERT_TRUE(svc_->AccountPasswordFlowSendCode(init->FlowToken, "email").ok());
  std::string code = LastCode();
  secrets.push_back(code);
  // A wrong old password is input the user typed, so the error must not repeat it. It is added to
  // the secrets further down.
  texts.push_back(svc_->AccountPasswordFlowVerify({init->FlowToken, "", "wrong-old-password"}).Text());
  ASSERT_FALSE(svc_->AccountPasswordFlowVerify({init->FlowToken, code, ""}));
  // Refused because it is the current password. The flow stays open for the call after it.
  texts.push_back(svc_->AccountPasswordFlowComplete(init->FlowToken, kAdminPassword).Text());
  ASSERT_FALSE(svc_->AccountPasswordFlowComplete(init->FlowToken, "brand-new-pw"));
  secrets.push_back("brand-new-pw");
  texts.push_back(Verify(StartPassword("admin"), "wrong-old-password").error().Text());
  texts.push_back(svc_->TokenVerify(t.AccessToken + "x").error().Text());
  std::ifstream key(dir_ + "/identity.key");
  std::string key_text((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
  // The whole file is one search term. Were it read as empty, it would be found at position 0 of
  // each line and the test would fail, so a missing key cannot pass unnoticed.
  secrets.push_back(key_text);
  secrets.push_back("wrong-old-password");

  auto lines = sink_->Captured();
  // An empty capture would let the search below succeed without having looked at anything.
  ASSERT_FALSE(lines.empty());
  lines.insert(lines.end(), texts.begin(), texts.end());
  for (const auto& line : lines)
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  // The store holds no secret either.
  std::ifstream db(dir_ + "/torvane.db", std::ios::binary);
  // The file is searched as raw bytes, so a value kept as plain text would be found in whichever
  // table it lies.
  std::string raw((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  for (const auto& s : {std::string(kAdminPassword), std::string("brand-new-pw"), bind->Secret, t.RefreshToken})
    EXPECT_EQ(raw.find(s), std::string::npos) << s;
}

// ---- hardened sign-in ---------------------------------------------------------------------

// The origin of the calls made inside one scope, as the controller names it per request.
struct From {
  // Sets the caller's address and token on the service for as long as the object lives. It has to
  // be a named variable: a temporary would be gone at the end of its own statement, before the
  // calls it is meant for.
  From(IdentityService& svc, const std::string& address, const std::string& token = "")
      : scope(&svc, quor::CallOrigin{address, token}) {}
  quor::CallOriginScope scope;
};

TEST_F(IdentityTest, ResumeContinuesOnlyASignInWhoseSecondFactorIsOpen) {
  auto t = SignIn();
  // This sign-in is complete, so there is no open factor. The refusal must not cost the owner the
  // session, which the refresh at the end confirms.
  auto r = svc_->AuthFlowResume(t.AccessToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "shared.auth.flow_step_invalid");
  EXPECT_NE(r.error().Text().find("nothing to resume"), std::string::npos);
  // The owner's pair is untouched.
  EXPECT_TRUE(svc_->TokenRefresh({"", t, {}}).ok());
}

// A sign-in whose second factor is still open (a session written so by
// another service sharing the store) continues in a flow at that factor, and
// the pending sign-in gives way to the completed one.
TEST_F(IdentityTest, ResumeOfAPendingSignInAsksForItsSecondFactor) {
  auto t = SignIn();
  std::string sid;
  {
    // The service is closed before the test edits its store directly, and the local handles are
    // released at the end of this block, before Open runs.
    svc_.reset();
    auto db = SqliteDocDB::Open(dir_ + "/torvane.db", "iam");
    ASSERT_TRUE(db.ok());
    auto sessions = (*db)->FindOrCreateCollection("sessions", {});
    ASSERT_TRUE(sessions.ok());
    auto docs = (*sessions)->FindRecords(quor::DocAll());
    ASSERT_TRUE(docs.ok());
    // One sign-in has written one session, so the first document is certain to be the right one.
    ASSERT_EQ(docs->size(), 1u);
    quor::Document d = docs->front();
    sid = d["id"].get<std::string>();
    d["mfa_pending"] = true;
    // Matching on the existing id replaces that session. With an id that is not there, the call
    // would add a second one.
    ASSERT_TRUE((*sessions)->ReplaceOrAddRecord(quor::DocEq("id", sid), d).ok());
  }
  Open();
  // The token is the one issued earlier, unchanged. That a factor is still owed is therefore read
  // from the stored session and not from the token.
  ASSERT_TRUE(svc_->TokenVerify(t.AccessToken)->MfaNeeded);
  auto r = svc_->AuthFlowResume(t.AccessToken);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->State, quor::LoginFlowMFAVerify);
  ASSERT_FALSE(r->FlowToken.empty());
  EXPECT_FALSE(r->Tokens.has_value());
  // The account has an e-mail address, so this can serve as its second factor without any
  // enrolment.
  ASSERT_TRUE(svc_->AuthFlowGetChallenge({r->FlowToken, "email", ""}).ok());
  auto done = svc_->AuthFlowMfaVerify({r->FlowToken, LastCode()});
  ASSERT_TRUE(done.ok()) << done.error().Text();
  ASSERT_EQ(done->State, quor::LoginFlowAuthenticated);
  ASSERT_TRUE(done->Tokens.has_value());
  EXPECT_FALSE(svc_->TokenVerify(done->Tokens->AccessToken)->MfaNeeded);
  EXPECT_FALSE(svc_->TokenVerify(t.AccessToken).ok());  // the pending sign-in has ended
}

TEST_F(IdentityTest, ABindNeedsAnAddressAndItsCode) {
  std::string id = AdminId();
  // With false, the code also goes to a number that no account has yet, as binding a new one
  // needs.
  ASSERT_TRUE(svc_->AccountPhoneCodeSend("+86", "13800138000", false).ok());
  ASSERT_FALSE(svc_->AccountPhoneUpdate({id, quor::Phone{"+86", "13800138000"}, LastCode(), false}));
  // A bind without a number or address is refused and unbinds nothing.
  EXPECT_EQ(Code(svc_->AccountPhoneUpdate({id, quor::Phone{}, "", false})), "shared.request.param_invalid");
  // A code without a number is refused as well, so the presence of a code does not stand in for
  // the target.
  EXPECT_EQ(Code(svc_->AccountPhoneUpdate({id, std::nullopt, "123456", false})), "shared.request.param_invalid");
  EXPECT_EQ(Code(svc_->AccountEmailUpdate({id, "", "", false})), "shared.request.param_invalid");
  // Reads the account back to prove that the three refusals changed neither the number nor the
  // address.
  auto a = svc_->AccountGet({id, "", {"", ""}, ""});
  EXPECT_EQ(a->Phone_.Number, "13800138000");
  EXPECT_EQ(a->Email, "admin@torvane.local");
  // The controller's own unbind, after its checks, still works.
  ASSERT_FALSE(svc_->AccountPhoneUpdate({id, quor::Phone{}, "", true}));
  EXPECT_EQ(svc_->AccountGet({id, "", {"", ""}, ""})->Phone_.Number, "");
}

TEST_F(IdentityTest, APasswordChangeEndsEveryOtherSignIn) {
  auto mine = SignIn();
  auto other = SignIn();
  {
    // The token names the sign-in that makes the change, and that one is spared. The origin ends
    // with the block, so the checks below run without it.
    From caller(*svc_, "192.0.2.1", mine.AccessToken);
    ASSERT_FALSE(svc_->AccountPasswordSet(AdminId(), "changed-pw-1", false));
  }
  EXPECT_TRUE(svc_->TokenVerify(mine.AccessToken).ok());
  // Both tokens of the caller must still work, not just the access token.
  EXPECT_TRUE(svc_->TokenRefresh({"", mine, {}}).ok());
  EXPECT_EQ(Code(svc_->TokenVerify(other.AccessToken).error()), "shared.auth.access_token_invalid");
  EXPECT_EQ(Code(svc_->TokenRefresh({"", other, {}}).error()), "shared.auth.access_token_invalid");
  // Without a token of the account (the host's own set-up), every sign-in ends.
  auto next = SignIn("admin", "changed-pw-1");
  // No origin is set here, so there is no sign-in to spare, and the newest one ends as well.
  ASSERT_FALSE(svc_->AccountPasswordSet(AdminId(), "changed-pw-2", false));
  EXPECT_FALSE(svc_->TokenVerify(next.AccessToken).ok());
}

TEST_F(IdentityTest, ACompletedResetEndsEverySignIn) {
  auto before = SignIn();
  auto init = svc_->AccountPasswordFlowInit({"", "admin", {"", ""}, ""});
  ASSERT_TRUE(init.ok());
  // The old password, given in the third field, proves the owner in place of a code, so no message
  // is needed.
  ASSERT_FALSE(svc_->AccountPasswordFlowVerify({init->FlowToken, "", kAdminPassword}));
  ASSERT_FALSE(svc_->AccountPasswordFlowComplete(init->FlowToken, "reset-pw-1"));
  EXPECT_EQ(Code(svc_->TokenVerify(before.AccessToken).error()), "shared.auth.access_token_invalid");
  EXPECT_FALSE(svc_->TokenRefresh({"", before, {}}).ok());
  SignIn("admin", "reset-pw-1");
}

TEST_F(IdentityTest, AReusedRefreshTokenEndsItsSignIn) {
  auto t = SignIn();
  auto untouched = SignIn();
  // This exchange spends the refresh token in t. The new pair belongs to the same sign-in, which
  // is why it is affected when t turns up again.
  auto n = svc_->TokenRefresh({"", t, {}});
  ASSERT_TRUE(n.ok());
  // The spent token again: refused, and the pair it was exchanged for dies with its sign-in.
  auto replay = svc_->TokenRefresh({"", t, {}});
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(Code(replay.error()), "shared.auth.refresh_token_invalid");
  // A spent token seen twice means that two parties may hold it. Since they cannot be told apart,
  // the newer pair stops working too, and the user has to sign in again.
  EXPECT_FALSE(svc_->TokenVerify(n->AccessToken).ok());
  EXPECT_FALSE(svc_->TokenRefresh({"", *n, {}}).ok());
  EXPECT_TRUE(svc_->TokenVerify(untouched.AccessToken).ok());
}

// Before a credential is proven, nothing tells a known identity from an unknown one.
TEST_F(IdentityTest, UnknownAndKnownIdentitiesAreAnsweredAlike) {
  // An account without password, e-mail or phone. It has no way to recover, and the reset of an
  // unknown name must look exactly like this one.
  ASSERT_TRUE(svc_->AccountCreate({"nomeans", "", "", "", "", true, std::nullopt, "", true}).ok());
  // Holds what a caller can observe from one code sign-in, so that two runs can be compared field
  // by field.
  struct Answers {
    std::string challenge, wrong_code, wrong_text;
    int64_t next = 0;
  };
  auto codeSignIn = [&](const std::string& email) {
    Answers out;
    auto init = svc_->AuthFlowInit({{}, "", {}, {}, false, quor::CredentialEmailCode, "", std::nullopt, email});
    EXPECT_TRUE(init.ok());
    auto ch = svc_->AuthFlowGetChallenge({init->FlowToken, "email", ""});
    out.challenge = std::to_string(ch->Result);
    out.next = ch->NextAllowed.count();
    auto r = Verify(init->FlowToken, "", "000000");
    out.wrong_code = Code(r.error());
    // Reason is compared instead of the full text.
    out.wrong_text = r.error().As<torvane::errors::Error>()->Reason;
    return out;
  };
  size_t files = OutboxCount();
  Answers known = codeSignIn("admin@torvane.local");
  // Exactly one message went to the known address. Together with the unchanged count after the
  // unknown one, this shows that the answers agree although the work done differs.
  EXPECT_EQ(OutboxCount(), files + 1);
  Answers unknown = codeSignIn("ghost@x.org");
  EXPECT_EQ(OutboxCount(), files + 1);  // nothing goes to an unknown address
  EXPECT_EQ(known.challenge, unknown.challenge);
  EXPECT_EQ(known.next, unknown.next);
  EXPECT_EQ(known.wrong_code, unknown.wrong_code);
  EXPECT_EQ(known.wrong_text, unknown.wrong_text);
  EXPECT_EQ(unknown.wrong_text, "the code is wrong");

  // The reset of an unknown name looks like that of an account without recovery means, at every step.
  auto resetSteps = [&](const std::string& user) {
    std::vector<std::string> seen;
    auto init = svc_->AccountPasswordFlowInit({"", user, {"", ""}, ""});
    EXPECT_TRUE(init.ok()) << user;
    if (!init) return seen;
    seen.push_back(std::to_string(init->State) + "/" + std::to_string(init->Methods.size()) + "/" +
                   std::to_string(!init->FlowToken.empty()));
    for (const char* m : {"email", "sms", "old_password"})
      seen.push_back(std::to_string(svc_->AccountPasswordFlowSendCode(init->FlowToken, m)->Result));
    // Tries both kinds of proof, first a code and then an old password, since either could give
    // away that the account exists.
    for (auto [code, old] : {std::pair{"123456", ""}, std::pair{"", "a guess"}}) {
      Err e = svc_->AccountPasswordFlowVerify({init->FlowToken, code, old});
      seen.push_back(Code(e) + ": " + e.As<torvane::errors::Error>()->Reason);
    }
    Err done = svc_->AccountPasswordFlowComplete(init->FlowToken, "new-pw-9");
    seen.push_back(Code(done) + ": " + done.As<torvane::errors::Error>()->Reason);
    return seen;
  };
  auto a = resetSteps("nomeans");
  auto b = resetSteps("nobody-at-all");
  EXPECT_EQ(a, b);
  // After the state come zero methods and a 1 for a flow token that is present. Even the unknown
  // name gets a token, or its absence would tell.
  EXPECT_EQ(a.at(0), std::to_string(quor::PasswordFlowInitNoRecovery) + "/0/1");

  // A code sent only to existing addresses answers the same shape either way.
  now_ += 61;  // past the cooldown of the code sent above
  auto k = svc_->AccountEmailCodeSend("admin@torvane.local", true);
  auto u = svc_->AccountEmailCodeSend("ghost2@x.org", true);
  EXPECT_EQ(k->Result, u->Result);
  EXPECT_EQ(k->NextAllowed, u->NextAllowed);
}

TEST_F(IdentityTest, GuessingBacksOffPerAccountAndNeverLocksForGood) {
  // The limits come from the policy's defaults, so the test follows when those numbers change.
  const BackoffPolicy policy;
  auto guess = [&](const std::string& user, const std::string& password) {
    return Verify(StartPassword(user), password);
  };
  {
    From attacker(*svc_, "198.51.100.7");
    // Free tries first, each in a new flow as an attacker would open them.
    for (int i = 0; i < policy.free_failures; ++i)
      EXPECT_EQ(Code(guess("admin", "guess").error()), "shared.auth.credential_invalid") << i;
    // One failure more than the free ones is still answered normally. It is this one that starts
    // the wait.
    EXPECT_EQ(Code(guess("admin", "guess").error()), "shared.auth.credential_invalid");
    // Now even the right password waits, with the attempts-exceeded code.
    auto held = guess("admin", kAdminPassword);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(Code(held.error()), "shared.auth.attempts_exceeded");
  }
  {
    // The back-off belongs to the account: another address is held back too.
    From other(*svc_, "203.0.113.9");
    EXPECT_EQ(Code(guess("admin", kAdminPassword).error()), "shared.auth.attempts_exceeded");
  }
  // The clock stood still during the guesses, so adding exactly the first delay reaches the end of
  // the wait.
  now_ += policy.first_delay;
  SignIn();  // the wait is over; a success clears the account's count

  // Many failures make the wait grow, but never past the cap.
  {
    From attacker(*svc_, "198.51.100.8");
    int refused = 0;
    // One guess a second for 40 seconds. More than 25 must be turned away, so at most 14 passwords
    // were really checked.
    for (int i = 0; i < 40; ++i) {
      auto r = guess("admin", "guess");
      if (Code(r.error()) == "shared.auth.attempts_exceeded") ++refused;
      now_ += 1;
    }
    EXPECT_GT(refused, 25);  // about 40 guesses became a handful
  }
  // The longest possible wait is over after this, whatever the count of failures has reached. That
  // keeps the owner from being shut out for good.
  now_ += policy.max_delay;
  SignIn();
}

TEST_F(IdentityTest, GuessingBacksOffPerSourceAddress) {
  // The limit per source address has a policy of its own in the options, separate from the one per
  // account used above.
  const BackoffPolicy policy = IdentityOptions{}.source_backoff;
  {
    From attacker(*svc_, "198.51.100.7");
    // One wrong guess each against many names, known or not.
    for (int i = 0; i <= policy.free_failures; ++i)
      EXPECT_EQ(Code(Verify(StartPassword("user" + std::to_string(i)), "guess").error()),
                "shared.auth.credential_invalid");
    EXPECT_EQ(Code(Verify(StartPassword("user-next"), "guess").error()), "shared.auth.attempts_exceeded");
    // From the held address even the right password is refused, although this account has had no
    // wrong guess.
    EXPECT_EQ(Code(Verify(StartPassword("admin"), kAdminPassword).error()), "shared.auth.attempts_exceeded");
  }
  From owner(*svc_, "192.0.2.1");
  SignIn();  // another address is not held back
}

TEST_F(IdentityTest, AFloodOfFlowsFromOneSourceBlocksNoOther) {
  // A table of 64 flows is quickly filled by the 500 below. The service has to be reopened,
  // because the options are read when it is created.
  tweak_ = [](IdentityOptions& o) { o.max_flows = 64; };
  Open();
  std::string first;
  {
    From flood(*svc_, "198.51.100.7");
    for (int i = 0; i < 500; ++i) {
      auto init = svc_->AuthFlowInit({{}, "", {}, {}, false, quor::CredentialUsernamePassword, "user" + std::to_string(i), std::nullopt, ""});
      ASSERT_TRUE(init.ok()) << i << ": " << init.error().Text();
      // The first flow is the oldest and so the first to be given up when its own source opens
      // more.
      if (i == 0) first = init->FlowToken;
    }
    // Its own oldest flows made room for the newer ones.
    EXPECT_EQ(Code(Verify(first, "x").error()), "shared.auth.flow_invalid");
  }
  {
    From owner(*svc_, "192.0.2.1");
    SignIn();
    EXPECT_TRUE(svc_->AccountPasswordFlowInit({"", "admin", {"", ""}, ""}).ok());
  }
  // Many sources, each within its own bound, fill the table: the oldest unproven flows go, a new one still opens.
  ASSERT_FALSE(svc_->AccountEnableMFA(AdminId()));
  std::string proven;
  {
    From owner(*svc_, "192.0.2.1");
    auto r = Verify(StartPassword("admin"), kAdminPassword);
    ASSERT_TRUE(r.ok());
    // The account has an e-mail address to verify with, so the flow has passed the password and
    // waits for the second factor. Such a flow counts as proven.
    ASSERT_EQ(r->Step.State, quor::LoginFlowMFAVerify);
    proven = r->Step.FlowToken;
  }
  for (int i = 0; i < 300; ++i) {
    From many(*svc_, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    ASSERT_TRUE(svc_->AuthFlowInit({{}, "", {}, {}, false, quor::CredentialUsernamePassword, "admin", std::nullopt, ""})
                    .ok());
  }
  // A flow past its credential is never pushed out.
  EXPECT_TRUE(svc_->AuthFlowInspect(proven).ok());
  From owner(*svc_, "192.0.2.1");
  // After the crowd, the owner can still open a flow and prove the password.
  auto r = Verify(StartPassword("admin"), kAdminPassword);
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

TEST_F(IdentityTest, CodeSendingIsLimitedPerSource) {
  const SendPolicy policy;
  size_t files = OutboxCount();
  int sent = 0, held = 0;
  {
    From flood(*svc_, "198.51.100.7");
    for (int i = 0; i < 100; ++i) {
      // Each request names another number, so the waiting time of a single number plays no part
      // and the limit per source is what holds them back.
      auto r = svc_->AccountPhoneCodeSend("+86", std::to_string(13800000000 + i), false);
      ASSERT_TRUE(r.ok());
      if (r->Result == quor::CodeSendResultSentOrIgnored) ++sent;
      if (r->Result == quor::CodeSendResultCooldownRequired) {
        ++held;
        EXPECT_GT(r->NextAllowed.count(), 0);
      }
    }
  }
  // The count must match exactly: one fewer would turn away honest users, one more would exceed
  // the limit.
  EXPECT_EQ(sent, policy.per_window);
  EXPECT_EQ(held, 100 - policy.per_window);
  // Held requests must write nothing, so the outbox grows by the allowed number and not by 100.
  EXPECT_EQ(OutboxCount(), files + policy.per_window);
  {
    From other(*svc_, "192.0.2.1");
    EXPECT_EQ(svc_->AccountEmailCodeSend("someone@x.org", false)->Result, quor::CodeSendResultSentOrIgnored);
  }
  // A full window later the same source may send again.
  now_ += policy.window;
  From flood(*svc_, "198.51.100.7");
  EXPECT_EQ(svc_->AccountPhoneCodeSend("+86", "13900000000", false)->Result, quor::CodeSendResultSentOrIgnored);
}

// A document database whose writes fail while `failing` is set.
class FailingDocDB : public quor::DocDBHandler {
 public:
  explicit FailingDocDB(std::shared_ptr<quor::DocDBHandler> inner) : inner_(std::move(inner)) {}
  // A shared flag, because each collection handed out keeps a copy of the pointer. The test can
  // thus switch failures on long after the service has fetched its collections.
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
  quor::Result<std::shared_ptr<quor::DocCollection>> FindOrCreateCollection(const std::string& name,
                                                                            const quor::DocCollOptions& o) override {
    auto c = inner_->FindOrCreateCollection(name, o);
    // A collection that could not be opened is passed on as the error it is; there is nothing to
    // wrap.
    if (!c) return c;
    return std::shared_ptr<quor::DocCollection>(std::make_shared<Coll>(*c, failing));
  }

 private:
  // Passes each call on to the real collection. The flag is consulted in ReplaceOrAddRecord alone,
  // so a test of another kind of write would have to extend this type first.
  struct Coll : quor::DocCollection {
    Coll(std::shared_ptr<quor::DocCollection> in, std::shared_ptr<std::atomic<bool>> f)
        : inner(std::move(in)), failing(std::move(f)) {}
    quor::Result<std::vector<quor::Document>> FindRecords(const quor::DocQuery& q,
                                                          const quor::DocFindOptions* o) override {
      return inner->FindRecords(q, o);
    }
    quor::Result<bool> ReplaceOrAddRecord(const quor::DocQuery& q, const quor::Document& d) override {
      if (*failing) return quor::MakeError("disk I/O error");
      return inner->ReplaceOrAddRecord(q, d);
    }
    quor::Result<bool> DeleteRecord(const quor::DocQuery& q) override { return inner->DeleteRecord(q); }
    quor::Result<int64_t> UpdateRecords(const quor::DocQuery& q, const quor::DocUpdate& u) override {
      return inner->UpdateRecords(q, u);
    }
    quor::Err AddRecord(const quor::Document& d) override { return inner->AddRecord(d); }
    std::shared_ptr<quor::DocCollection> inner;
    std::shared_ptr<std::atomic<bool>> failing;
  };
  std::shared_ptr<quor::DocDBHandler> inner_;
};

TEST_F(IdentityTest, AFailedStoreWriteIsLoggedAtErrorOnce) {
  std::shared_ptr<std::atomic<bool>> failing;
  // Runs inside Open and hands the flag out through the captured variable, so failing is empty
  // until Open has been called.
  wrap_db_ = [&](std::shared_ptr<quor::DocDBHandler> db) {
    auto f = std::make_shared<FailingDocDB>(std::move(db));
    failing = f->failing;
    return f;
  };
  // The flag is still off here, so creating the service and seeding the administrator can write
  // normally.
  Open();
  // Remembers how many lines there are already, so that only those written after the failure are
  // counted.
  size_t seen = sink_->Captured().size();
  *failing = true;
  Err e = svc_->AccountEnableMFA(AdminId());
  ASSERT_TRUE(e);
  EXPECT_EQ(Code(e), "shared.system.internal");
  // The prefix may appear once. Twice in a row would mean that two layers had both wrapped the
  // same error.
  EXPECT_EQ(e.Text().find("identity store: identity store"), std::string::npos) << e.Text();
  int errors = 0;
  auto lines = sink_->Captured();
  for (size_t i = seen; i < lines.size(); ++i)
    if (const std::string& line = lines[i]; line.find("disk I/O error") != std::string::npos) {
      // A line that mentions the disk error at a lower level would fail here, even if another
      // reported it correctly.
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
      EXPECT_EQ(line.find("identity store: identity store"), std::string::npos) << line;
      ++errors;
    }
  // One failure gives one line: the layer that logs it must be the only one, or a single fault
  // would look like several.
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace host::identity
