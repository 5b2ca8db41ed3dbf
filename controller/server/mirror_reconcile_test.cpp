#include "controller/server/mirror_reconcile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "controller/config/fake_quorc_test.hpp"
#include "controller/server/server_fakes_test.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::server {
namespace {

using namespace std::chrono_literals;
using quor::LogLevel;
using testing::FakeQuorController;
using testkit::MemoryLogger;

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
  for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

quor::ConfigOp Op(std::string id, std::string text) { return quor::ConfigOp{std::move(id), std::move(text), "svc"}; }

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
    FakeQuorController q;
    MemoryLogger log;
    q.SetOps("n", c.ops);
    SyncMirrorOp(q, &log, "n", c.wanted);
    std::vector<std::string> want = {"ListConfigOps n"};
    want.insert(want.end(), c.pushes.begin(), c.pushes.end());
    EXPECT_EQ(q.Calls(), want) << c.name;
    if (c.pushes.empty()) {
      EXPECT_EQ(log.Size(), 0u) << c.name;
    } else {
      EXPECT_EQ(log.At(LogLevel::kInfo), (std::vector<std::string>{"[mirror] node n: configuration delivered"}))
          << c.name;
    }
  }
}

TEST(SyncMirrorOp, FailuresAndReplies) {
  FakeQuorController q;
  MemoryLogger log;
  q.fail_list_ops = {"a"};
  q.refuse_push = {"b"};
  quor::OpsResponse framework, service, fine;
  framework.FrameworkError = quor::MakeError("node offline");
  framework.ServiceError = quor::MakeError("not reported");
  service.ServiceError = quor::MakeError("bad yaml");
  q.replies["c"] = {framework, service, fine};

  SyncMirrorOp(q, &log, "a", "event:\n  x");
  SyncMirrorOp(q, &log, "b", "event:\n  x");
  SyncMirrorOp(q, &log, "c", "event:\n  x");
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
const std::string kWantedA =
    "event:\n  mirror:\n    removals:\n      sw:\n        - port: \"p1\"\n          direction: \"rx\"\n";

class TempPath {
 public:
  TempPath() {
    char tmpl[] = "/tmp/mirrorloopXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
  }
  ~TempPath() { std::remove(path_.c_str()); }
  void Write(const std::string& content) { std::ofstream(path_) << content; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

quor::Node NodeOf(std::string id, std::string name) {
  quor::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.ServiceInfo_ = quor::ServiceInfo{"torvane", "v27.3.104", "running"};
  return n;
}

// Three nodes: "a" is the mirror node "probe-a", "b" carries a stale mirror
// operation, "c" only an unrelated one.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    csv.Write(kHeader + "1,s,0,0,0,sw,p1,1,rx,probe-a,,,,,,\n");
    q->networks["net"] = quor::Network{"net", "net", "", false, {}, "net"};
    q->nodes_of["net"] = {NodeOf("a", "probe-a"), NodeOf("b", "probe-b"), NodeOf("c", "probe-c")};
    q->all_nodes = q->nodes_of["net"];
    q->SetOps("b", {Op("ob", "event:\n  old")});
    q->SetOps("c", {Op("oc", "log: keep")});
  }
  std::shared_ptr<FakeQuorController> q = std::make_shared<FakeQuorController>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  TempPath csv;
};

TEST_F(ReconcileTest, OnePassBringsEveryNodeInLine) {
  ReconcileMirror(q.get(), log.get(), csv.path());
  auto calls = q->Calls();
  EXPECT_EQ(Count(calls, "GetNodesOfNetwork  01"), 1);
  EXPECT_EQ(Count(calls, "AddConfigOps a |" + kWantedA), 1);
  EXPECT_EQ(Count(calls, "DeleteConfigOps b ob"), 1);
  EXPECT_EQ(Count(calls, "ListConfigOps c"), 1);
  EXPECT_EQ(q->OpsOf("c").size(), 1u);
  EXPECT_TRUE(q->OpsOf("b").empty());

  // A second pass finds everything in line and pushes nothing.
  q->ClearCalls();
  log->Clear();
  ReconcileMirror(q.get(), log.get(), csv.path());
  EXPECT_EQ(Count(q->Calls(), "AddConfigOps"), 0);
  EXPECT_EQ(Count(q->Calls(), "UpdateConfigOp"), 0);
  EXPECT_EQ(Count(q->Calls(), "DeleteConfigOps"), 0);
  EXPECT_EQ(log->Size(), 0u);

  // Deleting the link list removes every mirror operation.
  std::remove(csv.path().c_str());
  ReconcileMirror(q.get(), log.get(), csv.path());
  EXPECT_EQ(Count(q->Calls(), "DeleteConfigOps a "), 1);
  EXPECT_EQ(q->OpsOf("c").size(), 1u);
}

TEST_F(ReconcileTest, FailuresTouchNoNode) {
  csv.Write(kHeader + "1,\"s\"x\n");
  ReconcileMirror(q.get(), log.get(), csv.path());
  EXPECT_TRUE(q->Calls().empty());
  EXPECT_EQ(log->At(LogLevel::kWarn),
            (std::vector<std::string>{"[mirror] render failed, keeping the nodes' current configuration: parse mirror "
                                      "csv: parse error on line 2, column 5: extraneous or missing \" in quoted-field"}));

  csv.Write(kHeader + "1,s,0,0,0,sw,p1,1,rx,probe-a,,,,,,\n");
  log->Clear();
  q->fail_all_nodes = true;
  ReconcileMirror(q.get(), log.get(), csv.path());
  EXPECT_EQ(Count(q->Calls(), "ListConfigOps"), 0);
  EXPECT_EQ(log->At(LogLevel::kWarn), (std::vector<std::string>{"[mirror] list nodes failed: nodes unavailable"}));

  ReconcileMirror(nullptr, log.get(), csv.path());  // no platform: nothing to do
}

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
          --t_->available;
          --t_->waiting;
          return true;
        }
      }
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
  if (ticks) o.ticker = [ticks] { return std::make_unique<ManualTicker>(ticks); };
  return o;
}

