// Signed tokens of the identity service: compact JWTs with HS256 (OpenSSL
// HMAC-SHA256). The payload always carries "user_claims" as a JSON text,
// which the controller reads back without checking the signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hostapi/error.hpp"

namespace host::identity {

inline constexpr const char* kAccessType = "access";
inline constexpr const char* kRefreshType = "refresh";
// Longest token text looked at; anything longer is refused unread.
inline constexpr size_t kMaxTokenBytes = 16 * 1024;

struct TokenClaims {
  std::string type;        // kAccessType or kRefreshType
  std::string subject;     // account id
  std::string username;
  std::string device_id;
  std::string session_id;  // binds an access and a refresh token
  std::string token_id;    // unique per token
  int64_t issued_at = 0;   // Unix seconds
  int64_t expires_at = 0;
  bool mfa_pending = false;
  std::string user_claims;  // JSON text, "" allowed
};

enum class TokenFault { kNone, kMalformed, kSignature, kExpired };

class TokenSigner {
 public:
  // `key` is the HMAC key (at least 32 bytes).
  explicit TokenSigner(std::string key) : key_(std::move(key)) {}
  std::string Sign(const TokenClaims& claims) const;
  // Checks form, algorithm, signature and (unless allowed) expiry at `now`.
  // On kNone or kExpired `out` holds the claims.
  TokenFault Verify(std::string_view token, int64_t now, TokenClaims* out) const;

 private:
  std::string key_;
};

// The identity service's master key: from the setting when it is given (at
// least 32 characters), else read from `dir`/identity.key, which is created
// once with 32 random bytes and mode 0600. A key file readable by others is
// refused. The key itself never appears in an error.
quor::Result<std::string> LoadOrCreateMasterKey(const std::string& setting, const std::string& dir);

// A key for one purpose, derived from the master key.
std::string DeriveKey(std::string_view master, std::string_view purpose);

}  // namespace host::identity
