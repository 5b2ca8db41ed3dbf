/*
 * Turns minutes into the platform's duration, clamping at either end.
 */
#include "utils/duration.hpp"

#include <limits>

namespace torvane::util {

quor::Duration MinutesToDuration(int64_t minutes) {
  constexpr int64_t kPerMinute = std::chrono::duration_cast<quor::Duration>(std::chrono::minutes(1)).count();
  // Dividing the range beforehand lets the checks below run before the multiplication could
  // overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kPerMinute;
  if (minutes > kMax) return quor::Duration::max();
  if (minutes < -kMax) return quor::Duration::min();
  return quor::Duration(minutes * kPerMinute);
}

}  // namespace torvane::util
