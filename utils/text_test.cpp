/*
 * Checks the UTF-8 helpers at the edges of each encoded length and on malformed bytes, then the
 * two trims and the ASCII folding. Inputs are mostly written as hex escapes so that the exact
 * bytes are visible. Quote renders them in the failure messages of the table tests for decoding
 * and trimming.
 */
#include "utils/text.hpp"

#include "utils/format.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace torvane::util {
namespace {

TEST(Utf8, CountsAndRepairs) {
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("中文"), 2u);
  EXPECT_EQ(CodePointCount("\xff\xfe"), 2u);
  EXPECT_EQ(ValidUtf8("a\xffz"), "a\xEF\xBF\xBDz");
  // ED is refused as a lead here, and the A0 and 80 after it cannot start a sequence, so each byte
  // gets its own U+FFFD.
  EXPECT_EQ(ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Utf8, EncodesAtEveryLengthBoundary) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},         {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, want] : cases) {
    // Starting from "x" shows that AppendUtf8 adds to the string and does not replace it.
    std::string got = "x";
    AppendUtf8(cp, &got);
    EXPECT_EQ(got, "x" + want) << cp;
  }
}

TEST(Utf8, DecodeRejectsWhatIsNotUtf8) {
  // The rejected rows cover overlong forms, a surrogate, a value past U+10FFFF, bytes that cannot
  // lead, a cut sequence and a wrong continuation byte.
  const std::pair<std::string, size_t> cases[] = {
      {"a", 1},          {"\xC3\xA9", 2},     {"\xE4\xB8\xAD", 3}, {"\xF0\x9F\x98\x80", 4},
      {"\xC0\x80", 0},   {"\xE0\x80\xA0", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0},
      {"\xF8\x88\x80", 0}, {"\x80", 0},        {"\xE4\xB8", 0},     {"\xE4\x41\x41", 0},
  };
  for (const auto& [text, want] : cases) {
    uint32_t cp;
    EXPECT_EQ(DecodeUtf8(text, 0, &cp), want) << Quote(text);
    EXPECT_EQ(Utf8Step(text, 0), want ? want : 1) << Quote(text);
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  r1\t\n", "r1"},
      {"\xC2\xA0r 1\xE3\x80\x80", "r 1"},               // U+00A0 ... U+3000
      {"\xE2\x80\x80x\xE2\x80\xA8\xE2\x81\x9F", "x"},  // U+2000, U+2028, U+205F
      {"\xC2\x85\xE1\x9A\x80x", "x"},                   // U+0085, U+1680
      {" \t ", ""},
      {"", ""},
      {" \xff ", "\xff"},            // an invalid byte is kept
      {"\xE2\x80 x", "\xE2\x80 x"},  // a cut sequence is no space
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B is not White_Space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
  EXPECT_EQ(TrimAsciiSpace("\v\f a b \r\n"), "a b");
  // The literal is split because a hex escape would otherwise take the "a" as another digit.
  EXPECT_EQ(TrimAsciiSpace("\xC2\xA0" "a"), "\xC2\xA0" "a");
  EXPECT_EQ(TrimAsciiSpace(" \t"), "");
}

TEST(Fold, AsciiOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9"));  // no Unicode folding
  // These two differ by 0x20, just as the cases of a letter do, so folding by that bit alone would
  // match them.
  EXPECT_FALSE(EqualFold("[", "{"));                  // only letters fold
  EXPECT_TRUE(HasPrefixFold("<!DOCTYPE html>", "<!doctype"));
  EXPECT_FALSE(HasPrefixFold("<!DOC", "<!doctype"));
  EXPECT_EQ(AsciiLower("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
  EXPECT_EQ(AsciiUpper("MiXeD-1"), "MIXED-1");
}

}  // namespace
}  // namespace torvane::util
