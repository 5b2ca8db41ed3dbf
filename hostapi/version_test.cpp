/*
 * Runs table-driven checks on version texts in three steps: valid texts are parsed and printed
 * back, malformed ones are refused with one fixed message, and pairs of parsed versions are
 * ordered by Compare.
 */
#include "hostapi/version.hpp"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(Version, ParsesAndPrintsBack) {
  struct Case {
    std::string text;
    uint64_t major, minor;
    bool has_build;
    uint64_t number, suffix;
    std::string printed;
  };
  // A suffix of 0 means none, so v1.0.1-0 prints back as v1.0.1. A major number too large for 64
  // bits is not refused but clamped to UINT64_MAX, so the 20-digit case prints
  // 18446744073709551615.
  const Case cases[] = {
      {"v27.3.104", 27, 3, true, 104, 0, "v27.3.104"},
      {"v1.0", 1, 0, false, 0, 0, "v1.0"},
      {"v1.0.1-196912", 1, 0, true, 1, 196912, "v1.0.1-196912"},
      {"v1.0.1-0", 1, 0, true, 1, 0, "v1.0.1"},
      {"v99999999999999999999.1", UINT64_MAX, 1, false, 0, 0, "v18446744073709551615.1"},
  };
  for (const auto& c : cases) {
    auto v = InitVersion(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->Major, c.major) << c.text;
    EXPECT_EQ(v->Minor, c.minor) << c.text;
    ASSERT_EQ(v->Build_.has_value(), c.has_build) << c.text;
    if (c.has_build) {
      EXPECT_EQ(v->Build_->Number, c.number);
      EXPECT_EQ(v->Build_->Suffix, c.suffix);
    }
    EXPECT_EQ(v->ToString(), c.printed);
  }
}

TEST(Version, RefusesMalformedTexts) {
  for (const char* text : {"27.3.104", "v1", "v1.", "v1.0.", "v1.0.1.2", "v1.0-5", " v1.0", "v1.0 ", "", "v",
                           "v1..0", "v-1.0", "v1.0.1-", "v1.0.1-x", "V1.0", "v1.0.1-2-3"}) {
    auto v = InitVersion(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().Text(),
              "invalid version format, must be 'v.MAJOR.MINOR' or 'v.MAJOR.MINOR.BUILD', for example: v1.0, "
              "v1.0.1 or v1.0.1-196912");
  }
}

TEST(Version, Compares) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // A missing build sorts below build 0, so v1.0 against v1.0.0 gives 2. Parts compare as numbers,
  // not as text, which puts v1.2 below v1.10.
  const Case cases[] = {
      {"v2.0", "v1.9.9", 1},       {"v1.0", "v1.0.0", 2},  {"v1.0.1", "v1.0.1-0", 3}, {"v1.0.0", "v1.0", 1},
      {"v1.2", "v1.10", 2},        {"v1.0.2", "v1.0.1", 1}, {"v1.0.1-2", "v1.0.1-3", 2},
      {"v1.0.1-3", "v1.0.1-2", 1}, {"v1.0", "v1.0", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitVersion(c.a)->Compare(*InitVersion(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace quor
