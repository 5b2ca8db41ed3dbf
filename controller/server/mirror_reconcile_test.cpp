#include "controller/server/mirror_reconcile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/kit/memory_logger.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::server {
namespace {

using namespace std::chrono_literals;
using quor::LogLevel;
using testkit::MemoryLogger;

// Polls every millisecond. The check after the deadline catches a condition that came true during
// the last sleep.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

int Count(const std::vector<std::string>& calls, const std::string& prefix) {
  int n = 0;
  // rfind with position 0 matches only at the start of the line. A prefix may therefore stop
  // early: "AddConfigOps" counts the calls for all nodes, "AddConfigOps a" those for node a.
  for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

quor::ConfigOp Op(std::string id, std::string text) { return quor::ConfigOp{std::move(id), std::move(text), "svc"}; }

// The platform's calls that these tests look at, as "ListConfigOps n",
// "AddConfigOps n |text", "UpdateConfigOp n id |text", "DeleteConfigOps n id"
// and "GetNodesOfNetwork <network> <direct only><service nodes only>"; an
// operation for another service or scope than this service's node scope
// shows them ("service=x scope=1 ").
std::vector<std::string> Calls(const host::StandInPlatform& platform) {
  const std::string node_scope = std::to_string(static_cast<int>(quor::ServiceScopeNode));
  std::vector<std::string> out;
  for (const auto& c : platform.Calls()) {
    const auto& a = c.args;
    if (c.op == "GetNodesOfNetwork") {
      // The two flags arrive as strings, empty meaning false. A query with an empty network, not
      // direct only but service nodes only, becomes "GetNodesOfNetwork  01", with two spaces
      // because the network between them is empty.
      out.push_back(c.op + " " + a.at(0) + " " + (a.at(1).empty() ? "0" : "1") + (a.at(2).empty() ? "0" : "1"));
      continue;
    }
    if (c.op != "ListConfigOps" && c.op != "AddConfigOps" && c.op != "UpdateConfigOp" && c.op != "DeleteConfigOps") {
      // Other calls are kept by bare name, so a test that expects an exact or empty list also
      // fails on a call of another kind.
      out.push_back(c.op);
      continue;
    }
    std::string line = c.op + " ";
    if (a.at(0) != "torvane") line += "service=" + a.at(0) + " ";
    if (a.at(1) != node_scope) line += "scope=" + a.at(1) + " ";
    line += a.at(2);
    if (c.op == "AddConfigOps") {
      line += " ";
      // Each text gets its own bar, so two operations added in one call cannot pass for one.
      for (size_t i = 3; i < a.size(); ++i) line += "|" + a[i];
    } else if (c.op == "UpdateConfigOp") {
      line += " " + a.at(3) + " |" + a.at(4);
    } else {
      for (size_t i = 3; i < a.size(); ++i) line += " " + a[i];
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Every push to the node fails with `text`.
void RefusePushes(host::StandInPlatform& platform, const std::string& node, const std::string& text) {
  // Argument 2 is the node id in all three calls, as in Calls. ListConfigOps keeps working, so
  // SyncMirrorOp gets as far as the push.
  for (const char* op : {"AddConfigOps", "UpdateConfigOp", "DeleteConfigOps"})
    platform.SetFailureWhen(
        op, [node](const std::vector<std::string>& args) { return args.at(2) == node; }, quor::MakeError(text));
}

// The prefix match is case-sensitive and needs the colon: "Event:x" and "event" are not mirror
// operations, a bare "event:" is. When a node has several, only the last is compared, updated or
// deleted; with o1 and o2 present, o1 stays even when nothing is wanted.
TEST(SyncMirrorOp, CurrentVersusWanted) {
  struct Case {
    std::string name;
    std::vector<quor::ConfigOp> ops;
    std::string wanted;
    std::vector<std::string> pushes;  // calls after ListConfigOps
  } cases[] = {
      {"nothing wanted, nothing there", {}, "", {}},
      {"nothing wanted, other ops only", {Op("o1", "log: x"), Op("o2", "Event:x"), Op("o3", "event")}, "", {}},
      {"stale text is deleted", {Op("o1", "event:\n  a"), Op("o2", "log: x")}, "", {"DeleteConfigOps n o1"}},
      {"bare prefix counts", {Op("o1", "event:")}, "", {"DeleteConfigOps n o1"}},
      {"added when missing", {Op("o2", "Event:x")}, "event:\n  b", {"AddConfigOps n |event:\n  b"}},
      {"equal text is left", {Op("o1", "event:\n  b")}, "event:\n  b", {}},
      {"different text is updated", {Op("o1", "event:\n  a")}, "event:\n  b", {"UpdateConfigOp n o1 |event:\n  b"}},
      {"the later one counts (equal)", {Op("o1", "event:\n  a"), Op("o2", "event:\n  b")}, "event:\n  b", {}},
      {"the later one counts (update)",
       {Op("o1", "event:\n  a"), Op("o2", "event:\n  b")},
       "event:\n  c",
       {"UpdateConfigOp n o2 |event:\n  c"}},
      {"the later one counts (delete)",
       {Op("o1", "event:\n  a"), Op("o2", "event:\n  b")},
       "",
       {"DeleteConfigOps n o2"}},
  };
  for (const auto& c : cases) {
    testkit::StandIn kit;
    auto& q = *kit.platform;
    MemoryLogger log;
    ASSERT_FALSE(q.SetConfigOps("n", c.ops));
    SyncMirrorOp(q, &log, "n", c.wanted);
    // The whole list is compared, so a missing, extra or reordered call fails. Seeding through
    // SetConfigOps is not among the recorded calls.
    std::vector<std::string> want = {"ListConfigOps n"};
    want.insert(want.end(), c.pushes.begin(), c.pushes.end());
    EXPECT_EQ(Calls(q), want) << c.name;
    // A node already in line must leave no log line at any level, or every period would add noise.
    if (c.pushes.empty()) {
      EXPECT_EQ(log.Size(), 0u) << c.name;
    } else {
      EXPECT_EQ(log.At(LogLevel::kInfo), (std::vector<std::string>{"[mirror] node n: configuration delivered"}))
          << c.name;
    }
  }
}

// Each node stops at a different stage: a when its operations are listed, b when the push is made,
// c only after the push, through its replies.
TEST(SyncMirrorOp, FailuresAndReplies) {
  testkit::StandIn kit;
  auto& q = *kit.platform;
  MemoryLogger log;
  q.SetFailureWhen(
      "ListConfigOps", [](const std::vector<std::string>& args) { return args.at(2) == "a"; },
      quor::MakeError("ops of a unavailable"));
  RefusePushes(q, "b", "push refused");
  quor::OpsResponse framework, service, fine;
  framework.FrameworkError = quor::MakeError("node offline");
  // With both errors set only the framework error is logged, so this text must not turn up in the
  // warnings below.
  framework.ServiceError = quor::MakeError("not reported");
  service.ServiceError = quor::MakeError("bad yaml");
  q.SetReplies("c", {framework, service, fine});

  SyncMirrorOp(q, &log, "a", "event:\n  x");
  SyncMirrorOp(q, &log, "b", "event:\n  x");
  SyncMirrorOp(q, &log, "c", "event:\n  x");
  // Node c's two failed replies do not end the reading: the third is still taken and gives the one
  // "delivered" line.
  EXPECT_EQ(log.At(LogLevel::kWarn), (std::vector<std::string>{
                                         "[mirror] list ops of a failed: ops of a unavailable",
                                         "[mirror] push to b refused: push refused",
                                         "[mirror] node c: node offline",
                                         "[mirror] node c rejected the configuration: bad yaml",
                                     }));
  EXPECT_EQ(log.At(LogLevel::kInfo), (std::vector<std::string>{"[mirror] node c: configuration delivered"}));
}

const std::string kHeader =
    "link_id,link_sign,link_collect,max_packet_count,max_snap_bytes,link_dev_name,link_port_name,"
    "link_port_bw,link_port_dir,mirror_node_name,mirror_nic_name,mirror_nic_ip,mirror_src_ip,"
    "link_port_tag,previous_link_id,next_link_id\n";
// What the one-row link list renders to for probe-a: "sw" is link_dev_name, "p1" link_port_name
// and "rx" link_port_dir. Operations are compared as text, so spaces and quotes count too.
const std::string kWantedA =
    "event:\n  mirror:\n    removals:\n      sw:\n        - port: \"p1\"\n          direction: \"rx\"\n";

class TempPath {
 public:
  TempPath() {
    char tmpl[] = "/tmp/mirrorloopXXXXXX";
    int fd = mkstemp(tmpl);
    // Only the name is needed; Write opens the file again by path.
    close(fd);
    path_ = tmpl;
  }
  // The result of remove is ignored because a test may have deleted the file already.
  ~TempPath() { std::remove(path_.c_str()); }
  // The stream is a temporary, so the content is flushed and the file closed when the statement
  // ends, before a pass reads it. Opening it truncates what was there.
  void Write(const std::string& content) { std::ofstream(path_) << content; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

host::SeedNode NodeOf(std::string id, std::string name) {
  host::SeedNode n;
  n.node.ID = std::move(id);
  n.node.Name = std::move(name);
  n.node.NetworkID = "net";
  n.node.ServiceInfo_ = quor::ServiceInfo{"torvane", "v27.3.104", "running"};
  n.runs_torvane = true;
  return n;
}

host::Seed ThreeNodes() {
  host::Seed seed;
  seed.networks = {quor::Network{"net", "net", "", false, {}, "net"}};
  // Ids and names differ on purpose: the link list names a node "probe-a", while the platform
  // calls take "a".
  seed.nodes = {NodeOf("a", "probe-a"), NodeOf("b", "probe-b"), NodeOf("c", "probe-c")};
  return seed;
}

std::vector<quor::ConfigOp> OpsOf(const host::StandInPlatform& platform, const std::string& node) {
  // A local copy, because operator[] inserts an empty list for a node without operations and so
  // needs a map it can change.
  auto all = platform.ConfigOps();
  return all[node];
}

// Three nodes: "a" is the mirror node "probe-a", "b" carries a stale mirror
// operation, "c" only an unrelated one.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The row has 16 fields like the header: ten values, then six empty ones.
    csv.Write(kHeader + "1,s,0,0,0,sw,p1,1,rx,probe-a,,,,,,\n");
    ASSERT_FALSE(q->SetConfigOps("b", {Op("ob", "event:\n  old")}));
    ASSERT_FALSE(q->SetConfigOps("c", {Op("oc", "log: keep")}));
  }
  testkit::StandIn kit{ThreeNodes()};
  // A second owner besides kit.platform; a test that waits for the platform to be released has to
  // reset both.
  std::shared_ptr<host::StandInPlatform> q = kit.platform;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  TempPath csv;
};

TEST_F(ReconcileTest, OnePassBringsEveryNodeInLine) {
  ReconcileMirror(q.get(), log.get(), csv.path());
  auto calls = Calls(*q);
  EXPECT_EQ(Count(calls, "GetNodesOfNetwork  01"), 1);
  EXPECT_EQ(Count(calls, "AddConfigOps a |" + kWantedA), 1);
  EXPECT_EQ(Count(calls, "DeleteConfigOps b ob"), 1);
  EXPECT_EQ(Count(calls, "ListConfigOps c"), 1);
  EXPECT_EQ(OpsOf(*q, "c").size(), 1u);
  EXPECT_TRUE(OpsOf(*q, "b").empty());

  // A second pass finds everything in line and pushes nothing.
  q->ClearCalls();
  log->Clear();
  ReconcileMirror(q.get(), log.get(), csv.path());
  EXPECT_EQ(Count(Calls(*q), "AddConfigOps"), 0);
  EXPECT_EQ(Count(Calls(*q), "UpdateConfigOp"), 0);
  EXPECT_EQ(Count(Calls(*q), "DeleteConfigOps"), 0);
  EXPECT_EQ(log->Size(), 0u);

  // Deleting the link list removes every mirror operation.
  std::remove(csv.path().c_str());
  ReconcileMirror(q.get(), log.get(), csv.path());
  // The calls were last cleared before the second pass, which deleted nothing, so this deletion
  // belongs to the third. The prefix leaves out the operation's id, which the test did not choose.
  EXPECT_EQ(Count(Calls(*q), "DeleteConfigOps a "), 1);
  EXPECT_EQ(OpsOf(*q, "c").size(), 1u);
}

TEST_F(ReconcileTest, FailuresTouchNoNode) {
  csv.Write(kHeader + "1,\"s\"x\n");
  ReconcileMirror(q.get(), log.get(), csv.path());
  // Rendering comes before the first platform call, so a broken list leaves even node b's stale
  // operation in place.
  EXPECT_TRUE(Calls(*q).empty());
  EXPECT_EQ(log->At(LogLevel::kWarn),
            (std::vector<std::string>{"[mirror] render failed, keeping the nodes' current configuration: parse mirror "
                                      "csv: parse error on line 2, column 5: extraneous or missing \" in quoted-field"}));

  // A good list again, so that the pass gets beyond rendering and fails at the node query instead.
  csv.Write(kHeader + "1,s,0,0,0,sw,p1,1,rx,probe-a,,,,,,\n");
  log->Clear();
  q->SetFailureWhen(
      "GetNodesOfNetwork", [](const std::vector<std::string>& args) { return args.at(0).empty(); },
      quor::MakeError("nodes unavailable"));
  ReconcileMirror(q.get(), log.get(), csv.path());
  EXPECT_EQ(Count(Calls(*q), "ListConfigOps"), 0);
  EXPECT_EQ(log->At(LogLevel::kWarn), (std::vector<std::string>{"[mirror] list nodes failed: nodes unavailable"}));

  ReconcileMirror(nullptr, log.get(), csv.path());  // no platform: nothing to do
}

// Shared by a test and the tickers of its loops. Ticks add up until taken, and waiting is the
// number of loops inside Wait, so 1 means a loop has finished its pass.
struct ManualTicks {
  std::mutex mu;
  int available = 0;
  int waiting = 0;
  void Tick() {
    std::lock_guard l(mu);
    ++available;
  }
  int Waiting() {
    std::lock_guard l(mu);
    return waiting;
  }
};

class ManualTicker : public ReconcileTicker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualTicks> t) : t_(std::move(t)) {}
  bool Wait(const StopSignal& stop) override {
    {
      std::lock_guard l(t_->mu);
      ++t_->waiting;
    }
    for (;;) {
      {
        std::lock_guard l(t_->mu);
        if (t_->available > 0) {
          // Both counters change under one lock, so a test never sees the tick taken while the
          // loop still counts as waiting.
          --t_->available;
          --t_->waiting;
          return true;
        }
      }
      // The lock is free during this short wait, so Tick and Waiting can get in. A tick already
      // available is taken before the signal is looked at.
      if (stop.WaitUntil(std::chrono::steady_clock::now() + 1ms)) {
        std::lock_guard l(t_->mu);
        --t_->waiting;
        return false;
      }
    }
  }

 private:
  std::shared_ptr<ManualTicks> t_;
};

MirrorReconcileOptions Options(const std::string& path, std::shared_ptr<ManualTicks> ticks) {
  MirrorReconcileOptions o;
  o.csv_path = [path] { return path; };
  // Each loop gets its own ticker, but all draw on the same counters, also after a restart.
  // Without ticks the option stays unset and the steady 300 s ticker is used.
  if (ticks) o.ticker = [ticks] { return std::make_unique<ManualTicker>(ticks); };
  return o;
}

// Each pass that renders its list asks for the nodes once, so this counts passes begun, not passes
// finished.
int Passes(const host::StandInPlatform& q) { return Count(Calls(q), "GetNodesOfNetwork  01"); }

TEST_F(ReconcileTest, FirstPassRunsAtOnceWithTheRealTicker) {
  MirrorReconciler r(q, log, Options(csv.path(), nullptr));  // 300 s between passes
  r.Start();
  EXPECT_TRUE(Eventually([&] { return Count(Calls(*q), "DeleteConfigOps b ob") == 1; }));
  r.Stop();
  EXPECT_TRUE(r.WaitLoopsEnded(10s));  // the stop wakes the 300 s wait
  EXPECT_EQ(Passes(*q), 1);
}

TEST_F(ReconcileTest, TicksDrivePasses) {
  auto ticks = std::make_shared<ManualTicks>();
  MirrorReconciler r(q, log, Options(csv.path(), ticks));
  r.Start();
  ASSERT_TRUE(Eventually([&] { return ticks->Waiting() == 1; }));
  EXPECT_EQ(Passes(*q), 1);
  ticks->Tick();
  // The order of the two checks matters. Waiting may still be 1 from before the tick was taken;
  // once the second pass has been seen to begin, 1 means that the loop has come back.
  ASSERT_TRUE(Eventually([&] { return Passes(*q) == 2 && ticks->Waiting() == 1; }));
  ticks->Tick();
  ASSERT_TRUE(Eventually([&] { return Passes(*q) == 3 && ticks->Waiting() == 1; }));
  r.Stop();
  EXPECT_TRUE(r.WaitLoopsEnded(10s));
  EXPECT_EQ(Passes(*q), 3);
  r.Stop();  // a second stop does nothing
}

TEST_F(ReconcileTest, RestartLeavesOneLoop) {
  auto ticks = std::make_shared<ManualTicks>();
  MirrorReconciler r(q, log, Options(csv.path(), ticks));
  r.Start();
  ASSERT_TRUE(Eventually([&] { return ticks->Waiting() == 1; }));
  r.Start();  // as a controller Start after Stop does
  // Waiting alone could still be the old loop; one live loop besides tells that the other has
  // ended.
  ASSERT_TRUE(Eventually([&] { return r.LiveLoops() == 1 && ticks->Waiting() == 1; }));
  // One first pass from each loop, and no tick was given.
  EXPECT_EQ(Passes(*q), 2);
  ticks->Tick();
  ASSERT_TRUE(Eventually([&] { return Passes(*q) == 3 && ticks->Waiting() == 1; }));
  EXPECT_EQ(r.LiveLoops(), 1);
  r.Stop();
  EXPECT_TRUE(r.WaitLoopsEnded(10s));
}

TEST_F(ReconcileTest, StopDoesNotWaitForANodeThatNeverAnswers) {
  q->HoldReplies("a", true);
  auto ticks = std::make_shared<ManualTicks>();
  // A weak pointer watches the platform without keeping it alive.
  std::weak_ptr<host::StandInPlatform> platform = q;
  auto r = std::make_unique<MirrorReconciler>(q, log, Options(csv.path(), ticks));
  r->Start();
  ASSERT_TRUE(Eventually([&] { return Count(Calls(*q), "AddConfigOps a") == 1; }));

  // The pass is blocked on node a's replies: stopping returns at once, and
  // even dropping the reconciler leaves the loop's state alive.
  auto before = std::chrono::steady_clock::now();
  r->Stop();
  // The stopped loop still counts, as its pass has not ended.
  EXPECT_EQ(r->LiveLoops(), 1);
  r->Start();  // a new loop waits for the blocked pass instead of overlapping it
  r.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // Leaves the new loop time to reach node b, should it wrongly overlap the blocked pass.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(Calls(*q), "ListConfigOps b"), 0);  // the blocked pass went no further

  // Once the node answers, the pass ends and so does the loop, which then
  // lets go of the platform.
  q->ReleaseHeldReplies();
  ASSERT_TRUE(Eventually([&] { return Count(Calls(*q), "DeleteConfigOps b ob") == 1; }));
  // Drops the test's own two references, so the platform can expire only when the loop threads
  // have let go of theirs.
  q.reset();
  kit.platform.reset();
  EXPECT_TRUE(Eventually([&] { return platform.expired(); }));
  EXPECT_EQ(ticks->Waiting(), 0);  // neither loop waited for a tick
}

// Outcome of one request for a pass, as the platform sees it.
struct Asked {
  std::mutex mu;
  std::vector<std::string> answers;  // "ok" or the error's text
  quor::QuorController::ResyncDone Done() {
    // The callback holds a plain pointer to this object, which must outlive every request made
    // with it. The lock is needed because an answer may come from the loop's thread.
    return [this](quor::Err e) {
      std::lock_guard l(mu);
      answers.push_back(e ? e.Text() : "ok");
    };
  }
  std::vector<std::string> Answers() {
    std::lock_guard l(mu);
    return answers;
  }
};

TEST_F(ReconcileTest, AskedForPassWakesTheTimersWait) {
  EXPECT_FALSE(q->CurrentResyncHandler());
  MirrorReconciler r(q, log, Options(csv.path(), nullptr));  // the real 300 s ticker
  r.Start();
  ASSERT_TRUE(Eventually([&] { return Passes(*q) == 1; }));
  // This copy of the handler outlives Stop and is used again after it.
  auto resync = q->CurrentResyncHandler();
  ASSERT_TRUE(resync);

  // The node's operation was changed behind the loop's back; a request
  // brings it back at once instead of in 300 s, and is answered after the pass.
  ASSERT_FALSE(q->SetConfigOps("a", {Op("oa", "event:\nstale")}));
  Asked asked;
  resync(asked.Done());
  ASSERT_TRUE(Eventually([&] { return asked.Answers().size() == 1; }));
  EXPECT_EQ(asked.Answers()[0], "ok");
  EXPECT_EQ(Passes(*q), 2);
  EXPECT_EQ(Count(Calls(*q), "UpdateConfigOp a oa |" + kWantedA), 1);

  // Two requests while the loop waits make one more pass each at most, never a second loop.
  resync(asked.Done());
  resync(asked.Done());
  ASSERT_TRUE(Eventually([&] { return asked.Answers().size() == 3; }));
  // Two passes so far plus at most one for each request makes 4; a single pass may answer both,
  // which makes 3.
  EXPECT_LE(Passes(*q), 4);
  EXPECT_EQ(r.LiveLoops(), 1);

  // Stopping withdraws the handler; a request kept from before is answered
  // with an error rather than left waiting.
  r.Stop();
  EXPECT_FALSE(q->CurrentResyncHandler());
  resync(asked.Done());
  // Read without polling: with no loop running, the answer is given before the call returns.
  EXPECT_EQ(asked.Answers().back(), "no reconcile loop runs");
  EXPECT_TRUE(r.WaitLoopsEnded(10s));
}

TEST_F(ReconcileTest, RequestDuringABlockedPassIsAnsweredWhenTheLoopStops) {
  q->HoldReplies("a", true);
  auto ticks = std::make_shared<ManualTicks>();
  MirrorReconciler r(q, log, Options(csv.path(), ticks));
  r.Start();
  ASSERT_TRUE(Eventually([&] { return Count(Calls(*q), "AddConfigOps a") == 1; }));
  Asked asked;
  q->CurrentResyncHandler()(asked.Done());  // the pass under way began before the request
  std::this_thread::sleep_for(20ms);
  // The blocked pass may have read its input before the request came, so it cannot answer it.
  EXPECT_TRUE(asked.Answers().empty());
  r.Stop();
  // Stop itself answers the open request before it returns, although the pass is still blocked.
  EXPECT_EQ(asked.Answers(), std::vector<std::string>{"the reconcile loop stopped before a pass ran"});
  // The loop thread can end only after its pass, which needs these replies.
  q->ReleaseHeldReplies();
  EXPECT_TRUE(r.WaitLoopsEnded(10s));
}

TEST(SteadyTicker, StopWakesTheWaitAndTicksArrive) {
  StopSignal stop;
  auto fast = NewSteadyTicker(5ms);
  EXPECT_TRUE(fast->Wait(stop));
  // About six 5 ms periods go by, and the next Wait returns at once.
  std::this_thread::sleep_for(30ms);   // several ticks missed while "a pass" ran
  EXPECT_TRUE(fast->Wait(stop));       // one of them is due at once

  auto slow = NewSteadyTicker(kMirrorReconcilePeriod);
  // Wait blocks the test thread, so the signal has to come from another one.
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    stop.Fire();
  });
  EXPECT_FALSE(slow->Wait(stop));
  firer.join();
  // A tick is overdue here as well, so this shows that a fired signal wins over a due tick in the
  // steady ticker, unlike in ManualTicker.
  EXPECT_FALSE(fast->Wait(stop));
}

// The variable belongs to the whole process, so it is removed again at the end. The loop tests set
// csv_path and do not depend on it.
TEST(MirrorCSVPath, EnvironmentOrDefault) {
  ::unsetenv("VORL_LINK_LIST");
  EXPECT_EQ(DefaultMirrorCSVPath(), "/usr/local/vorl/network_link_list.csv");
  ::setenv("VORL_LINK_LIST", "", 1);
  EXPECT_EQ(DefaultMirrorCSVPath(), "/usr/local/vorl/network_link_list.csv");
  ::setenv("VORL_LINK_LIST", "/etc/links.csv", 1);
  EXPECT_EQ(DefaultMirrorCSVPath(), "/etc/links.csv");
  ::unsetenv("VORL_LINK_LIST");
}

}  // namespace
}  // namespace torvane::server
