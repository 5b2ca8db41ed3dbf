// The caller's identity and session. The pipeline does not authenticate;
// every operation that needs a caller resolves it here, afresh per request.
// The logic is written against a small backend so that it is tested with
// fakes; the server binds it to the Master's identity side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errormng/errormng.hpp"
#include "controller/server/audit.hpp"
#include "errors/error.hpp"
#include "hostapi/error.hpp"
#include "hostapi/time.hpp"

namespace torvane::user {
class AccountPermission;
}

namespace torvane::grpcapi {

// What a handler knows of its call: the incoming metadata it reads. The
// gateway's "client-ip" is not among it: any HTTP client sets the headers it
// comes from (see origin.hpp), and no operation reads it.
struct CallContext {
  bool hasMetadata = true;                 // a gRPC call always has it; direct callers may not
  std::vector<std::string> authorization;  // the values of "authorization", in order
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

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual quor::Result<VerifiedToken> VerifyToken(const std::string& accessToken) = 0;
  // The active root's identifier for the account and its claims; "" when no root is visible.
  virtual quor::Result<std::string> ActiveRoot(const std::string& accountID, const std::string& claims) = 0;
  // The account's permission in the root; null when there is none.
  virtual quor::Result<std::shared_ptr<user::AccountPermission>> PermissionInRoot(const std::string& accountID,
                                                                                  const std::string& rootID) = 0;
  // The service's own super-service flag, as learnt at Start.
  virtual bool IsSuperService() const = 0;
};

struct EventSession {
  std::shared_ptr<user::AccountPermission> perm;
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
quor::Err accessTokenTooLong(size_t length);

// The token of the call, verified. `acceptMfaPending` lets a token whose MFA step is open pass.
quor::Result<Token> tokenVerify(SessionBackend& backend, const CallContext& ctx, bool acceptMfaPending);

// As tokenVerify without the MFA gate; any failure gives no token.
std::optional<Token> tokenParseOptional(SessionBackend& backend, const CallContext& ctx);

// The caller's session in its active root: token (MFA step done), active root,
// the permission there carrying the service's super-service flag.
quor::Result<EventSession> eventSession(SessionBackend& backend, const CallContext& ctx);

// No error when the session's permission holds the point (a service
// administrator holds every point).
quor::Err requirePoint(const EventSession* session, std::string_view point);

// The caller's session, holding the point: the session's refusal first, then the point's.
quor::Result<EventSession> eventSession(SessionBackend& backend, const CallContext& ctx, std::string_view point);

// The platform's namespace filter for a requested service text.
quor::Result<std::string> namespaceOf(std::string_view service);

// "%s(%d)": the kind, then the row count in parentheses.
std::string exportObjectPart(std::string_view kind, int64_t rows);

// Writes the export's audit record (operation 27009, success, risk "low")
// through `write(rootID, record)` for the session's root; nothing without a
// session, a permission or an account in it.
using AuditWriter = std::function<void(const std::string& rootID, const server::AuditEntry& entry)>;
void auditExport(const AuditWriter& write, const EventSession* session, std::string_view kind, int64_t rows);

}  // namespace torvane::grpcapi
