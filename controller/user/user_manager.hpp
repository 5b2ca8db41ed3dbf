// The `UserManager`: the one way the controller calls the platform's identity
// service. It serves the management API's calls (`IdentityCalls`) and holds
// what only set-up, account administration and its own tests use: the groups
// and permission points set-up creates, group and access listings, viewer-group
// membership and the root look-ups. Each operation is one call, or a short
// sequence of calls, whose errors pass through `toUserErr`. It keeps no state
// beyond the service handle and may be used from any number of tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/user/errors.hpp"
#include "controller/user/identity_calls.hpp"
#include "controller/user/logger_source.hpp"
#include "controller/user/permission.hpp"
#include "controller/user/request_parts.hpp"
#include "controller/user/roots.hpp"
#include "controller/user/user_manager_fwd.hpp"
#include "hostapi/error.hpp"
#include "hostapi/identity.hpp"
#include "hostapi/logger.hpp"

namespace torvane::user {

class UserManager final : public IdentityCalls {
 public:
  // `iam` must not be null.
  explicit UserManager(std::shared_ptr<quor::Instance> iam) : iam_(std::move(iam)) {}

  const std::shared_ptr<quor::Instance>& Instance() const { return iam_; }

  // ---- Set-up -------------------------------------------------------------------
  // The group "viewer", every permission point as an access, the viewer's
  // grants. A failed grant is only logged (when `log` gives a logger).
  quor::Err InitIamEnvironment(const LoggerSource& log = {});
  quor::Err initRoleGroups();
  quor::Err initPermissionPoints();
  void applyDefaultGrants(const LoggerSource& log);

  // An access that exists already counts as created.
  quor::Err AccessCreate(const std::string& name, const std::string& scope, const std::string& operation);
  // An empty list makes no call.
  quor::Err AccessGrantToGroup(const std::string& groupName, const std::vector<std::string>& accesses);
  // "scope.operation" of every access the account holds.
  quor::Result<std::set<std::string>> AccountAccessList(const std::string& accountID);
  quor::Result<std::vector<quor::Access>> GroupAccessList(const std::string& groupName);
  quor::Result<std::vector<quor::Access>> AccessList();

  // ---- Accounts and groups ----------------------------------------------------------
  quor::Result<std::string> AccountCreate(const quor::AccountCreateRequest& req);
  quor::Err AccountJoinGroup(const std::string& groupName, const std::vector<std::string>& accountIDs);
  quor::Err AccountGroupCreate(const std::string& groupName, const std::string& metadata);
  quor::Result<bool> GroupExists(const std::string& groupName);
  quor::Result<int64_t> GroupMemberCount(const std::string& groupName);
  // Only the code text of the answer.
  quor::Result<std::string> AccountEmailCodeSend(const std::string& email, bool sendOnlyWhenExists);

  // ---- Roles and root networks ------------------------------------------------------------
  // The viewer groups of the account (its own list, then the service's listing
  // of its groups, first 500). On a listing error, the names found so far and the error.
  quor::Err viewerGroupNamesOf(const quor::Account* account, std::vector<std::string>* names);
  // "viewer" for an account that is no service administrator and is in a viewer group.
  Role RoleOf(const quor::Account* account);
  std::vector<std::string> ReadRoots(const quor::Account* account) { return readRoots(account); }
  quor::Result<std::vector<std::string>> VisibleRootIDs(const quor::Account* account,
                                                        const std::vector<RootInfo>& roots);
  std::vector<std::string> RootsHeldBy(const quor::Account* account) { return rootsHeldByOf(account); }

  // ---- The management API's calls (described in identity_calls.hpp) ---------------------------
  quor::Result<quor::AuthFlowInitAnswer> FlowInit(const quor::AuthFlowInitRequest& req) override;
  quor::Result<quor::FlowChallengeAnswer> FlowGetChallenge(const quor::FlowChallengeRequest& req) override;
  quor::Result<FlowResult> FlowVerify(const quor::FlowVerifyRequest& req) override;
  quor::Result<quor::FlowMfaSetupAnswer> FlowMfaSetupInitiate(const quor::FlowMfaSetupRequest& req) override;
  quor::Result<FlowResult> FlowMfaSetupConfirm(const quor::FlowMfaCodeRequest& req) override;
  quor::Result<FlowResult> FlowMfaVerify(const quor::FlowMfaCodeRequest& req) override;
  quor::Result<FlowResult> FlowResume(const std::string& accessToken) override;
  quor::Result<quor::AuthFlowInspectResult> AuthFlowInspect(const std::string& flowToken) override;

