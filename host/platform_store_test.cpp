// The platform's own state across a restart: a new platform over the same
// file finds the configuration and applied operations of the old.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "host/platform.hpp"

namespace host {
namespace {

// Both nodes hang under the one root, so a test can send a request for one node's operation to the
// other.
const char* kSeed = R"(
services: [{name: torvane, version: v27.3.104}]
networks: [{id: r1, name: Root}]
nodes:
  - {id: a, name: node-a, network: r1, torvane: true}
  - {id: b, name: node-b, network: r1, torvane: true}
admin: {username: admin}
)";

class PlatformStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template must be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/platform-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds a platform over the test's directory; calling it again once the earlier platform is
  // gone plays a restart. Checks here are EXPECT because ASSERT can't be used in a function that
  // returns a value. A failed creation gives null, which the tests catch with ASSERT_TRUE(p).
  std::shared_ptr<StandInPlatform> Open() {
    auto seed = ParseSeed(kSeed);
    EXPECT_TRUE(seed.ok());
    PlatformOptions o;
    o.docdb_path = dir_ + "/torvane.db";
    o.tsdb_path = dir_ + "/torvane.db";
    o.log_sink = std::make_shared<LogSink>();
    o.log_sink->SetEcho(false);
    auto p = StandInPlatform::Create(*seed, o);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : nullptr;
  }

  std::string dir_;
};

quor::EventPoint Point(std::string item, int64_t sec, double failed) {
  quor::EventPoint p;
  p.Item = std::move(item);
  p.Tags = {{"Check", "log_audit"}};
  p.Fields = {{"failed", failed}};
  p.Time_ = quor::Time::Unix(sec);
  return p;
}

// The inner block destroys the first platform before the second opens the file, so what is found
// afterwards can only have come from disk.
TEST_F(PlatformStateTest, SurvivesARestart) {
  std::string first;
  {
    auto p = Open();
    ASSERT_TRUE(p);
    // The explicit length 3 keeps the zero byte and the z; without it the string would end after
    // its first byte.
    ASSERT_TRUE(p->AddConfigOps("", quor::ServiceScopeNode, "a", {"event:\n  x", std::string("\xff\0z", 3)}).ok());
    first = p->ConfigOps()["a"][0].ID;
    ASSERT_TRUE(p->UpdateConfigOp("", quor::ServiceScopeNode, "a", first, "event:\n  y").ok());
    // An Err is true when it holds an error, so ASSERT_FALSE here means the call succeeded.
    ASSERT_FALSE(p->ApplyOps(quor::ServiceScopeNode, {"a"}, "set_config", "k: v\n"));
    ASSERT_FALSE(p->WriteEventPoints("", {Point("torvane.scan", 100, 2), Point("torvane.tamper", 50, 1)}));
  }
  auto p = Open();
  ASSERT_TRUE(p);
  // A copy, so ops[1].ID still holds the deleted identifier when the newly given one is compared
  // with it below.
  auto ops = p->ConfigOps()["a"];
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].ID, first);
  EXPECT_EQ(ops[0].ConfigParams, "event:\n  y");
  EXPECT_EQ(ops[1].ConfigParams, std::string("\xff\0z", 3));  // bytes as they were

  // Identifiers are never given twice, even after the newest was deleted.
  ASSERT_TRUE(p->DeleteConfigOps("", quor::ServiceScopeNode, "a", {ops[1].ID}).ok());
  auto added = p->AddConfigOps("", quor::ServiceScopeNode, "a", {"log: z"});
  ASSERT_TRUE(added.ok());
  EXPECT_NE(p->ConfigOps()["a"].back().ID, ops[1].ID);

  auto applied = p->AppliedOps("a");
  ASSERT_TRUE(applied.ok());
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_EQ((*applied)[0].Text, "k: v\n");

  auto db = p->InitTSDB("");
  ASSERT_TRUE(db.ok());
  auto scan = (*db)->FindOrCreateCollection("torvane.scan", {});
  ASSERT_TRUE(scan.ok());
  auto points = (*scan)->Query({});
  ASSERT_TRUE(points.ok());
  // Two points were written under different items; only the one whose item is the collection's
  // name comes back.
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].At, quor::Time::Unix(100));
  EXPECT_EQ((*points)[0].Fields.at("failed"), 2.0);
}

// Each refused call is followed by a look at the reopened file, so a change made before the
// refusal would show.
TEST_F(PlatformStateTest, RefusalsChangeNothing) {
  auto p = Open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->AddConfigOps("", quor::ServiceScopeNode, "a", {"event:\n  x"}).ok());
  const std::string id = p->ConfigOps()["a"][0].ID;
  // One unknown identifier refuses the whole delete, in memory and in the file.
  EXPECT_FALSE(p->DeleteConfigOps("", quor::ServiceScopeNode, "a", {id, "op-none"}).ok());
  EXPECT_FALSE(p->UpdateConfigOp("", quor::ServiceScopeNode, "b", id, "event:").ok());  // another node's
  // Node "a" exists and comes first; the unknown "ghost" must still keep the operation from "a",
  // as the empty list at the end confirms.
  EXPECT_EQ(p->ApplyOps(quor::ServiceScopeNode, {"a", "ghost"}, "set_config", "x").Text(), "node \"ghost\" not found");
  EXPECT_TRUE(p->ApplyOps(quor::ServiceScope::kRoot, {"a"}, "set_config", "x"));
  // Releases the old platform first; assigning directly would open the second while the first
  // still held the file.
  p.reset();
  p = Open();
  ASSERT_EQ(p->ConfigOps()["a"].size(), 1u);
  EXPECT_EQ(p->ConfigOps()["a"][0].ConfigParams, "event:\n  x");
  EXPECT_TRUE(p->AppliedOps("a")->empty());
}

// With a limit of 64, the loop applies "0" to "68"; the five oldest, "0" to "4", drop out and "5"
// becomes the front.
TEST_F(PlatformStateTest, AppliedOperationsKeepTheNewest) {
  auto p = Open();
  ASSERT_TRUE(p);
  for (int i = 0; i < kMaxAppliedOpsPerNode + 5; ++i)
    ASSERT_FALSE(p->ApplyOps(quor::ServiceScopeNode, {"b"}, "set_config", std::to_string(i)));
  auto applied = p->AppliedOps("b");
  ASSERT_EQ(applied->size(), static_cast<size_t>(kMaxAppliedOpsPerNode));
  EXPECT_EQ(applied->front().Text, "5");
  EXPECT_EQ(applied->back().Text, std::to_string(kMaxAppliedOpsPerNode + 4));
}

TEST_F(PlatformStateTest, PassOnRequestNeedsARegisteredLoop) {
  auto p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->RequestResync([](quor::Err) {}).Text(), "the controller runs no reconcile loop");
  int asked = 0;
  // The handler answers at once with a null error, so both the count and the callback's result can
  // be checked without waiting.
  ASSERT_FALSE(p->SetResyncHandler([&](quor::QuorController::ResyncDone done) {
    ++asked;
    done(nullptr);
  }));
  bool answered = false;
  EXPECT_FALSE(p->RequestResync([&](quor::Err e) { answered = !e; }));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(answered);
  // An empty handler takes the registration back, and requests are refused again.
  ASSERT_FALSE(p->SetResyncHandler({}));
  EXPECT_TRUE(p->RequestResync([](quor::Err) {}));
}

}  // namespace
}  // namespace host
