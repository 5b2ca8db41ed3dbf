// The account handlers over the real identity side (MasterIdentity and its
// UserManager over the host's identity service, real accounts and signed
// tokens): the refusals, the MFA gate and its exemptions, the audit records,
// and the conversions that matter. The cases about the exact calls made to
// the identity service are in account_calls_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "controller/api/grpc/account_fixture_test.hpp"
#include "controller/api/grpc/validator/validator.hpp"
#include "controller/user/request_parts.hpp"
#include "utils/jwt/jwt.hpp"

namespace torvane::grpcapi {
namespace {

// Adds the two steps many cases start from: a complete password sign-in through the handlers, and
// an account whose second factor is already bound and demanded.
class AccountTest : public AccountFixture {
 protected:
  // A password sign-in through the handlers (AuthFlowInit, AuthFlowVerify).
  quor::Err signIn(const std::string& user, const std::string& password, ::master::User_FlowResult& out) {
    ::master::User_FlowInitRequest init;
    // The method stays at 0, which the handlers read as username_password.
    init.set_username(user);
    ::master::User_FlowInitResult started;
    // An Err is true when it holds a failure, so a refused start returns here and `out` stays as
    // the caller passed it. For the same reason the tests write EXPECT_FALSE for a call that must
    // succeed.
    if (quor::Err e = h_->AuthFlowInit({}, init, started)) return e;
    ::master::User_FlowVerifyRequest verify;
    verify.set_flow_token(started.flow_token());
    verify.set_password(password);
    return h_->AuthFlowVerify({}, verify, out);
  }
  // TOTP bound and MFA on for `account`; the secret.
  std::string withTotp(const std::string& account) {
    // The order matters: a secret has to exist before a code of it can confirm the binding, and
    // MFA is switched on only once a factor is there. Without a factor the next sign-in would ask
    // for an enrolment (MFA_SETUP) and not for a code.
    auto bound = kit_->iam->TotpBind(account);
    EXPECT_TRUE(bound.ok());
    if (!bound.ok()) return "";
    // This spends the code of the current 30 s step. The clock stands still, so a test that
    // verifies afterwards has to take a later step, as in totpOf(secret, 1).
    EXPECT_FALSE(kit_->iam->TotpBindConfirm(account, totpOf(bound->Secret)));
    EXPECT_FALSE(kit_->iam->AccountEnableMFA(account));
    return bound->Secret;
  }
};

// ---- Login flow -------------------------------------------------------------------

TEST(AccountConvert, LoginMethodsBothWays) {
  // An unset method (0) means the same as 1. The way back is therefore not exact for 0:
  // "username_password" becomes 1.
  EXPECT_EQ(*loginMethodFromProto(0), "username_password");
  // Position is the contract: the name at index v - 1 belongs to number v, so a new method goes at
  // the end.
  const char* names[] = {"username_password", "phone_password", "email_password", "phone_code", "email_code",
                         "wechat",            "apple",          "google",         "passkey"};
  for (int v = 1; v <= 9; ++v) {
    EXPECT_EQ(*loginMethodFromProto(v), names[v - 1]);
    EXPECT_EQ(loginMethodToProto(names[v - 1]), v);
  }
  // The two directions treat the unknown differently: a name nobody knows becomes 0 without an
  // error, while an unknown number is refused.
  EXPECT_EQ(loginMethodToProto("fingerprint"), 0);
  // One past the last method, a negative number and a far one. All must give an error naming the
  // field, and none may fall back to the password method as 0 does.
  for (int bad : {10, -1, 1000}) {
    auto r = loginMethodFromProto(bad);
    ASSERT_FALSE(r.ok());
    auto rec = recordOf(r.error());
    EXPECT_EQ(rec->Code, "shared.request.param_invalid");
    EXPECT_EQ(rec->Meta["field"], "method");
    EXPECT_EQ(rec->Reason, "unknown login method");
  }
}

TEST(AccountConvert, SmallMappings) {
  EXPECT_EQ(mfaMethodName(0), "totp");
  EXPECT_EQ(mfaMethodName(1), "totp");
  EXPECT_EQ(mfaMethodName(2), "email");
  EXPECT_EQ(mfaMethodName(3), "sms");
  // An unknown number falls back to totp here, whereas passwordMethodName further down answers an
  // unknown number with an empty name.
  EXPECT_EQ(mfaMethodName(77), "totp");
  EXPECT_EQ(mfaMethodToProto("webauthn"), 0);
  // The wire states are shifted by one to leave 0 for "unknown": service state 0 becomes 1 and 4
  // becomes 5, while 5 and -1 lie outside the range and give 0.
  EXPECT_EQ(flowStateToProto(0), 1);
  EXPECT_EQ(flowStateToProto(4), 5);
  EXPECT_EQ(flowStateToProto(5), 0);
  EXPECT_EQ(flowStateToProto(-1), 0);
  EXPECT_EQ(passwordMethodName(0), "");
  EXPECT_EQ(passwordMethodName(1), "old_password");
  EXPECT_EQ(passwordMethodName(3), "sms");
  EXPECT_EQ(passwordMethodName(4), "");
  EXPECT_EQ(passwordMethodToProto("email"), 2);
  EXPECT_EQ(passwordMethodToProto("carrier pigeon"), 0);
  using std::chrono::milliseconds;
  // Rounded up, so that a client waiting the stated seconds does not come back too early: 59.2 s
  // gives 60 and 30.5 s gives 31, while an exact 30 s stays 30.
  EXPECT_EQ(nextSeconds(milliseconds(59200)), 60);
  EXPECT_EQ(nextSeconds(milliseconds(30500)), 31);
  EXPECT_EQ(nextSeconds(milliseconds(30000)), 30);
  EXPECT_EQ(nextSeconds(quor::Duration(0)), 0);
  // A wait that has already passed is reported as 0 and not as a negative number.
  EXPECT_EQ(nextSeconds(milliseconds(-5)), 0);
  // The reply field has 32 bits, so a longer wait is held at the largest value and does not wrap
  // round.
  EXPECT_EQ(nextSeconds(quor::Duration::max()), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(maskPhone("13800138000"), "***8000");
  // Four characters or fewer are returned whole, since the mask keeps the last four in any case.
  // From five on, the stars replace what comes before them.
  EXPECT_EQ(maskPhone("1234"), "1234");
  EXPECT_EQ(maskPhone("12345"), "***2345");
  // Five characters of two bytes each: the last four take eight bytes. A cut counted in bytes
  // would keep only two of them.
  EXPECT_EQ(maskPhone("\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5"), "***\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5");  // characters
  EXPECT_EQ(trimSpace("  r1\t\n"), "r1");
  // White space outside ASCII, two and three bytes long, is trimmed at the ends as well, and the
  // space inside the text stays.
  EXPECT_EQ(trimSpace("\xC2\xA0r 1\xE3\x80\x80"), "r 1");
  EXPECT_EQ(trimSpace(" \t "), "");
}

TEST(AccountConvert, DeviceDescription) {
  ::master::User_FlowInitRequest req;
  // With nothing described, the handlers use the same default device as the user side, so both
  // must agree on it.
  EXPECT_EQ(deviceInfoFromFlowInit(req), user::defaultDeviceInfo());
  req.set_device_id("ignored");
  // A device id alone does not count as a description, so the whole default still applies.
  EXPECT_EQ(deviceInfoFromFlowInit(req), user::defaultDeviceInfo());
  req.set_device_os("linux");
  // One descriptive field is enough to leave the default device. The numbers the request does not
  // give then become 1, not 0.
  auto d = deviceInfoFromFlowInit(req);
  EXPECT_EQ(d.Category, 1);
  EXPECT_EQ(d.Type, 1);
  EXPECT_EQ(d.OS, "linux");
  EXPECT_EQ(d.Language, 1);
  req.set_device_category(2);
  req.set_device_name("phone of alice");
  d = deviceInfoFromFlowInit(req);
  EXPECT_EQ(d.Category, 2);
  EXPECT_EQ(d.Name, "phone of alice");
}


// Covers the identity each method requires. Method 0 is held to the rule of method 1, 2 and 4 need
// a phone number, and 3 and 5 need an email address.
TEST_F(AccountTest, FlowInitRefusesAMissingIdentityBeforeAskingTheService) {
  // The identity service's own refusals read otherwise ("a user name is
  // required"), so these records show that the handler answered first.
  struct Case {
    int method;
    const char* field;
  } cases[] = {{0, "username"}, {1, "username"}, {2, "number"}, {4, "number"}, {3, "email"}, {5, "email"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ::master::User_FlowInitRequest req;
    req.set_method(static_cast<::master::User_LoginMethod>(c.method));
    req.mutable_phone()->set_country_code("+86");  // a country code alone is no phone number
    ::master::User_FlowInitResult out;
    // The empty call context is enough, since signing in cannot require a token.
    auto rec = recordOf(h_->AuthFlowInit({}, req, out));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, "shared.request.param_invalid");
    EXPECT_EQ(rec->Meta["field"], c.field);
    EXPECT_EQ(rec->Reason, "field is required for this login method");
  }
  ::master::User_FlowInitRequest req;
  req.set_method(static_cast<::master::User_LoginMethod>(10));
  ::master::User_FlowInitResult out;
  // A method out of range is refused for the method itself, before any identity field is looked
  // at.
  EXPECT_EQ(recordOf(h_->AuthFlowInit({}, req, out))->Meta["field"], "method");
  // Refusals made by the handler leave no audit record. Only attempts that reach the identity
  // service are recorded, as the next test shows.
  EXPECT_TRUE(audits().empty());
}

TEST_F(AccountTest, FlowInitFailureIsAuditedWithTheIdentityTried) {
  // A service that takes no more sign-ins (no room for a flow) refuses every
  // start; WeChat and passkeys it never offers.
  reopenIdentity([](host::identity::IdentityOptions& io) { io.max_flows = 0; });
  // `subject` is the name the audit record must carry: the user name or email as given, the phone
  // number masked. "1234" is too short to mask and stays whole. Methods 6 and 9 bring no identity
  // in the request, so the method's name stands in.
  struct Case {
    int method;
    const char* username;
    const char* number;
    const char* email;
    const char* subject;
  } cases[] = {
      {1, "mallory", "", "", "mallory"},
      {4, "", "13800138000", "", "***8000"},
      {2, "", "1234", "", "1234"},
      {5, "", "", "x@example.org", "x@example.org"},
      {6, "", "", "", "wechat"},
      {9, "", "", "", "passkey"},
  };
  for (const auto& c : cases) {
    ::master::User_FlowInitRequest req;
    req.set_method(static_cast<::master::User_LoginMethod>(c.method));
    req.set_username(c.username);
    if (*c.number) req.mutable_phone()->set_number(c.number);
    req.set_email(c.email);
    ::master::User_FlowInitResult out;
    EXPECT_TRUE(h_->AuthFlowInit({}, req, out)) << c.subject;  // the service's error, unchanged
  }
  auto recs = audits();
  // Must hold before the loop, which pairs record i with case i and relies on one record per
  // attempt in call order.
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& [root, ev] = recs[i];
    // The root is empty because a sign-in attempt belongs to no network yet.
    EXPECT_EQ(root, "");
    EXPECT_EQ(ev.Operation, 27001);
    EXPECT_EQ(ev.SubjectID, cases[i].subject);
    // Subject and object are the same here: the account that was tried is also the thing acted on.
    EXPECT_EQ(ev.ObjectID, cases[i].subject);
    EXPECT_EQ(ev.Tags.at("Role"), "user");
    EXPECT_EQ(ev.ObjectType, "torvane.account");
    EXPECT_EQ(ev.ObjectPart, "");
    EXPECT_EQ(ev.Result, "failed");
    EXPECT_EQ(ev.RiskLevel, "low");
    EXPECT_FALSE(ev.Message.empty());
    EXPECT_EQ(ev.DeviceID, "");
    EXPECT_EQ(ev.SubjectIP, "");
  }
}

// A root is bound after the password is accepted: the handler takes the visible networks,
// refreshes the new tokens with the chosen root as claim, and replies with the refreshed pair.
// Alice manages r1 and views r2, so r1 is chosen.
TEST_F(AccountTest, DirectSignInBindsTheFirstVisibleRootAndIsAudited) {
  ::master::User_FlowResult out;
  ASSERT_FALSE(signIn("alice", kAlicePassword, out));
  EXPECT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_AUTHENTICATED);
  EXPECT_EQ(claimsOf(out.access_token()), R"({"root_id":"r1"})");  // the default root comes first
  // The reply's refresh token is the live one of the pair (the first was spent on the root).
  EXPECT_TRUE(kit_->iam->TokenRefresh({.UserClaims = "{}", .Tokens = {out.access_token(), out.refresh_token()}}).ok());
  auto recs = audits();
  // Two calls, one record: a start that succeeds writes nothing, and the finished verification
  // speaks for the whole sign-in.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].second.Operation, 27001);
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[0].second.Result, "success");
  EXPECT_EQ(recs[0].second.RiskLevel, "info");
  EXPECT_EQ(recs[0].second.Message, "");
}