  quor::Result<quor::TokenVerifyAnswer> TokenVerify(const std::string& accessToken) override;
  quor::Result<quor::TokenSet> TokenRefresh(const quor::TokenRefreshRequest& req) override;
  quor::Result<quor::Account> AccountGet(const quor::AccountKey& key) override;
  quor::Result<std::vector<quor::Account>> AccountListByIDs(const std::vector<std::string>& ids) override;
  quor::Err AccountRename(const std::string& accountID, const std::string& newUsername) override;
  quor::Result<PasswordResetResult> PasswordResetInit(const quor::AccountKey& key) override;
  quor::Result<quor::CodeSendAnswer> PasswordResetSendCode(const std::string& flowToken,
                                                           const std::string& method) override;
  quor::Err PasswordResetVerify(const quor::PasswordFlowVerifyRequest& req) override;
  quor::Err PasswordResetComplete(const std::string& flowToken, const std::string& newPassword) override;
  quor::Err SetPassword(const std::string& accountID, const std::string& newPassword) override;
  quor::Result<std::vector<std::string>> LoginMethods() override;
  quor::Err Logout(const std::string& accountID, const std::string& deviceID) override;
  quor::CountryCodes PhoneCountryCodes() override;

  quor::Result<quor::CodeSendAnswer> EmailCodeSend(const std::string& email, bool sendOnlyWhenExists) override;
  quor::Result<quor::CodeSendAnswer> PhoneCodeSend(const std::string& countryCode, const std::string& number,
                                                   bool sendOnlyWhenExists) override;
  quor::Err AccountEmailUpdate(const quor::EmailUpdateRequest& req) override;
  quor::Err AccountEmailUnbind(const std::string& accountID) override;
  quor::Err AccountPhoneUpdate(const quor::PhoneUpdateRequest& req) override;
  quor::Err AccountPhoneUnbind(const std::string& accountID) override;
  quor::Result<quor::TotpBindAnswer> TotpEnrollStart(const std::string& accountID) override;
  quor::Err TotpEnrollConfirm(const std::string& accountID, const std::string& code) override;
  quor::Err TotpRemove(const std::string& accountID) override;
  quor::Err MFARequirementSet(const std::string& accountID, bool enabled) override;
  quor::Err AccountWeChatUpdate(const quor::WeChatUpdateRequest& req) override;
  quor::Err AccountWeChatUnbind(const std::string& accountID) override;
  quor::Err AccountAppleBind(const std::string& accountID, const std::string& idToken) override;
  quor::Err AccountAppleUnbind(const std::string& accountID) override;
  quor::Err AccountGoogleBind(const std::string& accountID, const std::string& idToken) override;
  quor::Err AccountGoogleUnbind(const std::string& accountID) override;
  quor::Result<quor::PasskeyChallenge> PasskeyBindChallenge(const std::string& domain,
                                                            const std::string& accountID) override;
  quor::Err PasskeyBind(const quor::PasskeyBindRequest& req) override;
  quor::Err PasskeyUnbind(const std::string& accountID, const std::string& passkeyID) override;

  quor::Result<PermissionPtr> GetAccountPermission(const std::string& accountID) override;
  quor::Result<PermissionPtr> GetAccountPermissionInRoot(const std::string& accountID,
                                                         const std::string& rootID) override;
  quor::Result<std::string> RootRole(const quor::Account* account, const std::string& rootID) override;
  quor::Result<std::string> RootRoleName(const quor::Account* account, const std::string& rootID) override;
  bool CanRootWrite(const quor::Account* account, const std::string& rootID) override;
  quor::Result<std::vector<RootInfo>> VisibleRootInfo(const quor::Account* account,
                                                      const std::vector<RootInfo>& roots) override;

 private:
  AccountPermission newAccountPermission(std::shared_ptr<const quor::Account> account);

  quor::Result<FlowResult> flowFromMfa(const std::string& flowToken, quor::Result<quor::FlowStepAnswer> answer);

  std::shared_ptr<quor::Instance> iam_;
};

}  // namespace torvane::user
