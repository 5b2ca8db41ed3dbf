// Test doubles for the identity side, for the tests whose point is the
// exact call made: a scriptable identity service that records the arguments
// of each call (GoogleMock) and a platform controller double for audit
// writes and network lists. Tests of behaviour run on the host's stand-ins
// (tests/kit/stand_in.hpp) instead.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/controller.hpp"
#include "hostapi/identity.hpp"
#include "hostapi/logger.hpp"

namespace torvane::testkit {

// The error an unscripted call answers, so a forgotten expectation fails loudly.
inline quor::Err Unscripted(const char* op) { return quor::MakeError(std::string("unscripted call: ") + op); }

// The constructor and destructor are defined in identity_fake.cpp: the
// destructor anchors the vtable there, so the 66 mocked members are compiled
// once instead of in every test that includes this header.
class MockInstance : public quor::Instance {
 public:
  MockInstance();
  // The mocked members get their bodies inside the class, so this destructor is the first virtual
  // member without one; under the Itanium C++ ABI that makes it the key function, whose defining
  // unit gets the vtable. A body or = default written here would put the vtable back into each
  // includer.
  ~MockInstance() override;

  // Each mocked member overrides its interface counterpart, so a changed signature in
  // quor::Instance stops the build here instead of leaving a mock that no caller reaches. The
  // result comes from the action a test sets with ON_CALL or EXPECT_CALL; of the two, only
  // EXPECT_CALL also checks how often the call happens.
  MOCK_METHOD(quor::Result<quor::AuthFlowInitAnswer>, AuthFlowInit, (const quor::AuthFlowInitRequest&), (override));
  MOCK_METHOD(quor::Result<quor::FlowChallengeAnswer>, AuthFlowGetChallenge, (const quor::FlowChallengeRequest&),
              (override));
  MOCK_METHOD(quor::Result<quor::FlowVerifyAnswer>, AuthFlowVerify, (const quor::FlowVerifyRequest&), (override));
  MOCK_METHOD(quor::Result<quor::FlowMfaSetupAnswer>, AuthFlowMfaSetupInitiate, (const quor::FlowMfaSetupRequest&),
              (override));
  // Takes and returns the same types as AuthFlowMfaVerify, so an expectation set on the wrong one
  // of the two compiles and shows up only when the test runs.
  MOCK_METHOD(quor::Result<quor::FlowStepAnswer>, AuthFlowMfaSetupConfirm, (const quor::FlowMfaCodeRequest&), (override));
  MOCK_METHOD(quor::Result<quor::FlowStepAnswer>, AuthFlowMfaVerify, (const quor::FlowMfaCodeRequest&), (override));
  MOCK_METHOD(quor::Result<quor::FlowStepAnswer>, AuthFlowResume, (const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::AuthFlowInspectResult>, AuthFlowInspect, (const std::string&), (override));

  MOCK_METHOD(quor::Result<quor::TokenVerifyAnswer>, TokenVerify, (const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::TokenSet>, TokenRefresh, (const quor::TokenRefreshRequest&), (override));
  // Both arguments are strings and GoogleMock matches by position, so two swapped matchers still
  // compile. With distinct values for the two, a test also notices a caller that swaps them.
  MOCK_METHOD(quor::Err, Logout, (const std::string&, const std::string&), (override));

  MOCK_METHOD(quor::Result<quor::PasswordFlowInitAnswer>, AccountPasswordFlowInit, (const quor::AccountKey&),
              (override));
  MOCK_METHOD(quor::Result<quor::CodeSendAnswer>, AccountPasswordFlowSendCode,
              (const std::string&, const quor::PasswordVerifyMethod&), (override));
  MOCK_METHOD(quor::Err, AccountPasswordFlowVerify, (const quor::PasswordFlowVerifyRequest&), (override));
  MOCK_METHOD(quor::Err, AccountPasswordFlowComplete, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountPasswordSet, (const std::string&, const std::string&, bool), (override));

  MOCK_METHOD(quor::Result<quor::CodeSendAnswer>, AccountEmailCodeSend, (const std::string&, bool), (override));
  MOCK_METHOD(quor::Result<quor::CodeSendAnswer>, AccountPhoneCodeSend,
              (const std::string&, const std::string&, bool), (override));
  MOCK_METHOD(quor::Err, AccountEmailUpdate, (const quor::EmailUpdateRequest&), (override));
  MOCK_METHOD(quor::Err, AccountPhoneUpdate, (const quor::PhoneUpdateRequest&), (override));
  MOCK_METHOD(quor::Err, AccountWeChatUpdate, (const quor::WeChatUpdateRequest&), (override));
  MOCK_METHOD(quor::Err, AccountAppleUpdate, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountGoogleUpdate, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::TotpBindAnswer>, TotpBind, (const std::string&), (override));
  MOCK_METHOD(quor::Err, TotpBindConfirm, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, TotpUnbind, (const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountEnableMFA, (const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountDisableMFA, (const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::PasskeyChallenge>, AccountPasskeyBindChallengeGet,
              (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountPasskeyBind, (const quor::PasskeyBindRequest&), (override));
  MOCK_METHOD(quor::Err, AccountPasskeyUnbind, (const std::string&, const std::string&), (override));

  MOCK_METHOD(quor::Result<quor::Account>, AccountGet, (const quor::AccountKey&), (override));
  MOCK_METHOD(quor::Result<quor::AccountListAnswer>, AccountList,
              (const quor::AccountFilter&, const quor::AccountSort&, const quor::Page&), (override));
  MOCK_METHOD(quor::Result<std::string>, AccountCreate, (const quor::AccountCreateRequest&), (override));
  MOCK_METHOD(quor::Err, AccountDelete, (const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountRename, (const std::string&, const std::string&), (override));
  // Comparing with a plain vector also fixes the order of the elements: {"a", "b"} does not match
  // {"b", "a"}. UnorderedElementsAre accepts both where the order has no meaning.
  MOCK_METHOD(quor::Err, AccountJoinGroup, (const std::string&, const std::vector<std::string>&), (override));
  MOCK_METHOD(quor::Err, AccountLeaveGroup, (const std::string&, const std::vector<std::string>&), (override));

  MOCK_METHOD(quor::Result<std::string>, GroupCreate, (const quor::GroupCreateRequest&), (override));
  MOCK_METHOD(quor::Result<bool>, GroupExists, (const std::string&), (override));
  // Leaves three outcomes to script: an error, a success holding an empty optional, and a success
  // holding a group.
  MOCK_METHOD(quor::Result<std::optional<quor::Group>>, GroupGet, (const std::string&), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::Group>>, GroupList,
              (const quor::GroupFilter&, const quor::GroupSort&, const quor::Page&), (override));
  MOCK_METHOD(quor::Err, GroupMetadataUpdate, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccessCreate, (const quor::Access&), (override));
  MOCK_METHOD(quor::Err, AccessGrantToGroup, (const std::string&, const std::vector<std::string>&), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::Access>>, AccessList, (), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::Access>>, GroupAccessList, (const std::string&), (override));
  // The extra parentheses around the return type are required: the comma between the map's key and
  // value types would otherwise split it into two macro arguments. Return types without a comma,
  // like the vector above, need none.
  MOCK_METHOD((quor::Result<std::map<std::string, std::vector<quor::Access>>>), AccountAccessList,
              (const std::string&), (override));

  MOCK_METHOD(quor::Result<std::vector<quor::CredentialMethod>>, LoginMethods, (), (override));
  MOCK_METHOD(quor::CountryCodes, SupportedCountryCodesGet, (), (override));
  MOCK_METHOD(bool, RenameEnabled, (), (override));
  // Returns nothing and answers through the non-const response, so an action has to write to the
  // second argument, for instance in a lambda; a plain Return() leaves the response as the caller
  // passed it.
  MOCK_METHOD(void, AppleRedirect, (const quor::HttpRequest&, quor::HttpResponse&), (override));
};

class MockQuorController : public quor::QuorController {
 public:
  MockQuorController();
  // Unmet expectations are reported when the mock is destroyed, unless a test verifies them
  // earlier, so a shared_ptr still held somewhere delays the report and a leaked one may hide it.
  ~MockQuorController() override;

  MOCK_METHOD(quor::Result<quor::LoggerSet>, InitLogger, (), (override));
  MOCK_METHOD(quor::Result<std::shared_ptr<quor::DocDBHandler>>, InitDocDB, (const std::string&), (override));
  MOCK_METHOD(quor::Result<std::shared_ptr<quor::TSDBHandler>>, InitTSDB, (const std::string&), (override));
  // Joins the two mocks: a Return action given a shared_ptr to a MockInstance keeps a copy, so
  // that instance lives at least as long as the action.
  MOCK_METHOD(quor::Result<std::shared_ptr<quor::Instance>>, GetIAM, (), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::AvailableService>>, ListAvailableServices, (), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::Network>>, GetNetworks, (), (override));
  MOCK_METHOD(quor::Result<quor::NetworkPage>, ListNetworks, (const quor::NetworkFilter&, const quor::Page&),
              (override));
  MOCK_METHOD(quor::Result<quor::NodesOfNetwork>, GetNodesOfNetwork, (const std::string&, bool, bool), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::ConfigOp>>, ListConfigOps,
              (const std::string&, quor::ServiceScope, const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::OpsReplies>, AddConfigOps,
              (const std::string&, quor::ServiceScope, const std::string&, const std::vector<std::string>&),
              (override));
  MOCK_METHOD(quor::Result<quor::OpsReplies>, UpdateConfigOp,
              (const std::string&, quor::ServiceScope, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::OpsReplies>, DeleteConfigOps,
              (const std::string&, quor::ServiceScope, const std::string&, const std::vector<std::string>&),
              (override));
  // The event arrives by reference and may be gone once the call returns; a test that inspects it
  // later has to copy it inside the action, as SaveArg<1> does.
  MOCK_METHOD(quor::Err, WriteAudit, (const std::string&, const quor::AuditEvent&), (override));
  // One call carries a whole vector, so Times counts calls and not points: three points in one
  // vector satisfy Times(1).
  MOCK_METHOD(quor::Err, WriteEventPoints, (const std::string&, const std::vector<quor::EventPoint>&), (override));
};

}  // namespace torvane::testkit

// The Nice and Strict forms that the tests use are instantiated once too
// (identity_fake_nice.cpp, identity_fake_strict.cpp); left implicit, each
// includer would emit their vtables and with them every mocked member.
extern template class ::testing::NiceMock<torvane::testkit::MockInstance>;
// A call with no expectation fails the test under StrictMock and passes without a warning under
// NiceMock.
extern template class ::testing::StrictMock<torvane::testkit::MockInstance>;
extern template class ::testing::NiceMock<torvane::testkit::MockQuorController>;
extern template class ::testing::StrictMock<torvane::testkit::MockQuorController>;
