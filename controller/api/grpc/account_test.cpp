// The account handlers over the real identity side (MasterIdentity and
// UserManager) and a scripted identity service: the refusals, the MFA gate
// and its exemptions, the audit records, and the conversions that matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "controller/api/grpc/account.hpp"
#include "controller/api/grpc/validator/validator.hpp"
#include "controller/user/errors.hpp"
#include "errors/error.hpp"
#include "tests/kit/identity_fake.hpp"
#include "tests/kit/memory_logger.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/request_parts.hpp"

namespace torvane::grpcapi {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::NiceMock;
using ::testing::Return;

errors::ErrorPtr recordOf(const quor::Err& e) { return e.As<errors::Error>(); }
std::string codeOf(const quor::Err& e) { return errors::CodeOf(e); }

quor::NetworkScope manages(const std::string& root) { return {root, root, {"manage"}, false}; }
quor::NetworkScope views(const std::string& root) { return {root, root, {"view"}, false}; }

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    iam_ = std::make_shared<NiceMock<testkit::MockInstance>>();
    quorc_ = std::make_shared<NiceMock<testkit::MockQuorController>>();
    log_ = std::make_shared<testkit::MemoryLogger>();
    ON_CALL(*iam_, TokenVerify(_)).WillByDefault([this](const std::string& t) -> quor::Result<quor::TokenVerifyAnswer> {
      auto it = tokens_.find(t);
      if (it == tokens_.end()) return user::ErrIamUnauthenticated;
      return it->second;
    });
    ON_CALL(*iam_, AccountGet(_))
        .WillByDefault([this](const quor::AccountKey& key) -> quor::Result<quor::Account> {
          for (const auto& [k, a] : accounts_)
            if ((!key.AccountID.empty() && a.ID == key.AccountID) || (!key.Email.empty() && a.Email == key.Email))
              return a;
          return user::ErrIamAccountNotFound;
        });
    ON_CALL(*iam_, GroupList(_, _, _)).WillByDefault(Return(std::vector<quor::Group>{}));
    ON_CALL(*iam_, AccountAccessList(_))
        .WillByDefault(Return(std::map<std::string, std::vector<quor::Access>>{}));
    ON_CALL(*iam_, AuthFlowInspect(_)).WillByDefault(Return(user::ErrIamRequestEntityNotFound));
    ON_CALL(*iam_, TokenRefresh(_))
        .WillByDefault([](const quor::TokenRefreshRequest& r) {
          const auto& t = r.Tokens;
          return quor::Result<quor::TokenSet>(quor::TokenSet{t.AccessToken + "|" + r.UserClaims, t.RefreshToken + "|r"});
        });
    ON_CALL(*quorc_, GetNetworks()).WillByDefault([this] { return quor::Result<std::vector<quor::Network>>(nets_); });
    ON_CALL(*quorc_, WriteAudit(_, _)).WillByDefault([this](const std::string& root, const quor::AuditEvent& ev) {
      std::lock_guard lock(mu_);
      audits_.push_back({root, ev});
      return quor::Err();
    });
    nets_ = {{"r1", "Alpha", "", true, {}, "r1"}, {"r2", "Beta", "", false, {}, "r2"}};
    addAccount("u1", "alice", {manages("r1"), views("r2")});
    addAccount("u2", "bob", {views("r1")});
    addAccount("u3", "carol", {});
    tokens_["tok-a"] = {false, "u1", "alice", "dev-1", R"({"root_id":"r2"})"};
    tokens_["tok-pending"] = {true, "u1", "alice", "dev-1", "{}"};
    tokens_["tok-viewer"] = {false, "u2", "bob", "dev-2", "{}"};
    tokens_["tok-none"] = {false, "u3", "carol", "dev-3", ""};

    server::MasterIdentityDeps deps;
    deps.Iam = iam_;
    deps.Quorc = quorc_;
    deps.Logger = [l = log_] { return std::shared_ptr<quor::QuorLogger>(l); };
    identity_ = std::make_shared<server::MasterIdentity>(deps);
    h_ = std::make_unique<AccountHandlers>(
        AccountDeps{identity_, [this] { return super_; }, [l = log_] { return std::shared_ptr<quor::QuorLogger>(l); }});
  }

  void addAccount(const std::string& id, const std::string& name, std::vector<quor::NetworkScope> scopes) {
    quor::Account a;
    a.ID = id;
    a.Username = name;
    a.Email = name + "@example.org";
    a.ManagedNetworks = std::move(scopes);
    accounts_[id] = a;
  }
  static CallContext as(const std::string& token) { return CallContext{true, {token}, ""}; }
  std::vector<std::pair<std::string, quor::AuditEvent>> audits() {
    std::lock_guard lock(mu_);
    return audits_;
  }

  std::shared_ptr<NiceMock<testkit::MockInstance>> iam_;
  std::shared_ptr<NiceMock<testkit::MockQuorController>> quorc_;
  std::shared_ptr<testkit::MemoryLogger> log_;
  std::shared_ptr<server::MasterIdentity> identity_;
  std::unique_ptr<AccountHandlers> h_;
  std::map<std::string, quor::Account> accounts_;
  std::map<std::string, quor::TokenVerifyAnswer> tokens_;
  std::vector<quor::Network> nets_;
  bool super_ = false;
  std::mutex mu_;
  std::vector<std::pair<std::string, quor::AuditEvent>> audits_;
};

