// A scripted run through the controller's `Master` (its identity side and
// the `UserManager`) against the host's identity service on the stand-in
// platform: what a user does from signing in to logging out, the refusals
// they meet on the way, and what the logs keep of it.
#include <atomic>
#include <gtest/gtest.h>

#include "controller/config/config.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/user_manager.hpp"
#include "errors/error.hpp"
#include "host/identity/token.hpp"
#include "host/identity/totp.hpp"
#include "tests/kit/outbox.hpp"
#include "tests/kit/stand_in_master.hpp"

namespace host::identity {
namespace {

using torvane::errors::CodeOf;

// The seed has two root networks and one child, so a listing that let the child through would give
// three entries where step 1 expects two. The admin password is the one PasswordStep sends until
// step 5 replaces it.
constexpr const char* kSeed = R"(
services:
  - name: torvane
    version: v27.3.104
    super: true
networks:
  - id: net-hq
    name: Headquarters
    default: true
  - id: net-hq-lab
    name: Lab
    parent: net-hq
  - id: net-branch
    name: Branch office
admin:
  username: admin
  email: admin@torvane.local
  password: first-Admin-pw
)";

class MasterRun : public torvane::testkit::StandInMaster {
 protected:
  void SetUp() override {
    // The clock reads now_ afresh at each call, so adding to now_ moves time for the service
    // without sleeping. Capture at trace level gives the log check at the end of the long test the
    // most text to search.
    Build(kSeed, {.start = false,
                  .log_level = quor::LogLevel::kTrace,
                  .capture_logs = true,
                  .clock = [this] { return quor::Time::Unix(now_.load()); }});
    // A failed ASSERT inside Build returns only from Build, so without this test SetUp would carry
    // on with a half-built platform.
    if (HasFatalFailure()) return;
    // The token lifetimes, as the controller's Start reads them.
    ASSERT_FALSE(torvane::config::LoadConfig(
        "user:\n  login:\n    app:\n      access: 60\n      refresh: 10080\n"
        "    web:\n      access: 30\n      refresh: 1440\n"));
  }

  // Signs in with a password; the answer of the credential step.
  quor::Result<torvane::user::FlowResult> PasswordStep(const std::string& password) {
    // Signing in takes two calls: FlowInit names the user and yields a flow token, and FlowVerify
    // redeems that token with the password. A failure of the first is returned as it is, so
    // callers see one kind of result.
    auto init = master_->Identity()->FlowInit({.Method = "username_password", .Username = "admin"});
    if (!init) return init.error();
    // EXPECT is used because ASSERT needs a void function, and this one returns a result.
    EXPECT_EQ(init->State, quor::LoginFlowVerifyRequired);
    return master_->UserManager()->FlowVerify({.FlowToken = init->FlowToken, .Password = password});
  }

  std::string LastOutboxCode() { return torvane::testkit::LastOutboxCode(iam_->outbox_dir()); }

