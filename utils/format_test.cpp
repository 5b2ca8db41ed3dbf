#include "utils/format.hpp"

#include <gtest/gtest.h>

namespace torvane::util {
namespace {

TEST(Sprintf, Verbs) {
  quor::Err e = quor::MakeError("boom");
  struct Case {
    std::string got, want;
  };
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
  quor::Err wrapped = Errorf("step %v: %w", other, cause);
  EXPECT_EQ(wrapped.Text(), "step other: inner");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(wrapped.Is(other));
  quor::Err plain = Errorf("step: %v", cause);
  EXPECT_FALSE(plain.Is(cause));
  EXPECT_EQ(Errorf("100%% %w", cause).Text(), "100% inner");
  EXPECT_TRUE(Errorf("100%% %w", cause).Is(cause));
}

TEST(Utf8, CountsAndRepairs) {
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("中文"), 2u);
  EXPECT_EQ(CodePointCount("\xff\xfe"), 2u);
  EXPECT_EQ(ValidUtf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Utf8, EncodesAtEveryLengthBoundary) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},         {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, want] : cases) {
    std::string got = "x";
    AppendUtf8(cp, &got);
    EXPECT_EQ(got, "x" + want) << cp;
  }
}

}  // namespace
}  // namespace torvane::util
