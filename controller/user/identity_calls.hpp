// `IdentityCalls`: the identity operations the management API makes, as the
// UserManager serves them. The handlers, the session backend and the Master's
// identity side depend on this and not on the manager's class, so that the
// manager's set-up, its role and viewer-group machinery and its members can
// change without recompiling them. Each call is one identity-service call (or
// a short sequence of them) whose errors pass through `toUserErr`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controller/user/permission.hpp"
#include "controller/user/roots.hpp"
#include "hostapi/error.hpp"
#include "hostapi/identity_records.hpp"
#include "hostapi/identity_requests.hpp"

namespace torvane::user {

// The outcome of a login-flow step.
struct FlowResult {
  std::string AccountID;
  std::string Username;
  quor::LoginFlowState State = 0;
  std::string AccessToken;   // set only once the flow ended authenticated
  std::string RefreshToken;  // set with AccessToken
  std::string FlowToken;     // addresses the open flow; empty once tokens are issued
  bool AccountCreated = false;
  std::vector<quor::MfaMethodInfo> AvailableMfaMethods;  // states 1 and 2 only
  std::vector<quor::MfaType> AvailableSetupMethods;      // states 1 and 2 only

  // Folds the step's state, token set and MFA lists in.
  void applyTerminalState(quor::LoginFlowState state, const std::optional<quor::TokenSet>& tokens,
                          const std::vector<quor::MfaMethodInfo>& mfa, const std::vector<quor::MfaType>& setup);
};

// The answer of starting a password-reset flow.
struct PasswordResetResult {
  quor::PasswordFlowInitState State = 0;
  std::string FlowToken;
  std::vector<quor::PasswordFlowMethod> Methods;
};

// Safe to call from any number of tasks at once.
class IdentityCalls {
 public:
  virtual ~IdentityCalls() = default;

  // ---- Login flows ------------------------------------------------------------------
  virtual quor::Result<quor::AuthFlowInitAnswer> FlowInit(const quor::AuthFlowInitRequest& req) = 0;
  virtual quor::Result<quor::FlowChallengeAnswer> FlowGetChallenge(const quor::FlowChallengeRequest& req) = 0;
  virtual quor::Result<FlowResult> FlowVerify(const quor::FlowVerifyRequest& req) = 0;
  virtual quor::Result<quor::FlowMfaSetupAnswer> FlowMfaSetupInitiate(const quor::FlowMfaSetupRequest& req) = 0;
  virtual quor::Result<FlowResult> FlowMfaSetupConfirm(const quor::FlowMfaCodeRequest& req) = 0;
  virtual quor::Result<FlowResult> FlowMfaVerify(const quor::FlowMfaCodeRequest& req) = 0;
  virtual quor::Result<FlowResult> FlowResume(const std::string& accessToken) = 0;
  virtual quor::Result<quor::AuthFlowInspectResult> AuthFlowInspect(const std::string& flowToken) = 0;

  // ---- Tokens, password, accounts -------------------------------------------------------
  virtual quor::Result<quor::TokenVerifyAnswer> TokenVerify(const std::string& accessToken) = 0;
  virtual quor::Result<quor::TokenSet> TokenRefresh(const quor::TokenRefreshRequest& req) = 0;
  virtual quor::Result<quor::Account> AccountGet(const quor::AccountKey& key) = 0;
  quor::Result<quor::Account> AccountByID(const std::string& accountID) { return AccountGet({.AccountID = accountID}); }
  // An empty list answers an empty list without a call.
  virtual quor::Result<std::vector<quor::Account>> AccountListByIDs(const std::vector<std::string>& ids) = 0;
  virtual quor::Err AccountRename(const std::string& accountID, const std::string& newUsername) = 0;
  virtual quor::Result<PasswordResetResult> PasswordResetInit(const quor::AccountKey& key) = 0;
  virtual quor::Result<quor::CodeSendAnswer> PasswordResetSendCode(const std::string& flowToken,
                                                                   const std::string& method) = 0;
  virtual quor::Err PasswordResetVerify(const quor::PasswordFlowVerifyRequest& req) = 0;
  virtual quor::Err PasswordResetComplete(const std::string& flowToken, const std::string& newPassword) = 0;
  virtual quor::Err SetPassword(const std::string& accountID, const std::string& newPassword) = 0;
  virtual quor::Result<std::vector<std::string>> LoginMethods() = 0;
  virtual quor::Err Logout(const std::string& accountID, const std::string& deviceID) = 0;
  virtual quor::CountryCodes PhoneCountryCodes() = 0;