// Binding a root is an extra to the sign-in, not a condition of it. Carol has no network at all,
// which is an ordinary case and logs nothing. A refresh that fails logs one line, and the sign-in
// still succeeds.
TEST_F(AccountTest, SignInWithoutVisibleRootKeepsTheTokensAndAFailedBindingOnlyWarns) {
  ::master::User_FlowResult out;
  ASSERT_FALSE(signIn("carol", kCarolPassword, out));
  EXPECT_EQ(claimsOf(out.access_token()), "");
  EXPECT_TRUE(logged().empty());

  // The sign-in ends while its root is being bound: the refresh that binds it fails.
  kit_->platform->BeforeNext("GetNetworks", [this] { ASSERT_FALSE(kit_->iam->Logout(alice_, "")); });
  // `out` still holds carol's tokens. They are removed so that the checks below can only see
  // alice's.
  out.Clear();
  // The hook set above fires inside this call, when the handler asks for the networks. By then the
  // flow has issued its tokens, and the logout leaves the following refresh with no sign-in to
  // renew.
  ASSERT_FALSE(signIn("alice", kAlicePassword, out));
  // Parsed without asking the service: the sign-in has ended, so the service would refuse the
  // token and claimsOf would return its error text.
  auto claims = jwt::ParseJWTToken(out.access_token());
  ASSERT_TRUE(claims.ok());
  // The default "?" keeps a missing claim apart from an empty one; only the empty one passes.
  EXPECT_EQ(claims->value("user_claims", "?"), "");  // the token of the sign-in itself
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].text, ::testing::StartsWith("[AuthFlowVerify] bind root for " + alice_ +
                                                   " failed, the session keeps its claimless token: "));
  // The logged line names the account but must not carry the token, which would otherwise be
  // readable in the log.
  EXPECT_EQ(lines[0].text.find(out.access_token()), std::string::npos);
}

