/*
 * Checks what the seed parser refuses and how the platform answers network and node queries,
 * configuration calls, forced failures and logging. Most of the platform tests take a new platform
 * from Make, which records calls and keeps the log from echoing. The last test builds its own
 * without recording, because it checks that no calls are kept unless asked for. Tests share the
 * seed text but no platform, so a failure or a held reply set in one can't reach another.
 */
#include "host/platform.hpp"

#include <gtest/gtest.h>

namespace host {
namespace {

// The chain r1, s1, s2 puts node b two levels below its root, while a sits directly in r1 and c in
// a second root without torvane. This makes the direct, subtree, service and overall counts tell
// the filters apart.
const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: r1, name: Root one, default: true}
  - {id: s1, name: Sub, parent: r1}
  - {id: s2, name: Subsub, parent: s1}
  - {id: r2, name: Root two}
nodes:
  - {id: a, name: node-a, network: r1, torvane: true}
  - {id: b, name: node-b, network: s2, torvane: true}
  - {id: c, name: node-c, network: r2}
admin: {username: admin, email: admin@x}
)";

// Recording is switched on here because CallsOf is checked by a test; the platform's default is
// off.
std::shared_ptr<StandInPlatform> Make() {
  auto seed = ParseSeed(kSeed);
  EXPECT_TRUE(seed.ok()) << seed.error().Text();
  PlatformOptions o;
  o.log_sink = std::make_shared<LogSink>();
  o.log_sink->SetEcho(false);
  o.record_calls = true;
  return *StandInPlatform::Create(*seed, o);
}

// Each text breaks one rule, and the error must begin with the given words. The bare "seed: "
// entries leave the rest of the message open; for "torvane: maybe" that rest is the YAML library's
// own wording.
TEST(Seed, RefusesBrokenWorlds) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"networks: [{name: x}]", "seed: a network needs an id"},
      {"networks: [{id: a}, {id: a}]", "seed: network \"a\" is listed twice"},
      {"networks: [{id: a, parent: b}]", "seed: network \"a\" names an unknown parent \"b\""},
      {"networks: [{id: a, parent: b}, {id: b, parent: a}]", "seed: network \"a\" is part of a parent cycle"},
      {"networks: [{id: a}]\nnodes: [{id: n, network: z}]", "seed: node \"n\" names an unknown network \"z\""},
      {"services: [{name: t, version: 1.0}]", "seed: service \"t\": invalid version format"},
      {"- just a list", "seed: the top level must be a mapping"},
      {"nodes: [{id: n, network: a, torvane: maybe}]\nnetworks: [{id: a}]", "seed: "},
      {"networks: [{id: a}, {id: b, parent: a}]\nincidents: [{id: i, root: b}]",
       "seed: an incident \"i\" names an unknown root network \"b\""},
      {"networks: [{id: a}]\nincidents: [{root: a}]", "seed: an incident needs an id"},
      {"networks: [{id: a}]\ndeliveries: [{id: d, root: z}]", "seed: a delivery \"d\" names an unknown root network \"z\""},
      {"networks: [{id: a}]\nlabels: [{id: l, root: z}]", "seed: label \"l\" names an unknown root network \"z\""},
      {"networks: [{id: a}]\nincidents: [{id: i, root: a, minutes_ago: soon}]", "seed: "},
      // Every age has the same bound, 0 to a year in minutes.
      {"networks: [{id: a}]\nincidents: [{id: i, root: a, minutes_ago: -5}]",
       "seed: incident \"i\": minutes_ago is 0 to 527040"},
      {"networks: [{id: a}]\nincidents: [{id: i, root: a, ended_minutes_ago: 9223372036854775807}]",
       "seed: incident \"i\": ended_minutes_ago is 0 to 527040"},
      {"networks: [{id: a}]\ndeliveries: [{id: d, root: a, minutes_ago: 527041}]",
       "seed: delivery \"d\": minutes_ago is 0 to 527040"},
      {"points: [{collection: c, minutes_ago: -1}]", "seed: a point of \"c\": minutes_ago is 0 to 527040"},
      {"networks: [{id: a}]\naudit: [{root: a, operation: 27003, subject: s, minutes_ago: [1]}]",
       "seed: audit record 1: minutes_ago is 0 to 527040"},
      {"networks: [{id: a}]\naccounts: [{username: u, role: admin, root: a}]",
       "seed: account \"u\": role is networkAdmin or viewer"},
      {"networks: [{id: a}]\naccounts: [{username: u, role: viewer, root: b}]",
       "seed: account \"u\" names an unknown root network \"b\""},
  };
  for (const auto& c : cases) {
    auto s = ParseSeed(c.yaml);
    ASSERT_FALSE(s.ok()) << c.yaml;
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << s.error().Text();
  }
}

TEST(StandInPlatform, NetworksAndNodes) {
  auto p = Make();
  auto roots = p->GetNetworks();
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0].ID, "r1");

  quor::NetworkFilter only_roots;
  only_roots.RootOnly = true;
  // The second of the two roots comes back alone, while Total still counts both: it is the number
  // of matches before paging.
  auto page = p->ListNetworks(only_roots, {1, 1});
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Networks.size(), 1u);
  EXPECT_EQ(page->Networks[0].ID, "r2");
  quor::NetworkFilter children;
  children.ParentID = "s1";
  EXPECT_EQ(p->ListNetworks(children, {0, 200})->Networks.at(0).ID, "s2");

  // With the second argument true only nodes placed directly in r1 count, which is a; false takes
  // in the networks below and adds b from s2. An empty network means no limit by network, and the
  // third argument keeps the nodes with torvane: a and b out of three.
  EXPECT_EQ(p->GetNodesOfNetwork("r1", true, false)->Nodes.size(), 1u);
  EXPECT_EQ(p->GetNodesOfNetwork("r1", false, false)->Nodes.size(), 2u);
  EXPECT_EQ(p->GetNodesOfNetwork("", false, true)->Nodes.size(), 2u);
  EXPECT_EQ(p->GetNodesOfNetwork("", false, false)->Nodes.size(), 3u);
  auto b = p->GetNodesOfNetwork("s2", true, false)->Nodes.at(0);
  // Node b names only s2; its root comes from climbing s2, s1, r1.
  EXPECT_EQ(b.RootID, "r1");
  EXPECT_TRUE(b.ServiceInfo_.has_value());
}

