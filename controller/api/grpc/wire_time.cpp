/*
 * Checks a request's time range, first that both ends are set and then its length, and returns the
 * first failure with the caller's reason, or null.
 */
#include "controller/api/grpc/wire_time.hpp"

#include "common/errormng/errormng.hpp"

namespace torvane::grpcapi {

// The limit is inclusive: a range of 7948800000 milliseconds passes, one millisecond more fails.
quor::Err checkTimeRange(int64_t startMs, int64_t endMs, std::string_view missing, std::string_view tooLong) {
  if (startMs <= 0 || endMs <= 0)
    return errormng::NewError("shared.request.required_field_missing",
                              {errormng::WithMeta("field", "startTime/endTime"),
                               errormng::WithReason(std::string(missing))});
  // Both are above 0, so the difference cannot overflow.
  if (endMs - startMs > kMaxRangeMillis)
    return errormng::NewError("shared.request.param_invalid",
                              {errormng::WithMeta("field", "time range"), errormng::WithReason(std::string(tooLong))});
  return nullptr;
}

}  // namespace torvane::grpcapi