// Three failures with less to more known about the caller: a flow that does not exist, a flow for
// a number without an account, and a flow for a real user. The audit subject is the best name the
// flow can offer.
TEST_F(AccountTest, FailedVerificationNamesTheFlowsAccountOrUnknownUser) {
  ::master::User_FlowVerifyRequest req;
  req.set_flow_token("gone");
  req.set_password("guess");
  ::master::User_FlowResult out;
  // No flow stands behind this token, so there is no identity to record and the subject becomes
  // "unknownUser".
  EXPECT_TRUE(h_->AuthFlowVerify({}, req, out));

  // Starts a flow that must succeed and returns its token. The phone is filled in only when a
  // number is given.
  auto start = [&](int method, const std::string& user, const std::string& number) {
    ::master::User_FlowInitRequest init;
    init.set_method(static_cast<::master::User_LoginMethod>(method));
    init.set_username(user);
    if (!number.empty()) {
      init.mutable_phone()->set_country_code("+86");
      init.mutable_phone()->set_number(number);
    }
    ::master::User_FlowInitResult started;
    EXPECT_FALSE(h_->AuthFlowInit({}, init, started));
    return started.flow_token();
  };
  // Starting succeeds even for an unknown number, so the reply to the start does not tell whether
  // an account has it. The refusal comes at verification, and the record falls back to the masked
  // number.
  req.set_flow_token(start(2, "", "13800138000"));  // a number no account has
  EXPECT_TRUE(h_->AuthFlowVerify({}, req, out));
  // `req` still carries the password "guess", which is wrong for bob, so the flow is real and only
  // the proof fails.
  req.set_flow_token(start(1, "bob", ""));
  EXPECT_TRUE(h_->AuthFlowVerify({}, req, out));

  auto recs = audits();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.SubjectID, "unknownUser");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[1].second.SubjectID, "***8000");
  EXPECT_EQ(recs[1].second.Result, "failed");
  EXPECT_EQ(recs[2].second.SubjectID, "bob");
  EXPECT_EQ(recs[2].second.Result, "failed");
}

