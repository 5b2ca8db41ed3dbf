/*
 * Turns a text such as "1h30m" into signed nanoseconds and keeps such texts as configuration
 * values. ParseDuration eats the text from the front: its helpers take the remaining view by
 * reference and drop what they consumed, while an untouched copy is kept for error messages.
 * Magnitudes are summed unsigned and the sign is applied at the end. The Duration class stores the
 * text alone, so Std parses again on each call.
 */
#include "controller/config/duration.hpp"

#include <algorithm>
#include <cstdint>

#include "utils/format.hpp"

namespace torvane::config {
namespace {

// 2^63, the magnitude of INT64_MIN and one more than INT64_MAX; the positive case is narrowed at
// the end of ParseDuration.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;

// The quoting of the duration messages: printable ASCII as is (with '"' and
// '\' escaped), every other byte as \xHH.
std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading digits; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  // With no leading digit this yields 0 and true, so the caller must compare lengths to learn
  // whether a number was there.
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying so that v * 10 cannot wrap: v is at most 922337203685477580, and
    // the next value at most 9223372036854775809, which still fits 64 bits.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: the value and its scale; extra digits past the
// precision are consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The loop runs on after overflow just to move i past the remaining digits, so surplus
    // precision is dropped instead of failing the parse.
    if (overflow) continue;
    if (v > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + uint64_t(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    v = y;
    // The scale grows with accepted digits alone, which keeps x / scale equal to the truncated
    // fraction: "25" gives 25 and 100.
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

// Nanoseconds per unit. Microseconds have three spellings because the micro sign and the Greek mu
// are different code points.
bool UnitOf(std::string_view u, uint64_t* unit) {
  if (u == "ns") *unit = 1;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") *unit = 1000;
  else if (u == "ms") *unit = 1000000;
  else if (u == "s") *unit = 1000000000;
  else if (u == "m") *unit = 60ull * 1000000000;
  else if (u == "h") *unit = 3600ull * 1000000000;
  else return false;
  return true;
}

}  // namespace

quor::Result<quor::Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return quor::MakeError("time: invalid duration " + QuoteText(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return quor::Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      LeadingFraction(s, &f, &scale);
      post = pl != s.size();
    }
    // "1.s" and ".5s" pass with digits on one side of the point; ".s" has none and fails.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return quor::MakeError("time: missing unit in duration " + QuoteText(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, &unit)) {
      return quor::MakeError("time: unknown unit " + QuoteText(u) + " in duration " + QuoteText(orig));
    }
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1e9 / 10) adds 500000000; the cast truncates
      // anything below a nanosecond.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // Negated while unsigned, since 2^63 has no positive int64_t counterpart to negate.
  if (neg) return quor::Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return invalid();
  return quor::Duration(static_cast<int64_t>(d));
}

quor::Duration Duration::Std() const {
  auto d = ParseDuration(text_);
  return d ? *d : quor::Duration(0);
}

quor::Err Duration::UnmarshalText(const std::string& text) {
  auto d = ParseDuration(text);
  if (!d) return d.error();
  text_ = text;
  return nullptr;
}

}  // namespace torvane::config