// ---- Login flow -------------------------------------------------------------------

TEST(AccountConvert, LoginMethodsBothWays) {
  EXPECT_EQ(*loginMethodFromProto(0), "username_password");
  const char* names[] = {"username_password", "phone_password", "email_password", "phone_code", "email_code",
                         "wechat",            "apple",          "google",         "passkey"};
  for (int v = 1; v <= 9; ++v) {
    EXPECT_EQ(*loginMethodFromProto(v), names[v - 1]);
    EXPECT_EQ(loginMethodToProto(names[v - 1]), v);
  }
  EXPECT_EQ(loginMethodToProto("fingerprint"), 0);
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
  EXPECT_EQ(mfaMethodName(77), "totp");
  EXPECT_EQ(mfaMethodToProto("webauthn"), 0);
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
  EXPECT_EQ(nextSeconds(milliseconds(59200)), 60);
  EXPECT_EQ(nextSeconds(milliseconds(30500)), 31);
  EXPECT_EQ(nextSeconds(milliseconds(30000)), 30);
  EXPECT_EQ(nextSeconds(quor::Duration(0)), 0);
  EXPECT_EQ(nextSeconds(milliseconds(-5)), 0);
  EXPECT_EQ(nextSeconds(quor::Duration::max()), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(maskPhone("13800138000"), "***8000");
  EXPECT_EQ(maskPhone("1234"), "1234");
  EXPECT_EQ(maskPhone("12345"), "***2345");
  EXPECT_EQ(maskPhone("\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5"), "***\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5");  // characters
  EXPECT_EQ(trimSpace("  r1\t\n"), "r1");
  EXPECT_EQ(trimSpace("\xC2\xA0r 1\xE3\x80\x80"), "r 1");
  EXPECT_EQ(trimSpace(" \t "), "");
}

TEST(AccountConvert, DeviceDescription) {
  ::master::User_FlowInitRequest req;
  EXPECT_EQ(deviceInfoFromFlowInit(req), user::defaultDeviceInfo());
  req.set_device_id("ignored");
  EXPECT_EQ(deviceInfoFromFlowInit(req), user::defaultDeviceInfo());
  req.set_device_os("linux");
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

TEST_F(AccountFixture, FlowInitRefusesAMissingIdentityBeforeAskingTheService) {
  struct Case {
    int method;
    const char* field;
  } cases[] = {{0, "username"}, {1, "username"}, {2, "number"}, {4, "number"}, {3, "email"}, {5, "email"}};
  EXPECT_CALL(*iam_, AuthFlowInit(_)).Times(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ::master::User_FlowInitRequest req;
    req.set_method(static_cast<::master::User_LoginMethod>(c.method));
    req.mutable_phone()->set_country_code("+86");  // a country code alone is no phone number
    ::master::User_FlowInitResult out;
    auto rec = recordOf(h_->AuthFlowInit({}, req, out));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, "shared.request.param_invalid");
    EXPECT_EQ(rec->Meta["field"], c.field);
    EXPECT_EQ(rec->Reason, "field is required for this login method");
  }
  ::master::User_FlowInitRequest req;
  req.set_method(static_cast<::master::User_LoginMethod>(10));
  ::master::User_FlowInitResult out;
  EXPECT_EQ(recordOf(h_->AuthFlowInit({}, req, out))->Meta["field"], "method");
  EXPECT_TRUE(audits().empty());
}

TEST_F(AccountFixture, FlowInitFailureIsAuditedWithTheIdentityTried) {
  ON_CALL(*iam_, AuthFlowInit(_)).WillByDefault(Return(user::ErrIamAccountNotFound));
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
    EXPECT_TRUE(h_->AuthFlowInit({}, req, out));  // the service's error, unchanged
  }
  auto recs = audits();
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& [root, ev] = recs[i];
    EXPECT_EQ(root, "");
    EXPECT_EQ(ev.Operation, 27001);
    EXPECT_EQ(ev.SubjectID, cases[i].subject);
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

TEST_F(AccountFixture, FlowInitSendsTheDefaultDeviceWhenNoneIsDescribed) {
  quor::DeviceInfo sent;
  EXPECT_CALL(*iam_, AuthFlowInit(_))
      .WillOnce([&](const quor::AuthFlowInitRequest& r) {
        sent = r.Device;
        return quor::Result<quor::AuthFlowInitAnswer>(quor::AuthFlowInitAnswer{4, "flow-1"});
      });
  ::master::User_FlowInitRequest req;
  req.set_username("alice");
  ::master::User_FlowInitResult out;
  ASSERT_FALSE(h_->AuthFlowInit({}, req, out));
  EXPECT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_VERIFY_REQUIRED);
  EXPECT_EQ(out.flow_token(), "flow-1");
  EXPECT_EQ(sent, user::defaultDeviceInfo());
  EXPECT_TRUE(audits().empty());
}

