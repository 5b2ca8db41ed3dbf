/*
 * Puts the service's own rules in front of the user manager's identity calls. The constructor
 * settles which manager is used and derives the call interface from it, and the methods then check
 * or complete a request before passing it on. Settings are fetched again for each operation that
 * needs them, so none are kept between calls. Root lookups combine the platform's networks with
 * the account's rights, and the audit methods share one stash that carries a flow's subject from
 * the step that stores it to the later ones.
 */
#include "controller/server/master_identity.hpp"

#include "common/errormng/errormng.hpp"
#include "controller/user/errors.hpp"
#include "controller/user/identity_calls.hpp"
#include "utils/duration.hpp"
#include "utils/jwt/jwt.hpp"

namespace torvane::server {

TokenDurations tokenDurations(const IdentitySettings& s, const quor::DeviceInfo& device) {
  quor::DeviceCategory category = device.Category;
  bool app = category == quor::DeviceCategoryPhone || category == quor::DeviceCategoryTablet ||
             category == quor::DeviceCategoryPC;
  // With 30 app and 10 web access minutes, a tablet gets 30 minutes and a device whose category is
  // none of these three gets 10.
  if (app) return {util::MinutesToDuration(s.AppAccessMinutes), util::MinutesToDuration(s.AppRefreshMinutes)};
  return {util::MinutesToDuration(s.WebAccessMinutes), util::MinutesToDuration(s.WebRefreshMinutes)};
}

bool allowAutoCreate(const IdentitySettings& s, const std::string& method) {
  // The setting is not even read for these methods, so signing in by password with an unknown name
  // asks for no new account while AutoSignup is on.
  if (method == quor::CredentialUsernamePassword || method == quor::CredentialEmailPassword ||
      method == quor::CredentialPhonePassword)
    return false;
  return s.AutoSignup;
}

// stash_ takes its clock from d_, not from deps, which has already been moved from; this relies on
// d_ being declared before stash_.
MasterIdentity::MasterIdentity(MasterIdentityDeps deps)
    : d_(std::move(deps)), stash_(std::make_shared<FlowAuditStash>(d_.Clock)) {
  // A manager that was passed in wins, and one is built over Iam only when none was given. This
  // must precede the next line, which derives the calls from it.
  if (!d_.Um && d_.Iam) d_.Um = user::NewUserManager(d_.Iam);
  calls_ = user::CallsOf(d_.Um);
}

IdentitySettings MasterIdentity::settings() const { return d_.Settings ? d_.Settings() : IdentitySettings{}; }

// ---- Login flows ----------------------------------------------------------------

quor::Result<quor::AuthFlowInitAnswer> MasterIdentity::FlowInit(quor::AuthFlowInitRequest req) {
  // One snapshot serves both decisions, so a configuration change during the call cannot mix old
  // lifetimes with a new sign-up setting.
  auto s = settings();
  auto life = tokenDurations(s, req.Device);
  // req is the caller's copy, and whatever it held in the two lifetimes and CreateIfNotExist is
  // overwritten here.
  req.AccessLifetime = life.Access;
  req.RefreshLifetime = life.Refresh;
  req.CreateIfNotExist = allowAutoCreate(s, req.Method);
  return calls_->FlowInit(req);
}

std::optional<quor::AuthFlowInspectResult> MasterIdentity::AuthFlowInspect(const std::string& flowToken) {
  if (flowToken.empty()) return std::nullopt;
  auto r = calls_->AuthFlowInspect(flowToken);
  // The service's error is dropped, so a caller cannot tell a failed inspection from an empty
  // token.
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// ---- Tokens ----------------------------------------------------------------------

quor::Result<quor::TokenSet> MasterIdentity::TokenRefresh(const std::string& accessToken,
                                                          const std::string& refreshToken) {
  auto claims = jwt::ParseJWTToken(accessToken);
  if (!claims)
    return errormng::NewError("shared.auth.access_token_invalid", {errormng::WithReason(claims.error().Text())});
  auto it = claims->find("user_claims");
  // The claims travel as one string inside the token, so an object or a number under this key is
  // refused just like a missing one.
  if (it == claims->end() || !it->is_string())
    return errormng::NewError("shared.auth.access_token_invalid",
                              {errormng::WithReason("invalid access token format")});
  return calls_->TokenRefresh(
      {it->get<std::string>(), {accessToken, refreshToken}, util::MinutesToDuration(settings().AppAccessMinutes)});
}

quor::Result<quor::TokenSet> MasterIdentity::SwitchActiveRoot(const std::string& accessToken,
                                                              const std::string& refreshToken,
                                                              const std::string& claims) {
  // The access token is not parsed here: the caller's claims replace those it carries, where
  // TokenRefresh would copy them over.
  return calls_->TokenRefresh(
      {claims, {accessToken, refreshToken}, util::MinutesToDuration(settings().AppAccessMinutes)});
}

// ---- Service facts and accounts ------------------------------------------------------

quor::HttpHandlerFunc MasterIdentity::AppleRedirect() {
  if (!d_.Iam) return {};
  // The handler keeps the service alive for as long as the gateway mounts it.
  return [iam = d_.Iam](const quor::HttpRequest& req, quor::HttpResponse& resp) { iam->AppleRedirect(req, resp); };
}

// The order matters: the configured switch comes first, then the null check, and only then is the
// service asked.
bool MasterIdentity::RenameEnabled() { return settings().Rename && d_.Iam && d_.Iam->RenameEnabled(); }

bool MasterIdentity::AutoSignupEnabled() { return settings().AutoSignup; }

quor::Err MasterIdentity::UserRename(const std::string& accountID, const std::string& newUsername) {
  // The switch is evaluated at each rename, so a call made after it was turned off is refused
  // before it reaches the manager.
  if (!RenameEnabled())
    return errormng::NewError("shared.request.feature_disabled", {errormng::WithReason("user rename is not enabled")});
  return calls_->AccountRename(accountID, newUsername);
}

// ---- Codes ------------------------------------------------------

quor::Result<quor::CodeSendAnswer> MasterIdentity::AccountEmailSend(const std::string& email,
                                                                    const std::string& accountID,
                                                                    bool checkOccupied) {
  auto found = calls_->AccountGet({.Email = email});
  if (checkOccupied) {
    if (!found) {
      // Not found is the good outcome here, since the address is free. Another error leaves the
      // occupancy unknown, so it is returned and no code is sent.
      if (!user::IsAccountNotFound(found.error())) return found.error();
    } else if (accountID.empty() || accountID != found->ID) {
      // Reached when the address belongs to another account or the caller named none: caller a1 is
      // refused an address owned by a2 but may use its own.
      return errormng::NewError("torvane.account.email_already_used");
    }
  } else if (!found && user::IsAccountNotFound(found.error())) {
    // Before any credential is proven an unknown address must look like a known
    // one: the identity service answers alike and sends only to a bound address.
    if (accountID.empty()) return calls_->EmailCodeSend(email, true);
    // A caller that names an account is told plainly that the address is unbound; only a call
    // without one gets the uniform answer above.
    return errormng::NewError("torvane.account.email_not_bound");
  }
  return calls_->EmailCodeSend(email, false);
}

// ---- Root networks ------------------------------------------------------------------------

std::vector<user::RootInfo> MasterIdentity::RootList() {
  std::vector<user::RootInfo> out;
  if (!d_.Quorc) return out;
  auto networks = d_.Quorc->GetNetworks();
  if (!networks) return out;
  // The role stays empty because it depends on the account, and this list is made for none in
  // particular.
  for (const auto& n : *networks) out.push_back(user::RootInfo{n.ID, n.Name, n.IsDefault, ""});
  return out;
}

quor::Result<std::vector<user::RootInfo>> MasterIdentity::VisibleRoots(const std::string& accountID) {
  auto account = calls_->AccountByID(accountID);
  if (!account) return account.error();
  // A failure to list the networks arrives here as an empty list, not as an error.
  return calls_->VisibleRootInfo(&*account, RootList());
}

quor::Result<ActiveRootAnswer> MasterIdentity::ActiveRoot(const std::string& accountID, const std::string& claims) {
  auto roots = VisibleRoots(accountID);
  if (!roots) return roots.error();
  // Seeing no root is a success with an empty RootID, and returning here also guarantees that
  // front() below has an element.
  if (roots->empty()) return ActiveRootAnswer{};
  // The claim only selects among the visible roots; nothing else is taken from it.
  std::string claimed = user::ParseActiveRootClaims(claims);
  // With r1 and r2 visible and r2 claimed, the answer is r2 with the role from the visible list.
  // Once r2 is no longer visible, the same claim yields r1.
  for (const auto& r : *roots)
    if (r.ID == claimed) return ActiveRootAnswer{r.ID, r.Role};
  return ActiveRootAnswer{roots->front().ID, roots->front().Role};
}

quor::Result<std::string> MasterIdentity::RootRole(const std::string& accountID, const std::string& rootID) {
  auto account = calls_->AccountByID(accountID);
  // An account that cannot be loaded ends the call with its own error, so the role is looked up
  // only for a loaded account.
  if (!account) return account.error();
  return calls_->RootRole(&*account, rootID);
}

// ---- Audit ---------------------------------------------------------------------------------

void MasterIdentity::WriteAudit(const std::string& rootID, const AuditEntry& entry) {
  // The prefix selects the free function, which the member hides; without a controller it receives
  // a null pointer.
  server::WriteAudit(d_.Quorc.get(), d_.Logger, rootID, entry);
}

void MasterIdentity::CreateFlowTokenAudit(const std::string& flowToken, const std::string& subject,
                                          const std::string& subjectRole, const std::string& deviceID) {
  stash_->Create(flowToken, subject, subjectRole, deviceID);
}

std::optional<FlowTokenAudit> MasterIdentity::TakeFlowTokenAudit(const std::string& flowToken) {
  // Removes the entry as it reads it, so when two completions race with the same token only one of
  // them gets the subject.
  return stash_->Take(flowToken);
}

std::optional<FlowTokenAudit> MasterIdentity::PeekFlowTokenAudit(const std::string& flowToken) {
  return stash_->Peek(flowToken);
}

}  // namespace torvane::server
