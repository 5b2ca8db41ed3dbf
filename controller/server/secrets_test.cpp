// A sign-in with MFA and a password reset, with every failure path that logs
// or audits taken once, must leave no secret in a log line, an error text, a
// caller's error record or an audit record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errormng/errormng.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/user_manager.hpp"
#include "errors/status.hpp"
#include "tests/kit/identity_fake.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::server {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;
using namespace std::chrono_literals;

const std::string kPassword = "Pw-s3cr3t-9931";
const std::string kMfaCode = "774411";
const std::string kWrongCode = "000999";
const std::string kAccess = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2NsYWltcyI6Int9In0.QUNDRVNTLXNpZw";
const std::string kRefresh = "RT-secret-refresh-5521";
const std::string kFlow = "FT-secret-flow-1187";
const std::string kFlow2 = "FT-secret-flow-2298";
const std::string kTotpSecret = "JBSWY3DPEHPK3PXP";
const std::string kResetFlow = "PFT-secret-reset-3321";
const std::string kResetCode = "RC-552211";
const std::string kOldPassword = "Old-pw-7788";
const std::string kNewPassword = "New-pw-4455";
const std::string kBadToken = "AT.c2VjcmV0LXBheWxvYWQ.sig-secret";

TEST(Secrets, NoneReachLogsErrorsOrAuditRecords) {
  auto iam = std::make_shared<StrictMock<testkit::MockInstance>>();
  auto quorc = std::make_shared<StrictMock<testkit::MockQuorController>>();
  auto logger = std::make_shared<testkit::MemoryLogger>();
  MasterIdentityDeps d;
  d.Iam = iam;
  d.Um = std::make_shared<user::UserManager>(iam);
  d.Quorc = quorc;
  d.Settings = [] { return IdentitySettings{60, 120, 30, 90, false, false}; };
  d.Logger = [logger] { return logger; };
  MasterIdentity mi(std::move(d));
  user::UserManager& um = *mi.UserManager();

  std::vector<quor::AuditEvent> audits;
  EXPECT_CALL(*quorc, WriteAudit(_, _)).WillRepeatedly([&](const std::string&, const quor::AuditEvent& ev) {
    audits.push_back(ev);
    return quor::MakeError("audit backend unavailable");  // every write fails, so every record is logged
  });
  std::vector<quor::Err> errs;
  auto failed = [&](int64_t op, const std::string& subject, const quor::Err& e) {
    errs.push_back(e);
    mi.WriteAudit("", AuditFailed(op, subject, "user", "torvane.account", "", e));
  };

  auto alice = std::make_shared<quor::Account>();
  alice->ID = "acc-1";
  alice->Username = "alice";

  // ---- Sign-in: password, a wrong one first, then MFA with a wrong code first.
  EXPECT_CALL(*iam, AuthFlowInit(AllOf(Field(&quor::AuthFlowInitRequest::CreateIfNotExist, false),
                                       Field(&quor::AuthFlowInitRequest::Method, "username_password"),
                                       Field(&quor::AuthFlowInitRequest::Username, "alice"))))
      .WillOnce(Return(quor::AuthFlowInitAnswer{quor::LoginFlowChallengeRequired, kFlow}));
  auto init = mi.FlowInit({.Method = "username_password", .Username = "alice"});
  ASSERT_TRUE(init.ok());

  quor::FlowVerifyAnswer needMfa;
  needMfa.Step.Account_ = alice;
  needMfa.Step.State = quor::LoginFlowMFAVerify;
  needMfa.Step.FlowToken = kFlow2;
  EXPECT_CALL(*iam, AuthFlowVerify(quor::FlowVerifyRequest{kFlow, kPassword, "", "", "", "", "", ""}))
      .WillOnce(Return(quor::Result<quor::FlowVerifyAnswer>(errors::MakeStatusError(16, "invalid credentials"))))
      .WillOnce(Return(needMfa));
  auto bad = um.FlowVerify({.FlowToken = kFlow, .Password = kPassword});
  ASSERT_FALSE(bad.ok());
  failed(AuditOpSignIn, "alice", bad.error());
  ASSERT_TRUE(um.FlowVerify({.FlowToken = kFlow, .Password = kPassword}).ok());

  EXPECT_CALL(*iam, AuthFlowMfaSetupInitiate(AllOf(Field(&quor::FlowMfaSetupRequest::FlowToken, kFlow2),
                                                   Field(&quor::FlowMfaSetupRequest::Method, "totp"))))
      .WillOnce(Return(quor::FlowMfaSetupAnswer{"png", "Torvane", kTotpSecret, 1, 0s, ""}));
  ASSERT_TRUE(um.FlowMfaSetupInitiate({.FlowToken = kFlow2, .Method = "totp"}).ok());

  quor::FlowStepAnswer done;
  done.Account_ = alice;
  done.State = quor::LoginFlowAuthenticated;
  done.Tokens = quor::TokenSet{kAccess, kRefresh};
  EXPECT_CALL(*iam, AuthFlowMfaVerify(quor::FlowMfaCodeRequest{kFlow2, kWrongCode}))
      .WillOnce(Return(quor::Result<quor::FlowStepAnswer>(errors::MakeStatusError(3, "code mismatch"))));
  EXPECT_CALL(*iam, AuthFlowMfaVerify(quor::FlowMfaCodeRequest{kFlow2, kMfaCode})).WillOnce(Return(done));
  auto wrong = um.FlowMfaVerify({kFlow2, kWrongCode});
  ASSERT_FALSE(wrong.ok());
  failed(AuditOpMFAVerify, "alice", wrong.error());
  auto signedIn = um.FlowMfaVerify({kFlow2, kMfaCode});
  ASSERT_TRUE(signedIn.ok());
  EXPECT_EQ(signedIn->AccessToken, kAccess);
  mi.WriteAudit("", AuditOK(AuditOpMFAVerify, "alice", "user", "torvane.account", "flow_mfa_verify"));

  // ---- Refresh: an unreadable token, then one the service refuses.
  auto unreadable = mi.TokenRefresh(kBadToken, kRefresh);
  ASSERT_FALSE(unreadable.ok());
  errs.push_back(unreadable.error());
  EXPECT_CALL(*iam, TokenRefresh(AllOf(Field(&quor::TokenRefreshRequest::UserClaims, "{}"),
                                       Field(&quor::TokenRefreshRequest::Tokens, quor::TokenSet{kAccess, kRefresh}))))
      .WillOnce(Return(quor::Result<quor::TokenSet>(errors::MakeStatusError(16, "refresh token expired"))));
  auto refused = mi.TokenRefresh(kAccess, kRefresh);
  ASSERT_FALSE(refused.ok());
  errs.push_back(refused.error());

  // ---- Password reset started by the signed-in caller.
  EXPECT_CALL(*iam, AccountPasswordFlowInit(quor::AccountKey{"", "alice", {"", ""}, ""}))
      .WillOnce(Return(quor::PasswordFlowInitAnswer{quor::PasswordFlowInitMethodRequired, kResetFlow,
                                                    {{"email", "a***@example.org", ""}}}));
  auto reset = um.PasswordResetInit({.Username = "alice"});
  ASSERT_TRUE(reset.ok());
  mi.CreateFlowTokenAudit(reset->FlowToken, "alice", "user", "dev-1");

  EXPECT_CALL(*iam, AccountPasswordFlowSendCode(kResetFlow, "email"))
      .WillOnce(Return(quor::CodeSendAnswer{quor::CodeSendResultCodeReturned, kResetCode, 60s}));
  EXPECT_EQ(um.PasswordResetSendCode(kResetFlow, "email")->Code, kResetCode);

  EXPECT_CALL(*iam, AccountPasswordFlowVerify(quor::PasswordFlowVerifyRequest{kResetFlow, kWrongCode, ""}))
      .WillOnce(Return(errors::MakeStatusError(3, "verification failed")));
  EXPECT_CALL(*iam, AccountPasswordFlowVerify(quor::PasswordFlowVerifyRequest{kResetFlow, "", kOldPassword})).WillOnce(Return(quor::Err()));
  auto verifyErr = um.PasswordResetVerify({.FlowToken = kResetFlow, .Code = kWrongCode});
  ASSERT_TRUE(verifyErr);
  auto ctx = mi.PeekFlowTokenAudit(kResetFlow);
  ASSERT_TRUE(ctx.has_value());
  failed(AuditOpPasswordChange, ctx->Subject, verifyErr);
  EXPECT_FALSE(um.PasswordResetVerify({.FlowToken = kResetFlow, .OldPassword = kOldPassword}));

  EXPECT_CALL(*iam, AccountPasswordFlowComplete(kResetFlow, kNewPassword))
      .WillOnce(Return(quor::MakeError("new password cannot be the same as old password")))
      .WillOnce(Return(quor::Err()));
  auto reused = um.PasswordResetComplete(kResetFlow, kNewPassword);
  EXPECT_EQ(errors::CodeOf(reused), "shared.auth.password_reused");
  failed(AuditOpPasswordChange, "alice", reused);
  EXPECT_FALSE(um.PasswordResetComplete(kResetFlow, kNewPassword));
  auto taken = mi.TakeFlowTokenAudit(kResetFlow);
  ASSERT_TRUE(taken.has_value());
  mi.WriteAudit("", AuditOK(AuditOpPasswordChange, taken->Subject, taken->SubjectRole, "torvane.account", ""));

  // ---- Everything the run produced outside the replies meant to carry secrets.
  std::vector<std::string> produced;
  for (const auto& l : logger->Entries()) produced.push_back(l.text);
  for (const auto& e : errs) {
    produced.push_back(e.Text());
    produced.push_back(errormng::Normalize(e)->Marshal());
  }
  for (const auto& a : audits) {
    for (const std::string* f : {&a.SubjectID, &a.DeviceID, &a.SubjectIP, &a.EventType, &a.Result, &a.RiskLevel,
                                 &a.ObjectType, &a.ObjectID, &a.ObjectPart, &a.NodeID, &a.Message})
      produced.push_back(*f);
    for (const auto& [k, v] : a.Tags) produced.push_back(k + "=" + v);
  }
  ASSERT_EQ(audits.size(), 6u);
  EXPECT_EQ(logger->Entries().size(), audits.size());  // every failed write was logged

  const std::string secrets[] = {kPassword,   kMfaCode,   kWrongCode, kAccess,      kRefresh,     kFlow,
                                 kFlow2,      kTotpSecret, kResetFlow, kResetCode,   kOldPassword, kNewPassword,
                                 kBadToken,   "c2VjcmV0LXBheWxvYWQ", "secret-payload", "sig-secret"};
  for (const auto& text : produced)
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "'" << s << "' in: " << text;
}

}  // namespace
}  // namespace torvane::server
