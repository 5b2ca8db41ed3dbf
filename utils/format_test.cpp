/*
 * Checks the formatter's output against literal Go-style results, and that Errorf keeps the right
 * cause reachable. The verb cases sit in one table, so a new case is one more row.
 */
#include "utils/format.hpp"

#include <gtest/gtest.h>

namespace torvane::util {
namespace {

TEST(Sprintf, Verbs) {
  quor::Err e = quor::MakeError("boom");
  struct Case {
    std::string got, want;
  };
  // The large unsigned value is 2^64 - 1, which would print as -1 if it passed through a signed
  // type. 1.005 gives "1.00" because the nearest double lies just below it.
  const Case cases[] = {
      {Sprintf("init master error: %v", e), "init master error: boom"},
      {Sprintf("%s/%s", "a", std::string("b")), "a/b"},
      {Sprintf("%d items, %d left", 3, uint64_t{18446744073709551615ULL}), "3 items, 18446744073709551615 left"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "中文"), "\"中文\""},
      {Sprintf("%v %v %v", true, 1.5, 100.0), "true 1.5 100"},
      {Sprintf("%v", 1e21), "1e+21"},
      // Go's shortest %g: exponent form from 1e6 on and below 1e-4.
      {Sprintf("%v %v %v %v", 1e6, 123456.0, 1234567.0, 1e-5), "1e+06 123456 1.234567e+06 1e-05"},
      {Sprintf("%v %v", 0.0001, -2.5e7), "0.0001 -2.5e+07"},
      {Sprintf("bps: %.2f ,pps: %.2f", 1.005, 2.0), "bps: 1.00 ,pps: 2.00"},
      {Sprintf("100%% %v", quor::Err()), "100% <nil>"},
      {Sprintf("%05d|%-4s|%4s", 42, "ab", "cd"), "00042|ab  |  cd"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("a", 1), "a%!(EXTRA 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsOnlyThePercentW) {
  quor::Err cause = quor::MakeError("inner");
  quor::Err other = quor::MakeError("other");
  // Two errors in one format: only the second, under %w, may be found through the chain.
  quor::Err wrapped = Errorf("step %v: %w", other, cause);
  EXPECT_EQ(wrapped.Text(), "step other: inner");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(wrapped.Is(other));
  quor::Err plain = Errorf("step: %v", cause);
  EXPECT_FALSE(plain.Is(cause));
  // If "%%" were counted as an argument, the index would be off by one and the cause lost.
  EXPECT_EQ(Errorf("100%% %w", cause).Text(), "100% inner");
  EXPECT_TRUE(Errorf("100%% %w", cause).Is(cause));
}

}  // namespace
}  // namespace torvane::util
