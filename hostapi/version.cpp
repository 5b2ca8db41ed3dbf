/*
 * Reads version text into numbers, prints it back and orders two versions. Parsing checks each run
 * of digits before converting it, because the conversion itself does not look for other
 * characters. The build part is optional throughout, and its presence counts in the ordering.
 */
#include "hostapi/version.hpp"

#include <limits>

namespace quor {
namespace {

// An empty range is refused, which is how "v.1" and "v1." fail.
bool IsDigits(const std::string& s, size_t b, size_t e) {
  if (b >= e) return false;
  for (size_t i = b; i < e; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Digits as an unsigned 64-bit number; saturates at the largest value.
uint64_t ReadU64(const std::string& s, size_t b, size_t e) {
  uint64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    uint64_t d = s[i] - '0';
    // Tested before multiplying, since unsigned arithmetic would wrap silently. Numbers too large
    // for 64 bits all become the maximum and so compare as equal.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Result<Version> InitVersion(const std::string& text) {
  const Err bad = MakeError(
      "invalid version format, must be 'v.MAJOR.MINOR' or 'v.MAJOR.MINOR.BUILD', for example: v1.0, v1.0.1 or "
      "v1.0.1-196912");
  if (text.empty() || text[0] != 'v') return bad;
  size_t p1 = text.find('.', 1);
  if (p1 == std::string::npos || !IsDigits(text, 1, p1)) return bad;
  size_t p2 = text.find('.', p1 + 1);
  size_t minor_end = p2 == std::string::npos ? text.size() : p2;
  if (!IsDigits(text, p1 + 1, minor_end)) return bad;
  Version v;
  v.Major = ReadU64(text, 1, p1);
  v.Minor = ReadU64(text, p1 + 1, minor_end);
  if (p2 == std::string::npos) return v;
  // Searched for after the second dot, so "v1.0-5" has already failed: its dash counted as part of
  // the minor number.
  size_t dash = text.find('-', p2 + 1);
  size_t build_end = dash == std::string::npos ? text.size() : dash;
  if (!IsDigits(text, p2 + 1, build_end)) return bad;
  Build b;
  b.Number = ReadU64(text, p2 + 1, build_end);
  if (dash != std::string::npos) {
    if (!IsDigits(text, dash + 1, text.size())) return bad;
    b.Suffix = ReadU64(text, dash + 1, text.size());
  }
  v.Build_ = b;
  return v;
}

std::string Version::ToString() const {
  std::string out = "v" + std::to_string(Major) + "." + std::to_string(Minor);
  if (!Build_) return out;
  out += "." + std::to_string(Build_->Number);
  // A zero suffix is left out, so "v1.0.1-0" prints as "v1.0.1".
  if (Build_->Suffix != 0) out += "-" + std::to_string(Build_->Suffix);
  return out;
}

// Returns 1 when this version is greater, 2 when it is smaller and 3 when they are equal. The
// inner 0 means a tie and moves on to the next part.
int Version::Compare(const Version& o) const {
  auto cmp = [](uint64_t a, uint64_t b) { return a > b ? 1 : (a < b ? 2 : 0); };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  // With equal major and minor, having a build ranks higher: v1.0.0 is above v1.0.
  if (Build_ && !o.Build_) return 1;
  if (!Build_ && o.Build_) return 2;
  if (!Build_) return 3;
  if (int c = cmp(Build_->Number, o.Build_->Number)) return c;
  if (int c = cmp(Build_->Suffix, o.Build_->Suffix)) return c;
  return 3;
}

}  // namespace quor
