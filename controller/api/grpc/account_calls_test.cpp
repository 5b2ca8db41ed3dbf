// The account handlers' calls to the identity service, where the exact call
// is the point: the fixed values passed down (the default device, TOTP as the
// default factor, a send without the existence check, the token's device),
// and answers the host's service never gives (a fractional wait, a returned
// code, a method name it does not know, a failing sign-out). Everything else
// about the handlers runs over the real service in account_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "controller/api/grpc/account_fixture_test.hpp"
#include "controller/user/errors.hpp"
#include "controller/user/request_parts.hpp"
#include "tests/kit/identity_fake.hpp"

namespace torvane::grpcapi {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// The identity service is the mock; the platform (audit sink, networks) is the stand-in.
class AccountCalls : public ::testing::Test {
 protected:
  // Puts the handlers on top of the mock through a real MasterIdentity. The ON_CALL defaults
  // answer the routine lookups, so each test sets up just the call it is about, and NiceMock keeps
  // unplanned calls from raising warnings.
  void SetUp() override {
    kit_ = std::make_unique<testkit::StandIn>(accountSeed());
    iam_ = std::make_shared<NiceMock<testkit::MockInstance>>();
    ON_CALL(*iam_, TokenVerify(_)).WillByDefault([this](const std::string& t) -> quor::Result<quor::TokenVerifyAnswer> {
      auto it = tokens_.find(t);
      if (it == tokens_.end()) return user::ErrIamUnauthenticated;
      return it->second;
    });
    ON_CALL(*iam_, AccountGet(_)).WillByDefault([this](const quor::AccountKey& key) -> quor::Result<quor::Account> {
      for (const auto& a : accounts_)
        if ((!key.AccountID.empty() && a.ID == key.AccountID) || (!key.Email.empty() && a.Email == key.Email)) return a;
      return user::ErrIamAccountNotFound;
    });
    ON_CALL(*iam_, GroupList(_, _, _)).WillByDefault(Return(std::vector<quor::Group>{}));
    ON_CALL(*iam_, AccountAccessList(_)).WillByDefault(Return(std::map<std::string, std::vector<quor::Access>>{}));
    accounts_.resize(2);
    accounts_[0].ID = "u1";
    accounts_[0].Username = "alice";
    accounts_[0].Email = "alice@example.org";
    accounts_[0].ManagedNetworks = {{"r1", "r1", {"manage"}, false}, {"r2", "r2", {"view"}, false}};
    accounts_[1].ID = "u2";
    accounts_[1].Username = "bob";
    accounts_[1].Email = "bob@example.org";
    tokens_["tok-a"] = {false, "u1", "alice", "dev-1", R"({"root_id":"r2"})"};
    // Both tokens name account u1 and device dev-1, which is why the sign-out test can expect the
    // same call for either. They differ in the first flag and in the JSON text.
    tokens_["tok-pending"] = {true, "u1", "alice", "dev-1", "{}"};

    server::MasterIdentityDeps deps;
    deps.Iam = iam_;
    deps.Quorc = kit_->platform;
    identity_ = std::make_shared<server::MasterIdentity>(deps);
    // The empty members mean that this is not the super service and that nothing is logged.
    h_ = std::make_unique<AccountHandlers>(AccountDeps{identity_, {}, {}});
  }

  std::vector<std::pair<std::string, quor::AuditEvent>> audits() const { return kit_->platform->Audits(); }

