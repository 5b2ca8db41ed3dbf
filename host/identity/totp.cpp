/*
 * Computes and matches one-time codes and writes the shared secret in the forms an authenticator
 * reads. TotpAt and TotpMatch both reduce a Unix time to a step number and let Hotp turn that into
 * digits. Nothing is remembered here: the caller keeps the last used step and passes it to each
 * match.
 */
#include "host/identity/totp.hpp"

#include "host/identity/crypto.hpp"

namespace host::identity {

namespace {

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // '@' is left readable, but ':' is escaped, so the only bare colon in the label of OtpauthUri
    // separates issuer and account.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string Base32Encode(std::string_view data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Old bits run off the top of `acc` harmlessly, since only the lowest `bits` bits are still to
    // be written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // The last bits are padded with zeros on the right: byte 0x66 gives 01100 ('M'), then 110
  // becomes 11000 ('Y'), so "MY".
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

bool Base32Decode(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string res;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else if (c == ' ') continue;
    else return false;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // Fewer than 8 bits left at the end are dropped: "MY" holds 10 bits, giving 0x66 and two spare
    // ones.
    if (bits >= 8) {
      bits -= 8;
      res += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  *out = std::move(res);
  return true;
}

std::string Hotp(std::string_view key, uint64_t counter, int digits) {
  std::string msg(8, '\0');
  // The counter is laid out big-endian, lowest byte last, as HOTP requires.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<char>(counter & 0xff);
  std::string mac = HmacSha1(key, msg);
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 20-byte
  // SHA-1 result.
  int off = mac.back() & 0x0f;
  uint32_t bin = ((uint8_t(mac[off]) & 0x7f) << 24) | (uint8_t(mac[off + 1]) << 16) | (uint8_t(mac[off + 2]) << 8) |
                 uint8_t(mac[off + 3]);
  uint64_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  // The remainder loses leading zeros, which are put back: 1000042 % 1000000 is 42 and becomes
  // "000042".
  std::string code = std::to_string(bin % mod);
  if (code.size() < static_cast<size_t>(digits)) code.insert(0, digits - code.size(), '0');
  return code;
}

std::string TotpAt(std::string_view key, int64_t unix_seconds, int digits) {
  return Hotp(key, static_cast<uint64_t>(TotpStepOf(unix_seconds)), digits);
}

std::optional<int64_t> TotpMatch(std::string_view key, std::string_view code, int64_t now, int64_t last_used_step) {
  if (code.size() != kTotpDigits) return std::nullopt;
  int64_t step = TotpStepOf(now);
  std::optional<int64_t> hit;
  // Every candidate is computed and compared, so the time taken does not say which one matched.
  for (int64_t s = step - 1; s <= step + 1; ++s) {
    // Just after the epoch the earlier step is -1, which would turn into a huge counter when cast.
    if (s < 0) continue;
    bool eq = ConstantTimeEqual(Hotp(key, static_cast<uint64_t>(s)), code);
    // At time 59 the steps tried are 0, 1 and 2; with last_used_step 1 only step 2 can still hit.
    // The caller must store the returned step for a code to count once.
    if (eq && s > last_used_step && !hit) hit = s;
  }
  return hit;
}

std::string OtpauthUri(const std::string& issuer, const std::string& account, std::string_view key) {
  // The digits and period are literals here and must agree with kTotpDigits and kTotpStep.
  return "otpauth://totp/" + PercentEncode(issuer) + ":" + PercentEncode(account) + "?secret=" + Base32Encode(key) +
         "&issuer=" + PercentEncode(issuer) + "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace host::identity
