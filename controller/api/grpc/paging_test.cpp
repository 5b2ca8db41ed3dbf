/*
 * Checks pageOf with numbers, with no message and with a message, mainly at the edges: sizes
 * outside 1 to 500, pages below 1 and offsets that would overflow.
 */
#include "controller/api/grpc/paging.hpp"

#include <gtest/gtest.h>

namespace torvane::grpcapi {
namespace {

// Has just the two accessors that the pageOf template calls.
struct FakePage {
  int64_t p, s;
  int64_t page() const { return p; }
  int64_t page_size() const { return s; }
};

TEST(Paging, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t page, size, offset, limit;
  } cases[] = {
      {1, 500, 0, 500},
      {1, 501, 0, 20},
      {1, 0, 0, 20},
      {1, -5, 0, 20},
      {1, 1, 0, 1},
      {0, 10, 0, 10},
      {-7, 10, 0, 10},
      {kMin, 10, 0, 10},
      {3, 50, 100, 50},
      {2, kMax, 20, 20},
      // Far pages saturate at the largest multiple of the limit instead of overflowing.
      {kMax, 500, (kMax / 500) * 500, 500},
      {kMax / 20 + 2, 0, (kMax / 20) * 20, 20},
  };
  for (const auto& c : cases) {
    quor::Page p = pageOf(c.page, c.size);
    EXPECT_EQ(p.Offset, c.offset) << c.page << "/" << c.size;
    EXPECT_EQ(p.Limit, c.limit) << c.page << "/" << c.size;
    EXPECT_GE(p.Offset, 0);
  }
  // The cast names the message type, which the template could not deduce from a bare nullptr.
  quor::Page none = pageOf(static_cast<const FakePage*>(nullptr));
  EXPECT_EQ(none.Offset, 0);
  EXPECT_EQ(none.Limit, 20);
  // Page 4 at 25 a page skips three pages: 3 * 25 = 75.
  FakePage fp{4, 25};
  EXPECT_EQ(pageOf(&fp).Offset, 75);
}

}  // namespace
}  // namespace torvane::grpcapi
