/*
 * Turns a call's authorization metadata into a verified caller, then into a session in that
 * account's active root, and checks permission points against that session. The steps run in this
 * order because each needs the result of the one before, and the first refusal ends the chain.
 * Nothing is kept between calls, so the backend is asked again each time. The remaining helpers
 * choose a namespace filter and record exports for audit.
 */
#include "controller/api/grpc/session.hpp"

#include "controller/user/permission.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {

quor::Err accessTokenTooLong(size_t length) {
  return accessTokenInvalid("the access token has " + std::to_string(length) + " bytes, more than the " +
                            std::to_string(kMaxAccessTokenBytes) + " that a call may carry");
}

quor::Result<Token> tokenVerify(SessionBackend& backend, const CallContext& ctx, bool acceptMfaPending) {
  if (!ctx.hasMetadata) return accessTokenInvalid("empty incoming metadata");
  // The first value only, used unchanged: a scheme word is the identity service's to judge.
  if (ctx.authorization.empty() || ctx.authorization.front().empty())
    return accessTokenInvalid("empty authorization");
  const std::string& raw = ctx.authorization.front();
  // Checked before the backend sees the token: 8192 bytes still pass, 8193 are refused.
  if (raw.size() > kMaxAccessTokenBytes) return accessTokenTooLong(raw.size());
  auto verified = backend.VerifyToken(raw);
  if (!verified.ok()) {
    // An error that already carries a code keeps it; a plain one becomes an invalid-token error
    // with its text as the reason.
    quor::Err err = verified.error();
    if (err.As<errors::Error>()) return err;
    return accessTokenInvalid(err.Text());
  }
  if (verified->MfaNeeded && !acceptMfaPending) return errormng::NewError("shared.auth.mfa.needed");
  return Token{raw,
               verified->MfaNeeded,
               std::move(verified->Username),
               std::move(verified->AccountID),
               std::move(verified->DeviceID),
               std::move(verified->UserClaims)};
}

// A token with an open MFA step is returned too, so the caller must look at MfaNeeded before
// relying on it.
std::optional<Token> tokenParseOptional(SessionBackend& backend, const CallContext& ctx) {
  auto t = tokenVerify(backend, ctx, true);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

quor::Result<EventSession> eventSession(SessionBackend& backend, const CallContext& ctx) {
  auto token = tokenVerify(backend, ctx, false);
  if (!token.ok()) return token.error();
  auto root = backend.ActiveRoot(token->AccountID, token->UserClaims);
  if (!root.ok()) return root.error();
  if (root->empty())
    return errormng::NewError("shared.resource.not_found",
                              {errormng::WithReason("no root network is visible to this account")});
  // The root and the permission are separate reads, and a role can be withdrawn between them. A
  // null permission or an empty role is therefore refused, with the root named in the error.
  auto perm = backend.PermissionInRoot(token->AccountID, *root);
  if (!perm.ok()) return perm.error();
  if (!*perm || (*perm)->RoleInRoot().empty())
    return errormng::NewError("shared.auth.permission_denied", {errormng::WithMeta("rootId", *root)});
  (*perm)->SetSuperService(backend.IsSuperService());
  return EventSession{std::move(perm).value(), std::move(root).value(), "root"};
}

quor::Err requirePoint(const EventSession* session, std::string_view point) {
  // A null session is refused with the same error as a missing point.
  if (session && user::HasAccess(session->perm.get(), point)) return nullptr;
  return errormng::NewError("shared.auth.permission_denied", {errormng::WithMeta("point", std::string(point))});
}

quor::Result<EventSession> eventSession(SessionBackend& backend, const CallContext& ctx, std::string_view point) {
  auto s = eventSession(backend, ctx);
  if (!s.ok()) return s;
  if (quor::Err refused = requirePoint(&*s, point)) return refused;
  return s;
}

quor::Result<std::string> namespaceOf(std::string_view service) {
  // An empty name and "torvane" both give the empty filter; "quor" gives itself, and other names
  // are an error.
  if (service.empty() || service == "torvane") return std::string();
  if (service == "quor") return std::string("quor");
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", "service"),
                             errormng::WithReason(util::Sprintf("service %q is not readable here", service))});
}

// For example, kind "event" with 12 rows gives "event(12)".
std::string exportObjectPart(std::string_view kind, int64_t rows) { return util::Sprintf("%s(%d)", kind, rows); }

void auditExport(const AuditWriter& write, const EventSession* session, std::string_view kind, int64_t rows) {
  if (!session || !session->perm || !session->perm->Account) return;
  const user::AccountPermission& p = *session->perm;
  server::AuditEntry rec;
  rec.Operation = server::AuditOpExport;
  rec.Subject = p.Account->Username;
  rec.SubjectRole = p.SubjectRole;
  rec.ObjectType = "torvane.account";
  rec.ObjectID = p.Account->ID;
  rec.ObjectPart = exportObjectPart(kind, rows);
  rec.Result = server::AuditResultSuccess;
  rec.RiskLevel = server::AuditRiskLow;
  rec.At = quor::Time::Now();
  write(session->rootID, rec);
}

}  // namespace torvane::grpcapi
