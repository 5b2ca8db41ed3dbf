// Outside text read as a token, and the decoders it passes through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/identity/crypto.hpp"
#include "host/identity/token.hpp"
#include "host/identity/totp.hpp"

// Feeds arbitrary bytes to Verify under a fixed key and time, then to the base64url and base32
// decoders. It traps when text that decodes as base64url does not encode back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const host::identity::TokenSigner signer(std::string(32, 'f'));
  std::string text(reinterpret_cast<const char*>(data), size);
  host::identity::TokenClaims claims;
  (void)signer.Verify(text, 1'700'000'000, &claims);
  std::string out;
  if (host::identity::Base64UrlDecode(text, &out) && host::identity::Base64UrlEncode(out) != text) __builtin_trap();
  (void)host::identity::Base32Decode(text, &out);
  return 0;
}
