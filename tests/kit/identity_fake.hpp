// Test doubles for the identity side: a scriptable identity service that
// records the exact arguments of each call (GoogleMock), a platform
// controller double for audit writes and network lists, and a logger that
// keeps every line.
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

class MockInstance : public quor::Instance {
 public:
  MockInstance();

  MOCK_METHOD(quor::Result<quor::AuthFlowInitAnswer>, AuthFlowInit,
              (const quor::DeviceInfo&, const std::string&, quor::Duration, quor::Duration, bool,
               const quor::CredentialMethod&, const std::string&, const std::optional<quor::Phone>&,
               const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::FlowChallengeAnswer>, AuthFlowGetChallenge,
              (const std::string&, const quor::MfaType&, const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::FlowVerifyAnswer>, AuthFlowVerify,
              (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::FlowMfaSetupAnswer>, AuthFlowMfaSetupInitiate,
              (const std::string&, const quor::MfaType&, const std::optional<quor::Phone>&, const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::FlowStepAnswer>, AuthFlowMfaSetupConfirm, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::FlowStepAnswer>, AuthFlowMfaVerify, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::FlowStepAnswer>, AuthFlowResume, (const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::AuthFlowInspectResult>, AuthFlowInspect, (const std::string&), (override));

  MOCK_METHOD(quor::Result<quor::TokenVerifyAnswer>, TokenVerify, (const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::TokenSet>, TokenRefresh, (const std::string&, const quor::TokenSet&, quor::Duration),
              (override));
  MOCK_METHOD(quor::Err, Logout, (const std::string&, const std::string&), (override));

  MOCK_METHOD(quor::Result<quor::PasswordFlowInitAnswer>, AccountPasswordFlowInit,
              (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::CodeSendAnswer>, AccountPasswordFlowSendCode,
              (const std::string&, const quor::PasswordVerifyMethod&), (override));
  MOCK_METHOD(quor::Err, AccountPasswordFlowVerify, (const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Err, AccountPasswordFlowComplete, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountPasswordSet, (const std::string&, const std::string&, bool), (override));

  MOCK_METHOD(quor::Result<quor::CodeSendAnswer>, AccountEmailCodeSend, (const std::string&, bool), (override));
  MOCK_METHOD(quor::Result<quor::CodeSendAnswer>, AccountPhoneCodeSend,
              (const std::string&, const std::string&, bool), (override));
  MOCK_METHOD(quor::Err, AccountEmailUpdate, (const std::string&, const std::string&, const std::string&, bool),
              (override));
  MOCK_METHOD(quor::Err, AccountPhoneUpdate,
              (const std::string&, const std::optional<quor::Phone>&, const std::string&, bool), (override));
  MOCK_METHOD(quor::Err, AccountWeChatUpdate, (const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Err, AccountAppleUpdate, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountGoogleUpdate, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::TotpBindAnswer>, TotpBind, (const std::string&), (override));
  MOCK_METHOD(quor::Err, TotpBindConfirm, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, TotpUnbind, (const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountEnableMFA, (const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountDisableMFA, (const std::string&), (override));
  MOCK_METHOD(quor::Result<quor::PasskeyChallenge>, AccountPasskeyBindChallengeGet,
              (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountPasskeyBind,
              (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Err, AccountPasskeyUnbind, (const std::string&, const std::string&), (override));

  MOCK_METHOD(quor::Result<quor::Account>, AccountGet,
              (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(quor::Result<quor::AccountListAnswer>, AccountList,
              (const quor::AccountFilter&, const quor::AccountSort&, const quor::Page&), (override));
  MOCK_METHOD(quor::Result<std::string>, AccountCreate,
              (const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
               bool, const std::optional<quor::Phone>&, const std::string&, bool),
              (override));
  MOCK_METHOD(quor::Err, AccountDelete, (const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountRename, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccountJoinGroup, (const std::string&, const std::vector<std::string>&), (override));
  MOCK_METHOD(quor::Err, AccountLeaveGroup, (const std::string&, const std::vector<std::string>&), (override));

  MOCK_METHOD(quor::Result<std::string>, GroupCreate,
              (const std::string&, const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Result<bool>, GroupExists, (const std::string&), (override));
  MOCK_METHOD(quor::Result<std::optional<quor::Group>>, GroupGet, (const std::string&), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::Group>>, GroupList,
              (const quor::GroupFilter&, const quor::GroupSort&, const quor::Page&), (override));
  MOCK_METHOD(quor::Err, GroupMetadataUpdate, (const std::string&, const std::string&), (override));
  MOCK_METHOD(quor::Err, AccessCreate,
              (const std::string&, const std::string&, const std::string&, const quor::TimeControl&), (override));
  MOCK_METHOD(quor::Err, AccessGrantToGroup, (const std::string&, const std::vector<std::string>&), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::Access>>, AccessList, (), (override));
  MOCK_METHOD(quor::Result<std::vector<quor::Access>>, GroupAccessList, (const std::string&), (override));
  MOCK_METHOD((quor::Result<std::map<std::string, std::vector<quor::Access>>>), AccountAccessList,
              (const std::string&), (override));

  MOCK_METHOD(quor::Result<std::vector<quor::CredentialMethod>>, LoginMethods, (), (override));
  MOCK_METHOD(quor::CountryCodes, SupportedCountryCodesGet, (), (override));
  MOCK_METHOD(bool, RenameEnabled, (), (override));
  MOCK_METHOD(void, AppleRedirect, (const quor::HttpRequest&, quor::HttpResponse&), (override));
};

inline MockInstance::MockInstance() {
  using ::testing::_;
  using ::testing::Return;
  // Results have no default value; an unscripted call answers an error.
#define TORVANE_UNSCRIPTED(op, ...) ON_CALL(*this, op(__VA_ARGS__)).WillByDefault(Return(Unscripted(#op)))
  TORVANE_UNSCRIPTED(AuthFlowInit, _, _, _, _, _, _, _, _, _);
  TORVANE_UNSCRIPTED(AuthFlowGetChallenge, _, _, _);
  TORVANE_UNSCRIPTED(AuthFlowVerify, _, _, _, _, _, _, _, _);
  TORVANE_UNSCRIPTED(AuthFlowMfaSetupInitiate, _, _, _, _);
  TORVANE_UNSCRIPTED(AuthFlowMfaSetupConfirm, _, _);
  TORVANE_UNSCRIPTED(AuthFlowMfaVerify, _, _);
  TORVANE_UNSCRIPTED(AuthFlowResume, _);
  TORVANE_UNSCRIPTED(AuthFlowInspect, _);
  TORVANE_UNSCRIPTED(TokenVerify, _);
  TORVANE_UNSCRIPTED(TokenRefresh, _, _, _);
  TORVANE_UNSCRIPTED(AccountPasswordFlowInit, _, _, _, _, _);
  TORVANE_UNSCRIPTED(AccountPasswordFlowSendCode, _, _);
  TORVANE_UNSCRIPTED(AccountEmailCodeSend, _, _);
  TORVANE_UNSCRIPTED(AccountPhoneCodeSend, _, _, _);
  TORVANE_UNSCRIPTED(TotpBind, _);
  TORVANE_UNSCRIPTED(AccountPasskeyBindChallengeGet, _, _);
  TORVANE_UNSCRIPTED(AccountGet, _, _, _, _, _);
  TORVANE_UNSCRIPTED(AccountList, _, _, _);
  TORVANE_UNSCRIPTED(AccountCreate, _, _, _, _, _, _, _, _, _);
  TORVANE_UNSCRIPTED(GroupCreate, _, _, _, _);
  TORVANE_UNSCRIPTED(GroupExists, _);
  TORVANE_UNSCRIPTED(GroupGet, _);
  TORVANE_UNSCRIPTED(GroupList, _, _, _);
  TORVANE_UNSCRIPTED(AccessList);
  TORVANE_UNSCRIPTED(GroupAccessList, _);
  TORVANE_UNSCRIPTED(AccountAccessList, _);
  TORVANE_UNSCRIPTED(LoginMethods);
#undef TORVANE_UNSCRIPTED
}

class MockQuorController : public quor::QuorController {
 public:
  MockQuorController() {
    using ::testing::_;
    using ::testing::Return;
    ON_CALL(*this, GetNetworks()).WillByDefault(Return(std::vector<quor::Network>{}));
  }

  MOCK_METHOD(quor::Result<quor::LoggerSet>, InitLogger, (), (override));
  MOCK_METHOD(quor::Result<std::shared_ptr<quor::DocDBHandler>>, InitDocDB, (const std::string&), (override));
  MOCK_METHOD(quor::Result<std::shared_ptr<quor::TSDBHandler>>, InitTSDB, (const std::string&), (override));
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
  MOCK_METHOD(quor::Err, WriteAudit, (const std::string&, const quor::AuditEvent&), (override));
  MOCK_METHOD(quor::Err, WriteEventPoints, (const std::string&, const std::vector<quor::EventPoint>&), (override));
};

// Keeps every line written, in order.
class CaptureLogger : public quor::QuorLogger {
 public:
  struct Line {
    quor::LogLevel level;
    std::string text;
  };
  void Write(quor::LogLevel level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message)});
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace torvane::testkit