quor::FlowVerifyAnswer authenticated(const quor::Account& a) {
  quor::FlowVerifyAnswer v;
  v.Step.Account_ = std::make_shared<quor::Account>(a);
  v.Step.State = quor::LoginFlowAuthenticated;
  v.Step.Tokens = quor::TokenSet{"acc-" + a.ID, "ref-" + a.ID};
  return v;
}

TEST_F(AccountFixture, DirectSignInBindsTheFirstVisibleRootAndIsAudited) {
  ON_CALL(*iam_, AuthFlowVerify(_)).WillByDefault(Return(authenticated(accounts_["u1"])));
  ::master::User_FlowVerifyRequest req;
  req.set_flow_token("flow-1");
  req.set_password("s3cret-pass");
  ::master::User_FlowResult out;
  ASSERT_FALSE(h_->AuthFlowVerify({}, req, out));
  EXPECT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_AUTHENTICATED);
  EXPECT_EQ(out.access_token(), R"(acc-u1|{"root_id":"r1"})");  // the default root comes first
  EXPECT_EQ(out.refresh_token(), "ref-u1|r");
  auto recs = audits();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].second.Operation, 27001);
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[0].second.Result, "success");
  EXPECT_EQ(recs[0].second.RiskLevel, "info");
  EXPECT_EQ(recs[0].second.Message, "");
}

TEST_F(AccountFixture, SignInWithoutVisibleRootKeepsTheTokensAndAFailedBindingOnlyWarns) {
  ON_CALL(*iam_, AuthFlowVerify(_)).WillByDefault(Return(authenticated(accounts_["u3"])));
  ::master::User_FlowVerifyRequest req;
  req.set_flow_token("flow-1");
  ::master::User_FlowResult out;
  ASSERT_FALSE(h_->AuthFlowVerify({}, req, out));
  EXPECT_EQ(out.access_token(), "acc-u3");
  EXPECT_TRUE(log_->Entries().empty());

  ON_CALL(*iam_, AuthFlowVerify(_)).WillByDefault(Return(authenticated(accounts_["u1"])));
  ON_CALL(*iam_, TokenRefresh(_)).WillByDefault(Return(user::ErrIamServiceUnavailable));
  out.Clear();
  ASSERT_FALSE(h_->AuthFlowVerify({}, req, out));
  EXPECT_EQ(out.access_token(), "acc-u1");
  auto lines = log_->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].text,
              ::testing::StartsWith("[AuthFlowVerify] bind root for u1 failed, the session keeps its claimless token: "));
  EXPECT_EQ(lines[0].text.find("acc-u1"), std::string::npos);
}

TEST_F(AccountFixture, FailedVerificationNamesTheFlowsAccountOrUnknownUser) {
  ON_CALL(*iam_, AuthFlowVerify(_)).WillByDefault(Return(user::ErrIamUnauthenticated));
  ::master::User_FlowVerifyRequest req;
  req.set_flow_token("gone");
  ::master::User_FlowResult out;
  EXPECT_TRUE(h_->AuthFlowVerify({}, req, out));

  quor::AuthFlowInspectResult flow;
  flow.AccountID = "u2";
  flow.Phone_.Number = "13800138000";
  EXPECT_CALL(*iam_, AuthFlowInspect("live")).WillOnce(Return(flow));
  req.set_flow_token("live");
  EXPECT_TRUE(h_->AuthFlowVerify({}, req, out));

  auto recs = audits();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].second.SubjectID, "unknownUser");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[1].second.SubjectID, "***8000");
  EXPECT_EQ(recs[1].second.Result, "failed");
}

