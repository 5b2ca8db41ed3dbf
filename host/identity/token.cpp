/*
 * Issues and checks the service's tokens and supplies the keys behind them. Sign and Verify share
 * one signing text, the encoded header, a dot and the encoded payload, so Verify can recompute the
 * HMAC over the bytes it received without serialising the claims again. Payload JSON is parsed
 * only after the signature matches. Key loading and derivation stand apart from the signer, which
 * simply holds the key it was constructed with.
 */
#include "host/identity/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/identity/crypto.hpp"
#include "utils/format.hpp"

namespace host::identity {

using torvane::util::Errorf;

namespace {

// Encoded once and kept, so that Verify can recognise this signer's own header by a plain text
// comparison.
const std::string& HeaderPart() {
  static const std::string h = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

}  // namespace

std::string TokenSigner::Sign(const TokenClaims& c) const {
  nlohmann::json p = {
      {"iss", "torvane-host"}, {"sub", c.subject},      {"name", c.username},   {"did", c.device_id},
      {"sid", c.session_id},   {"jti", c.token_id},     {"typ", c.type},        {"iat", c.issued_at},
      {"exp", c.expires_at},   {"mfa", c.mfa_pending},  {"user_claims", c.user_claims},
  };
  // Invalid UTF-8 in a claim becomes the replacement character here; with the library's default
  // handler, dump would throw.
  std::string signing = HeaderPart() + "." + Base64UrlEncode(p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return signing + "." + Base64UrlEncode(HmacSha256(key_, signing));
}

// `out` is written only once the signature and every claim have passed, so kMalformed and
// kSignature leave it untouched.
TokenFault TokenSigner::Verify(std::string_view token, int64_t now, TokenClaims* out) const {
  if (token.empty() || token.size() > kMaxTokenBytes) return TokenFault::kMalformed;
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return TokenFault::kMalformed;
  size_t d2 = token.find('.', d1 + 1);
  // Exactly two dots are allowed: "a.b.c" goes on, while "a.b" and "a.b.c.d" are malformed.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return TokenFault::kMalformed;
  std::string_view head = token.substr(0, d1), body = token.substr(d1 + 1, d2 - d1 - 1), sig = token.substr(d2 + 1);

  std::string body_json, sig_raw;
  if (!Base64UrlDecode(body, &body_json) || !Base64UrlDecode(sig, &sig_raw)) return TokenFault::kMalformed;
  // Only HS256 is ever accepted: a token may not choose its own algorithm.
  // The header this signer writes needs no decoding or parse.
  if (head != HeaderPart()) {
    std::string head_json;
    if (!Base64UrlDecode(head, &head_json)) return TokenFault::kMalformed;
    // With exceptions off, text that is not JSON gives a discarded value, which fails is_object
    // like any other non-object.
    auto h = nlohmann::json::parse(head_json, nullptr, false);
    if (!h.is_object() || !h.contains("alg") || h["alg"] != "HS256") return TokenFault::kMalformed;
  }
  if (!ConstantTimeEqual(HmacSha256(key_, token.substr(0, d2)), sig_raw)) return TokenFault::kSignature;

  auto p = nlohmann::json::parse(body_json, nullptr, false);
  if (!p.is_object()) return TokenFault::kMalformed;
  auto text = [&](const char* k, std::string* v) {
    auto it = p.find(k);
    if (it == p.end() || !it->is_string()) return false;
    *v = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* k, int64_t* v) {
    auto it = p.find(k);
    if (it == p.end() || !it->is_number_integer()) return false;
    *v = it->get<int64_t>();
    return true;
  };
  TokenClaims c;
  // Every claim must be present with the right JSON type, though a text may be empty; numbers with
  // a fraction are refused.
  if (!text("typ", &c.type) || !text("sub", &c.subject) || !text("name", &c.username) || !text("did", &c.device_id) ||
      !text("sid", &c.session_id) || !text("jti", &c.token_id) || !text("user_claims", &c.user_claims) ||
      !number("iat", &c.issued_at) || !number("exp", &c.expires_at))
    return TokenFault::kMalformed;
  auto mfa = p.find("mfa");
  if (mfa == p.end() || !mfa->is_boolean()) return TokenFault::kMalformed;
  c.mfa_pending = mfa->get<bool>();
  *out = std::move(c);
  // The expiry second itself is already too late: with exp 1000, a token passes at 999 and is
  // expired at 1000.
  return now >= out->expires_at ? TokenFault::kExpired : TokenFault::kNone;
}

// The same master and purpose give the same key again, so altering the fixed prefix changes every
// derived key.
std::string DeriveKey(std::string_view master, std::string_view purpose) {
  return HmacSha256(master, std::string("torvane-host identity ") + std::string(purpose));
}

// A given setting wins and the file is then not touched; hashing turns text of any accepted length
// into a 32-byte key.
quor::Result<std::string> LoadOrCreateMasterKey(const std::string& setting, const std::string& dir) {
  if (!setting.empty()) {
    if (setting.size() < 32) return Errorf("the identity key setting must be at least 32 characters long");
    return Sha256(setting);
  }
  std::string path = dir + "/identity.key";
  // The second round exists for the case where the file appears between the failed open and the
  // exclusive create.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The checks use the open descriptor, so they describe the very file that is read, even if
      // the path changes meanwhile.
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Errorf("identity key file %q is not a regular file", path);
      }
      // Any group or other permission bit refuses the file: 0640 & 077 leaves 040, while 0600
      // leaves 0.
      if ((st.st_mode & 077) != 0) {
        ::close(fd);
        return Errorf("identity key file %q is accessible to other users; make it mode 0600", path);
      }
      std::string text(256, '\0');
      ssize_t n = ::read(fd, text.data(), text.size());
      ::close(fd);
      std::string key;
      if (n <= 0 || !Base64UrlDecode(std::string_view(text.data(), static_cast<size_t>(n)), &key) || key.size() < 32)
        return Errorf("identity key file %q is damaged; remove it to make a new key (every issued token ends)", path);
      return key;
    }
    // Only a missing file leads to creation; an existing one that cannot be opened is reported,
    // never replaced by a new key.
    if (errno != ENOENT) return Errorf("cannot read identity key file %q: %s", path, std::strerror(errno));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: read theirs
      return Errorf("cannot create identity key file %q: %s", path, std::strerror(errno));
    }
    std::string key = RandomBytes(32);
    std::string text = Base64UrlEncode(key);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file is removed, or the next start would find it and refuse it as damaged.
    if (!ok) {
      ::unlink(path.c_str());
      return Errorf("cannot write identity key file %q", path);
    }
    return key;
  }
  return Errorf("cannot create identity key file %q", path);
}

}  // namespace host::identity