// FailOnce is used up by a single call, while SetFailure lasts until it is set to null. The counts
// at the end include the refused calls: GetNetworks was called three times and failed twice.
TEST(StandInPlatform, CallLogAndFailureSwitch) {
  auto p = Make();
  p->FailOnce("ListAvailableServices", quor::MakeError("down once"));
  EXPECT_EQ(p->ListAvailableServices().error().Text(), "down once");
  EXPECT_TRUE(p->ListAvailableServices().ok());
  p->SetFailure("GetNetworks", quor::MakeError("down"));
  EXPECT_FALSE(p->GetNetworks().ok());
  EXPECT_FALSE(p->GetNetworks().ok());
  p->SetFailure("GetNetworks", nullptr);
  EXPECT_TRUE(p->GetNetworks().ok());
  EXPECT_EQ(p->CallsOf("GetNetworks").size(), 3u);
  EXPECT_EQ(p->CallsOf("ListAvailableServices").size(), 2u);
  EXPECT_FALSE(p->GetIAM().ok());
}

TEST(StandInPlatform, ConfigOperationsReplyAndClose) {
  auto p = Make();
  auto q = p->AddConfigOps("", quor::ServiceScopeNode, "a", {"event:\n  x"});
  ASSERT_TRUE(q.ok());
  auto reply = (*q)->Pop();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->NodeID, "a");
  // The empty answer marks the end of the replies; without the close this Pop would wait on.
  EXPECT_FALSE((*q)->Pop().has_value());  // closed
  auto ops = *p->ListConfigOps("", quor::ServiceScopeNode, "a");
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_TRUE(p->UpdateConfigOp("", quor::ServiceScopeNode, "a", ops[0].ID, "event:\n  y").ok());
  EXPECT_EQ(p->ListConfigOps("", quor::ServiceScopeNode, "a")->at(0).ConfigParams, "event:\n  y");
  EXPECT_FALSE(p->UpdateConfigOp("", quor::ServiceScopeNode, "a", "nope", "z").ok());

  // While replies are held, the queue gives one answer and then stays open.
  p->HoldReplies("a", true);
  auto held = p->DeleteConfigOps("", quor::ServiceScopeNode, "a", {ops[0].ID});
  ASSERT_TRUE(held.ok());
  (*held)->Pop();
  bool timed_out = false;
  (*held)->PopFor(std::chrono::milliseconds(10), &timed_out);
  // Running out of the 10 milliseconds, rather than ending early, shows that the queue wasn't
  // closed. Releasing the replies closes it, so the Pop after that returns empty instead of
  // blocking.
  EXPECT_TRUE(timed_out);
  p->ReleaseHeldReplies();
  EXPECT_FALSE((*held)->Pop().has_value());
  EXPECT_TRUE(p->ListConfigOps("", quor::ServiceScopeNode, "a")->empty());
}

TEST(StandInPlatform, LoggerWritesLevelAndChannel) {
  auto p = Make();
  p->log_sink()->SetCapture(true);
  // Trace lies below debug, so "hidden" is dropped and two of the three lines are captured.
  p->log_sink()->SetMinLevel(quor::LogLevel::kDebug);
  auto loggers = *p->InitLogger();
  loggers.R->Trace("hidden");
  loggers.R->Info("hello");
  loggers.A->Warn("careful");
  auto lines = p->log_sink()->Captured();
  ASSERT_EQ(lines.size(), 2u);
  // Searches inside the line, so whatever stands before the level is left open.
  EXPECT_NE(lines[0].find(" INFO [R] hello"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN [A] careful"), std::string::npos);
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// A long-running host holds no call log and only the newest event points.
TEST(Platform, KeepsNoCallLogUnlessAskedAndBoundsWhatItHolds) {
  auto seed = ParseSeed(kSeed);
  ASSERT_TRUE(seed.ok());
  PlatformOptions o;
  o.log_sink = std::make_shared<LogSink>();
  o.log_sink->SetEcho(false);
  auto p = *StandInPlatform::Create(*seed, o);
  // Three times the limit is written, so old points must have been dropped for the bounds below to
  // hold.
  const int n = 3 * static_cast<int>(StandInPlatform::kKeptInMemory);
  std::vector<quor::EventPoint> batch(100);
  for (auto& pt : batch) pt.Item = "cpu";
  for (int i = 0; i < n / 100; ++i) {
    // Only the last point of the reused batch carries the batch number, so the newest point held
    // tells which write it came from.
    batch.back().Tags["i"] = std::to_string(i);
    ASSERT_FALSE(p->WriteEventPoints("a", batch));
  }
  EXPECT_TRUE(p->Calls().empty());
  auto points = p->EventPoints();
  // A quarter above the limit is allowed, so old points need not be dropped at every write. Were
  // the limit 1000, between 1000 and 1250 points would pass.
  EXPECT_LE(points.size(), StandInPlatform::kKeptInMemory + StandInPlatform::kKeptInMemory / 4);
  EXPECT_GE(points.size(), StandInPlatform::kKeptInMemory);
  EXPECT_EQ(points.back().second.Tags.at("i"), std::to_string(n / 100 - 1));
}

}  // namespace
}  // namespace host
