// The strict check and protobuf's mapping together: what a body decodes to,
// and which bodies are refused before or by protobuf's parser.
#include "controller/api/restful/grpc/jsoncodec.hpp"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proto/master/message.pb.h"

namespace torvane::restful::codec {
namespace {

// Prints the message in protobuf's default JSON form with lowerCamelCase names, so that a decoded
// message can be compared as text. Fields without presence are left out at their default value and
// 64-bit integers come out quoted, which is why an expected string can differ from its body, as
// pageSize 20 does from "20".
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = false;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

struct Accepted {
  const char* body;
  const char* decoded;  // the message read, in the default JSON form
};

TEST(JsonCodecTest, DecodesInTheMapping) {
  const Accepted cases[] = {
      {"{}", "{}"},
      {" \t\r\n{ } \n", "{}"},
      {R"({"keyword":"x","nodeId":"n1"})", R"({"keyword":"x","nodeId":"n1"})"},
      {R"({"node_id":"n1","include_quor_bound":true})", R"({"nodeId":"n1","includeQuorBound":true})"},
      // unknown keys, also nested deeply and given twice, are skipped
      {R"({"unknown":{"a":[1,{"b":null}]},"unknown":2,"keyword":"k"})", R"({"keyword":"k"})"},
      // 64-bit integers as numbers and as strings, both ways of writing them kept
      {R"({"page":{"page":"9223372036854775807","pageSize":20}})",
       R"({"page":{"page":"9223372036854775807","pageSize":"20"}})"},
      {R"({"page":{"page":-9223372036854775808}})", R"({"page":{"page":"-9223372036854775808"}})"},
      // presence: an optional field set to its default is kept, null leaves it unset
      {R"({"enable":false})", R"({"enable":false})"},
      {R"({"enable":null,"keyword":null})", "{}"},
      {R"({"items":["a","b"],"items2":[]})", R"({"items":["a","b"]})"},
      {R"({"keyword":"\u00e9\ud83d\ude00\n"})", "{\"keyword\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\"}"},
  };
  for (const auto& tc : cases) {
    ::master::EvRuleListRequest m;
    // An Err tests true when it holds an error, so EXPECT_FALSE below means the body was accepted.
    // The message is new for each case, which keeps the fields of one body out of the next
    // comparison.
    quor::Err e = Decode(tc.body, &m);
    EXPECT_FALSE(e) << tc.body << ": " << e.Text();
    EXPECT_EQ(Json(m), tc.decoded) << tc.body;
  }
}

// The value alone cannot show presence, since enable reads as false in both messages. The first
// body spells the default out and so sets the field; the second names only keyword, so enable
// stays unset.
TEST(JsonCodecTest, OptionalPresence) {
  ::master::EvRuleListRequest set, unset;
  ASSERT_FALSE(Decode(R"({"enable":false})", &set));
  ASSERT_FALSE(Decode(R"({"keyword":""})", &unset));
  EXPECT_TRUE(set.has_enable());
  EXPECT_FALSE(unset.has_enable());
}

TEST(JsonCodecTest, MapsAndNestedMessages) {
  ::master::AuditQueryRequest m;
  // The quoted "5" is read as the integer 5, the form the mapping itself uses when it prints
  // 64-bit integers.
  ASSERT_FALSE(Decode(R"({"tags":{"a":"1","b":"2"},"rootIds":["r"],"startTime":"5"})", &m));
  EXPECT_EQ(m.tags().at("b"), "2");
  EXPECT_EQ(m.start_time(), 5);
  ::master::AuditAggRequest agg;
  ASSERT_FALSE(Decode(R"({"filter":{"keyword":"k","tags":{"x":"y"}},"top":3})", &agg));
  EXPECT_EQ(agg.filter().tags().at("x"), "y");
  EXPECT_EQ(agg.top(), 3);
  // A map value must have its declared type, here text, so a number and a null are refused, as is
  // an array in place of the map. The last body repeats a key. The map sits inside filter, so the
  // refusal has to reach into nested messages.
  for (const char* body : {R"({"filter":{"tags":{"a":1}}})", R"({"filter":{"tags":{"a":null}}})", R"({"filter":{"tags":["a"]}})",
                           R"({"filter":{"tags":{"a":"1","a":"2"}}})"}) {
    ::master::AuditAggRequest bad;
    EXPECT_TRUE(Decode(body, &bad)) << body;
  }
}

// protobuf's parser has a lower nesting limit of its own, also for values it
// ignores; deep values under unknown keys still decode.
TEST(JsonCodecTest, DeepUnknownValues) {
  // The object and 200 arrays inside it make 201 levels. Dropping the value of x must not cost the
  // known keyword beside it.
  std::string body = R"({"keyword":"k","x":)";
  for (int i = 0; i < 200; ++i) body += "[";
  for (int i = 0; i < 200; ++i) body += "]";
  body += "}";
  ::master::EvRuleListRequest m;
  quor::Err e = Decode(body, &m);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(m.keyword(), "k");
}

// Only the presence of an error is tested, not which step raised it, so a refusal may move between
// the strict check and protobuf's parser without failing here. Repeats count by field and not by
// spelling: nodeId and node_id are the same field, and a null counts as giving keyword a second
// time.
TEST(JsonCodecTest, RefusesWhatTheMappingDoesNotAllow) {
  const char* bodies[] = {
      "",  // Decode is only called for a body with bytes; alone it is no object
      "   ",
      "null",
      "[]",
      "\"x\"",
      "{",
      "{}{}",
      "{} x",
      R"({"keyword":"a",})",
      R"({"items":["a",]})",
      R"({"keyword":"a","keyword":"b"})",
      R"({"keyword":"a","keyword":null})",
      R"({"nodeId":"a","node_id":"b"})",
      R"({"page":{"page":1,"page":2}})",
      R"({keyword:"a"})",
      R"({'keyword':'a'})",
      R"({"keyword":"a"  "nodeId":"b"})",
      R"({"page":{"page":01}})",
      R"({"page":{"page":+1}})",
      R"({"page":{"page":.5}})",
      R"({"page":{"page":1.}})",
      R"({"keyword":"\x"})",
      R"({"keyword":"\ud800"})",
      R"({"keyword":"\udc00x"})",
      "{\"keyword\":\"a\nb\"}",
      "{\"keyword\":\"\xC0\xAF\"}",
      "{\"keyword\":\"\xED\xA0\x80\"}",
      "{\"keyword\":\"\xFF\"}",
      R"({"keyword":tru})",
      R"({"keyword":NaN})",
      // shapes protobuf refuses
      R"({"keyword":1})",
      R"({"page":{"page":1.5}})",
      R"({"page":{"page":"9223372036854775808"}})",
      R"({"items":"a"})",
      R"({"items":[["a"]]})",
      R"({"items":[null]})",
      R"({"items":{}})",
      R"({"enable":"yes"})",
      R"({"enable":1})",
      R"({"page":[]})",
      R"({"page":"x"})",
      R"({"keyword":true})",
      R"({"keyword":{}})",
  };
  for (const char* body : bodies) {
    ::master::EvRuleListRequest m;
    EXPECT_TRUE(Decode(body, &m)) << body;
  }
}

TEST(JsonCodecTest, DuplicateMapKeysAfterUnescaping) {
  ::master::AuditQueryRequest m;
  quor::Err e = Decode(R"({"tags":{"a":"1","\u0061":"2"}})", &m);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("map key \"a\" given twice"), std::string::npos) << e.Text();
}

TEST(JsonCodecTest, NestingLimit) {
  // Builds a body of exactly the given depth, with the object as the first level and depth - 1
  // arrays inside it: a depth of 3 gives {"x":[[]]}.
  auto nested = [](int depth) {
    std::string s = R"({"x":)";
    for (int i = 1; i < depth; ++i) s += "[";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  // Both sides of the limit are pinned: kMaxDepth levels pass and one more fails. Check is called
  // directly with a descriptor, so no message is filled.
  EXPECT_FALSE(Check(nested(kMaxDepth), ::master::EvRuleListRequest::descriptor()));
  quor::Err e = Check(nested(kMaxDepth + 1), ::master::EvRuleListRequest::descriptor());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("nesting too deep"), std::string::npos);
}

// An enum may come as its name or its number. An unknown name is no error: state stays 0, and the
// flow_token check proves that the rest of the body is still read.
TEST(JsonCodecTest, EnumsByNameOrNumberAndUnknownNamesIgnored) {
  const std::pair<const char*, int> cases[] = {
      {R"({"state":"FLOW_STATE_MFA_SETUP","flowToken":"t"})", 3},
      {R"({"state":2,"flowToken":"t"})", 2},
      {R"({"state":"NO_SUCH_STATE","flowToken":"t"})", 0},
  };
  for (const auto& [body, state] : cases) {
    ::master::User_FlowInitResult m;
    quor::Err e = Decode(body, &m);
    ASSERT_FALSE(e) << body << ": " << e.Text();
    EXPECT_EQ(static_cast<int>(m.state()), state) << body;
    EXPECT_EQ(m.flow_token(), "t");
  }
}

TEST(JsonCodecTest, EncodesDefaults) {
  ::master::EvIncidentList empty;
  EXPECT_EQ(Encode(empty), "{}");
  ::master::AuditExportResult r;
  r.set_rows(12);
  r.set_content("a<b>&c");
  EXPECT_EQ(Encode(r), R"({"rows":"12","content":"a\u003cb\u003e&c"})");
  ::master::EvRuleListRequest opt;
  opt.set_enable(false);
  EXPECT_EQ(Encode(opt), R"({"enable":false})");
  ::master::AuditExportResult bad;
  // The byte FF cannot occur in UTF-8, and a reply holding it is encoded as an empty object
  // instead of carrying the broken text.
  bad.set_content("\xFF");
  EXPECT_EQ(Encode(bad), "{}");
  ::master::EvRuleList nested;
  // One bad string costs the whole reply: the first rule's "ok" is valid, yet it is not written
  // either. C0 AF is an overlong form, which UTF-8 forbids.
  nested.add_rules()->add_node_names("ok");
  nested.add_rules()->add_node_names("\xC0\xAF");
  EXPECT_EQ(Encode(nested), "{}");
}

// Whatever the check lets through is RFC 8259 JSON.
TEST(JsonCodecTest, AcceptedBodiesAreStrictJson) {
  const char* bodies[] = {R"({"a":[1,2.5e-3,-0,true,false,null,"\u00e9"],"b":{"c":{}}})", "{\"k\":\"\xE2\x82\xAC\"}"};
  for (const char* body : bodies) {
    // The second parser judges the same bytes independently, so a leniency in Check for these
    // forms would show up as a disagreement.
    EXPECT_FALSE(Check(body, ::master::EvRuleListRequest::descriptor())) << body;
    EXPECT_TRUE(nlohmann::json::accept(body)) << body;
  }
}

}  // namespace
}  // namespace torvane::restful::codec
