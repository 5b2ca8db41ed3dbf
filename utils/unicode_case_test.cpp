/*
 * Runs UnicodeLower over a table of scripts, text without case, an embedded NUL and invalid bytes,
 * comparing the exact bytes that come back.
 */
#include "utils/unicode_case.hpp"

#include <gtest/gtest.h>

namespace torvane::util {
namespace {

// The rows with non-ASCII capitals need the C.UTF-8 locale: if it cannot be opened, UnicodeLower
// returns those code points unchanged and the rows fail.
TEST(UnicodeLower, MapsEveryScriptAndKeepsWhatIsNoText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Alice@Example.COM", "alice@example.com"},
      {"\xC3\x84rger \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},                // Ärger ÖL
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},            // МИР
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},            // full-width ＡＢ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                            // Deseret, beyond the BMP
      {"\xE6\x9D\x8E\xE9\x9B\xB7", "\xE6\x9D\x8E\xE9\x9B\xB7"},            // no case: unchanged
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"X\xFF\xC3Y", "x\xFF\xC3y"},                                        // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace torvane::util
