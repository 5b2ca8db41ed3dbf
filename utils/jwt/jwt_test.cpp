/*
 * Exercises claim reading on hand-made tokens: one good payload, a table of malformed ones, the
 * null and empty edge cases, and the raw decoder on its own.
 */
#include "utils/jwt/jwt.hpp"

#include <gtest/gtest.h>

namespace torvane::jwt {
namespace {

// {"sub":"u1","user_claims":"{\"root_id\":\"r1\"}","exp":1700000000}
const char* kPayload = "eyJzdWIiOiJ1MSIsInVzZXJfY2xhaW1zIjoie1wicm9vdF9pZFwiOlwicjFcIn0iLCJleHAiOjE3MDAwMDAwMDB9";

TEST(ParseJWTToken, ReadsClaimsWithoutVerifying) {
  // Header and signature are not even valid base64url here, which shows that neither is decoded.
  auto claims = ParseJWTToken(std::string("any-header.") + kPayload + ".not-a-signature");
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  EXPECT_EQ((*claims)["sub"], "u1");
  EXPECT_EQ((*claims)["user_claims"], "{\"root_id\":\"r1\"}");
  // The payload writes exp as an integer; it must come back as a real.
  EXPECT_TRUE((*claims)["exp"].is_number_float());
  EXPECT_EQ((*claims)["exp"].get<double>(), 1700000000.0);
}

TEST(ParseJWTToken, Failures) {
  struct Case {
    std::string token;
    std::string prefix;
  };
  // Byte positions count from the start of the payload, not of the token: the "+" is its byte 4.
  // Padding is refused, and a single "e" fails because six bits cannot make a byte.
  const Case cases[] = {
      {"a.b", "invalid JWT format"},
      {"a.b.c.d", "invalid JWT format"},
      {"nodots", "invalid JWT format"},
      {std::string("h.") + kPayload + "==.s", "base64 decode failed: illegal base64 data at input byte"},
      {"h.eyJh+IjoxfQ.s", "base64 decode failed: illegal base64 data at input byte 4"},
      {"h.e.s", "base64 decode failed: illegal base64 data at input byte 0"},
      {"h.WzEsMl0.s", "json unmarshal failed: "},  // [1,2]
      {"h.bm90IGpzb24.s", "json unmarshal failed: "},  // not json
      {"h.eyJhIjoxfSB4.s", "json unmarshal failed: "},  // {"a":1} x
  };
  for (const auto& c : cases) {
    auto r = ParseJWTToken(c.token);
    ASSERT_FALSE(r.ok()) << c.token;
    // rfind from position 0 is a prefix test, which leaves the rest of the message free.
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << c.token << " -> " << r.error().Text();
  }
}

TEST(ParseJWTToken, EmptyAndNullPayloads) {
  auto null_payload = ParseJWTToken("h.bnVsbA.s");  // null
  ASSERT_TRUE(null_payload.ok());
  EXPECT_TRUE(null_payload->is_object());
  EXPECT_TRUE(null_payload->empty());
  EXPECT_FALSE(ParseJWTToken("h..s").ok());  // empty payload is not JSON
}

TEST(DecodeBase64URLRaw, SkipsLineBreaksAndKeepsBytes) {
  // The values 63, 62 and 60 make 18 bits: 0xFF, 0xEF and two left over, which are dropped.
  auto r = DecodeBase64URLRaw("_-8\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("\xff\xef", 2));
}

}  // namespace
}  // namespace torvane::jwt