  std::unique_ptr<testkit::StandIn> kit_;
  std::shared_ptr<NiceMock<testkit::MockInstance>> iam_;
  std::shared_ptr<server::MasterIdentity> identity_;
  std::unique_ptr<AccountHandlers> h_;
  // The mock's defaults read these two through the fixture at call time, so a test may still
  // change them after SetUp.
  std::vector<quor::Account> accounts_;
  std::map<std::string, quor::TokenVerifyAnswer> tokens_;
};

TEST_F(AccountCalls, FlowInitSendsTheDefaultDeviceWhenNoneIsDescribed) {
  quor::DeviceInfo sent;
  EXPECT_CALL(*iam_, AuthFlowInit(_))
      .WillOnce([&](const quor::AuthFlowInitRequest& r) {
        sent = r.Device;
        // The wire numbers flow states one higher than the service does, so this 4 has to leave
        // the handler as 5.
        return quor::Result<quor::AuthFlowInitAnswer>(quor::AuthFlowInitAnswer{4, "flow-1"});
      });
  ::master::User_FlowInitRequest req;
  // No login method is set, and 0 counts as user name and password, so the user name is the
  // identity the request must carry.
  req.set_username("alice");
  ::master::User_FlowInitResult out;
  ASSERT_FALSE(h_->AuthFlowInit({}, req, out));
  EXPECT_EQ(out.state(), ::master::User_FlowState_FLOW_STATE_VERIFY_REQUIRED);
  EXPECT_EQ(out.flow_token(), "flow-1");
  EXPECT_EQ(sent, user::defaultDeviceInfo());
  // Starting a flow successfully writes no audit record.
  EXPECT_TRUE(audits().empty());
}

TEST_F(AccountCalls, ChallengeAsksForTotpByDefaultAndRoundsTheWaitUp) {
  // The wait is 59.2 seconds and must become 60; rounding down to 59 would invite a new request
  // before the service accepts one.
  quor::FlowChallengeAnswer a{2, std::chrono::milliseconds(59200), "111222", "d"};
  // The whole request is compared. The unset method has to arrive as "totp", because every value
  // but 2 and 3 maps to it.
  EXPECT_CALL(*iam_, AuthFlowGetChallenge(quor::FlowChallengeRequest{"flow-1", "totp", ""})).WillOnce(Return(a));
  ::master::User_FlowChallengeRequest req;
  req.set_flow_token("flow-1");
  ::master::User_FlowChallengeResult out;
  ASSERT_FALSE(h_->AuthFlowGetChallenge({}, req, out));
  EXPECT_EQ(out.next(), 60);
  EXPECT_EQ(out.code(), "111222");
  EXPECT_EQ(out.result(), 2);
}

TEST_F(AccountCalls, LoginMethodsTheHandlerDoesNotKnowAreLeftOut) {
  // "retina" has no wire value and would turn into 0, so it sits between two known names to show
  // that it is dropped without disturbing its neighbours.
  ON_CALL(*iam_, LoginMethods())
      .WillByDefault(Return(std::vector<quor::CredentialMethod>{"email_code", "retina", "username_password"}));
  ::master::User_LoginMethods methods;
  ASSERT_FALSE(h_->AuthListLoginMethods(CallContext{false, {}, ""}, {}, methods));
  ASSERT_EQ(methods.methods_size(), 2);  // the unknown name is left out, the order kept
  EXPECT_EQ(methods.methods(0), ::master::User_LoginMethod_LOGIN_METHOD_EMAIL_CODE);
  EXPECT_EQ(methods.methods(1), ::master::User_LoginMethod_LOGIN_METHOD_USERNAME_PASSWORD);
}

TEST_F(AccountCalls, EmailCodeToTheCallersOwnAddressIsSentUnconditionally) {
  // The false has to be passed down even though the request asks for the occupancy check, since
  // that check is the handler's own work.
  EXPECT_CALL(*iam_, AccountEmailCodeSend("alice@example.org", false))
      .WillOnce(Return(quor::CodeSendAnswer{2, "246810", {}}));
  // This address belongs to u2 while the caller is u1, so the refusal must come before any code is
  // sent.
  EXPECT_CALL(*iam_, AccountEmailCodeSend("bob@example.org", _)).Times(0);
  ::master::Email_SendCode req;
  req.set_email("bob@example.org");
  req.set_check_occupied(true);
  req.set_with_token(true);
  ::master::Email_CodeResult out;
  EXPECT_EQ(codeOf(h_->SendEmailCode(as("tok-a"), req, out)), "torvane.account.email_already_used");
  // Both flags stay set from the first request. The address is in use again, but by the caller, so
  // it counts as no conflict.
  req.set_email("alice@example.org");
  ASSERT_FALSE(h_->SendEmailCode(as("tok-a"), req, out));
  EXPECT_EQ(out.code(), "246810");  // a code the service returns is the reply's
}

TEST_F(AccountCalls, LogoutIsAuditedBothWays) {
  // Two WillOnce clauses demand exactly two calls: the first sign-out succeeds, the second fails.
  EXPECT_CALL(*iam_, Logout("u1", "dev-1"))
      .WillOnce(Return(quor::Err()))
      .WillOnce(Return(user::ErrIamServiceUnavailable));
  ::master::Empty o;
  // A token still waiting for MFA is enough to sign out.
  EXPECT_FALSE(h_->Logout(as("tok-pending"), {}, o));
  // The service's failure reaches the caller as well as the audit record.
  EXPECT_TRUE(h_->Logout(as("tok-a"), {}, o));
  auto recs = audits();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].second.Operation, 27002);
  EXPECT_EQ(recs[0].second.Result, "success");
  // The record names the user by user name, not by the account ID u1 that the service was called
  // with.
  EXPECT_EQ(recs[0].second.SubjectID, "alice");
  EXPECT_EQ(recs[1].second.Operation, 27002);
  EXPECT_EQ(recs[1].second.Result, "failed");
}

}  // namespace
}  // namespace torvane::grpcapi