TEST_F(AccountTest, VerificationThatNeedsMfaIsNotAuditedAndMfaStepsUseTheirOwnOperations) {
  // Gives alice her first factor. With her email from SetUp and the phone added next, she has the
  // three methods checked below.
  std::string secret = withTotp(alice_);
  ASSERT_FALSE(kit_->iam->AccountPhoneUpdate({alice_, quor::Phone{"+86", "13800138000"}, "", true}));
  ::master::User_FlowResult out;
  ASSERT_FALSE(signIn("alice", kAlicePassword, out));
  EXPECT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_MFA_VERIFY);
  // A copy, since `out` is reused and cleared while later calls still need this flow.
  const std::string flow = out.flow_token();
  EXPECT_FALSE(flow.empty());
  // No tokens are handed out while the second factor is owed; the flow token is all the caller
  // gets.
  EXPECT_TRUE(out.access_token().empty());
  ASSERT_EQ(out.available_mfa_methods_size(), 3);  // totp, email, sms
  EXPECT_EQ(out.available_mfa_methods(0).method(), ::master::User_MfaMethod_MFA_METHOD_TOTP);
  EXPECT_EQ(out.available_mfa_methods(2).method(), ::master::User_MfaMethod_MFA_METHOD_SMS);
  EXPECT_EQ(out.available_mfa_methods(2).masked_target(), "***8000");
  // The sign-in is neither finished nor refused at this point, so the password step leaves nothing
  // to record.
  EXPECT_TRUE(audits().empty());

  const std::string wrong = wrongTotp(secret);
  ::master::User_FlowMfaRequest m;
  m.set_flow_token(flow);
  m.set_code(wrong);
  // A wrong code is refused but does not end the flow: the next call succeeds with the same flow
  // token.
  EXPECT_TRUE(h_->AuthFlowMfaVerify({}, m, out));
  m.set_code(totpOf(secret, 1));  // the binding used this step's code
  out.Clear();
  ASSERT_FALSE(h_->AuthFlowMfaVerify({}, m, out));
  EXPECT_EQ(claimsOf(out.access_token()), "");  // no root claim from this step

  // An account with MFA on and no factor enrols one while signing in.
  ASSERT_FALSE(kit_->iam->AccountEnableMFA(kit_->AddAccount("dave", "Dave-pw-1", "")));
  ::master::User_FlowResult setup;
  ASSERT_FALSE(signIn("dave", "Dave-pw-1", setup));
  ASSERT_EQ(setup.state(), ::master::User_FlowState_FLOW_STATE_MFA_SETUP);
  // Enrolment is started at the service itself; only the confirming step runs through the handler,
  // and it is that step which writes a record.
  auto enrol = kit_->iam->AuthFlowMfaSetupInitiate({.FlowToken = setup.flow_token(), .Method = "totp"});
  ASSERT_TRUE(enrol.ok()) << enrol.error().Text();
  m.set_flow_token(setup.flow_token());
  // Dave's secret is new and none of its codes has been used, so the current step will do here,
  // unlike for alice above.
  m.set_code(totpOf(enrol->Secret));
  ASSERT_FALSE(h_->AuthFlowMfaSetupConfirm({}, m, out));

  auto recs = audits();
  // One record each for alice's wrong code, her right code and dave's enrolment. Neither password
  // step appears, because both ended in a demand for MFA.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.Operation, 27007);
  EXPECT_EQ(recs[0].second.ObjectPart, "flow_mfa_verify");
  EXPECT_EQ(recs[0].second.Result, "failed");
  EXPECT_EQ(recs[1].second.Operation, 27007);
  EXPECT_EQ(recs[1].second.Result, "success");
  EXPECT_EQ(recs[1].second.SubjectID, "alice");
  EXPECT_EQ(recs[2].second.Operation, 27005);
  EXPECT_EQ(recs[2].second.ObjectPart, "flow_mfa_enroll");
  EXPECT_EQ(recs[2].second.SubjectID, "dave");
  // The code a caller typed must not surface in the message, not even in the record of its
  // failure.
  for (const auto& [root, ev] : recs) EXPECT_EQ(ev.Message.find(wrong), std::string::npos);
}

// ---- The MFA gate ------------------------------------------------------------------

struct GateCase {
  const char* name;
  // True when a token that still owes the second factor gets past the gate. It does not promise
  // success: a call with an empty request may still fail for reasons of its own.
  bool pendingAccepted;
  // Takes the handlers as an argument, so one list of cases serves whichever handlers the running
  // test has built.
  std::function<quor::Err(AccountHandlers&, const CallContext&)> call;
};

// Turns a handler method into a call that needs only the caller's context. Req and Rep are deduced
// from the member pointer, the request is copied into the closure and is empty unless given, and
// the reply is thrown away because these tests look only at the error.
template <class Req, class Rep>
std::function<quor::Err(AccountHandlers&, const CallContext&)> callOf(
    quor::Err (AccountHandlers::*fn)(const CallContext&, const Req&, Rep&), Req req = {}) {
  return [fn, req](AccountHandlers& h, const CallContext& c) {
    Rep out;
    return (h.*fn)(c, req, out);
  };
}

std::vector<GateCase> gateCases() {
  using H = AccountHandlers;
  ::master::Email_SendCode withToken;
  // Without this flag SendEmailCode works without a token, so it would never reach the gate.
  withToken.set_with_token(true);
  withToken.set_email("alice@example.org");
  ::master::User_MFARequest on;
  // MFARequirementSet appears twice in the table because the gate looks at the request: switching
  // MFA on is open to a caller who still owes the factor, switching it off is not.
  on.set_enabled(true);
  ::master::NetworkScopeSetActiveRequest setActive;
  // A real root id, so that the refusal for an empty one cannot stand in for the gate's.
  setActive.set_root_id("r1");
  return {
      {"AuthBindEmail", true, callOf(&H::AuthBindEmail)},
      {"AuthBindPhone", true, callOf(&H::AuthBindPhone)},
      {"AuthBindWeChat", true, callOf(&H::AuthBindWeChat)},
      {"AuthBindAppleId", true, callOf(&H::AuthBindAppleId)},
      {"AuthBindGoogleId", true, callOf(&H::AuthBindGoogleId)},
      {"TotpStart", true, callOf(&H::TotpStart)},
      {"TotpConfirm", true, callOf(&H::TotpConfirm)},
      {"UserInfo", true, callOf(&H::UserInfo)},
      {"AuthFlowResume", true, callOf(&H::AuthFlowResume)},
      {"SendEmailCode with_token", true, callOf(&H::SendEmailCode, withToken)},
      {"MFARequirementSet on", true, callOf(&H::MFARequirementSet, on)},
      {"MFARequirementSet off", false, callOf(&H::MFARequirementSet)},
      {"AuthUnbindEmail", false, callOf(&H::AuthUnbindEmail)},
      {"AuthUnbindPhone", false, callOf(&H::AuthUnbindPhone)},
      {"AuthUnbindWeChat", false, callOf(&H::AuthUnbindWeChat)},
      {"AuthUnbindAppleId", false, callOf(&H::AuthUnbindAppleId)},
      {"AuthUnbindGoogleId", false, callOf(&H::AuthUnbindGoogleId)},
      {"AuthGetPasskeyBindChallenge", false, callOf(&H::AuthGetPasskeyBindChallenge)},
      {"AuthBindPasskey", false, callOf(&H::AuthBindPasskey)},
      {"AuthUnbindPasskey", false, callOf(&H::AuthUnbindPasskey)},
      {"TotpRemove", false, callOf(&H::TotpRemove)},
      {"UserSetPassword", false, callOf(&H::UserSetPassword)},
      {"CurrentUser", false, callOf(&H::CurrentUser)},
      {"NetworkScopeRootList", false, callOf(&H::NetworkScopeRootList)},
      {"NetworkScopeSetActive", false, callOf(&H::NetworkScopeSetActive, setActive)},
      {"Logout", true, callOf(&H::Logout)},  // last: it ends the sign-in of the token
  };
}