TEST_F(AccountFixture, VerificationThatNeedsMfaIsNotAuditedAndMfaStepsUseTheirOwnOperations) {
  quor::FlowVerifyAnswer mfa;
  mfa.Step.Account_ = std::make_shared<quor::Account>(accounts_["u1"]);
  mfa.Step.State = quor::LoginFlowMFAVerify;
  mfa.Step.FlowToken = "flow-2";
  mfa.Step.MfaMethods = {{"totp", "", ""}, {"sms", "***8000", "+86"}};
  ON_CALL(*iam_, AuthFlowVerify(_)).WillByDefault(Return(mfa));
  ::master::User_FlowVerifyRequest req;
  req.set_flow_token("flow-1");
  ::master::User_FlowResult out;
  ASSERT_FALSE(h_->AuthFlowVerify({}, req, out));
  EXPECT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_MFA_VERIFY);
  EXPECT_EQ(out.flow_token(), "flow-2");
  ASSERT_EQ(out.available_mfa_methods_size(), 2);
  EXPECT_EQ(out.available_mfa_methods(1).method(), ::master::User_MfaMethod_MFA_METHOD_SMS);
  EXPECT_EQ(out.available_mfa_methods(1).masked_target(), "***8000");
  EXPECT_TRUE(audits().empty());

  quor::AuthFlowInspectResult flow;
  flow.AccountID = "u1";
  flow.Username = "alice";
  ON_CALL(*iam_, AuthFlowInspect("flow-2")).WillByDefault(Return(flow));
  quor::FlowStepAnswer done;
  done.Account_ = mfa.Step.Account_;
  done.State = quor::LoginFlowAuthenticated;
  done.Tokens = quor::TokenSet{"acc", "ref"};
  EXPECT_CALL(*iam_, AuthFlowMfaVerify(quor::FlowMfaCodeRequest{"flow-2", "000000"})).WillOnce(Return(user::ErrIamUnauthenticated));
  EXPECT_CALL(*iam_, AuthFlowMfaVerify(quor::FlowMfaCodeRequest{"flow-2", "123456"})).WillOnce(Return(done));
  EXPECT_CALL(*iam_, AuthFlowMfaSetupConfirm(quor::FlowMfaCodeRequest{"flow-2", "654321"})).WillOnce(Return(done));
  ::master::User_FlowMfaRequest m;
  m.set_flow_token("flow-2");
  m.set_code("000000");
  EXPECT_TRUE(h_->AuthFlowMfaVerify({}, m, out));
  m.set_code("123456");
  out.Clear();
  ASSERT_FALSE(h_->AuthFlowMfaVerify({}, m, out));
  EXPECT_EQ(out.access_token(), "acc");  // no root claim from this step
  m.set_code("654321");
  ASSERT_FALSE(h_->AuthFlowMfaSetupConfirm({}, m, out));

  auto recs = audits();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.Operation, 27007);
  EXPECT_EQ(recs[0].second.ObjectPart, "flow_mfa_verify");
  EXPECT_EQ(recs[0].second.Result, "failed");
  EXPECT_EQ(recs[1].second.Operation, 27007);
  EXPECT_EQ(recs[1].second.Result, "success");
  EXPECT_EQ(recs[1].second.SubjectID, "alice");
  EXPECT_EQ(recs[2].second.Operation, 27005);
  EXPECT_EQ(recs[2].second.ObjectPart, "flow_mfa_enroll");
  for (const auto& [root, ev] : recs) EXPECT_EQ(ev.Message.find("000000"), std::string::npos);
}

TEST_F(AccountFixture, ChallengeAsksForTotpByDefaultAndRoundsTheWaitUp) {
  quor::FlowChallengeAnswer a{2, std::chrono::milliseconds(59200), "111222", "d"};
  EXPECT_CALL(*iam_, AuthFlowGetChallenge(quor::FlowChallengeRequest{"flow-1", "totp", ""})).WillOnce(Return(a));
  ::master::User_FlowChallengeRequest req;
  req.set_flow_token("flow-1");
  ::master::User_FlowChallengeResult out;
  ASSERT_FALSE(h_->AuthFlowGetChallenge({}, req, out));
  EXPECT_EQ(out.next(), 60);
  EXPECT_EQ(out.code(), "111222");
  EXPECT_EQ(out.result(), 2);
}

// ---- The MFA gate ------------------------------------------------------------------

