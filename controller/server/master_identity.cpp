#include "controller/server/master_identity.hpp"

#include "common/errormng/errormng.hpp"
#include "utils/duration.hpp"
#include "utils/jwt/jwt.hpp"

namespace torvane::server {

TokenDurations tokenDurations(const IdentitySettings& s, const std::optional<quor::DeviceInfo>& device) {
  quor::DeviceCategory category = device ? device->Category : quor::DeviceCategoryUnknown;
  bool app = category == quor::DeviceCategoryPhone || category == quor::DeviceCategoryTablet ||
             category == quor::DeviceCategoryPC;
  if (app) return {util::MinutesToDuration(s.AppAccessMinutes), util::MinutesToDuration(s.AppRefreshMinutes)};
  return {util::MinutesToDuration(s.WebAccessMinutes), util::MinutesToDuration(s.WebRefreshMinutes)};
}

bool allowAutoCreate(const IdentitySettings& s, const std::string& method) {
  if (method == quor::CredentialUsernamePassword || method == quor::CredentialEmailPassword ||
      method == quor::CredentialPhonePassword)
    return false;
  return s.AutoSignup;
}

MasterIdentity::MasterIdentity(MasterIdentityDeps deps)
    : d_(std::move(deps)), stash_(std::make_shared<FlowAuditStash>(d_.Clock)) {}

IdentitySettings MasterIdentity::settings() const { return d_.Settings ? d_.Settings() : IdentitySettings{}; }

// ---- Login flows ----------------------------------------------------------------

quor::Result<quor::AuthFlowInitAnswer> MasterIdentity::FlowInit(const std::optional<quor::DeviceInfo>& device,
                                                                const std::string& method,
                                                                const std::string& username,
                                                                const std::string& countryCode,
                                                                const std::string& number,
                                                                const std::string& email) {
  auto s = settings();
  auto life = tokenDurations(s, device);
  return d_.Um->FlowInit(device, life.Access, life.Refresh, allowAutoCreate(s, method), method, username, countryCode,
                         number, email);
}

quor::Result<quor::FlowChallengeAnswer> MasterIdentity::FlowGetChallenge(const std::string& flowToken,
                                                                         const std::string& mfaMethod,
                                                                         const std::string& domain) {
  return d_.Um->FlowGetChallenge(flowToken, mfaMethod, domain);
}

quor::Result<user::FlowResult> MasterIdentity::FlowVerify(const std::string& flowToken, const std::string& password,
                                                          const std::string& code, const std::string& weChatAppID,
                                                          const std::string& weChatCode,
                                                          const std::string& appleIDToken,
                                                          const std::string& googleIDToken,
                                                          const std::string& data) {
  return d_.Um->FlowVerify(flowToken, password, code, weChatAppID, weChatCode, appleIDToken, googleIDToken, data);
}

quor::Result<quor::FlowMfaSetupAnswer> MasterIdentity::FlowMfaSetupInitiate(const std::string& flowToken,
                                                                            const std::string& method,
                                                                            const std::string& countryCode,
                                                                            const std::string& number,
                                                                            const std::string& email) {
  return d_.Um->FlowMfaSetupInitiate(flowToken, method, countryCode, number, email);
}

quor::Result<user::FlowResult> MasterIdentity::FlowMfaSetupConfirm(const std::string& flowToken,
                                                                   const std::string& code) {
  return d_.Um->FlowMfaSetupConfirm(flowToken, code);
}

quor::Result<user::FlowResult> MasterIdentity::FlowMfaVerify(const std::string& flowToken, const std::string& code) {
  return d_.Um->FlowMfaVerify(flowToken, code);
}

quor::Result<user::FlowResult> MasterIdentity::FlowResume(const std::string& accessToken) {
  return d_.Um->FlowResume(accessToken);
}

std::optional<quor::AuthFlowInspectResult> MasterIdentity::AuthFlowInspect(const std::string& flowToken) {
  if (flowToken.empty()) return std::nullopt;
  auto r = d_.Um->AuthFlowInspect(flowToken);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// ---- Tokens ----------------------------------------------------------------------

quor::Result<quor::TokenVerifyAnswer> MasterIdentity::TokenVerify(const std::string& accessToken) {
  return d_.Um->TokenVerify(accessToken);
}

quor::Result<quor::TokenSet> MasterIdentity::TokenRefresh(const std::string& accessToken,
                                                          const std::string& refreshToken) {
  auto claims = jwt::ParseJWTToken(accessToken);
  if (!claims)
    return errormng::NewError("shared.auth.access_token_invalid", {errormng::WithReason(claims.error().Text())});
  auto it = claims->find("user_claims");
  if (it == claims->end() || !it->is_string())
    return errormng::NewError("shared.auth.access_token_invalid",
                              {errormng::WithReason("invalid access token format")});
  return d_.Um->TokenRefresh(it->get<std::string>(), accessToken, refreshToken,
                             util::MinutesToDuration(settings().AppAccessMinutes));
}

quor::Result<quor::TokenSet> MasterIdentity::SwitchActiveRoot(const std::string& accessToken,
                                                              const std::string& refreshToken,
                                                              const std::string& claims) {
  return d_.Um->TokenRefresh(claims, accessToken, refreshToken, util::MinutesToDuration(settings().AppAccessMinutes));
}

quor::Err MasterIdentity::Logout(const std::string& accountID, const std::string& deviceID) {
  return d_.Um->Logout(accountID, deviceID);
}

// ---- Password --------------------------------------------------------------------

quor::Result<user::PasswordResetResult> MasterIdentity::PasswordResetInit(const std::string& username,
                                                                          const std::string& email,
                                                                          const std::string& countryCode,
                                                                          const std::string& number) {
  return d_.Um->PasswordResetInit(username, email, countryCode, number);
}

quor::Result<quor::CodeSendAnswer> MasterIdentity::PasswordResetSendCode(const std::string& flowToken,
                                                                         const std::string& method) {
  return d_.Um->PasswordResetSendCode(flowToken, method);
}

quor::Err MasterIdentity::PasswordResetVerify(const std::string& flowToken, const std::string& code,
                                              const std::string& oldPassword) {
  return d_.Um->PasswordResetVerify(flowToken, code, oldPassword);
}

quor::Err MasterIdentity::PasswordResetComplete(const std::string& flowToken, const std::string& newPassword) {
  return d_.Um->PasswordResetComplete(flowToken, newPassword);
}

quor::Err MasterIdentity::SetPassword(const std::string& accountID, const std::string& newPassword) {
  return d_.Um->SetPassword(accountID, newPassword);
}

// ---- Service facts and accounts ------------------------------------------------------

quor::Result<std::vector<std::string>> MasterIdentity::LoginMethods() { return d_.Um->LoginMethods(); }

quor::CountryCodes MasterIdentity::PhoneCountryCodes() { return d_.Um->PhoneCountryCodes(); }

std::shared_ptr<quor::HttpHandler> MasterIdentity::AppleRedirect() {
  if (!d_.Iam) return nullptr;
  // The handler keeps the service alive for as long as the gateway mounts it.
  return std::make_shared<quor::FuncHandler>(
      [iam = d_.Iam](const quor::HttpRequest& req, quor::HttpResponse& resp) { iam->AppleRedirect(req, resp); });
}

bool MasterIdentity::RenameEnabled() { return settings().Rename && d_.Iam && d_.Iam->RenameEnabled(); }

bool MasterIdentity::AutoSignupEnabled() { return settings().AutoSignup; }

quor::Err MasterIdentity::UserRename(const std::string& accountID, const std::string& newUsername) {
  if (!RenameEnabled())
    return errormng::NewError("shared.request.feature_disabled", {errormng::WithReason("user rename is not enabled")});
  return d_.Um->AccountRename(accountID, newUsername);
}

quor::Result<quor::Account> MasterIdentity::GetAccount(const std::string& accountID) {
  return d_.Um->AccountGet(accountID, "", "", "", "");
}

quor::Result<user::PermissionPtr> MasterIdentity::GetAccountPermission(const std::string& accountID) {
  return d_.Um->GetAccountPermission(accountID);
}

quor::Result<user::PermissionPtr> MasterIdentity::GetAccountPermissionInRoot(const std::string& accountID,
                                                                             const std::string& rootID) {
  return d_.Um->GetAccountPermissionInRoot(accountID, rootID);
}

// ---- Codes and credential bindings ------------------------------------------------------

quor::Result<quor::CodeSendAnswer> MasterIdentity::PhoneCodeSend(const std::string& countryCode,
                                                                 const std::string& number,
                                                                 bool sendOnlyWhenExists) {
  return d_.Um->PhoneCodeSend(countryCode, number, sendOnlyWhenExists);
}

quor::Result<quor::CodeSendAnswer> MasterIdentity::AccountEmailSend(const std::string& email,
                                                                    const std::string& accountID,
                                                                    bool checkOccupied) {
  auto found = d_.Um->AccountGet("", "", "", "", email);
  if (checkOccupied) {
    if (!found) {
      if (!user::IsAccountNotFound(found.error())) return found.error();
    } else if (accountID.empty() || accountID != found->ID) {
      return errormng::NewError("torvane.account.email_already_used");
    }
  } else if (!found && user::IsAccountNotFound(found.error())) {
    // Before any credential is proven an unknown address must look like a known
    // one: the identity service answers alike and sends only to a bound address.
    if (accountID.empty()) return d_.Um->EmailCodeSend(email, true);
    return errormng::NewError("torvane.account.email_not_bound");
  }
  return d_.Um->EmailCodeSend(email, false);
}

quor::Err MasterIdentity::EmailChange(const std::string& accountID, const std::string& email,
                                      const std::string& emailCode) {
  return d_.Um->AccountEmailChange(accountID, email, emailCode, false);
}
quor::Err MasterIdentity::EmailUnbind(const std::string& accountID) { return d_.Um->AccountEmailUnbind(accountID); }
quor::Err MasterIdentity::PhoneBind(const std::string& accountID, const std::string& countryCode,
                                    const std::string& number, const std::string& phoneCode) {
  return d_.Um->AccountPhoneBind(accountID, countryCode, number, phoneCode);
}
quor::Err MasterIdentity::PhoneUnbind(const std::string& accountID) { return d_.Um->AccountPhoneUnbind(accountID); }
quor::Result<quor::TotpBindAnswer> MasterIdentity::TotpEnrollStart(const std::string& accountID) {
  return d_.Um->TotpEnrollStart(accountID);
}
quor::Err MasterIdentity::TotpEnrollConfirm(const std::string& accountID, const std::string& code) {
  return d_.Um->TotpEnrollConfirm(accountID, code);
}
quor::Err MasterIdentity::TotpRemove(const std::string& accountID) { return d_.Um->TotpRemove(accountID); }
quor::Err MasterIdentity::MFARequirementSet(const std::string& accountID, bool enabled) {
  return d_.Um->MFARequirementSet(accountID, enabled);
}
quor::Err MasterIdentity::WeChatBind(const std::string& accountID, const std::string& appID,
                                     const std::string& code) {
  return d_.Um->AccountWeChatBind(accountID, appID, code);
}
quor::Err MasterIdentity::WeChatUnbind(const std::string& accountID) { return d_.Um->AccountWeChatUnbind(accountID); }
quor::Err MasterIdentity::AppleBind(const std::string& accountID, const std::string& idToken) {
  return d_.Um->AccountAppleBind(accountID, idToken);
}
quor::Err MasterIdentity::AppleUnbind(const std::string& accountID) { return d_.Um->AccountAppleUnbind(accountID); }
quor::Err MasterIdentity::GoogleBind(const std::string& accountID, const std::string& idToken) {
  return d_.Um->AccountGoogleBind(accountID, idToken);
}
quor::Err MasterIdentity::GoogleUnbind(const std::string& accountID) { return d_.Um->AccountGoogleUnbind(accountID); }
quor::Result<quor::PasskeyChallenge> MasterIdentity::PasskeyBindChallenge(const std::string& domain,
                                                                          const std::string& accountID) {
  return d_.Um->PasskeyBindChallenge(domain, accountID);
}
quor::Err MasterIdentity::PasskeyBind(const std::string& domain, const std::string& accountID,
                                      const std::string& sessionID, const std::string& deviceID,
                                      const std::string& data) {
  return d_.Um->PasskeyBind(domain, accountID, sessionID, deviceID, data);
}
quor::Err MasterIdentity::PasskeyUnbind(const std::string& accountID, const std::string& passkeyID) {
  return d_.Um->PasskeyUnbind(accountID, passkeyID);
}

// ---- Root networks ------------------------------------------------------------------------

std::vector<user::RootInfo> MasterIdentity::RootList() {
  std::vector<user::RootInfo> out;
  if (!d_.Quorc) return out;
  auto networks = d_.Quorc->GetNetworks();
  if (!networks) return out;
  for (const auto& n : *networks) out.push_back(user::RootInfo{n.ID, n.Name, n.IsDefault, ""});
  return out;
}

quor::Result<std::vector<user::RootInfo>> MasterIdentity::VisibleRoots(const std::string& accountID) {
  auto account = GetAccount(accountID);
  if (!account) return account.error();
  return d_.Um->VisibleRootInfo(&*account, RootList());
}

quor::Result<ActiveRootAnswer> MasterIdentity::ActiveRoot(const std::string& accountID, const std::string& claims) {
  auto roots = VisibleRoots(accountID);
  if (!roots) return roots.error();
  if (roots->empty()) return ActiveRootAnswer{};
  // The claim only selects among the visible roots; nothing else is taken from it.
  std::string claimed = user::ParseActiveRootClaims(claims);
  for (const auto& r : *roots)
    if (r.ID == claimed) return ActiveRootAnswer{r.ID, r.Role};
  return ActiveRootAnswer{roots->front().ID, roots->front().Role};
}

quor::Result<std::string> MasterIdentity::RootRole(const std::string& accountID, const std::string& rootID) {
  auto account = GetAccount(accountID);
  if (!account) return account.error();
  return d_.Um->RootRole(&*account, rootID);
}

quor::Result<std::string> MasterIdentity::EncodeActiveRootClaims(const std::string& rootID) {
  return user::EncodeActiveRootClaims(rootID);
}

// ---- Audit ---------------------------------------------------------------------------------

void MasterIdentity::WriteAudit(const std::string& rootID, const AuditEntry& entry) {
  server::WriteAudit(d_.Quorc.get(), d_.Logger, rootID, entry);
}

void MasterIdentity::CreateFlowTokenAudit(const std::string& flowToken, const std::string& subject,
                                          const std::string& subjectRole, const std::string& deviceID) {
  stash_->Create(flowToken, subject, subjectRole, deviceID);
}

std::optional<FlowTokenAudit> MasterIdentity::TakeFlowTokenAudit(const std::string& flowToken) {
  return stash_->Take(flowToken);
}

std::optional<FlowTokenAudit> MasterIdentity::PeekFlowTokenAudit(const std::string& flowToken) {
  return stash_->Peek(flowToken);
}

}  // namespace torvane::server