// Runs every case with alice's pending token. The exemptions let a caller enrol or prove a factor,
// see who they are, or leave; whatever would weaken or use the account waits for the second
// factor.
TEST_F(AccountTest, MfaGateAndItsExemptions) {
  for (const auto& c : gateCases()) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because an exempt call gets past the gate and may write a record
    // of its own.
    size_t before = audits().size();
    quor::Err err = c.call(*h_, as(tokPending_));
    if (c.pendingAccepted) {
      // Only the gate's own code is ruled out. Success passes, and so does a refusal for an empty
      // request.
      EXPECT_NE(codeOf(err), "shared.auth.mfa.needed");
    } else {
      auto rec = recordOf(err);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Code, "shared.auth.mfa.needed");
      EXPECT_TRUE(rec->Meta.empty());
      EXPECT_EQ(rec->Reason, "");
      EXPECT_EQ(audits().size(), before) << "a refused caller leaves no record";
    }
  }
}

// Three ways of having no valid token: no metadata, an empty token and one that does not verify.
// All share one code, and the reason tells the first two apart.
TEST_F(AccountTest, EveryTokenOperationRefusesAMissingOrUnknownToken) {
  for (const auto& c : gateCases()) {
    SCOPED_TRACE(c.name);
    auto none = recordOf(c.call(*h_, CallContext{false, {}, ""}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Code, "shared.auth.access_token_invalid");
    EXPECT_EQ(none->Reason, "empty incoming metadata");
    auto empty = recordOf(c.call(*h_, CallContext{true, {""}, ""}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Reason, "empty authorization");
    EXPECT_EQ(codeOf(c.call(*h_, as("forged"))), "shared.auth.access_token_invalid");
  }
  // No account was established in any of these calls, so there is nobody to name in a record.
  EXPECT_TRUE(audits().empty());
}

// These calls get a context without metadata, the same one the token operations refuse above, and
// must still answer.
TEST_F(AccountTest, TokenlessOperationsNeedNoToken) {
  const CallContext none{false, {}, ""};
  ::master::User_LoginMethods methods;
  ASSERT_FALSE(h_->AuthListLoginMethods(none, {}, methods));
  auto offered = kit_->iam->LoginMethods();
  ASSERT_TRUE(offered.ok());
  ASSERT_FALSE(offered->empty());
  ASSERT_EQ(methods.methods_size(), static_cast<int>(offered->size()));  // the order kept
  for (int i = 0; i < methods.methods_size(); ++i) EXPECT_EQ(methods.methods(i), loginMethodToProto((*offered)[i]));
  ::master::User_CountryCodeList codes;
  ASSERT_FALSE(h_->AuthListPhoneCountries(none, {}, codes));
  auto supported = kit_->iam->SupportedCountryCodesGet();
  ASSERT_FALSE(supported.Codes.empty());
  // The mode is handed on as the service states it, and the codes are counted against the
  // service's own list, so the test holds when that list changes.
  EXPECT_EQ(codes.type(), supported.Mode);
  EXPECT_EQ(codes.codes_size(), static_cast<int>(supported.Codes.size()));
  ::master::User_PhoneSendCodeRequest phone;
  phone.set_country_code("+86");
  phone.set_number("13800138000");
  phone.set_send_only_when_exists(true);
  ::master::Email_CodeResult sent;
  ASSERT_FALSE(h_->SendPhoneCode(none, phone, sent));
  // The full cool-down is reported although nothing was sent, so the reply does not reveal whether
  // the number is known.
  EXPECT_EQ(sent.next(), 60);
  EXPECT_EQ(sent.code(), "");
  EXPECT_EQ(sentTo("+86 13800138000"), 0u);  // no account has the number
}

// ---- Credentials -----------------------------------------------------------------------

TEST_F(AccountTest, CredentialChangesAreAuditedWithTheirPart) {
  ::master::Empty o;
  ::master::User_TotpEnroll enrol;
  // The pending token is enough for starting and confirming TOTP and for binding a phone, which
  // are exempt from the gate. Setting the password is not, hence tokA_ further down.
  ASSERT_FALSE(h_->TotpStart(as(tokPending_), {}, enrol));
  const std::string wrongCode = wrongTotp(enrol.secret());
  ::master::User_TotpConfirmRequest totp;
  totp.set_code(wrongCode);
  quor::Err wrong = h_->TotpConfirm(as(tokPending_), totp, o);
  // The error is kept because its text must match the message of the audit record.
  ASSERT_TRUE(wrong);
  ASSERT_FALSE(kit_->iam->AccountPhoneCodeSend("+86", "13800138000", false).error());
  // Read back from what the service sent, since no reply carries the code.
  const std::string phoneCode = codeSentTo("+86 13800138000");
  ASSERT_FALSE(phoneCode.empty());
  ::master::User_BindPhone phone;
  phone.mutable_phone()->set_country_code("+86");
  phone.mutable_phone()->set_number("13800138000");
  phone.set_code(phoneCode);
  EXPECT_FALSE(h_->AuthBindPhone(as(tokPending_), phone, o));
  // Asks the service and not the handler, so a handler that answered success without changing
  // anything would be caught.
  EXPECT_EQ(kit_->iam->AccountGet({.AccountID = alice_})->Phone_.Number, "13800138000");
  ::master::User_SetPasswordRequest pw;
  pw.set_password("n3w-password");
  EXPECT_FALSE(h_->UserSetPassword(as(tokA_), pw, o));
  auto stands = kit_->iam->PasswordStands("alice", "n3w-password");
  EXPECT_TRUE(stands.ok() && *stands);

  auto recs = audits();
  // One record for each of the failed confirmation, the phone and the password. Starting TOTP
  // changes no credential yet and writes none.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.Operation, 27004);
  EXPECT_EQ(recs[0].second.ObjectPart, "totp");
  EXPECT_EQ(recs[0].second.Result, "failed");
  EXPECT_EQ(recs[0].second.RiskLevel, "low");
  EXPECT_EQ(recs[0].second.Message, wrong.Text());
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[1].second.ObjectPart, "phone");
  EXPECT_EQ(recs[1].second.Result, "success");
  // The password is the account's own credential and has no part name, while phone and TOTP are
  // told apart by theirs.
  EXPECT_EQ(recs[2].second.ObjectPart, "");
  EXPECT_EQ(recs[2].second.Operation, 27004);
  EXPECT_EQ(recs[2].second.Result, "success");
  // Covers the wrong code, the right code and the new password: none of them may appear in any
  // message, whether the change failed or succeeded.
  for (const auto& [root, ev] : recs) {
    EXPECT_EQ(root, "");
    EXPECT_EQ(ev.Message.find(wrongCode), std::string::npos);
    EXPECT_EQ(ev.Message.find(phoneCode), std::string::npos);
    EXPECT_EQ(ev.Message.find("n3w-password"), std::string::npos);
  }
}

TEST_F(AccountTest, EmailCodeRefusesAnAddressOfAnotherAccount) {
  struct Case {
    const std::string* token;  // null for none
    const char* email;
    bool checkOccupied;
    const char* code;  // "" for success
  } cases[] = {
      {nullptr, "bob@example.org", true, "torvane.account.email_already_used"},
      {&tokA_, "bob@example.org", true, "torvane.account.email_already_used"},
      {&tokA_, "nobody@example.org", false, "torvane.account.email_not_bound"},
      {&tokA_, "alice@example.org", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    ::master::Email_SendCode req;
    req.set_email(c.email);
    req.set_check_occupied(c.checkOccupied);
    req.set_with_token(c.token != nullptr);
    ::master::Email_CodeResult out;
    quor::Err err = h_->SendEmailCode(c.token ? as(*c.token) : CallContext{}, req, out);
    // codeOf gives "" for no error, so one comparison covers both the refusals and the success.
    EXPECT_EQ(codeOf(err), c.code);
    if (!err) {
      EXPECT_EQ(out.code(), "");  // the code went to the address, not into the reply
    }
  }
  EXPECT_FALSE(codeSentTo("alice@example.org").empty());
  // The refusal has to come before the sending: a refused address receives nothing.
  EXPECT_EQ(sentTo("bob@example.org"), 0u);
  EXPECT_EQ(sentTo("nobody@example.org"), 0u);
}

TEST_F(AccountTest, TotpStartNamesTheAccount) {
  ::master::User_TotpEnroll out;
  ASSERT_FALSE(h_->TotpStart(as(tokPending_), {}, out));
  EXPECT_EQ(out.account_name(), "alice");
  std::string key;
  EXPECT_TRUE(host::identity::Base32Decode(out.secret(), &key));
  // Checks the decoded length, since the base32 text is longer than the key it stands for.
  EXPECT_EQ(key.size(), host::identity::kTotpSecretBytes);
  // Starting only offers a secret. The record is written when the binding is confirmed or that
  // attempt fails.
  EXPECT_TRUE(audits().empty());
}

// ---- Password reset ----------------------------------------------------------------------

TEST_F(AccountTest, ResetOfASignedInCallerIsAuditedUntilItsContextIsTaken) {
  ::master::User_PasswordResetInitRequest init;
  // The caller's token is presented only to PasswordResetInit. The later steps pass an empty
  // context, so the name in their records comes from what was kept with the flow at its start.
  init.set_username("alice");
  ::master::User_PasswordResetInitResult started;
  ASSERT_FALSE(h_->PasswordResetInit(as(tokPending_), init, started));
  EXPECT_EQ(started.state(), ::master::User_PasswordResetInitState_PASSWORD_RESET_INIT_METHOD_REQUIRED);
  // Alice has a password and an email but no phone here, so the sms method is not offered.
  ASSERT_EQ(started.methods_size(), 2);
  EXPECT_EQ(started.methods(0).method(), ::master::User_PasswordVerifyMethod_PASSWORD_VERIFY_OLD_PASSWORD);
  EXPECT_EQ(started.methods(1).method(), ::master::User_PasswordVerifyMethod_PASSWORD_VERIFY_EMAIL);
  EXPECT_EQ(started.methods(1).masked_target(), "a***@example.org");

  ::master::User_PasswordResetSendCodeRequest send;
  send.set_flow_token(started.flow_token());
  send.set_method(::master::User_PasswordVerifyMethod_PASSWORD_VERIFY_EMAIL);
  ::master::Email_CodeResult sent;
  ASSERT_FALSE(h_->PasswordResetSendCode({}, send, sent));
  const std::string code = codeSentTo("alice@example.org");
  ASSERT_FALSE(code.empty());
  ::master::Empty o;
  ::master::User_PasswordResetVerifyRequest v;
  v.set_flow_token(started.flow_token());
  // Guarantees a wrong code even if the one sent happens to be "000000".
  v.set_code(code == "000000" ? "000001" : "000000");
  // A wrong code is recorded as failed but leaves the flow usable, as the right code on the next
  // attempt shows.
  EXPECT_TRUE(h_->PasswordResetVerify({}, v, o));
  v.set_code(code);
  // Proving the code changes nothing yet and writes no record; the success is recorded when the
  // reset completes.
  EXPECT_FALSE(h_->PasswordResetVerify({}, v, o));
  ::master::User_PasswordResetCompleteRequest c;
  c.set_flow_token(started.flow_token());
  c.set_new_password("fresh-password");
  EXPECT_FALSE(h_->PasswordResetComplete({}, c, o));
  EXPECT_TRUE(h_->PasswordResetComplete({}, c, o));  // the flow has ended, and with it the context: no second record

  auto recs = audits();
  // The failed verification and the completed reset. The repeated completion fails too, but finds
  // no kept caller and stays out of the log.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].second.Operation, 27004);
  EXPECT_EQ(recs[0].second.Result, "failed");
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[1].second.Operation, 27004);
  EXPECT_EQ(recs[1].second.Result, "success");
  EXPECT_EQ(recs[1].second.ObjectPart, "");
  EXPECT_EQ(recs[1].second.DeviceID, "");
  for (const auto& [root, ev] : recs) {
    EXPECT_EQ(ev.Message.find("fresh-password"), std::string::npos);
    EXPECT_EQ(ev.Message.find(code), std::string::npos);
  }
}

// Records of a reset depend on a verified caller at its start. Without one, neither failures nor a
// complete reset are written, since the name typed into the request proves nothing about who is
// asking.
TEST_F(AccountTest, ResetWithoutTokenWritesNothing) {
  ::master::User_PasswordResetInitRequest init;
  init.set_username("nobody-here");
  ::master::User_PasswordResetInitResult started;
  // An unknown user is no error: the reply only says there is no means of recovery, and it still
  // carries a flow token, with which each later step is refused.
  ASSERT_FALSE(h_->PasswordResetInit(CallContext{}, init, started));
  EXPECT_EQ(started.state(), ::master::User_PasswordResetInitState_PASSWORD_RESET_INIT_NO_RECOVERY);
  // An unverifiable token is no signed-in caller either.
  ASSERT_FALSE(h_->PasswordResetInit(as("forged"), init, started));
  ::master::User_PasswordResetSendCodeRequest send;
  send.set_flow_token(started.flow_token());
  ::master::Email_CodeResult sent;
  EXPECT_TRUE(h_->PasswordResetSendCode({}, send, sent));  // method 0: the empty name
  ::master::Empty o;
  ::master::User_PasswordResetVerifyRequest v;
  v.set_flow_token(started.flow_token());
  // The code is empty and none was ever sent for this flow, so verification must fail.
  EXPECT_TRUE(h_->PasswordResetVerify({}, v, o));
  ::master::User_PasswordResetCompleteRequest c;
  c.set_flow_token(started.flow_token());
  c.set_new_password("fresh-password");
  EXPECT_TRUE(h_->PasswordResetComplete({}, c, o));  // nothing proven

  // A whole reset without a token, as bob, writes nothing either.
  init.set_username("bob");
  ASSERT_FALSE(h_->PasswordResetInit(CallContext{}, init, started));
  send.set_flow_token(started.flow_token());
  send.set_method(::master::User_PasswordVerifyMethod_PASSWORD_VERIFY_EMAIL);
  ASSERT_FALSE(h_->PasswordResetSendCode({}, send, sent));
  v.set_flow_token(started.flow_token());
  // Bob's code is taken from what the service sent, so this reset follows the same path a real one
  // would.
  v.set_code(codeSentTo("bob@example.org"));
  ASSERT_FALSE(h_->PasswordResetVerify({}, v, o));
  // `c` still holds the new password set above; only the flow changes.
  c.set_flow_token(started.flow_token());
  ASSERT_FALSE(h_->PasswordResetComplete({}, c, o));
  EXPECT_TRUE(audits().empty());
}

// ---- Account and network scope -----------------------------------------------------------

TEST_F(AccountTest, SetActiveTrimsRefusesAndAudits) {
  ::master::NetworkScopeSetActiveRequest req;
  ::master::NetworkScopeSetActiveResponse out;
  // Blank after trimming counts as missing, so it is refused as an absent field and not as an
  // unknown root.
  req.set_root_id("  \t");
  auto empty = recordOf(h_->NetworkScopeSetActive(as(tokA_), req, out));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Code, "shared.request.required_field_missing");
  EXPECT_EQ(empty->Meta["field"], "rootId");
  EXPECT_EQ(empty->Reason, "root id is required");
  req.set_root_id("r2");
  // Bob sees only r1. The refusal names the root he asked for, which tells him nothing new.
  auto hidden = recordOf(h_->NetworkScopeSetActive(as(tokViewer_), req, out));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->Code, "shared.auth.permission_denied");
  EXPECT_EQ(hidden->Meta["rootId"], "r2");
  // Neither the missing id nor the denied root leaves a record; only a switch that is carried out
  // does.
  EXPECT_TRUE(audits().empty());

  req.set_root_id(" r2 ");
  // This field is ignored: the access token comes from the call's authorization. The refresh token
  // has to be in the request, because the context does not carry it.
  req.set_access_token("not-read");
  req.set_refresh_token(pairA_.RefreshToken);
  ASSERT_FALSE(h_->NetworkScopeSetActive(as(tokA_), req, out));
  // The trimmed id is what gets stored and returned; the spaces would otherwise end up in the
  // claim.
  EXPECT_EQ(out.active_root_id(), "r2");
  // Alice's claim named r2 already, and she still gets a new pair: the handler does not skip a
  // switch to the same root.
  EXPECT_NE(out.tokens().access_token(), tokA_);
  EXPECT_EQ(claimsOf(out.tokens().access_token()), R"({"root_id":"r2"})");
  // The new pair is the live one: its refresh token refreshes.
  EXPECT_TRUE(kit_->iam->TokenRefresh({.UserClaims = "{}", .Tokens = {out.tokens().access_token(),
                                                                      out.tokens().refresh_token()}})
                  .ok());
  auto recs = audits();
  ASSERT_EQ(recs.size(), 1u);
  // Filed under the root that was chosen, unlike sign-ins and credential changes, whose root is
  // empty.
  EXPECT_EQ(recs[0].first, "r2");
  EXPECT_EQ(recs[0].second.Operation, 27003);
  EXPECT_EQ(recs[0].second.ObjectPart, "r2");
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[0].second.Result, "success");
}

