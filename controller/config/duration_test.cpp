/*
 * Table-driven tests of parsing and printing durations, followed by the value class built on them.
 * The limits of int64_t nanoseconds are tested from both sides, and failures are compared by their
 * full message, so a change of wording breaks them.
 */
#include <gtest/gtest.h>

#include "controller/config/duration.hpp"

namespace torvane::config {
namespace {

using namespace std::chrono_literals;

// The last row is exactly INT64_MAX nanoseconds; the row before it shows a tenth of a nanosecond
// truncating to zero.
TEST(ParseDuration, AcceptsUnitsSignsAndFractions) {
  struct Case {
    const char* text;
    quor::Duration want;
  } cases[] = {
      {"0", 0ns},          {"+0", 0ns},         {"-0", 0ns},        {"24h", 24h},        {"1h30m", 90min},
      {"1.5s", 1500ms},    {".5s", 500ms},      {"1.s", 1s},        {"-10m", -10min},    {"300ms", 300ms},
      {"2us", 2us},        {"2\xC2\xB5s", 2us}, {"2\xCE\xBCs", 2us}, {"7ns", 7ns},       {"23h59m", 23h + 59min},
      {"0.0000000001s", 0ns},                   {"2562047h47m16.854775807s", quor::Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

// The row ending in 808 is one nanosecond past the positive limit. The row of nineteen nines
// already overflows while its digits are read, before the unit matters. In "1h 30m" the space
// counts as part of the unit, because a unit runs up to the next digit or point.
TEST(ParseDuration, RejectsWithTheParserTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"7d", R"(time: unknown unit "d" in duration "7d")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {".s", R"(time: invalid duration ".s")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"9999999999999999999h", R"(time: invalid duration "9999999999999999999h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"1\xFFs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

// INT64_MIN is the edge case here, as its magnitude does not fit int64_t.
TEST(FormatDuration, HourMinuteSecondForm) {
  struct Case {
    quor::Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {168h, "168h0m0s"}, {10min, "10m0s"},   {1500ms, "1.5s"},     {300ms, "300ms"},
      {2us, "2\xC2\xB5s"}, {7ns, "7ns"},     {-90s, "-1m30s"},   {24h + 1ns, "24h0m0.000000001s"},
      {quor::Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationValue, StdAndUnmarshalText) {
  EXPECT_EQ(Duration("90s").Std(), 90s);
  EXPECT_EQ(Duration("7d").Std(), 0ns);
  Duration d("1h");
  // A true Err means failure: "7d" is refused and the earlier "1h" must survive.
  EXPECT_TRUE(d.UnmarshalText("7d"));
  EXPECT_EQ(d.Text(), "1h");
  EXPECT_FALSE(d.UnmarshalText("2h"));
  EXPECT_EQ(d.Text(), "2h");
}

}  // namespace
}  // namespace torvane::config