int Passes(FakeQuorController& q) { return Count(q.Calls(), "GetNodesOfNetwork  01"); }

TEST_F(ReconcileTest, FirstPassRunsAtOnceWithTheRealTicker) {
  MirrorReconciler r(q, log, Options(csv.path(), nullptr));  // 300 s between passes
  r.Start();
  EXPECT_TRUE(Eventually([&] { return Count(q->Calls(), "DeleteConfigOps b ob") == 1; }));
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
  ASSERT_TRUE(Eventually([&] { return r.LiveLoops() == 1 && ticks->Waiting() == 1; }));
  EXPECT_EQ(Passes(*q), 2);
  ticks->Tick();
  ASSERT_TRUE(Eventually([&] { return Passes(*q) == 3 && ticks->Waiting() == 1; }));
  EXPECT_EQ(r.LiveLoops(), 1);
  r.Stop();
  EXPECT_TRUE(r.WaitLoopsEnded(10s));
}

TEST_F(ReconcileTest, StopDoesNotWaitForANodeThatNeverAnswers) {
  q->never_answer = {"a"};
  auto ticks = std::make_shared<ManualTicks>();
  std::weak_ptr<FakeQuorController> platform = q;
  auto r = std::make_unique<MirrorReconciler>(q, log, Options(csv.path(), ticks));
  r->Start();
  ASSERT_TRUE(Eventually([&] { return Count(q->Calls(), "AddConfigOps a") == 1; }));

  // The pass is blocked on node a's replies: stopping returns at once, and
  // even dropping the reconciler leaves the loop's state alive.
  auto before = std::chrono::steady_clock::now();
  r->Stop();
  EXPECT_EQ(r->LiveLoops(), 1);
  r->Start();  // a new loop waits for the blocked pass instead of overlapping it
  r.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(q->Calls(), "ListConfigOps b"), 0);  // the blocked pass went no further

  // Once the node answers, the pass ends and so does the loop, which then
  // lets go of the platform.
  q->AnswerAll();
  ASSERT_TRUE(Eventually([&] { return Count(q->Calls(), "DeleteConfigOps b ob") == 1; }));
  q.reset();
  EXPECT_TRUE(Eventually([&] { return platform.expired(); }));
  EXPECT_EQ(ticks->Waiting(), 0);  // neither loop waited for a tick
}