// The list shows what the token really claims. With no claim the active root is reported as empty,
// not replaced by a guess.
TEST_F(AccountTest, RootListReportsTheClaimUnchanged) {
  ::master::NetworkScopeRootListResponse out;
  ASSERT_FALSE(h_->NetworkScopeRootList(as(tokA_), {}, out));
  ASSERT_EQ(out.roots_size(), 2);
  // The default network leads the list, and the role beside each root comes from the grant there:
  // manage reads as networkAdmin, view as viewer.
  EXPECT_EQ(out.roots(0).root_id(), "r1");
  EXPECT_TRUE(out.roots(0).is_default());
  EXPECT_EQ(out.roots(0).role(), "networkAdmin");
  EXPECT_EQ(out.roots(1).role(), "viewer");
  EXPECT_EQ(out.active_root_id(), "r2");
  out.Clear();
  ASSERT_FALSE(h_->NetworkScopeRootList(as(tokViewer_), {}, out));
  // Bob's claims are "{}", so there is no active root to report although he can see r1. UserInfo,
  // in contrast, fills in the first visible root.
  EXPECT_EQ(out.active_root_id(), "");
  EXPECT_EQ(out.roots_size(), 1);
}

TEST_F(AccountTest, UserInfoFallsBackToTheFirstVisibleRoot) {
  ::master::User_Info out;
  ASSERT_FALSE(h_->UserInfo(as(tokStale_), {}, out));  // bob claims r2 and sees only r1
  EXPECT_EQ(out.active_root_id(), "r1");
  EXPECT_EQ(out.active_root_role(), "viewer");
  // Reported from the token, which owes its second factor. The call is exempt from the gate, so a
  // client can learn this and ask for the code.
  EXPECT_TRUE(out.need_mfa());
  EXPECT_EQ(out.username(), "bob");
  EXPECT_EQ(out.account_id(), bob_);
  EXPECT_FALSE(out.has_phone());
  EXPECT_EQ(out.accesses_size(), 8);  // the viewer's read points in that root
  out.Clear();
  ASSERT_FALSE(h_->UserInfo(as(tokA_), {}, out));
  // A claimed root that is still visible is kept: alice stays on r2 although r1 is the default and
  // comes first.
  EXPECT_EQ(out.active_root_id(), "r2");
  EXPECT_EQ(out.roots_size(), 2);
}

