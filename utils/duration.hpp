// Conversions into the platform's duration.
#pragma once

#include <cstdint>

#include "hostapi/time.hpp"

namespace torvane::util {

// Minutes as a duration, saturating at the duration's range instead of
// overflowing (a configured lifetime may be any int64).
quor::Duration MinutesToDuration(int64_t minutes);

}  // namespace torvane::util
