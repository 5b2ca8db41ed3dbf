/*
 * Pins the text of each scalar kind, of a list and of an object, then the point where reals change
 * to exponent form, both through ValueText and by calling FormatReal directly.
 */
#include "utils/value_text.hpp"

#include <gtest/gtest.h>

#include "utils/format.hpp"

namespace torvane::util {
namespace {

TEST(ValueText, GoDefaultForms) {
  const std::pair<quor::Value, std::string> cases[] = {
      {"text", "text"},
      {"", ""},
      {42, "42"},
      {-7, "-7"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {1.5, "1.5"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-2.5e-07, "-2.5e-07"},
      {1e21, "1e+21"},
      {0.0, "0"},
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {quor::Value::array({1, "a", nullptr}), "[1 a <nil>]"},
      {quor::Value{{"b", 2}, {"a", "x"}}, "map[a:x b:2]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ValueText(v), want) << v.dump();
  // A bare nullptr picks the pointer overload, while the nullptr row in the table is a null Value.
  EXPECT_EQ(ValueText(nullptr), "<nil>");
}

TEST(FormatReal, ExponentFormFollowsTheDecimalExponent) {
  EXPECT_EQ(FormatReal(999999.0), "999999");
  EXPECT_EQ(FormatReal(1e6), "1e+06");
  EXPECT_EQ(FormatReal(0.00012), "0.00012");
  // This is 9.9 times ten to the -5, whereas 0.00012 has exponent -4 and stays in decimal form.
  EXPECT_EQ(FormatReal(0.000099), "9.9e-05");
  EXPECT_EQ(FormatReal(1e100), "1e+100");
  EXPECT_EQ(Sprintf("%v", 2e6), "2e+06");
}

}  // namespace
}  // namespace torvane::util
