// The paging that every list operation shares: a page size of 1 to 500 is
// used as given, anything else gives 20; a page below 1 counts as 1.
#pragma once

#include <cstdint>
#include <limits>

#include "hostapi/records.hpp"

namespace torvane::grpcapi {

inline constexpr int64_t kDefaultPageSize = 20;
inline constexpr int64_t kMaxPageSize = 500;
// The most a list's total says, however many the platform counts.
inline constexpr int64_t kListTotalCap = 10000;

// The platform's page for a request's page and size. Offsets saturate at the
// largest multiple of the limit instead of overflowing, so a page far beyond
// the data reads as empty rather than wrapping to a negative offset.
constexpr quor::Page pageOf(int64_t page, int64_t pageSize) {
  int64_t limit = (pageSize >= 1 && pageSize <= kMaxPageSize) ? pageSize : kDefaultPageSize;
  int64_t index = page < 1 ? 0 : page - 1;
  int64_t maxIndex = std::numeric_limits<int64_t>::max() / limit;
  if (index > maxIndex) index = maxIndex;
  return quor::Page{index * limit, limit};
}

// No page in the request: the first 20.
constexpr quor::Page pageOf() { return quor::Page{0, kDefaultPageSize}; }

// For any page message with `page()` and `page_size()` (the schema's EvPage),
// or none.
template <class PageMsg>
quor::Page pageOf(const PageMsg* msg) {
  return msg ? pageOf(msg->page(), msg->page_size()) : pageOf();
}

}  // namespace torvane::grpcapi