TEST_F(AccountTest, CurrentUserModulesPerRole) {
  struct Want {
    bool view, operate, exp;
  };
  // Compares the whole module list for one token. `super_` is read when the check runs, so the
  // same lambda serves before and after it is switched on.
  auto check = [&](const std::string& token, const char* role, const std::map<std::string, Want>& want) {
    SCOPED_TRACE(role);
    ::master::User_CurrentUser out;
    ASSERT_FALSE(h_->CurrentUser(as(token), {}, out));
    EXPECT_EQ(out.role(), role);
    EXPECT_EQ(out.is_super_service(), super_);
    ASSERT_EQ(out.modules_size(), 7);
    for (const auto& m : out.modules()) {
      SCOPED_TRACE(m.module());
      // at() throws for a module that is not expected, so an unforeseen name fails the test and is
      // not taken as all false.
      const Want& w = want.at(m.module());
      EXPECT_EQ(m.can_view(), w.view);
      EXPECT_EQ(m.can_operate(), w.operate);
      EXPECT_EQ(m.can_export(), w.exp);
    }
  };
  // Built from the handlers' own table, so a new module is included at once; what stays fixed is
  // that a viewer may look at each module and do nothing else.
  std::map<std::string, Want> viewer;
  for (const auto& row : kCurrentUserModules) viewer[row.module] = {true, false, false};
  check(tokViewer_, "viewer", viewer);
  check(tokA_, "viewer", viewer);  // alice's claim names r2, where she only views

  // A second sign-in with r1 as claim. The account is the same as tokA_'s, so the change from
  // viewer to networkAdmin comes from the active root alone.
  const std::string tokA1 = testkit::SignIn(*kit_->iam, "alice", kAlicePassword, R"({"root_id":"r1"})").AccessToken;
  // Two rows differ from full rights: notify cannot be exported, and logparser can only be viewed
  // until the server is the super service.
  std::map<std::string, Want> admin = {
      {"situation", {true, true, true}}, {"scan", {true, true, true}},  {"event", {true, true, true}},
      {"notify", {true, true, false}},   {"audit", {true, true, true}}, {"log", {true, true, true}},
      {"logparser", {true, false, false}}};
  check(tokA1, "networkAdmin", admin);
  // The handlers hold a function that reads this flag, so the change takes effect without building
  // them again.
  super_ = true;
  // Being the super service adds only the right to operate logparser; its export and the other
  // modules stay as they were.
  admin["logparser"] = {true, true, false};
  check(tokA1, "networkAdmin", admin);

  ::master::User_CurrentUser none;
  ASSERT_FALSE(h_->CurrentUser(as(tokNone_), {}, none));
  // Carol sees no network: that is an answer and not an error, with the role "member", no root and
  // no modules.
  EXPECT_EQ(none.role(), "member");
  EXPECT_EQ(none.root_id(), "");
  EXPECT_TRUE(none.is_super_service());
  EXPECT_EQ(none.modules_size(), 0);
}