struct GateCase {
  const char* name;
  bool pendingAccepted;
  std::function<quor::Err(AccountHandlers&, const CallContext&)> call;
};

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
  withToken.set_with_token(true);
  withToken.set_email("alice@example.org");
  ::master::User_MFARequest on;
  on.set_enabled(true);
  ::master::NetworkScopeSetActiveRequest setActive;
  setActive.set_root_id("r1");
  return {
      {"AuthBindEmail", true, callOf(&H::AuthBindEmail)},
      {"AuthBindPhone", true, callOf(&H::AuthBindPhone)},
      {"AuthBindWeChat", true, callOf(&H::AuthBindWeChat)},
      {"AuthBindAppleId", true, callOf(&H::AuthBindAppleId)},
      {"AuthBindGoogleId", true, callOf(&H::AuthBindGoogleId)},
      {"TotpStart", true, callOf(&H::TotpStart)},
      {"TotpConfirm", true, callOf(&H::TotpConfirm)},
      {"Logout", true, callOf(&H::Logout)},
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
  };
}

TEST_F(AccountFixture, MfaGateAndItsExemptions) {
  for (const auto& c : gateCases()) {
    SCOPED_TRACE(c.name);
    size_t before = audits().size();
    quor::Err err = c.call(*h_, as("tok-pending"));
    if (c.pendingAccepted) {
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

TEST_F(AccountFixture, EveryTokenOperationRefusesAMissingOrUnknownToken) {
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
  EXPECT_TRUE(audits().empty());
}

TEST_F(AccountFixture, TokenlessOperationsNeedNoToken) {
  ON_CALL(*iam_, LoginMethods())
      .WillByDefault(Return(std::vector<quor::CredentialMethod>{"email_code", "retina", "username_password"}));
  ON_CALL(*iam_, SupportedCountryCodesGet()).WillByDefault(Return(quor::CountryCodes{"allow", {"+86", "+1"}}));
  ON_CALL(*iam_, AccountPhoneCodeSend("+86", "138", true))
      .WillByDefault(Return(quor::CodeSendAnswer{1, "", std::chrono::seconds(60)}));
  const CallContext none{false, {}, ""};
  ::master::User_LoginMethods methods;
  ASSERT_FALSE(h_->AuthListLoginMethods(none, {}, methods));
  ASSERT_EQ(methods.methods_size(), 2);  // the unknown name is left out, the order kept
  EXPECT_EQ(methods.methods(0), ::master::User_LoginMethod_LOGIN_METHOD_EMAIL_CODE);
  EXPECT_EQ(methods.methods(1), ::master::User_LoginMethod_LOGIN_METHOD_USERNAME_PASSWORD);
  ::master::User_CountryCodeList codes;
  ASSERT_FALSE(h_->AuthListPhoneCountries(none, {}, codes));
  EXPECT_EQ(codes.type(), "allow");
  EXPECT_EQ(codes.codes_size(), 2);
  ::master::User_PhoneSendCodeRequest phone;
  phone.set_country_code("+86");
  phone.set_number("138");
  phone.set_send_only_when_exists(true);
  ::master::Email_CodeResult sent;
  ASSERT_FALSE(h_->SendPhoneCode(none, phone, sent));
  EXPECT_EQ(sent.next(), 60);
}

// ---- Credentials -----------------------------------------------------------------------

TEST_F(AccountFixture, CredentialChangesAreAuditedWithTheirPart) {
  EXPECT_CALL(*iam_, TotpBindConfirm("u1", "999999")).WillOnce(Return(user::ErrIamUnauthenticated));
  EXPECT_CALL(*iam_, AccountPhoneUpdate(AllOf(Field(&quor::PhoneUpdateRequest::AccountID, "u1"),
                                              Field(&quor::PhoneUpdateRequest::PhoneCode, "4321")))).WillOnce(Return(quor::Err()));
  EXPECT_CALL(*iam_, AccountPasswordSet("u1", "n3w-password", _)).WillOnce(Return(quor::Err()));
  ::master::Empty o;
  ::master::User_TotpConfirmRequest totp;
  totp.set_code("999999");
  quor::Err wrong = h_->TotpConfirm(as("tok-pending"), totp, o);
  ASSERT_TRUE(wrong);
  ::master::User_BindPhone phone;
  phone.mutable_phone()->set_country_code("+86");
  phone.mutable_phone()->set_number("13800138000");
  phone.set_code("4321");
  EXPECT_FALSE(h_->AuthBindPhone(as("tok-pending"), phone, o));
  ::master::User_SetPasswordRequest pw;
  pw.set_password("n3w-password");
  EXPECT_FALSE(h_->UserSetPassword(as("tok-a"), pw, o));

  auto recs = audits();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.Operation, 27004);
  EXPECT_EQ(recs[0].second.ObjectPart, "totp");
  EXPECT_EQ(recs[0].second.Result, "failed");
  EXPECT_EQ(recs[0].second.RiskLevel, "low");
  EXPECT_EQ(recs[0].second.Message, wrong.Text());
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[1].second.ObjectPart, "phone");
  EXPECT_EQ(recs[1].second.Result, "success");
  EXPECT_EQ(recs[2].second.ObjectPart, "");
  EXPECT_EQ(recs[2].second.Operation, 27004);
  for (const auto& [root, ev] : recs) {
    EXPECT_EQ(root, "");
    EXPECT_EQ(ev.Message.find("999999"), std::string::npos);
    EXPECT_EQ(ev.Message.find("n3w-password"), std::string::npos);
  }
}

TEST_F(AccountFixture, EmailCodeRefusesAnAddressOfAnotherAccount) {
  EXPECT_CALL(*iam_, AccountEmailCodeSend("alice@example.org", false))
      .WillOnce(Return(quor::CodeSendAnswer{2, "246810", {}}));
  EXPECT_CALL(*iam_, AccountEmailCodeSend("bob@example.org", _)).Times(0);
  struct Case {
    const char* token;  // "" for none
    const char* email;
    bool checkOccupied;
    const char* code;  // "" for success
  } cases[] = {
      {"", "bob@example.org", true, "torvane.account.email_already_used"},
      {"tok-a", "bob@example.org", true, "torvane.account.email_already_used"},
      {"tok-a", "nobody@example.org", false, "torvane.account.email_not_bound"},
      {"tok-a", "alice@example.org", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    ::master::Email_SendCode req;
    req.set_email(c.email);
    req.set_check_occupied(c.checkOccupied);
    req.set_with_token(*c.token != 0);
    ::master::Email_CodeResult out;
    quor::Err err = h_->SendEmailCode(*c.token ? as(c.token) : CallContext{}, req, out);
    EXPECT_EQ(codeOf(err), c.code);
    if (!err) {
      EXPECT_EQ(out.code(), "246810");
    }
  }
}

TEST_F(AccountFixture, TotpStartNamesTheAccount) {
  EXPECT_CALL(*iam_, TotpBind("u1")).WillOnce(Return(quor::TotpBindAnswer{"png", "Torvane", "SECRET"}));
  ::master::User_TotpEnroll out;
  ASSERT_FALSE(h_->TotpStart(as("tok-pending"), {}, out));
  EXPECT_EQ(out.account_name(), "alice");
  EXPECT_EQ(out.secret(), "SECRET");
  EXPECT_TRUE(audits().empty());
}

// ---- Password reset ----------------------------------------------------------------------

TEST_F(AccountFixture, ResetOfASignedInCallerIsAuditedUntilItsContextIsTaken) {
  ON_CALL(*iam_, AccountPasswordFlowInit(_))
      .WillByDefault(Return(quor::PasswordFlowInitAnswer{1, "reset-1", {{"email", "a***@example.org", ""}}}));
  EXPECT_CALL(*iam_, AccountPasswordFlowVerify(quor::PasswordFlowVerifyRequest{"reset-1", "000000", ""})).WillOnce(Return(user::ErrIamUnauthenticated));
  EXPECT_CALL(*iam_, AccountPasswordFlowVerify(quor::PasswordFlowVerifyRequest{"reset-1", "135790", ""})).WillOnce(Return(quor::Err()));
  EXPECT_CALL(*iam_, AccountPasswordFlowComplete("reset-1", "fresh-password"))
      .Times(2)
      .WillRepeatedly(Return(quor::Err()));
  ::master::User_PasswordResetInitRequest init;
  init.set_username("alice");
  ::master::User_PasswordResetInitResult started;
  ASSERT_FALSE(h_->PasswordResetInit(as("tok-pending"), init, started));
  EXPECT_EQ(started.state(), ::master::User_PasswordResetInitState_PASSWORD_RESET_INIT_METHOD_REQUIRED);
  ASSERT_EQ(started.methods_size(), 1);
  EXPECT_EQ(started.methods(0).method(), ::master::User_PasswordVerifyMethod_PASSWORD_VERIFY_EMAIL);
  EXPECT_EQ(started.methods(0).masked_target(), "a***@example.org");

  ::master::Empty o;
  ::master::User_PasswordResetVerifyRequest v;
  v.set_flow_token("reset-1");
  v.set_code("000000");
  EXPECT_TRUE(h_->PasswordResetVerify({}, v, o));
  v.set_code("135790");
  EXPECT_FALSE(h_->PasswordResetVerify({}, v, o));
  ::master::User_PasswordResetCompleteRequest c;
  c.set_flow_token("reset-1");
  c.set_new_password("fresh-password");
  EXPECT_FALSE(h_->PasswordResetComplete({}, c, o));
  EXPECT_FALSE(h_->PasswordResetComplete({}, c, o));  // the context is gone: no second record

  auto recs = audits();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].second.Operation, 27004);
  EXPECT_EQ(recs[0].second.Result, "failed");
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[1].second.Operation, 27004);
  EXPECT_EQ(recs[1].second.Result, "success");
  EXPECT_EQ(recs[1].second.ObjectPart, "");
  EXPECT_EQ(recs[1].second.DeviceID, "");
  for (const auto& [root, ev] : recs) EXPECT_EQ(ev.Message.find("fresh-password"), std::string::npos);
}

