/*
 * Checks how error records are made, written, read back, adopted and routed to log functions.
 * Tests that need a factory get a fresh one from Torvane(), so loggers set in one test do not
 * reach another. Random trace ids are matched against kUuid or spliced into the expected JSON,
 * which allows whole texts to be compared. The routing test records logger calls in vectors and
 * compares their order.
 */
#include "errors/error.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "utils/format.hpp"

namespace torvane::errors {
namespace {

// The fixed 4 is the UUID version digit, and [89ab] is the range that the standard variant bits
// allow.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::shared_ptr<Instance> Torvane() { return Register("torvane").value(); }

TEST(ValidCode, Pattern) {
  for (const char* ok : {"shared.auth.permission_denied", "shared.auth.mfa.needed", "a.b.c", "x1.a_.y_2"})
    EXPECT_TRUE(ValidCode(ok)) << ok;
  // Among the broken rules, "shared.auth" has two segments where three are needed, "shared.auth."
  // ends in an empty segment, and "a.b.1c" starts one with a digit.
  for (const char* bad : {"shared.auth", "Shared.auth.x", "shared..auth.x", "shared.auth.", ".a.b.c", "a.b.1c",
                          "a.b.c-d", ""})
    EXPECT_FALSE(ValidCode(bad)) << bad;
}

TEST(Register, RefusesBadServiceNames) {
  EXPECT_TRUE(Register("torvane").ok());
  auto bad = Register("Tor-vane");
  ASSERT_FALSE(bad.ok());
  // The name is shown in quotes, and the refusal comes back as a result instead of an exception.
  EXPECT_EQ(bad.error().Text(), "errors: invalid service name \"Tor-vane\"");
}

TEST(New, ValidCodeWithoutOptions) {
  auto e = Torvane()->New("shared.auth.permission_denied");
  EXPECT_EQ(e->Code, "shared.auth.permission_denied");
  EXPECT_TRUE(e->Meta.empty());
  EXPECT_EQ(e->Reason, "");
  EXPECT_EQ(*e->Chain, std::vector<std::string>{"torvane"});
  EXPECT_TRUE(std::regex_match(e->TraceID, kUuid)) << e->TraceID;
  // The empty meta and reason must be missing from the JSON altogether, not written as empty
  // values.
  EXPECT_EQ(e->Marshal(), "{\"code\":\"shared.auth.permission_denied\",\"chain\":[\"torvane\"],\"trace_id\":\"" +
                              e->TraceID + "\"}");
  EXPECT_NE(Torvane()->New("a.b.c")->TraceID, e->TraceID);
}

TEST(New, InvalidCodeBecomesInternal) {
  auto plain = Torvane()->New("shared.auth");
  EXPECT_EQ(plain->Code, "shared.system.internal");
  EXPECT_EQ(plain->Meta.at("invalid_code"), "shared.auth");
  EXPECT_EQ(plain->Reason, "invalid error code \"shared.auth\"");
  // The raw newline comes back as a backslash and an n, because %q escapes it, and the caller's
  // reason follows after a colon.
  auto with_reason = Torvane()->New("bad\ncode", {WithReason("why")});
  EXPECT_EQ(with_reason->Reason, "invalid error code \"bad\\ncode\": why");
}

TEST(New, OptionsApplyInOrder) {
  // The repeated key and reason show that the later option wins. "a" is added last yet written
  // first, because Meta is a sorted map.
  auto e = Torvane()->New("a.b.c", {WithMeta("k", "1"), WithMeta("k", "2"), WithReason("r1"), WithReason("r2"),
                                     WithMeta("a", "x")});
  EXPECT_EQ(e->Meta.at("k"), "2");
  EXPECT_EQ(e->Reason, "r2");
  EXPECT_EQ(e->Marshal(), "{\"code\":\"a.b.c\",\"meta\":{\"a\":\"x\",\"k\":\"2\"},\"reason\":\"r2\",\"chain\":[\"torvane\"],"
                          "\"trace_id\":\"" + e->TraceID + "\"}");
}

TEST(Error, TextForm) {
  Error e;
  e.Code = "shared.auth.permission_denied";
  EXPECT_EQ(e.Message(), "shared.auth.permission_denied");
  // No chain has been set yet, so there is no first entry and the origin is empty.
  EXPECT_EQ(e.Origin(), "");
  e.Meta = {{"point", "event.write"}, {"a", "1"}};
  e.Chain = std::vector<std::string>{"torvane", "gw"};
  e.TraceID = "T";
  e.Reason = "R";
  EXPECT_EQ(e.Message(), "shared.auth.permission_denied {a=1,point=event.write} [torvane>gw] trace=T: R");
  EXPECT_EQ(e.Origin(), "torvane");
}

TEST(Error, JsonWithoutChainAndWithBadUtf8) {
  Error e;
  e.Code = "a.b.c";
  // The byte 0xFF occurs in no valid UTF-8 text, so it is replaced by U+FFFD, which is the three
  // bytes EF BF BD. The chain that was not set must appear as null and not as an empty list.
  e.Reason = "bad \xff byte";
  EXPECT_EQ(e.Marshal(), "{\"code\":\"a.b.c\",\"reason\":\"bad \xEF\xBF\xBD byte\",\"chain\":null,\"trace_id\":\"\"}");
}

TEST(FromError, Cases) {
  auto eh = Torvane();
  EXPECT_EQ(eh->FromError(quor::Err()), nullptr);

  auto rec = eh->New("a.b.c");
  // Wrapping with %w keeps the record reachable in the error chain, which is how FromError finds
  // it.
  quor::Err wrapped = util::Errorf("outer: %w", quor::Err(rec));
  auto got = eh->FromError(wrapped);
  EXPECT_EQ(got, rec);  // same record, wrapper dropped
  EXPECT_EQ(*got->Chain, std::vector<std::string>{"torvane"});  // already ends with us

  // Built by hand, since New would put "torvane" into the chain and a random trace id into the
  // record, leaving nothing for Adopt to show.
  auto foreign = std::make_shared<Error>();
  foreign->Code = "x.y.z";
  foreign->Chain = std::vector<std::string>{"other"};
  foreign->TraceID = "keep";
  got = eh->FromError(quor::Err(foreign));
  EXPECT_EQ(*got->Chain, (std::vector<std::string>{"other", "torvane"}));
  EXPECT_EQ(got->TraceID, "keep");

  // An error that holds no record and whose text is no JSON object takes the last path: an
  // internal record with the text as its reason.
  got = eh->FromError(quor::MakeError("plain failure"));
  EXPECT_EQ(got->Code, "shared.system.internal");
  EXPECT_EQ(got->Reason, "plain failure");
  EXPECT_EQ(*got->Chain, std::vector<std::string>{"torvane"});
}

TEST(FromErrorString, Cases) {
  auto eh = Torvane();
  struct Case {
    std::string text;
    std::string code;
    std::vector<std::string> chain;
    std::string reason;
    // True where the input carries the trace id "t1", which must survive; otherwise a new random
    // one is expected.
    bool keeps_trace;
  };
  // The first five texts are records, since a marking key is present; an empty code still counts
  // as one and becomes the internal code. From {} on there is no usable record, so the whole text
  // is expected as the reason. A null or a numeric code falls in this second group.
  const Case cases[] = {
      {R"({"code":"a.b.c","chain":["x","torvane"],"trace_id":"t1"})", "a.b.c", {"x", "torvane"}, "", true},
      {R"(  {"code":"a.b.c","chain":["x"],"trace_id":"t1"} )", "a.b.c", {"x", "torvane"}, "", true},
      {R"({"code":"a.b.c","reason":"r"})", "a.b.c", {"torvane"}, "r", false},
      {R"({"code":"","chain":["x"],"trace_id":"t1","reason":"kept"})", "shared.system.internal", {"x", "torvane"}, "kept", true},
      {R"({"chain":[]})", "shared.system.internal", {"torvane"}, "", false},
      {R"({})", "shared.system.internal", {"torvane"}, "{}", false},
      {R"({"other":1})", "shared.system.internal", {"torvane"}, R"({"other":1})", false},
      {R"({"code":null})", "shared.system.internal", {"torvane"}, R"({"code":null})", false},
      {R"({"code":5})", "shared.system.internal", {"torvane"}, R"({"code":5})", false},
      {R"(x{"code":"a.b.c"})", "shared.system.internal", {"torvane"}, R"(x{"code":"a.b.c"})", false},
      {"", "shared.system.internal", {"torvane"}, "", false},
  };
  for (const auto& c : cases) {
    auto got = eh->FromErrorString(c.text);
    EXPECT_EQ(got->Code, c.code) << c.text;
    EXPECT_EQ(*got->Chain, c.chain) << c.text;
    EXPECT_EQ(got->Reason, c.reason) << c.text;
    if (c.keeps_trace) EXPECT_EQ(got->TraceID, "t1") << c.text;
    else EXPECT_TRUE(std::regex_match(got->TraceID, kUuid)) << c.text;
  }
}

TEST(CodeOf, FindsFirstRecord) {
  auto rec = Torvane()->New("a.b.c");
  // The code is found through the wrapper; a plain error and no error at all both give an empty
  // string.
  EXPECT_EQ(CodeOf(util::Errorf("x: %w", quor::Err(rec))), "a.b.c");
  EXPECT_EQ(CodeOf(quor::MakeError("plain")), "");
  EXPECT_EQ(CodeOf(quor::Err()), "");
}

TEST(LogRouting, ExactThenLongestWildcardThenDefault) {
  auto eh = Torvane();
  std::vector<std::string> calls;
  auto tag = [&](std::string name) {
    return [&calls, name](const std::vector<std::any>& v) {
      // any_cast needs the exact stored type, so this also checks that LogEvent hands over an
      // ErrorPtr; another type would throw.
      auto rec = std::any_cast<ErrorPtr>(v.at(0));
      calls.push_back(name + ":" + rec->Code);
    };
  };
  std::vector<std::string> stacks;
  auto stack = [&](const std::vector<std::any>& v) { stacks.push_back(std::any_cast<std::string>(v.at(0))); };

  eh->New("shared.auth.mfa.needed");  // nothing set: nothing called
  EXPECT_TRUE(calls.empty());

  // Both wildcards fit "shared.auth.mfa.needed", and the longer prefix must win although it was
  // set last; "torvane.x.y" fits neither and goes to the default.
  eh->SetDefaultLogger(tag("default"), nullptr)
      .SetLogger("shared.*", tag("shared"), nullptr)
      .SetLogger("shared.auth.*", tag("auth"), stack);
  eh->New("shared.auth.mfa.needed");
  eh->New("shared.request.param_invalid");
  eh->New("torvane.x.y");
  // Once set, the exact entry takes this code away from the "shared.auth." prefix, which still
  // fits it.
  eh->SetLogger("shared.auth.mfa.needed", tag("exact"), nullptr);
  eh->New("shared.auth.mfa.needed");
  eh->SetLogger("shared.auth.*", tag("auth2"), nullptr);  // replaces in place
  eh->New("shared.auth.access_token_invalid");
  EXPECT_EQ(calls, (std::vector<std::string>{"auth:shared.auth.mfa.needed", "shared:shared.request.param_invalid",
                                             "default:torvane.x.y", "exact:shared.auth.mfa.needed",
                                             "auth2:shared.auth.access_token_invalid"}));
  // Just the first event sent to "auth" adds a stack: the exact entry and the replaced wildcard
  // have a null stack function, as have "shared" and the default.
  EXPECT_EQ(stacks.size(), 1u);

  // Adopted records are logged without a stack.
  calls.clear();
  // The star alone is an empty prefix, so it takes "zz.y.x" ahead of the default. A stack function
  // is set on purpose, so that the empty list below is due to the record being adopted.
  eh->SetLogger("*", tag("all"), stack);
  stacks.clear();
  eh->FromErrorString(R"({"code":"zz.y.x"})");
  EXPECT_EQ(calls, std::vector<std::string>{"all:zz.y.x"});
  EXPECT_TRUE(stacks.empty());
}

}  // namespace
}  // namespace torvane::errors