// Logging out is open to a token that still owes its second factor, so a caller can abandon a
// half-finished sign-in.
TEST_F(AccountTest, LogoutEndsTheSignInOfItsDeviceAndIsAudited) {
  ::master::Empty o;
  EXPECT_FALSE(h_->Logout(as(tokPending_), {}, o));
  EXPECT_FALSE(kit_->iam->TokenVerify(tokPending_).ok());
  EXPECT_TRUE(kit_->iam->TokenVerify(tokA_).ok()) << "alice's sign-in on another device stays";
  auto recs = audits();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].second.Operation, 27002);
  EXPECT_EQ(recs[0].second.Result, "success");
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
}

// ---- Lengths the pipeline checks, in characters -------------------------------------------

TEST(AccountLengths, PasswordsAreCountedInCharacters) {
  validate::ValidatorFactory factory;
  auto validator = factory.NewValidator();
  // Appends whole strings, so a character of several bytes is repeated intact.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string han = "\xE5\xAF\x86";         // three bytes, one character
  const std::string smile = "\xF0\x9F\x98\x80";   // four bytes, one character
  // The limits are 6 and 128 characters. Five of the three-byte characters make 15 bytes and must
  // still fail, and 128 of them make 384 bytes and must still pass, so a count in bytes would get
  // both wrong.
  struct Case {
    std::string password;
    bool valid;
  } cases[] = {
      {repeat(han, 6), true},    {repeat(han, 5), false},   {repeat("a", 5), false},
      {repeat(han, 128), true},  {repeat(han, 129), false}, {repeat(smile, 6), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    ::master::User_SetPasswordRequest set;
    set.set_password(c.password);
    ::master::User_PasswordResetCompleteRequest reset;
    // Filled in so that the password is the only field that can break a rule.
    reset.set_flow_token("f");
    reset.set_new_password(c.password);
    // Both messages that set a password must follow the same limits, or a reset could store one
    // that a normal change refuses.
    for (const google::protobuf::Message* m : {static_cast<const google::protobuf::Message*>(&set),
                                               static_cast<const google::protobuf::Message*>(&reset)}) {
      auto v = validator.Validate(*m);
      // An ok result means the check could be run; whether the message passed is told by the list
      // of violations being empty.
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->empty(), c.valid);
      EXPECT_EQ(validate::FormatViolations(*v).find(c.password), std::string::npos);  // never echoed
    }
  }
}

}  // namespace
}  // namespace torvane::grpcapi
