// The signed-in caller's account outside the login flow: the token pair, the
// login methods on offer, logout, profile and rights, and the active root
// network, which travels in the tokens as the claim "user_claims".
#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/account.hpp"
#include "controller/server/audit.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/identity_calls.hpp"
#include "utils/text.hpp"

namespace torvane::grpcapi {
namespace {

// Used by UserInfo and NetworkScopeRootList, so both replies describe a root alike. The callers
// pass the entry just returned by add_roots(), which is filled in place.
void rootToProto(const user::RootInfo& r, ::master::NetworkScopeRoot& out) {
  out.set_root_id(r.ID);
  out.set_name(r.Name);
  out.set_is_default(r.IsDefault);
  out.set_role(r.Role);
}

}  // namespace

// Returns an owned string, so the result does not depend on the lifetime of the text behind the
// view.
std::string trimSpace(std::string_view s) { return std::string(util::TrimSpace(s)); }

// Columns are the module, then its view, operate and export access points. A null operate point
// means the module has none of its own and CurrentUser derives the right from viewing; a null
// export point means it can't be exported. The reply lists modules in this order.
const ModuleRow kCurrentUserModules[7] = {
    {"situation", "situation.read", nullptr, "situation.export"},
    {"scan", "scan.read", "scan.run", "scan.export"},
    {"event", "event.read", "event.write", "event.export"},
    {"notify", "notify.read", "notify.write", nullptr},
    {"audit", "audit.read", nullptr, "audit.export"},
    {"log", "log.read", nullptr, "log.export"},
    {"logparser", "logparser.read", "logparser.write", nullptr},
};

// The credentials are the two tokens in the request, not the call context, so verify() is not
// called and TokenRefresh alone decides.
quor::Err AccountHandlers::AuthRefreshToken(const CallContext&, const ::master::Auth_Tokens& req,
                                            ::master::Auth_Tokens& out) {
  auto pair = id().TokenRefresh(req.access_token(), req.refresh_token());
  if (!pair) return pair.error();
  out.set_access_token(pair->AccessToken);
  out.set_refresh_token(pair->RefreshToken);
  return nullptr;
}

// Answers without a token, since a client asks before signing in. A name that loginMethodToProto
// doesn't know comes back as 0 and is left out of the reply.
quor::Err AccountHandlers::AuthListLoginMethods(const CallContext&, const ::master::Empty&,
                                                ::master::User_LoginMethods& out) {
  auto methods = um().LoginMethods();
  if (!methods) return methods.error();
  for (const auto& name : *methods)
    if (int v = loginMethodToProto(name)) out.add_methods(static_cast<::master::User_LoginMethod>(v));
  return nullptr;
}

// A session still waiting for its second factor may log out too, hence the true passed to
// verify().
quor::Err AccountHandlers::Logout(const CallContext& ctx, const ::master::Empty&, ::master::Empty&) {
  auto token = verify(ctx, true);
  if (!token) return token.error();
  // The name and role for the audit record are read before the session ends. A failed lookup
  // returns here, before Logout is called.
  auto perm = um().GetAccountPermission(token->AccountID);
  if (!perm) return perm.error();
  // A successful lookup may still hold no permission or no account; the record then uses the
  // token's name and the plain user role.
  std::string subject = *perm && (*perm)->Account ? (*perm)->Account->Username : token->Username;
  std::string role = *perm ? (*perm)->SubjectRole : user::SubjectRoleUser;
  // The error is held rather than returned at once, so that a failed logout is audited as well.
  quor::Err err = um().Logout(token->AccountID, token->DeviceId);
  id().WriteAudit("", err ? server::AuditFailed(server::AuditOpSignOut, subject, role, "torvane.account", "", err)
                          : server::AuditOK(server::AuditOpSignOut, subject, role, "torvane.account", ""));
  return err;
}

// Accepts a session whose second factor is pending and reports that through need_mfa. Everything
// is fetched before the reply is filled, so a failed lookup leaves the reply untouched.
quor::Err AccountHandlers::UserInfo(const CallContext& ctx, const ::master::Empty&, ::master::User_Info& out) {
  auto token = verify(ctx, true);
  if (!token) return token.error();
  auto account = um().AccountByID(token->AccountID);
  if (!account) return account.error();
  auto roots = id().VisibleRoots(token->AccountID);
  if (!roots) return roots.error();

  std::string activeID, activeRole;
  // The claimed root counts only while it is still visible to the account. With claim "r2" and
  // visible roots r1 and r3, the loop finds nothing and the fallback below picks r1.
  std::string claimed = user::ParseActiveRootClaims(token->UserClaims);
  for (const auto& r : *roots)
    if (r.ID == claimed) {
      activeID = r.ID;
      activeRole = r.Role;
      break;
    }
  // With no visible root both strings stay empty, and the permission lookup below is made with an
  // empty root id.
  if (activeID.empty() && !roots->empty()) {
    activeID = roots->front().ID;
    activeRole = roots->front().Role;
  }
  auto perm = um().GetAccountPermissionInRoot(token->AccountID, activeID);
  if (!perm) return perm.error();

  const quor::Account& a = *account;
  out.set_account_id(a.ID);
  out.set_username(a.Username);
  out.set_email(a.Email);
  out.set_totp(a.Totp);
  out.set_mfa_enabled(a.MfaEnabled);
  // mutable_phone() creates the sub-message, so the test keeps it absent for an account with no
  // phone at all.
  if (!a.Phone_.CountryCode.empty() || !a.Phone_.Number.empty()) {
    out.mutable_phone()->set_country_code(a.Phone_.CountryCode);
    out.mutable_phone()->set_number(a.Phone_.Number);
  }
  out.set_apple(a.Apple.has_value());
  out.set_google(a.Google.has_value());
  out.set_wechat(a.WeChat.has_value());
  out.set_passkey_count(static_cast<int32_t>(a.Passkeys.size()));
  out.set_has_password(a.Password);
  out.set_need_mfa(token->MfaNeeded);
  out.set_is_super_admin(a.ServiceAdmin);
  for (const auto& r : *roots) rootToProto(r, *out.add_roots());
  out.set_active_root_id(activeID);
  out.set_active_root_role(activeRole);
  out.set_can_update_name(id().RenameEnabled());
  // A service admin is marked by is_super_admin and gets no access list or role here.
  if (!a.ServiceAdmin && *perm) {
    for (const auto& p : (*perm)->Accesses()) out.add_accesses(p);
    if (!(*perm)->Role_.empty()) out.set_role((*perm)->Role_);
  }
  return nullptr;
}

// Tells a client which modules to show in the active root. Unlike UserInfo it refuses a session
// whose second factor is pending.
quor::Err AccountHandlers::CurrentUser(const CallContext& ctx, const ::master::Empty&,
                                       ::master::User_CurrentUser& out) {
  auto token = verify(ctx, false);
  if (!token) return token.error();
  const bool super = superService();
  out.set_is_super_service(super);
  auto active = id().ActiveRoot(token->AccountID, token->UserClaims);
  if (!active) return active.error();
  // Having no active root is not an error: the caller is answered as a member without modules, and
  // is_super_service is already set.
  if (active->RootID.empty()) {
    out.set_role(user::RoleMember);
    return nullptr;
  }
  const std::string& root = active->RootID;
  auto account = um().AccountByID(token->AccountID);
  if (!account) return account.error();
  auto role = um().RootRoleName(&*account, root);
  if (!role) return role.error();
  out.set_role(*role);
  out.set_root_id(root);
  out.set_is_service_admin(account->ServiceAdmin);
  out.set_can_root_write(um().CanRootWrite(&*account, root));
  // A plain member gets no module rows, so the permission lookup is spared.
  if (*role == user::RoleMember) return nullptr;

  auto perm = um().GetAccountPermissionInRoot(token->AccountID, root);
  if (!perm) return perm.error();
  // Must come before the loop, because the HasAccess calls there judge this same permission
  // object.
  user::SetSuperService(perm->get(), super);
  const user::AccountPermission* p = perm->get();
  for (const auto& row : kCurrentUserModules) {
    auto* m = out.add_modules();
    m->set_module(row.module);
    bool view = user::HasAccess(p, row.view);
    m->set_can_view(view);
    // A module with its own operate point is judged by that point alone. Otherwise whoever can
    // view can operate, except a viewer: with audit.read a viewer gets view true and operate
    // false.
    bool operate = row.operate ? user::HasAccess(p, row.operate) : view && *role != user::RoleViewer;
    // Log parsers are written only on the platform's super service.
    if (std::string_view(row.module) == "logparser" && !super) operate = false;
    m->set_can_operate(operate);
    m->set_can_export(row.exportp && user::HasAccess(p, row.exportp));
  }
  return nullptr;
}

// The active id is the token's claim as parsed, without the fallback to the first root that
// UserInfo applies.
quor::Err AccountHandlers::NetworkScopeRootList(const CallContext& ctx, const ::master::Empty&,
                                                ::master::NetworkScopeRootListResponse& out) {
  auto token = verify(ctx, false);
  if (!token) return token.error();
  auto roots = id().VisibleRoots(token->AccountID);
  if (!roots) return roots.error();
  for (const auto& r : *roots) rootToProto(r, *out.add_roots());
  out.set_active_root_id(user::ParseActiveRootClaims(token->UserClaims));
  return nullptr;
}

// Nothing is re-issued until the id is present and visible to the caller, and the reply is filled
// last.
quor::Err AccountHandlers::NetworkScopeSetActive(const CallContext& ctx,
                                                 const ::master::NetworkScopeSetActiveRequest& req,
                                                 ::master::NetworkScopeSetActiveResponse& out) {
  auto token = verify(ctx, false);
  if (!token) return token.error();
  std::string root = trimSpace(req.root_id());
  if (root.empty())
    return errormng::NewError("shared.request.required_field_missing",
                              {errormng::WithMeta("field", "rootId"), errormng::WithReason("root id is required")});
  auto roots = id().VisibleRoots(token->AccountID);
  if (!roots) return roots.error();
  bool visible = false;
  // The match is exact, on the trimmed id. This check keeps a caller from putting a root they
  // can't see into their tokens.
  for (const auto& r : *roots) visible = visible || r.ID == root;
  if (!visible) return errormng::NewError("shared.auth.permission_denied", {errormng::WithMeta("rootId", root)});
  auto claims = user::EncodeActiveRootClaims(root);
  if (!claims) return claims.error();
  // The pair is re-issued from the call's own access token; the request's copy is not read.
  auto pair = id().SwitchActiveRoot(token->AccessToken, req.refresh_token(), *claims);
  if (!pair) return pair.error();
  // Written once the new pair exists, so the record stands for a completed switch.
  id().WriteAudit(root, server::AuditOK(server::AuditOpIdentityVerify, token->Username, user::SubjectRoleUser,
                                        "torvane.account", root));
  out.set_active_root_id(root);
  // The client has to replace both tokens: the root lives in their claims, and the old pair still
  // carries the old one.
  out.mutable_tokens()->set_access_token(pair->AccessToken);
  out.mutable_tokens()->set_refresh_token(pair->RefreshToken);
  return nullptr;
}

}  // namespace torvane::grpcapi
