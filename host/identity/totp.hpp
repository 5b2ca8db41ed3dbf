// Time-based one-time passwords (HOTP over a 30-second step, HMAC-SHA-1,
// 6 digits), the base32 form of the shared secret and the otpauth URI that
// authenticator applications read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::identity {

inline constexpr int64_t kTotpStep = 30;   // seconds
inline constexpr int kTotpDigits = 6;
inline constexpr size_t kTotpSecretBytes = 20;  // the size of a SHA-1 block's key

// RFC 4648 base32 without padding, upper case.
std::string Base32Encode(std::string_view data);
// Accepts upper or lower case, ignores spaces and trailing '='; false otherwise.
bool Base32Decode(std::string_view text, std::string* out);

// The HOTP value of `counter` with `digits` digits, zero-padded.
std::string Hotp(std::string_view key, uint64_t counter, int digits = kTotpDigits);
// The step of a Unix time.
inline int64_t TotpStepOf(int64_t unix_seconds) { return unix_seconds / kTotpStep; }
std::string TotpAt(std::string_view key, int64_t unix_seconds, int digits = kTotpDigits);

// The step at which `code` is valid, looking one step either side of `now`,
// and only at steps after `last_used_step` (a step is accepted once).
std::optional<int64_t> TotpMatch(std::string_view key, std::string_view code, int64_t now, int64_t last_used_step);

// otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string OtpauthUri(const std::string& issuer, const std::string& account, std::string_view key);

}  // namespace host::identity
