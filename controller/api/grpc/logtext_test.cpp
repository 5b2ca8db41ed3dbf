/*
 * Checks the scrub and its text form on generated test messages: credentials vanish from nested,
 * repeated and map fields while the source message stays unchanged, long content is cut at a
 * character boundary, and a type without such fields prints untouched. Loaded supplies the message
 * for the credential test.
 */
#include "controller/api/grpc/logtext.hpp"

#include <gtest/gtest.h>

#include "testdata/scrub_test.pb.h"

namespace torvane::grpcapi {
namespace {

using grpcapi_test::Inner;
using grpcapi_test::Plain;
using grpcapi_test::Reply;

Reply Loaded() {
  Reply r;
  r.set_access_token("AT-secret");
  r.set_refresh_token("RT-secret");
  r.set_flow_token("FT-secret");
  r.set_secret("S-secret");
  r.set_qr_png("PNG-secret");
  r.set_totp_secret("TS-secret");
  r.set_totp_qr_png("TQ-secret");
  r.set_state(2);
  r.mutable_inner()->set_code("C1-secret");
  r.mutable_inner()->set_label("kept-label");
  r.mutable_inner()->add_children()->set_code("C2-secret");
  r.add_items()->set_code("C3-secret");
  (*r.mutable_by_name())["k"].set_code("C4-secret");
  (*r.mutable_tags())["code"] = "tag-value-kept";
  r.add_code("C5-secret");
  r.mutable_picked()->set_code("C6-secret");
  return r;
}

TEST(LogText, EmptiesCredentialsEverywhereAndLeavesTheReply) {
  Reply r = Loaded();
  const std::string before = r.SerializeAsString();
  std::string text = logText(r);
  // One search covers all the planted values, as each ends in secret. It also needs the emptied
  // secret and totp_secret fields to drop out of the text, since their names contain the word too.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("state: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("kept-label"), std::string::npos) << text;
  // Here code is a map key, not a field name, so its value stays.
  EXPECT_NE(text.find("tag-value-kept"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // A field with explicit presence stays present, but empty.
  EXPECT_NE(text.find("flow_token: \"\""), std::string::npos) << text;
  EXPECT_EQ(r.SerializeAsString(), before);
}

TEST(LogText, CutsLongExportContents) {
  Reply r;
  r.set_content(std::string(100000, 'x'));
  std::string text = logText(r);
  EXPECT_LT(text.size(), 1000u);
  EXPECT_NE(text.find("(100000 bytes)"), std::string::npos) << text;
  EXPECT_EQ(r.content().size(), 100000u);
  // A cut never splits a character.
  std::string multi;
  while (multi.size() < 2000) multi += "\xe4\xb8\xad";
  // multi is 2001 bytes of three-byte characters, so the cut falls at 510, a multiple of 3.
  r.set_content(multi);
  scrubForLog(&r);
  std::string cut = r.content().substr(0, r.content().find("..."));
  EXPECT_EQ(cut.size() % 3, 0u);
  EXPECT_LE(cut.size(), kLoggedContentBytes);
  // Short contents are logged whole.
  r.set_content("a,b\n");
  EXPECT_NE(logText(r).find("content: \"a,b\\n\""), std::string::npos);
}

TEST(LogText, TypesWithoutCredentialsPrintAsTheyAre) {
  Plain p;
  // The word code is only a value here; the scrub goes by field names.
  p.set_name("code");
  p.set_count(3);
  EXPECT_EQ(logText(p), p.ShortDebugString());
  EXPECT_FALSE(isCredentialField("name"));
  EXPECT_TRUE(isCredentialField("totp_qr_png"));
}

}  // namespace
}  // namespace torvane::grpcapi
