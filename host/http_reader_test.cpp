/*
 * Checks percent-decoding of URL paths against a table of good and malformed escapes, then the
 * splitting of request targets into raw path and query.
 */
#include "host/http_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

TEST(DecodePathTest, Table) {
  struct Case {
    const char* raw;
    bool ok;
    // A string, not a pointer, so that the wanted text can hold a zero byte: the %00 row passes
    // its length, 5.
    std::string want;
  } cases[] = {
      {"/a%20b", true, "/a b"},   {"/a+b", true, "/a+b"},         {"/%2e%2E/x", true, "/../x"},
      {"/a%2Fb", true, "/a/b"},   {"/nul%00", true, std::string("/nul\0", 5)},
      {"/%zz", false, ""},        {"/%4", false, ""},              {"/%", false, ""},
      {"/%e4%b8%ad", true, "/\xe4\xb8\xad"},
  };
  for (const auto& tc : cases) {
    std::string out;
    EXPECT_EQ(DecodePath(tc.raw, &out), tc.ok) << tc.raw;
    // What a failed decode leaves in the output is not pinned down.
    if (tc.ok) {
      EXPECT_EQ(out, tc.want) << tc.raw;
    }
  }
  std::string raw, query;
  ASSERT_TRUE(SplitTarget("/p?q=1&r", &raw, &query));
  EXPECT_EQ(raw, "/p");
  EXPECT_EQ(query, "q=1&r");
  ASSERT_TRUE(SplitTarget("http://host:1/p/q?x", &raw, &query));
  EXPECT_EQ(raw, "/p/q");
  EXPECT_EQ(query, "x");
  // An absolute target without a path must yield "/", not an empty path.
  ASSERT_TRUE(SplitTarget("http://host", &raw, &query));
  EXPECT_EQ(raw, "/");
  ASSERT_TRUE(SplitTarget("*", &raw, &query));
  EXPECT_FALSE(SplitTarget("relative", &raw, &query));
}

}  // namespace
}  // namespace host
