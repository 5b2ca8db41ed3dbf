/*
 * Sets the default answers of the identity and controller mocks, so that a test scripts only the
 * calls it cares about. Identity calls fail by default with an error made from the method's name,
 * while the controller's network list succeeds and is empty. An ON_CALL or an EXPECT_CALL action
 * in a test takes precedence over these defaults.
 */
#include "tests/kit/identity_fake.hpp"

namespace torvane::testkit {

MockInstance::MockInstance() {
  using ::testing::_;
  using ::testing::Return;
  // Results have no default value; an unscripted call answers an error.
#define TORVANE_UNSCRIPTED(op, ...) ON_CALL(*this, op(__VA_ARGS__)).WillByDefault(Return(Unscripted(#op)))
  // The underscores must match the method's parameter count. A new mocked method that returns a
  // Result needs a line here too.
  TORVANE_UNSCRIPTED(AuthFlowInit, _);
  TORVANE_UNSCRIPTED(AuthFlowGetChallenge, _);
  TORVANE_UNSCRIPTED(AuthFlowVerify, _);
  TORVANE_UNSCRIPTED(AuthFlowMfaSetupInitiate, _);
  TORVANE_UNSCRIPTED(AuthFlowMfaSetupConfirm, _);
  TORVANE_UNSCRIPTED(AuthFlowMfaVerify, _);
  TORVANE_UNSCRIPTED(AuthFlowResume, _);
  TORVANE_UNSCRIPTED(AuthFlowInspect, _);
  TORVANE_UNSCRIPTED(TokenVerify, _);
  TORVANE_UNSCRIPTED(TokenRefresh, _);
  TORVANE_UNSCRIPTED(AccountPasswordFlowInit, _);
  TORVANE_UNSCRIPTED(AccountPasswordFlowSendCode, _, _);
  TORVANE_UNSCRIPTED(AccountEmailCodeSend, _, _);
  TORVANE_UNSCRIPTED(AccountPhoneCodeSend, _, _, _);
  TORVANE_UNSCRIPTED(TotpBind, _);
  TORVANE_UNSCRIPTED(AccountPasskeyBindChallengeGet, _, _);
  TORVANE_UNSCRIPTED(AccountGet, _);
  TORVANE_UNSCRIPTED(AccountList, _, _, _);
  TORVANE_UNSCRIPTED(AccountCreate, _);
  TORVANE_UNSCRIPTED(GroupCreate, _);
  TORVANE_UNSCRIPTED(GroupExists, _);
  TORVANE_UNSCRIPTED(GroupGet, _);
  TORVANE_UNSCRIPTED(GroupList, _, _, _);
  TORVANE_UNSCRIPTED(AccessList);
  TORVANE_UNSCRIPTED(GroupAccessList, _);
  TORVANE_UNSCRIPTED(AccountAccessList, _);
  TORVANE_UNSCRIPTED(LoginMethods);
#undef TORVANE_UNSCRIPTED
}

// Defined here so that the costly code for destroying the mocked methods is compiled once, not in
// each test that includes the header.
MockInstance::~MockInstance() = default;

MockQuorController::MockQuorController() {
  using ::testing::Return;
  // An empty list is a success: callers see a platform without networks, not a failing one.
  ON_CALL(*this, GetNetworks()).WillByDefault(Return(std::vector<quor::Network>{}));
}

MockQuorController::~MockQuorController() = default;

}  // namespace torvane::testkit