// Outcome of one request for a pass, as the platform sees it.
struct Asked {
  std::mutex mu;
  std::vector<std::string> answers;  // "ok" or the error's text
  quor::QuorController::ResyncDone Done() {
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
  EXPECT_FALSE(q->Resync());
  MirrorReconciler r(q, log, Options(csv.path(), nullptr));  // the real 300 s ticker
  r.Start();
  ASSERT_TRUE(Eventually([&] { return Passes(*q) == 1; }));
  auto resync = q->Resync();
  ASSERT_TRUE(resync);

  // The node's operation was changed behind the loop's back; a request
  // brings it back at once instead of in 300 s, and is answered after the pass.
  q->SetOps("a", {Op("oa", "event:\nstale")});
  Asked asked;
  resync(asked.Done());
  ASSERT_TRUE(Eventually([&] { return asked.Answers().size() == 1; }));
  EXPECT_EQ(asked.Answers()[0], "ok");
  EXPECT_EQ(Passes(*q), 2);
  EXPECT_EQ(Count(q->Calls(), "UpdateConfigOp a oa |" + kWantedA), 1);

  // Two requests while the loop waits make one more pass each at most, never a second loop.
  resync(asked.Done());
  resync(asked.Done());
  ASSERT_TRUE(Eventually([&] { return asked.Answers().size() == 3; }));
  EXPECT_LE(Passes(*q), 4);
  EXPECT_EQ(r.LiveLoops(), 1);

  // Stopping withdraws the handler; a request kept from before is answered
  // with an error rather than left waiting.
  r.Stop();
  EXPECT_FALSE(q->Resync());
  resync(asked.Done());
  EXPECT_EQ(asked.Answers().back(), "no reconcile loop runs");
  EXPECT_TRUE(r.WaitLoopsEnded(10s));
}

TEST_F(ReconcileTest, RequestDuringABlockedPassIsAnsweredWhenTheLoopStops) {
  q->never_answer = {"a"};
  auto ticks = std::make_shared<ManualTicks>();
  MirrorReconciler r(q, log, Options(csv.path(), ticks));
  r.Start();
  ASSERT_TRUE(Eventually([&] { return Count(q->Calls(), "AddConfigOps a") == 1; }));
  Asked asked;
  q->Resync()(asked.Done());  // the pass under way began before the request
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(asked.Answers().empty());
  r.Stop();
  EXPECT_EQ(asked.Answers(), std::vector<std::string>{"the reconcile loop stopped before a pass ran"});
  q->AnswerAll();
  EXPECT_TRUE(r.WaitLoopsEnded(10s));
}

TEST(SteadyTicker, StopWakesTheWaitAndTicksArrive) {
  StopSignal stop;
  auto fast = NewSteadyTicker(5ms);
  EXPECT_TRUE(fast->Wait(stop));
  std::this_thread::sleep_for(30ms);   // several ticks missed while "a pass" ran
  EXPECT_TRUE(fast->Wait(stop));       // one of them is due at once

  auto slow = NewSteadyTicker(kMirrorReconcilePeriod);
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    stop.Fire();
  });
  EXPECT_FALSE(slow->Wait(stop));
  firer.join();
  EXPECT_FALSE(fast->Wait(stop));
}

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
