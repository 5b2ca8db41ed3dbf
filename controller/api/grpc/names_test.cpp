/*
 * Tests the name look-ups against a platform object built from a small seed, and the object-name
 * rules against a table of inputs. The fixture makes a new platform for each test and has it
 * record its calls, so the tests can check which requests resolveNames makes as well as what it
 * returns. The name rules need no platform and run outside the fixture.
 */
#include "controller/api/grpc/names.hpp"

#include <gtest/gtest.h>

#include "errors/error.hpp"
#include "host/platform.hpp"

namespace torvane::grpcapi {
namespace {

// s1 is a child of r1, so node b has to turn up under root r1, while node c under r2 must not.
const char* kSeed = R"(
networks:
  - {id: r1, name: Root one, default: true}
  - {id: s1, name: Sub, parent: r1}
  - {id: r2, name: Root two}
nodes:
  - {id: a, name: node-a, network: r1}
  - {id: b, name: node-b, network: s1}
  - {id: c, name: node-c, network: r2}
)";

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seed = host::ParseSeed(kSeed);
    // A fatal assertion ends SetUp here, before a failed seed would be dereferenced below.
    ASSERT_TRUE(seed.ok()) << seed.error().Text();
    host::PlatformOptions o;
    o.log_sink = std::make_shared<host::LogSink>();
    o.log_sink->SetEcho(false);
    o.record_calls = true;
    platform = *host::StandInPlatform::Create(*seed, o);
  }
  std::shared_ptr<host::StandInPlatform> platform;
};

TEST_F(NamesTest, ResolvesTheRootAndItsNodes) {
  names n = resolveNames(*platform, "r1");
  EXPECT_EQ(n.root("r1"), "Root one");
  EXPECT_EQ(n.root("r2"), "");
  EXPECT_EQ(n.node("a"), "node-a");
  EXPECT_EQ(n.node("b"), "node-b");  // subnetworks belong to the root
  EXPECT_EQ(n.node("c"), "");
  EXPECT_EQ(n.nodeNames({"a", "zz", "b"}), (std::vector<std::string>{"node-a", "node-b"}));
  // One bounded look-up of the root, one node listing.
  auto nets = platform->CallsOf("ListNetworks");
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].args[2], "0");
  EXPECT_EQ(nets[0].args[3], "1");
  auto nodes = platform->CallsOf("GetNodesOfNetwork");
  ASSERT_EQ(nodes.size(), 1u);
  // The two false flags are recorded as empty strings.
  EXPECT_EQ(nodes[0].args, (std::vector<std::string>{"r1", "", ""}));
}

TEST_F(NamesTest, EmptyRootAsksNothing) {
  names n = resolveNames(*platform, "");
  EXPECT_TRUE(n.roots.empty());
  EXPECT_TRUE(n.nodes.empty());
  EXPECT_EQ(n.node("a"), "");
  // Empty maps alone would not show that nothing was asked, since failed requests leave them empty
  // as well.
  EXPECT_TRUE(platform->Calls().empty());
}

TEST_F(NamesTest, PlatformFailuresLeaveNamesEmpty) {
  platform->SetFailure("GetNodesOfNetwork", quor::MakeError("down"));
  names n = resolveNames(*platform, "r1");
  EXPECT_EQ(n.root("r1"), "Root one");
  EXPECT_EQ(n.node("a"), "");
  // Clearing the first failure before setting the second makes each look-up fail alone, which
  // shows that neither one stops the other.
  platform->SetFailure("GetNodesOfNetwork", nullptr);
  platform->SetFailure("ListNetworks", quor::MakeError("down"));
  n = resolveNames(*platform, "r1");
  EXPECT_EQ(n.root("r1"), "");
  EXPECT_EQ(n.node("a"), "node-a");
}

TEST(CheckObjectName, Rules) {
  // This is 128 characters but 256 bytes, so a limit counted in bytes would reject it.
  const std::string twoByte128 = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
    return s;
  }();
  // The row of blanks, tab and newline holds control characters yet expects the missing-name
  // error, because trimming comes first. The rows of 129 sit one past the limit, next to rows of
  // 128 that pass.
  struct Case {
    std::string in;
    std::string want;  // the stored name, or the error code
    bool ok;
    std::string reason;
  } cases[] = {
      {"  rule  ", "rule", true, ""},
      {"\xe3\x80\x80rule\xc2\xa0", "rule", true, ""},  // Unicode blanks trimmed too
      {"a b", "a b", true, ""},
      {twoByte128, twoByte128, true, ""},
      {std::string(128, 'x'), std::string(128, 'x'), true, ""},
      {"caf\xc3\xa9 \xc2\x85x", "caf\xc3\xa9 \xc2\x85x", true, ""},  // code points from 128 up pass
      {"", "shared.request.required_field_missing", false, "a name is required"},
      {"  \t\n ", "shared.request.required_field_missing", false, "a name is required"},
      {twoByte128 + "\xc3\xa9", "shared.request.param_overflow", false, "a name is at most 128 characters"},
      {std::string(129, 'x'), "shared.request.param_overflow", false, "a name is at most 128 characters"},
      {std::string(129, '\xff'), "shared.request.param_overflow", false, "a name is at most 128 characters"},
      {"a\tb", "shared.request.param_invalid", false, "a name holds no control character"},
      {"a\x7f", "shared.request.param_invalid", false, "a name holds no control character"},
      {"a\x01", "shared.request.param_invalid", false, "a name holds no control character"},
      // The length rule comes before the control-character rule.
      {std::string(129, '\x01'), "shared.request.param_overflow", false, "a name is at most 128 characters"},
  };
  for (const auto& c : cases) {
    auto got = checkObjectName("name", c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
      // A passing row has no error record to inspect.
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.in;
    auto rec = got.error().As<errors::Error>();
    // Fatal, because the lines after it read through rec.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.want) << c.in;
    EXPECT_EQ(rec->Reason, c.reason) << c.in;
    EXPECT_EQ(rec->Meta.at("field"), "name");
  }
}

}  // namespace
}  // namespace torvane::grpcapi
