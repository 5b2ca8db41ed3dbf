/*
 * Wraps libsodium and OpenSSL in functions that take and return plain byte strings. Random output
 * and sealing go through EnsureSodium first; HMAC, SHA-256 and comparison use OpenSSL and do not
 * need it. Failures in hashing or in starting libsodium abort the process, whereas malformed or
 * unopenable input is reported to the caller. Seal and Open are a pair and must agree on one
 * layout: nonce, then authenticated ciphertext, all in unpadded URL-safe Base64.
 */
#include "host/identity/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>

namespace host::identity {

namespace {

// libsodium must be initialised once before use; it is thread-safe after that.
void EnsureSodium() {
  // The static initialiser runs once even when threads race here. sodium_init answers 1 when the
  // library was already initialised, so only a negative result is fatal.
  static const int ok = sodium_init();
  if (ok < 0) std::abort();  // no usable randomness: nothing here can be made safe
}

// The MAC context of the last digest and key this thread used: OpenSSL's
// one-shot HMAC looks the algorithm and the digest up in its provider tables
// on every call (a fifth of a token check); re-initialising a context keeps
// both. The key copy is wiped when replaced and when the thread ends.
class HmacContext {
 public:
  ~HmacContext() { Reset(); }
  EVP_MAC_CTX* For(const char* digest, std::string_view key) {
    // The digest is compared by pointer and the key by content. Callers must therefore pass a name
    // that outlives the context, and a thread that alternates between keys rebuilds the context
    // each time.
    if (ctx_ && digest == digest_ && key == key_) {
      // A null key restarts the MAC with the key and digest already set, dropping the state of the
      // previous message.
      if (!EVP_MAC_init(ctx_, nullptr, 0, nullptr)) std::abort();
      return ctx_;
    }
    Reset();
    // Fetched once and shared by all threads; only the contexts are per thread.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac || !(ctx_ = EVP_MAC_CTX_new(mac))) std::abort();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    // A null key would mean "the key set before"; an empty one is a key too.
    static const unsigned char kEmpty = 0;
    const auto* bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (!EVP_MAC_init(ctx_, bytes, key.size(), params)) std::abort();
    digest_ = digest;
    key_.assign(key);
    return ctx_;
  }

 private:
  void Reset() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    // Must come before clear(), which sets the size to zero but leaves the bytes in the buffer.
    // OPENSSL_cleanse is not optimised away as a plain memset might be.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }
  EVP_MAC_CTX* ctx_ = nullptr;
  const char* digest_ = nullptr;
  std::string key_;
};

std::string Hmac(const char* digest, std::string_view key, std::string_view data) {
  // One context per thread means no locking, and each call finishes its MAC before the next can
  // start.
  thread_local HmacContext context;
  EVP_MAC_CTX* ctx = context.For(digest, key);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // Fails only when memory runs out.
  if (!EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(ctx, out, &len, sizeof out))
    std::abort();
  // Raw bytes, not text: 32 for SHA-256 and 20 for SHA-1.
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string B64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes; 4 bytes reserve 8, which also covers
  // the unpadded 6.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise sign-extend
    // and index outside the alphabet. For example, "Man" is 0x4D616E, which splits into 19, 22, 5,
    // 46 and gives "TWFu".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte left gives two characters: "M" becomes "TQ", or "TQ==" with padding.
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string RandomDigits(size_t n) {
  EnsureSodium();
  std::string out(n, '0');
  // randombytes_uniform avoids the bias of a plain remainder. Leading zeros count, so the result
  // must stay a string.
  for (auto& c : out) c = static_cast<char>('0' + randombytes_uniform(10));
  return out;
}

// 32 random bytes become 43 characters.
std::string RandomHandle() { return Base64UrlEncode(RandomBytes(32)); }

std::string Base64UrlEncode(std::string_view data) { return B64(data, kB64Url, false); }
std::string Base64Encode(std::string_view data) { return B64(data, kB64, true); }

bool Base64UrlDecode(std::string_view text, std::string* out) {
  // A single character beyond whole groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  // Decoding goes into a local, so `out` is untouched when the text is rejected.
  std::string res;
  res.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    // Old bits are never cleared but simply shift out at the top; at most 12 pending bits matter
    // at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      res += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero, so that each text has one decoding only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  *out = std::move(res);
  return true;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that the shift yields 0 to 15 for bytes above 0x7F too.
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// One literal each, so that the context compares digests by address.
constexpr const char kSha256[] = "SHA256";
constexpr const char kSha1[] = "SHA1";
std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(kSha256, key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(kSha1, key, data); }

std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr)) std::abort();
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key must hold crypto_secretbox_KEYBYTES bytes, since libsodium gets a bare pointer without a
// length.
std::string Seal(std::string_view key, std::string_view plain) {
  EnsureSodium();
  // A fresh nonce per call makes the same plaintext seal differently each time. It is not secret,
  // and Open needs it, so it travels in front.
  std::string nonce = RandomBytes(crypto_secretbox_NONCEBYTES);
  std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return Base64UrlEncode(nonce + box);
}

quor::Result<std::string> Open(std::string_view key, std::string_view sealed) {
  EnsureSodium();
  std::string raw;
  if (!Base64UrlDecode(sealed, &raw) || raw.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return quor::MakeError("sealed secret is malformed");
  // The length check above keeps this subtraction from wrapping. With a 24-byte nonce and a
  // 16-byte MAC, 45 raw bytes hold 5 of plaintext, and exactly 40 hold an empty one.
  std::string plain(raw.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // The MAC is verified as part of opening, so a wrong key and altered text end in the same error.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(raw.data()) + crypto_secretbox_NONCEBYTES,
                                 raw.size() - crypto_secretbox_NONCEBYTES,
                                 reinterpret_cast<const unsigned char*>(raw.data()),
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return quor::MakeError("sealed secret does not open with this key");
  return plain;
}

void Wipe(std::string& s) {
  // sodium_memzero is not optimised away, and it has to run while size() still covers the
  // contents.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace host::identity