  // Unix seconds, atomic so that the clock callback may read it from another thread while the test
  // changes it. The starting value lies 20 seconds into a 30-second TOTP step.
  std::atomic<int64_t> now_{1'700'000'000};
};

TEST_F(MasterRun, SetUpIsRepeatableOnTheSameService) {
  // The controller prepares the service at every Init; a second time finds everything done.
  auto again = torvane::server::Master::InitMaster(platform_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto points = iam_->AccessList();
  ASSERT_TRUE(points.ok());
  // The counts are exact, so a second Init that added an entry twice or dropped one would fail
  // here.
  EXPECT_EQ(points->size(), 18u);
  auto viewer = iam_->GroupAccessList("viewer");
  ASSERT_TRUE(viewer.ok());
  EXPECT_EQ(viewer->size(), 8u);
}

// The steps share one account, one clock and one growing list of secrets, and later ones use
// tokens and state left by earlier ones. They can't be reordered or split without rebuilding that
// state.
TEST_F(MasterRun, FromSignInToLogout) {
  // Collects passwords, tokens and codes as they appear, for the log search at the end. A new step
  // that produces a secret should add it here.
  std::vector<std::string> secrets = {"first-Admin-pw"};

  // 1. Password sign-in, then the first visible root bound into the tokens.
  auto wrong = PasswordStep("not-the-password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(CodeOf(wrong.error()), "shared.auth.credential_invalid");
  auto in = PasswordStep("first-Admin-pw");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  ASSERT_FALSE(in->AccessToken.empty());
  // A finished sign-in carries tokens and no flow token. Step 3 expects the reverse while a second
  // factor is still due.
  EXPECT_TRUE(in->FlowToken.empty());
  auto roots = master_->Identity()->VisibleRoots(in->AccountID);
  ASSERT_TRUE(roots.ok());
  ASSERT_EQ(roots->size(), 2u);  // the platform lists root networks only
  EXPECT_EQ(roots->at(0).ID, "net-hq");  // the default root comes first
  auto claims = torvane::user::EncodeActiveRootClaims(roots->at(0).ID);
  ASSERT_TRUE(claims.ok());
  // Binding a root takes the current pair of tokens and answers with a new pair. TokenVerify then
  // hands the bound claims back as UserClaims, and ActiveRoot reads the root from them.
  auto bound = master_->Identity()->SwitchActiveRoot(in->AccessToken, in->RefreshToken, *claims);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  auto who = master_->UserManager()->TokenVerify(bound->AccessToken);
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->Username, "admin");
  EXPECT_FALSE(who->MfaNeeded);
  auto active = master_->Identity()->ActiveRoot(who->AccountID, who->UserClaims);
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->RootID, "net-hq");
  EXPECT_EQ(active->Role, "serviceAdmin");
  secrets.insert(secrets.end(), {in->AccessToken, in->RefreshToken, bound->AccessToken, bound->RefreshToken});

  // 2. TOTP enrolment and the MFA requirement.
  auto enrol = master_->UserManager()->TotpEnrollStart(who->AccountID);
  ASSERT_TRUE(enrol.ok()) << enrol.error().Text();
  secrets.push_back(enrol->Secret);
  std::string secret;
  // Enrolment gives the secret as Base32 text, while TotpAt works on the raw bytes.
  ASSERT_TRUE(Base32Decode(enrol->Secret, &secret));
  // These calls return an error that tests true when something went wrong, so ASSERT_FALSE here
  // demands success.
  ASSERT_FALSE(master_->UserManager()->TotpEnrollConfirm(who->AccountID, TotpAt(secret, now_)));
  ASSERT_FALSE(master_->UserManager()->MFARequirementSet(who->AccountID, true));

  // 3. Password, then TOTP.
  now_ += 30;
  // The clock has moved from step 56666666 to 56666667, so the code computed below belongs to a
  // later step than the one that confirmed the enrolment.
  auto step = PasswordStep("first-Admin-pw");
  ASSERT_TRUE(step.ok()) << step.error().Text();
  EXPECT_EQ(step->State, quor::LoginFlowMFAVerify);
  // With MFA required, the right password alone must yield no access token, only a flow token to
  // continue with.
  EXPECT_TRUE(step->AccessToken.empty());
  ASSERT_FALSE(step->FlowToken.empty());
  ASSERT_FALSE(step->AvailableMfaMethods.empty());
  EXPECT_EQ(step->AvailableMfaMethods[0].Method, "totp");
  std::string code = TotpAt(secret, now_);
  auto mfa = master_->UserManager()->FlowMfaVerify({step->FlowToken, code});
  ASSERT_TRUE(mfa.ok()) << mfa.error().Text();
  ASSERT_FALSE(mfa->AccessToken.empty());
  secrets.insert(secrets.end(), {code, mfa->AccessToken, mfa->RefreshToken, step->FlowToken});
  // The same code again, in a new sign-in.
  auto replay = PasswordStep("first-Admin-pw");
  ASSERT_TRUE(replay.ok());
  // The clock has stood still, so the code still fits the current step. It is refused because it
  // was spent, and starting a new flow doesn't make it usable again.
  EXPECT_EQ(CodeOf(master_->UserManager()->FlowMfaVerify({replay->FlowToken, code}).error()), "shared.auth.code_used");

  // 4. Switch the active root, then refresh: the claim survives the refresh.
  auto branch = torvane::user::EncodeActiveRootClaims("net-branch");
  auto switched = master_->Identity()->SwitchActiveRoot(mfa->AccessToken, mfa->RefreshToken, *branch);
  ASSERT_TRUE(switched.ok()) << switched.error().Text();
  // The refresh is given no claims, so net-branch can only come from the pair being refreshed.
  auto refreshed = master_->Identity()->TokenRefresh(switched->AccessToken, switched->RefreshToken);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Text();
  auto after = master_->UserManager()->TokenVerify(refreshed->AccessToken);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(master_->Identity()->ActiveRoot(after->AccountID, after->UserClaims)->RootID, "net-branch");
  secrets.insert(secrets.end(), {switched->AccessToken, switched->RefreshToken, refreshed->AccessToken,
                                 refreshed->RefreshToken});
  // Bad tokens on the way.
  EXPECT_EQ(CodeOf(master_->UserManager()->TokenVerify(refreshed->RefreshToken).error()), "shared.auth.access_token_invalid");
  std::string tampered = refreshed->AccessToken;
  // Picking A or B by the present character guarantees a change. The third character from the end
  // is used because the last one of a base64url text may carry unused low bits.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(CodeOf(master_->UserManager()->TokenVerify(tampered).error()), "shared.auth.access_token_invalid");
  EXPECT_EQ(CodeOf(master_->Identity()->TokenRefresh(switched->AccessToken, switched->RefreshToken).error()),
            "shared.auth.refresh_token_invalid");  // already used
  TokenClaims forged;
  forged.type = kAccessType;
  forged.subject = after->AccountID;
  forged.username = "admin";
  forged.device_id = after->DeviceID;
  forged.session_id = "any";
  forged.token_id = "any";
  forged.issued_at = now_;
  forged.expires_at = now_ + 3600;
  // The forged token names the real account and device and has an hour to run, so its claims look
  // plausible, but it is signed with a different key.
  auto other_key = master_->UserManager()->TokenVerify(TokenSigner(std::string(32, 'x')).Sign(forged));
  ASSERT_FALSE(other_key.ok());
  EXPECT_EQ(CodeOf(other_key.error()), "shared.auth.access_token_invalid");

  // 5. Password reset with a code read from the outbox.
  auto reset = master_->UserManager()->PasswordResetInit({.Username = "admin"});
  ASSERT_TRUE(reset.ok()) << reset.error().Text();
  secrets.push_back(reset->FlowToken);
  auto sent = master_->UserManager()->PasswordResetSendCode(reset->FlowToken, "email");
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(sent->Result, quor::CodeSendResultSentOrIgnored);
  // The answer must not contain the code itself, which is why the test has to fetch it from the
  // outbox.
  EXPECT_TRUE(sent->Code.empty());
  std::string mailed = LastOutboxCode();
  ASSERT_EQ(mailed.size(), 6u);
  secrets.push_back(mailed);
  ASSERT_FALSE(master_->UserManager()->PasswordResetVerify({.FlowToken = reset->FlowToken, .Code = mailed}));
  // Refusing the current password leaves the flow open: the next call completes the reset with the
  // same flow token and no new code.
  EXPECT_EQ(CodeOf(master_->UserManager()->PasswordResetComplete(reset->FlowToken, "first-Admin-pw")), "shared.auth.password_reused");
  ASSERT_FALSE(master_->UserManager()->PasswordResetComplete(reset->FlowToken, "second-Admin-pw"));
  secrets.push_back("second-Admin-pw");
  EXPECT_EQ(CodeOf(PasswordStep("first-Admin-pw").error()), "shared.auth.credential_invalid");

  // 6. Log out: every token of that device is refused afterwards.
  ASSERT_FALSE(master_->UserManager()->Logout(after->AccountID, after->DeviceID));
  // The clock hasn't moved since this pair was issued, so expiry can't be the cause of the
  // refusal.
  EXPECT_EQ(CodeOf(master_->UserManager()->TokenVerify(refreshed->AccessToken).error()), "shared.auth.access_token_invalid");
  EXPECT_FALSE(master_->Identity()->TokenRefresh(refreshed->AccessToken, refreshed->RefreshToken).ok());

  // An expired code.
  auto reset2 = master_->UserManager()->PasswordResetInit({.Username = "admin"});
  // The earlier code went out at this same clock time, and a fresh flow for the same user doesn't
  // get round the wait.
  EXPECT_EQ(master_->UserManager()->PasswordResetSendCode(reset2->FlowToken, "email")->Result, quor::CodeSendResultCooldownRequired);
  now_ += 61;
  ASSERT_EQ(master_->UserManager()->PasswordResetSendCode(reset2->FlowToken, "email")->Result, quor::CodeSendResultSentOrIgnored);
  std::string late = LastOutboxCode();
  secrets.insert(secrets.end(), {late, reset2->FlowToken});
  // The code is the right one and has never been tried, so its age of 601 seconds is the only
  // thing against it.
  now_ += 601;
  EXPECT_EQ(CodeOf(master_->UserManager()->PasswordResetVerify({.FlowToken = reset2->FlowToken, .Code = late})), "shared.auth.code_expired");

  // Nothing secret in the platform's logs.
  auto lines = platform_->log_sink()->Captured();
  // Without captured lines the loop below would pass having checked nothing.
  ASSERT_FALSE(lines.empty());
  // An empty entry in secrets would be found at position 0 of every line, so values must be filled
  // in before they are added to the list.
  for (const auto& line : lines)
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

}  // namespace
}  // namespace host::identity