  // ---- Codes and credential bindings --------------------------------------------------------
  virtual quor::Result<quor::CodeSendAnswer> EmailCodeSend(const std::string& email, bool sendOnlyWhenExists) = 0;
  virtual quor::Result<quor::CodeSendAnswer> PhoneCodeSend(const std::string& countryCode,
                                                           const std::string& number, bool sendOnlyWhenExists) = 0;
  virtual quor::Err AccountEmailUpdate(const quor::EmailUpdateRequest& req) = 0;
  virtual quor::Err AccountEmailUnbind(const std::string& accountID) = 0;
  virtual quor::Err AccountPhoneUpdate(const quor::PhoneUpdateRequest& req) = 0;
  virtual quor::Err AccountPhoneUnbind(const std::string& accountID) = 0;
  virtual quor::Result<quor::TotpBindAnswer> TotpEnrollStart(const std::string& accountID) = 0;
  virtual quor::Err TotpEnrollConfirm(const std::string& accountID, const std::string& code) = 0;
  virtual quor::Err TotpRemove(const std::string& accountID) = 0;
  virtual quor::Err MFARequirementSet(const std::string& accountID, bool enabled) = 0;
  virtual quor::Err AccountWeChatUpdate(const quor::WeChatUpdateRequest& req) = 0;
  virtual quor::Err AccountWeChatUnbind(const std::string& accountID) = 0;
  virtual quor::Err AccountAppleBind(const std::string& accountID, const std::string& idToken) = 0;
  virtual quor::Err AccountAppleUnbind(const std::string& accountID) = 0;
  virtual quor::Err AccountGoogleBind(const std::string& accountID, const std::string& idToken) = 0;
  virtual quor::Err AccountGoogleUnbind(const std::string& accountID) = 0;
  virtual quor::Result<quor::PasskeyChallenge> PasskeyBindChallenge(const std::string& domain,
                                                                    const std::string& accountID) = 0;
  virtual quor::Err PasskeyBind(const quor::PasskeyBindRequest& req) = 0;
  virtual quor::Err PasskeyUnbind(const std::string& accountID, const std::string& passkeyID) = 0;

  // ---- Permissions and root networks ------------------------------------------------------------
  // Account-wide: the account's role and every access it holds.
  virtual quor::Result<PermissionPtr> GetAccountPermission(const std::string& accountID) = 0;
  // Scoped to the root: the account's role there and that role's points.
  virtual quor::Result<PermissionPtr> GetAccountPermissionInRoot(const std::string& accountID,
                                                                 const std::string& rootID) = 0;
  // "serviceAdmin", "networkAdmin", "viewer" or empty.
  virtual quor::Result<std::string> RootRole(const quor::Account* account, const std::string& rootID) = 0;
  // RootRole, "member" for no role.
  virtual quor::Result<std::string> RootRoleName(const quor::Account* account, const std::string& rootID) = 0;
  virtual bool CanRootWrite(const quor::Account* account, const std::string& rootID) = 0;
  // The given roots the account may see, each with its role, sorted.
  virtual quor::Result<std::vector<RootInfo>> VisibleRootInfo(const quor::Account* account,
                                                              const std::vector<RootInfo>& roots) = 0;
};

}  // namespace torvane::user
