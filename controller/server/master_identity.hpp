// The identity side of the `Master`: the operations the management API calls
// for sign-in, tokens, password reset, codes, credential bindings, root
// networks and audit records. It is built from small explicit dependencies so
// that the `Master` only forwards to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/server/audit.hpp"
#include "controller/server/flow_audit_stash.hpp"
#include "controller/user/user_manager.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/http.hpp"
#include "hostapi/identity.hpp"

namespace torvane::server {

// What the identity side reads of the configuration, taken afresh for each
// operation. Lifetimes are minutes, as configured.
struct IdentitySettings {
  int64_t AppAccessMinutes = 0;
  int64_t AppRefreshMinutes = 0;
  int64_t WebAccessMinutes = 0;
  int64_t WebRefreshMinutes = 0;
  bool AutoSignup = false;
  bool Rename = false;
};
using SettingsSource = std::function<IdentitySettings()>;

struct TokenDurations {
  quor::Duration Access{0};
  quor::Duration Refresh{0};
};
// Phone, tablet and PC take the app lifetimes; every other category the web ones.
TokenDurations tokenDurations(const IdentitySettings& s, const std::optional<quor::DeviceInfo>& device);
// Never for the three password methods; otherwise the auto sign-up setting.
bool allowAutoCreate(const IdentitySettings& s, const std::string& method);

struct ActiveRootAnswer {
  std::string RootID;  // empty when no root is visible
  std::string Role;
};

struct MasterIdentityDeps {
  std::shared_ptr<quor::Instance> Iam;
  std::shared_ptr<user::UserManager> Um;
  std::shared_ptr<quor::QuorController> Quorc;  // null: no audit writes, no roots
  SettingsSource Settings;                      // null: every setting zero
  user::LoggerSource Logger;                    // null: nothing is logged
  FlowAuditStash::Clock Clock;                  // null: the steady clock
};

class MasterIdentity {
 public:
  explicit MasterIdentity(MasterIdentityDeps deps);

  const std::shared_ptr<quor::Instance>& IAMInstance() const { return d_.Iam; }
  const std::shared_ptr<user::UserManager>& UserManager() const { return d_.Um; }
  const std::shared_ptr<quor::QuorController>& QuorController() const { return d_.Quorc; }

  // ---- Login flows ------------------------------------------------------------
  quor::Result<quor::AuthFlowInitAnswer> FlowInit(const std::optional<quor::DeviceInfo>& device,
                                                  const std::string& method, const std::string& username,
                                                  const std::string& countryCode, const std::string& number,
                                                  const std::string& email);
  quor::Result<quor::FlowChallengeAnswer> FlowGetChallenge(const std::string& flowToken, const std::string& mfaMethod,
                                                           const std::string& domain);
  quor::Result<user::FlowResult> FlowVerify(const std::string& flowToken, const std::string& password,
                                            const std::string& code, const std::string& weChatAppID,
                                            const std::string& weChatCode, const std::string& appleIDToken,
                                            const std::string& googleIDToken, const std::string& data);
  quor::Result<quor::FlowMfaSetupAnswer> FlowMfaSetupInitiate(const std::string& flowToken, const std::string& method,
                                                              const std::string& countryCode,
                                                              const std::string& number, const std::string& email);
  quor::Result<user::FlowResult> FlowMfaSetupConfirm(const std::string& flowToken, const std::string& code);
  quor::Result<user::FlowResult> FlowMfaVerify(const std::string& flowToken, const std::string& code);
  quor::Result<user::FlowResult> FlowResume(const std::string& accessToken);
  // Nothing for an empty token (no call) or when the service fails.
  std::optional<quor::AuthFlowInspectResult> AuthFlowInspect(const std::string& flowToken);

  // ---- Tokens -------------------------------------------------------------------
  quor::Result<quor::TokenVerifyAnswer> TokenVerify(const std::string& accessToken);
  // Keeps the access token's "user_claims" (read without verifying it; the
  // identity service verifies the pair) and uses the app access lifetime.
  quor::Result<quor::TokenSet> TokenRefresh(const std::string& accessToken, const std::string& refreshToken);
  // Re-issues the pair with new claims, app access lifetime.
  quor::Result<quor::TokenSet> SwitchActiveRoot(const std::string& accessToken, const std::string& refreshToken,
                                                const std::string& claims);
  quor::Err Logout(const std::string& accountID, const std::string& deviceID);

