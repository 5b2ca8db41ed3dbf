// Small cryptographic helpers of the identity service over OpenSSL and
// libsodium: randomness, encodings, HMAC, constant-time comparison and
// sealing of stored secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hostapi/error.hpp"

namespace host::identity {

// Cryptographically strong random bytes.
std::string RandomBytes(size_t n);
// `n` random decimal digits, each uniform.
std::string RandomDigits(size_t n);
// A random opaque handle (32 random bytes, base64url).
std::string RandomHandle();

std::string Base64UrlEncode(std::string_view data);
// False on characters outside the alphabet or a malformed length.
bool Base64UrlDecode(std::string_view text, std::string* out);
std::string Base64Encode(std::string_view data);
std::string HexEncode(std::string_view data);

std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string Sha256(std::string_view data);

// Compares without revealing where two texts differ (the length may show).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Authenticated encryption of a small secret for storage (XSalsa20-Poly1305);
// the output is base64url of nonce and box. `key` is 32 bytes.
std::string Seal(std::string_view key, std::string_view plain);
quor::Result<std::string> Open(std::string_view key, std::string_view sealed);

// Wipes a buffer so that a secret does not linger in freed memory.
void Wipe(std::string& s);

}  // namespace host::identity
