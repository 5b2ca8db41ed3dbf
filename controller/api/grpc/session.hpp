// The caller's identity and session. The pipeline does not authenticate;
// every operation that needs a caller resolves it here, afresh per request.
// The logic is written against a small backend so that it is tested with
// fakes; the server binds it to the Master and its UserManager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errormng/errormng.hpp"
#include "errors/error.hpp"
#include "hostapi/error.hpp"
#include "hostapi/time.hpp"

namespace torvane::grpcapi {

// What a handler knows of its call: the incoming metadata it reads.
struct CallContext {
  bool hasMetadata = true;                 // a gRPC call always has it; direct callers may not
  std::vector<std::string> authorization;  // the values of "authorization", in order
  std::string clientIP;                    // "client-ip"; read by no operation
  std::string clientAddress{};             // where the call comes from, as callerAddress establishes it
};

// The verified caller.
struct Token {
  std::string AccessToken;  // the metadata value as received
  bool MfaNeeded = false;   // valid, but its MFA step is still open
  std::string Username;
  std::string AccountID;
  std::string DeviceId;
  std::string UserClaims;  // JSON claim "user_claims": the active root
};

// What the identity service tells of a token.
struct VerifiedToken {
  bool MfaNeeded = false;
  std::string AccountID, Username, DeviceID, UserClaims;
};

// How a permission record is read; specialised for each permission type.
template <class Perm>
struct PermissionTraits;
// static std::string roleInRoot(const Perm&);      "" when the account has no role there
// static bool hasAccess(const Perm&, std::string_view point);
// static void setSuperService(Perm&, bool);
// static std::string accountID(const Perm&), userName(const Perm&), subjectRole(const Perm&);
// static bool hasAccount(const Perm&);

template <class Perm>
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual quor::Result<VerifiedToken> VerifyToken(const std::string& accessToken) = 0;
  // The active root's identifier for the account and its claims; "" when no root is visible.
  virtual quor::Result<std::string> ActiveRoot(const std::string& accountID, const std::string& claims) = 0;
  // The account's permission in the root; null when there is none.
  virtual quor::Result<std::shared_ptr<Perm>> PermissionInRoot(const std::string& accountID,
                                                               const std::string& rootID) = 0;
  // The service's own super-service flag, as learnt at Start.
  virtual bool IsSuperService() const = 0;
};

template <class Perm>
struct EventSession {
  std::shared_ptr<Perm> perm;
  std::string rootID;
  std::string scope = "root";
};

inline quor::Err accessTokenInvalid(std::string reason) {
  return errormng::NewError("shared.auth.access_token_invalid", {errormng::WithReason(std::move(reason))});
}

// The longest access token a call may carry. The REST gateway refuses a
// longer one before the call, since every REST user shares its connection
// and the server's header list limit fails a whole connection.
inline constexpr size_t kMaxAccessTokenBytes = 8192;
inline quor::Err accessTokenTooLong(size_t length) {
  return accessTokenInvalid("the access token has " + std::to_string(length) + " bytes, more than the " +
                            std::to_string(kMaxAccessTokenBytes) + " that a call may carry");
}

// The token of the call, verified. `acceptMfaPending` lets a token whose MFA step is open pass.
template <class Perm>
quor::Result<Token> tokenVerify(SessionBackend<Perm>& backend, const CallContext& ctx, bool acceptMfaPending) {
  if (!ctx.hasMetadata) return accessTokenInvalid("empty incoming metadata");
  // The first value only, used unchanged: a scheme word is the identity service's to judge.
  if (ctx.authorization.empty() || ctx.authorization.front().empty())
    return accessTokenInvalid("empty authorization");
  const std::string& raw = ctx.authorization.front();
  if (raw.size() > kMaxAccessTokenBytes) return accessTokenTooLong(raw.size());
  auto verified = backend.VerifyToken(raw);
  if (!verified.ok()) {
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

// As tokenVerify without the MFA gate; any failure gives no token.
template <class Perm>
std::optional<Token> tokenParseOptional(SessionBackend<Perm>& backend, const CallContext& ctx) {
  auto t = tokenVerify(backend, ctx, true);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

// The caller's session in its active root: token (MFA step done), active root,
// the permission there carrying the service's super-service flag.
template <class Perm>
quor::Result<EventSession<Perm>> eventSession(SessionBackend<Perm>& backend, const CallContext& ctx) {
  auto token = tokenVerify(backend, ctx, false);
  if (!token.ok()) return token.error();
  auto root = backend.ActiveRoot(token->AccountID, token->UserClaims);
  if (!root.ok()) return root.error();
  if (root->empty())
    return errormng::NewError("shared.resource.not_found",
                              {errormng::WithReason("no root network is visible to this account")});
  auto perm = backend.PermissionInRoot(token->AccountID, *root);
  if (!perm.ok()) return perm.error();
  if (!*perm || PermissionTraits<Perm>::roleInRoot(**perm).empty())
    return errormng::NewError("shared.auth.permission_denied", {errormng::WithMeta("rootId", *root)});
  PermissionTraits<Perm>::setSuperService(**perm, backend.IsSuperService());
  return EventSession<Perm>{std::move(perm).value(), std::move(root).value(), "root"};
}

// No error when the session's permission holds the point (a service
// administrator holds every point).
template <class Perm>
quor::Err requirePoint(const EventSession<Perm>* session, std::string_view point) {
  if (session && session->perm && PermissionTraits<Perm>::hasAccess(*session->perm, point)) return nullptr;
  return errormng::NewError("shared.auth.permission_denied", {errormng::WithMeta("point", std::string(point))});
}

// The platform's namespace filter for a requested service text.
quor::Result<std::string> namespaceOf(std::string_view service);

// The audit record an export leaves; written for the session's root.
struct ExportAudit {
  int64_t operation = 27009;
  std::string subject, subjectRole;
  std::string objectType = "torvane.account";
  std::string objectID, objectPart;
  std::string result = "success", riskLevel = "low";
  quor::Time time;
};

// "%s(%d)": the kind, then the row count in parentheses.
std::string exportObjectPart(std::string_view kind, int64_t rows);

// Writes the export's audit record through `write(rootID, record)`; nothing
// without a session, a permission or an account in it.
template <class Perm, class Writer>
void auditExport(Writer&& write, const EventSession<Perm>* session, std::string_view kind, int64_t rows) {
  if (!session || !session->perm || !PermissionTraits<Perm>::hasAccount(*session->perm)) return;
  const Perm& p = *session->perm;
  ExportAudit rec;
  rec.subject = PermissionTraits<Perm>::userName(p);
  rec.subjectRole = PermissionTraits<Perm>::subjectRole(p);
  rec.objectID = PermissionTraits<Perm>::accountID(p);
  rec.objectPart = exportObjectPart(kind, rows);
  rec.time = quor::Time::Now();
  write(session->rootID, rec);
}

}  // namespace torvane::grpcapi