  // ---- Password ----------------------------------------------------------------------
  quor::Result<user::PasswordResetResult> PasswordResetInit(const std::string& username, const std::string& email,
                                                            const std::string& countryCode,
                                                            const std::string& number);
  quor::Result<quor::CodeSendAnswer> PasswordResetSendCode(const std::string& flowToken, const std::string& method);
  quor::Err PasswordResetVerify(const std::string& flowToken, const std::string& code,
                                const std::string& oldPassword);
  quor::Err PasswordResetComplete(const std::string& flowToken, const std::string& newPassword);
  quor::Err SetPassword(const std::string& accountID, const std::string& newPassword);

  // ---- Service facts and accounts ---------------------------------------------------------
  quor::Result<std::vector<std::string>> LoginMethods();
  quor::CountryCodes PhoneCountryCodes();
  // Passes each request to the identity service's Apple sign-in redirect.
  std::shared_ptr<quor::HttpHandler> AppleRedirect();
  // user.rename and, only then, the identity service's permission.
  bool RenameEnabled();
  bool AutoSignupEnabled();
  quor::Err UserRename(const std::string& accountID, const std::string& newUsername);
  quor::Result<quor::Account> GetAccount(const std::string& accountID);
  quor::Result<user::PermissionPtr> GetAccountPermission(const std::string& accountID);
  quor::Result<user::PermissionPtr> GetAccountPermissionInRoot(const std::string& accountID,
                                                               const std::string& rootID);

  // ---- Codes and credential bindings ---------------------------------------------------------
  quor::Result<quor::CodeSendAnswer> PhoneCodeSend(const std::string& countryCode, const std::string& number,
                                                   bool sendOnlyWhenExists);
  // With checkOccupied the address must be free or the caller's own; without
  // it the address must belong to an account.
  quor::Result<quor::CodeSendAnswer> AccountEmailSend(const std::string& email, const std::string& accountID,
                                                      bool checkOccupied);
  quor::Err EmailChange(const std::string& accountID, const std::string& email, const std::string& emailCode);
  quor::Err EmailUnbind(const std::string& accountID);
  quor::Err PhoneBind(const std::string& accountID, const std::string& countryCode, const std::string& number,
                      const std::string& phoneCode);
  quor::Err PhoneUnbind(const std::string& accountID);
  quor::Result<quor::TotpBindAnswer> TotpEnrollStart(const std::string& accountID);
  quor::Err TotpEnrollConfirm(const std::string& accountID, const std::string& code);
  quor::Err TotpRemove(const std::string& accountID);
  quor::Err MFARequirementSet(const std::string& accountID, bool enabled);
  quor::Err WeChatBind(const std::string& accountID, const std::string& appID, const std::string& code);
  quor::Err WeChatUnbind(const std::string& accountID);
  quor::Err AppleBind(const std::string& accountID, const std::string& idToken);
  quor::Err AppleUnbind(const std::string& accountID);
  quor::Err GoogleBind(const std::string& accountID, const std::string& idToken);
  quor::Err GoogleUnbind(const std::string& accountID);
  quor::Result<quor::PasskeyChallenge> PasskeyBindChallenge(const std::string& domain, const std::string& accountID);
  quor::Err PasskeyBind(const std::string& domain, const std::string& accountID, const std::string& sessionID,
                        const std::string& deviceID, const std::string& data);
  quor::Err PasskeyUnbind(const std::string& accountID, const std::string& passkeyID);

  // ---- Root networks -------------------------------------------------------------------------
  // The platform's networks in its order; empty when it cannot list them.
  std::vector<user::RootInfo> RootList();
  quor::Result<std::vector<user::RootInfo>> VisibleRoots(const std::string& accountID);
  // The claimed root when still visible, else the first visible root.
  quor::Result<ActiveRootAnswer> ActiveRoot(const std::string& accountID, const std::string& claims);
  quor::Result<std::string> RootRole(const std::string& accountID, const std::string& rootID);
  quor::Result<std::string> EncodeActiveRootClaims(const std::string& rootID);

  // ---- Audit ---------------------------------------------------------------------------------
  void WriteAudit(const std::string& rootID, const AuditEntry& entry);
  void CreateFlowTokenAudit(const std::string& flowToken, const std::string& subject, const std::string& subjectRole,
                            const std::string& deviceID);
  std::optional<FlowTokenAudit> TakeFlowTokenAudit(const std::string& flowToken);
  // Reads without forgetting: a failed verification leaves the context for the completion.
  std::optional<FlowTokenAudit> PeekFlowTokenAudit(const std::string& flowToken);

 private:
  IdentitySettings settings() const;

  MasterIdentityDeps d_;
  std::shared_ptr<FlowAuditStash> stash_;
};

}  // namespace torvane::server
