// Times between the wire and the platform, as every family writes them:
// milliseconds since the epoch, 0 (or less) for "unset".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hostapi/error.hpp"
#include "hostapi/time.hpp"

namespace torvane::grpcapi {

// A platform time as wire milliseconds; 0 when unset.
inline int64_t wireMillis(const quor::Time& t) { return t.IsZero() ? 0 : t.ToUnixMilli(); }

// Wire milliseconds as a time; unset for 0 or less.
inline std::optional<quor::Time> timeFromWire(int64_t ms) {
  if (ms <= 0) return std::nullopt;
  return quor::Time::UnixMilli(ms);
}

// The longest time range one request may cover: 92 days (7948800 seconds).
inline constexpr int64_t kMaxRangeMillis = 7948800LL * 1000;

// A request's range of wire milliseconds: both ends set, else
// "shared.request.required_field_missing" (field "startTime/endTime") with the
// reason `missing`; at most kMaxRangeMillis long, else
// "shared.request.param_invalid" (field "time range") with the reason `tooLong`.
quor::Err checkTimeRange(int64_t startMs, int64_t endMs, std::string_view missing, std::string_view tooLong);

// RFC 3339 in UTC with whole seconds and the suffix Z; the zero time as year 1.
inline std::string exportTime(const quor::Time& t) { return quor::FormatRFC3339(quor::Time{t.sec, 0}); }

}  // namespace torvane::grpcapi
