// Two sign-ins with MFA (the first enrols TOTP, the second answers it), a
// refresh and a password reset, through the account handlers over the real
// identity service, with every failure path that logs or audits taken once,
// must leave no secret in a log line (the controller's or the identity
// service's), an error text, a caller's error record or an audit record.
// Only the replies meant to carry one (tokens, the TOTP secret) may. The run
// is made twice: with the audit store working (its records are read back)
// and failing (every record is then logged instead).
#include <gtest/gtest.h>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/account_fixture_test.hpp"

namespace torvane::grpcapi {
namespace {

const std::string kPassword = "Pw-s3cr3t-9931";
const std::string kWrongPassword = "Pw-wr0ng-4417";
const std::string kNewPassword = "New-pw-4455";
const std::string kBadToken = "AT.c2VjcmV0LXBheWxvYWQ.sig-secret";
constexpr size_t kRecords = 9;  // the audit records the run writes

class Secrets : public AccountFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Keeps the error and its record's JSON for the scan; passes it on.
  quor::Err keep(quor::Err e) {
    if (e) {
      produced_.push_back(e.Text());
      produced_.push_back(errormng::Normalize(e)->Marshal());
    }
    return e;
  }
  quor::Err verify(const std::string& flow, const std::string& password, ::master::User_FlowResult& out) {
    ::master::User_FlowVerifyRequest v;
    v.set_flow_token(flow);
    v.set_password(password);
    return keep(h_->AuthFlowVerify({}, v, out));
  }
  quor::Err mfa(bool enrol, const std::string& flow, const std::string& code, ::master::User_FlowResult& out) {
    ::master::User_FlowMfaRequest m;
    m.set_flow_token(flow);
    m.set_code(code);
    return keep(enrol ? h_->AuthFlowMfaSetupConfirm({}, m, out) : h_->AuthFlowMfaVerify({}, m, out));
  }
  void secret(const std::string& s) {
    if (!s.empty()) secrets_.push_back(s);
  }

  std::vector<std::string> produced_;
  std::vector<std::string> secrets_ = {kPassword, kWrongPassword, kNewPassword, kBadToken, "c2VjcmV0LXBheWxvYWQ",
                                       "secret-payload", "sig-secret"};
};

TEST_P(Secrets, NoneReachLogsErrorsOrAuditRecords) {
  const bool auditFails = GetParam();
  if (auditFails) kit_->platform->SetFailure("WriteAudit", quor::MakeError("audit backend unavailable"));
  const std::string erin = kit_->AddAccount("erin", kPassword, "");
  ASSERT_FALSE(kit_->iam->AccountEnableMFA(erin));

  // ---- Sign-in: a wrong password first, then the TOTP enrolment with a wrong code first.
  ::master::User_FlowInitRequest init;
  init.set_username("erin");
  ::master::User_FlowInitResult started;
  ASSERT_FALSE(keep(h_->AuthFlowInit({}, init, started)));
  secret(started.flow_token());
  ::master::User_FlowResult out;
  ASSERT_TRUE(verify(started.flow_token(), kWrongPassword, out));
  ASSERT_FALSE(verify(started.flow_token(), kPassword, out));
  ASSERT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_MFA_SETUP);
  ::master::User_FlowMfaSetupRequest setup;
  setup.set_flow_token(started.flow_token());
  setup.set_method(::master::User_MfaMethod_MFA_METHOD_TOTP);
  ::master::User_FlowMfaSetupResult enrolment;
  ASSERT_FALSE(keep(h_->AuthFlowMfaSetupInitiate({}, setup, enrolment)));
  const std::string totp = enrolment.totp_secret();
  secret(totp);
  const std::string wrong = wrongTotp(totp);
  secret(wrong);
  secret(totpOf(totp));
  ASSERT_TRUE(mfa(true, started.flow_token(), wrong, out));
  ASSERT_FALSE(mfa(true, started.flow_token(), totpOf(totp), out));
  const std::string first = out.access_token(), firstRefresh = out.refresh_token();
  secret(first);
  secret(firstRefresh);

