// Time values of the platform: seconds since the Unix epoch in 64 bits plus
// nanoseconds, so that both the zero time (year 1) and 9999-12-31 fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quor {

using Duration = std::chrono::nanoseconds;

struct Time {
  // 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec = 0;         // 0..999999999

  static Time Unix(int64_t s, int64_t ns = 0) {
    s += ns / 1000000000;
    ns %= 1000000000;
    if (ns < 0) ns += 1000000000, --s;
    return Time{s, static_cast<int32_t>(ns)};
  }
  static Time UnixMilli(int64_t ms) { return Unix(ms / 1000 - (ms % 1000 < 0 ? 1 : 0), ((ms % 1000 + 1000) % 1000) * 1000000); }
  static Time Now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Unix(0, ns);
  }
  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  int64_t ToUnixMilli() const { return sec * 1000 + nsec / 1000000; }
  Time Add(Duration d) const { return Unix(sec, static_cast<int64_t>(nsec) + d.count()); }

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

// RFC 3339 in UTC with nanoseconds trimmed ("2006-01-02T15:04:05.999999999Z").
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 text (with "Z" or a numeric offset); false on bad input.
bool ParseRFC3339(const std::string& text, Time* out);

}  // namespace quor