TEST_F(AccountFixture, ResetWithoutTokenWritesNothing) {
  ON_CALL(*iam_, AccountPasswordFlowInit(_))
      .WillByDefault(Return(quor::PasswordFlowInitAnswer{2, "reset-2", {}}));
  ON_CALL(*iam_, AccountPasswordFlowVerify(_)).WillByDefault(Return(user::ErrIamUnauthenticated));
  ON_CALL(*iam_, AccountPasswordFlowComplete(_, _)).WillByDefault(Return(quor::Err()));
  EXPECT_CALL(*iam_, AccountPasswordFlowSendCode("reset-2", "")).WillOnce(Return(user::ErrIamInvalidParameters));
  ::master::User_PasswordResetInitResult started;
  ASSERT_FALSE(h_->PasswordResetInit(CallContext{}, {}, started));
  EXPECT_EQ(started.state(), ::master::User_PasswordResetInitState_PASSWORD_RESET_INIT_NO_RECOVERY);
  // An unverifiable token is no signed-in caller either.
  ASSERT_FALSE(h_->PasswordResetInit(as("forged"), {}, started));
  ::master::User_PasswordResetSendCodeRequest send;
  send.set_flow_token("reset-2");
  ::master::Email_CodeResult sent;
  EXPECT_TRUE(h_->PasswordResetSendCode({}, send, sent));  // method 0: the empty name
  ::master::Empty o;
  ::master::User_PasswordResetVerifyRequest v;
  v.set_flow_token("reset-2");
  EXPECT_TRUE(h_->PasswordResetVerify({}, v, o));
  ::master::User_PasswordResetCompleteRequest c;
  c.set_flow_token("reset-2");
  EXPECT_FALSE(h_->PasswordResetComplete({}, c, o));
  EXPECT_TRUE(audits().empty());
}