  // ---- Sign-in again: the second factor, a wrong code first.
  ASSERT_FALSE(keep(h_->AuthFlowInit({}, init, started)));
  secret(started.flow_token());
  ASSERT_FALSE(verify(started.flow_token(), kPassword, out));
  ASSERT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_MFA_VERIFY);
  secret(totpOf(totp, 1));
  ASSERT_TRUE(mfa(false, started.flow_token(), wrong, out));
  ASSERT_FALSE(mfa(false, started.flow_token(), totpOf(totp, 1), out));
  ::master::Auth_Tokens pair;
  pair.set_access_token(out.access_token());
  pair.set_refresh_token(out.refresh_token());
  secret(pair.access_token());
  secret(pair.refresh_token());

  // ---- Refresh: an unreadable token, one that works, then the spent one again (the service ends that sign-in).
  ::master::Auth_Tokens bad = pair, fresh;
  bad.set_access_token(kBadToken);
  ASSERT_TRUE(keep(h_->AuthRefreshToken({}, bad, fresh)));
  ASSERT_FALSE(keep(h_->AuthRefreshToken({}, pair, fresh)));
  secret(fresh.access_token());
  secret(fresh.refresh_token());
  ASSERT_TRUE(keep(h_->AuthRefreshToken({}, pair, fresh)));

  // ---- Password reset started by the signed-in caller (the first sign-in), by an e-mail code.
  ASSERT_FALSE(kit_->iam->AccountEmailUpdate({erin, "erin@example.org", "", true}));
  ::master::User_PasswordResetInitRequest reset;
  reset.set_username("erin");
  ::master::User_PasswordResetInitResult flow;
  ASSERT_FALSE(keep(h_->PasswordResetInit(as(first), reset, flow)));
  secret(flow.flow_token());
  ::master::User_PasswordResetSendCodeRequest send;
  send.set_flow_token(flow.flow_token());
  send.set_method(::master::User_PasswordVerifyMethod_PASSWORD_VERIFY_EMAIL);
  ::master::Email_CodeResult sent;
  ASSERT_FALSE(keep(h_->PasswordResetSendCode({}, send, sent)));
  const std::string code = codeSentTo("erin@example.org");
  ASSERT_FALSE(code.empty());
  secret(code);
  ::master::Empty o;
  ::master::User_PasswordResetVerifyRequest v;
  v.set_flow_token(flow.flow_token());
  v.set_code(code == wrong ? "000000" : wrong);
  ASSERT_TRUE(keep(h_->PasswordResetVerify({}, v, o)));
  v.clear_code();
  v.set_old_password(kWrongPassword);  // the other way to prove it, wrong too
  ASSERT_TRUE(keep(h_->PasswordResetVerify({}, v, o)));
  v.clear_old_password();
  v.set_code(code);
  ASSERT_FALSE(keep(h_->PasswordResetVerify({}, v, o)));
  ::master::User_PasswordResetCompleteRequest complete;
  complete.set_flow_token(flow.flow_token());
  complete.set_new_password(kPassword);
  EXPECT_EQ(codeOf(keep(h_->PasswordResetComplete({}, complete, o))), "shared.auth.password_reused");
  // The failed completion took the caller's context: start again for the last step.
  ASSERT_FALSE(keep(h_->PasswordResetInit(as(first), reset, flow)));
  secret(flow.flow_token());
  waitForNextCode();
  send.set_flow_token(flow.flow_token());
  ASSERT_FALSE(keep(h_->PasswordResetSendCode({}, send, sent)));
  v.set_flow_token(flow.flow_token());
  v.set_code(codeSentTo("erin@example.org"));
  secret(v.code());
  ASSERT_FALSE(keep(h_->PasswordResetVerify({}, v, o)));
  complete.set_flow_token(flow.flow_token());
  complete.set_new_password(kNewPassword);
  ASSERT_FALSE(keep(h_->PasswordResetComplete({}, complete, o)));

  // ---- Everything the run produced outside the replies meant to carry secrets.
  for (const auto& l : logged()) produced_.push_back(l.text);
  for (const auto& l : serviceLog_->Entries()) produced_.push_back(l.text);
  auto records = audits();
  for (const auto& [root, a] : records) {
    for (const std::string* f : {&a.SubjectID, &a.DeviceID, &a.SubjectIP, &a.EventType, &a.Result, &a.RiskLevel,
                                 &a.ObjectType, &a.ObjectID, &a.ObjectPart, &a.NodeID, &a.Message})
      produced_.push_back(*f);
    for (const auto& [k, val] : a.Tags) produced_.push_back(k + "=" + val);
  }
  if (auditFails) {
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(logged().size(), kRecords);  // every failed write was logged, and nothing else
  } else {
    EXPECT_EQ(records.size(), kRecords);
    EXPECT_TRUE(logged().empty());
  }
  for (const auto& text : produced_)
    for (const auto& s : secrets_) EXPECT_EQ(text.find(s), std::string::npos) << "'" << s << "' in: " << text;
}

INSTANTIATE_TEST_SUITE_P(AuditStore, Secrets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Failing" : "Working"; });

}  // namespace
}  // namespace torvane::grpcapi