// ---- Account and network scope -----------------------------------------------------------

TEST_F(AccountFixture, SetActiveTrimsRefusesAndAudits) {
  ::master::NetworkScopeSetActiveRequest req;
  ::master::NetworkScopeSetActiveResponse out;
  req.set_root_id("  \t");
  auto empty = recordOf(h_->NetworkScopeSetActive(as("tok-a"), req, out));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Code, "shared.request.required_field_missing");
  EXPECT_EQ(empty->Meta["field"], "rootId");
  EXPECT_EQ(empty->Reason, "root id is required");
  req.set_root_id("r2");
  auto hidden = recordOf(h_->NetworkScopeSetActive(as("tok-viewer"), req, out));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->Code, "shared.auth.permission_denied");
  EXPECT_EQ(hidden->Meta["rootId"], "r2");
  EXPECT_TRUE(audits().empty());

  req.set_root_id(" r2 ");
  req.set_access_token("not-read");
  req.set_refresh_token("ref-a");
  ASSERT_FALSE(h_->NetworkScopeSetActive(as("tok-a"), req, out));
  EXPECT_EQ(out.active_root_id(), "r2");
  EXPECT_EQ(out.tokens().access_token(), R"(tok-a|{"root_id":"r2"})");
  EXPECT_EQ(out.tokens().refresh_token(), "ref-a|r");
  auto recs = audits();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].first, "r2");
  EXPECT_EQ(recs[0].second.Operation, 27003);
  EXPECT_EQ(recs[0].second.ObjectPart, "r2");
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
  EXPECT_EQ(recs[0].second.Result, "success");
}

TEST_F(AccountFixture, RootListReportsTheClaimUnchanged) {
  ::master::NetworkScopeRootListResponse out;
  ASSERT_FALSE(h_->NetworkScopeRootList(as("tok-a"), {}, out));
  ASSERT_EQ(out.roots_size(), 2);
  EXPECT_EQ(out.roots(0).root_id(), "r1");
  EXPECT_TRUE(out.roots(0).is_default());
  EXPECT_EQ(out.roots(0).role(), "networkAdmin");
  EXPECT_EQ(out.roots(1).role(), "viewer");
  EXPECT_EQ(out.active_root_id(), "r2");
  out.Clear();
  ASSERT_FALSE(h_->NetworkScopeRootList(as("tok-viewer"), {}, out));
  EXPECT_EQ(out.active_root_id(), "");
  EXPECT_EQ(out.roots_size(), 1);
}

TEST_F(AccountFixture, UserInfoFallsBackToTheFirstVisibleRoot) {
  tokens_["tok-stale"] = {true, "u2", "bob", "dev-2", R"({"root_id":"r2"})"};
  ::master::User_Info out;
  ASSERT_FALSE(h_->UserInfo(as("tok-stale"), {}, out));
  EXPECT_EQ(out.active_root_id(), "r1");
  EXPECT_EQ(out.active_root_role(), "viewer");
  EXPECT_TRUE(out.need_mfa());
  EXPECT_EQ(out.username(), "bob");
  EXPECT_EQ(out.account_id(), "u2");
  EXPECT_FALSE(out.has_phone());
  EXPECT_EQ(out.accesses_size(), 8);  // the viewer's read points in that root
  out.Clear();
  ASSERT_FALSE(h_->UserInfo(as("tok-a"), {}, out));
  EXPECT_EQ(out.active_root_id(), "r2");
  EXPECT_EQ(out.roots_size(), 2);
}

TEST_F(AccountFixture, CurrentUserModulesPerRole) {
  struct Want {
    bool view, operate, exp;
  };
  auto check = [&](const char* token, const char* role, const std::map<std::string, Want>& want) {
    SCOPED_TRACE(token);
    ::master::User_CurrentUser out;
    ASSERT_FALSE(h_->CurrentUser(as(token), {}, out));
    EXPECT_EQ(out.role(), role);
    EXPECT_EQ(out.is_super_service(), super_);
    ASSERT_EQ(out.modules_size(), 7);
    for (const auto& m : out.modules()) {
      SCOPED_TRACE(m.module());
      const Want& w = want.at(m.module());
      EXPECT_EQ(m.can_view(), w.view);
      EXPECT_EQ(m.can_operate(), w.operate);
      EXPECT_EQ(m.can_export(), w.exp);
    }
  };
  std::map<std::string, Want> viewer;
  for (const auto& row : kCurrentUserModules) viewer[row.module] = {true, false, false};
  check("tok-viewer", "viewer", viewer);
  check("tok-a", "viewer", viewer);  // alice's claim names r2, where she only views

  tokens_["tok-a1"] = {false, "u1", "alice", "dev-1", R"({"root_id":"r1"})"};
  std::map<std::string, Want> admin = {
      {"situation", {true, true, true}}, {"scan", {true, true, true}},  {"event", {true, true, true}},
      {"notify", {true, true, false}},   {"audit", {true, true, true}}, {"log", {true, true, true}},
      {"logparser", {true, false, false}}};
  check("tok-a1", "networkAdmin", admin);
  super_ = true;
  admin["logparser"] = {true, true, false};
  check("tok-a1", "networkAdmin", admin);

  ::master::User_CurrentUser none;
  ASSERT_FALSE(h_->CurrentUser(as("tok-none"), {}, none));
  EXPECT_EQ(none.role(), "member");
  EXPECT_EQ(none.root_id(), "");
  EXPECT_TRUE(none.is_super_service());
  EXPECT_EQ(none.modules_size(), 0);
}

TEST_F(AccountFixture, LogoutIsAuditedBothWays) {
  EXPECT_CALL(*iam_, Logout("u1", "dev-1"))
      .WillOnce(Return(quor::Err()))
      .WillOnce(Return(user::ErrIamServiceUnavailable));
  ::master::Empty o;
  EXPECT_FALSE(h_->Logout(as("tok-pending"), {}, o));
  EXPECT_TRUE(h_->Logout(as("tok-a"), {}, o));
  auto recs = audits();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].second.Operation, 27002);
  EXPECT_EQ(recs[0].second.Result, "success");
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[1].second.Operation, 27002);
  EXPECT_EQ(recs[1].second.Result, "failed");
}

// ---- Lengths the pipeline checks, in characters -------------------------------------------

TEST(AccountLengths, PasswordsAreCountedInCharacters) {
  validate::ValidatorFactory factory;
  auto validator = factory.NewValidator();
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string han = "\xE5\xAF\x86";         // three bytes, one character
  const std::string smile = "\xF0\x9F\x98\x80";   // four bytes, one character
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
    reset.set_flow_token("f");
    reset.set_new_password(c.password);
    for (const google::protobuf::Message* m : {static_cast<const google::protobuf::Message*>(&set),
                                               static_cast<const google::protobuf::Message*>(&reset)}) {
      auto v = validator.Validate(*m);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->empty(), c.valid);
      EXPECT_EQ(validate::FormatViolations(*v).find(c.password), std::string::npos);  // never echoed
    }
  }
}

}  // namespace
}  // namespace torvane::grpcapi
