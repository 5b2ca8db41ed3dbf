/*
 * Keeps the mirror configuration stored for each node equal to what the CSV file renders to. Start
 * launches a detached thread that makes one pass at once and then another on every tick or on
 * request from the platform. A pass renders the wanted text per node, lists the nodes and adds,
 * updates or deletes the one mirror operation that differs. The thread and the platform's handler
 * work on a separately owned Shared record, so a loop may finish after its reconciler is gone.
 * Stop only signals the loop; WaitLoopsEnded is the call that waits for it.
 */
#include "controller/server/mirror_reconcile.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "controller/config/mirror_sections.hpp"
#include "utils/format.hpp"
#include "utils/link_list_path.hpp"
#include "utils/thread_name.hpp"

namespace torvane::server {

// Owned jointly by the reconciler and its running threads. pass_mu is held for a whole pass, while
// mu covers only the short bookkeeping, so requests can be queued during a pass.
struct MirrorReconciler::Shared {
  std::shared_ptr<quor::QuorController> quorc;
  std::shared_ptr<quor::QuorLogger> log;
  MirrorReconcileOptions options;

  // Passes of an old loop that is ending and of its successor never overlap.
  std::mutex pass_mu;

  mutable util::Mutex mu;
  mutable std::condition_variable_any cv;
  // Counts loops that were started and have not ended; it can exceed one while a replaced loop
  // finishes.
  int live ABSL_GUARDED_BY(mu) = 0;
  // The running loop's signal and the requests for a pass that wait for it.
  std::shared_ptr<StopSignal> current ABSL_GUARDED_BY(mu);
  std::vector<quor::QuorController::ResyncDone> requested ABSL_GUARDED_BY(mu);
};

namespace {

using Clock = std::chrono::steady_clock;

class SteadyTicker : public ReconcileTicker {
 public:
  // A period of at least one nanosecond keeps the division in Wait from dividing by zero.
  explicit SteadyTicker(std::chrono::nanoseconds period)
      : period_(std::max(period, std::chrono::nanoseconds(1))), next_(Clock::now() + period_) {}

  bool Wait(const StopSignal& stop) override {
    auto now = Clock::now();
    // A pass outlasted the period. With period 10, next_ at 100 and now at 125, next_ moves by (25
    // / 10 + 1) * 10 = 30 to 130, and one pass runs at once for the ticks at 100, 110 and 120.
    if (next_ <= now) {
      // Ticks do not pile up: one is pending, the rest were dropped.
      next_ += ((now - next_) / period_ + 1) * period_;
      return !stop.Fired();
    }
    switch (stop.WaitTick(next_)) {
      case StopSignal::Wake::kFired:
        return false;
      case StopSignal::Wake::kRequested:
        return true;  // an extra pass; the period keeps its schedule
      case StopSignal::Wake::kDeadline:
        break;
    }
    // Counted from the planned time and not from now, so wake-up delays do not add up.
    next_ += period_;
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

void Log(quor::QuorLogger* log, quor::LogLevel level, const std::string& line) {
  if (log) log->Write(level, line);
}

// Tells each requester how its request ended; the platform's code may throw.
void Answer(std::vector<quor::QuorController::ResyncDone>& requests, const quor::Err& result,
            quor::QuorLogger* log) {
  // Each call has its own try block, so one callback that throws does not leave the others
  // unanswered.
  for (auto& done : requests) {
    try {
      if (done) done(result);
    } catch (const std::exception& e) {
      Log(log, quor::LogLevel::kWarn, util::Sprintf("[mirror] answering a pass request failed: %s", e.what()));
    } catch (...) {
      Log(log, quor::LogLevel::kWarn, "[mirror] answering a pass request failed");
    }
  }
  requests.clear();
}

// Runs one pass unless the loop was stopped, never beside another loop's pass.
void GuardedPass(MirrorReconciler::Shared& sh, const StopSignal& stop) {
  // Polls every 20 ms instead of blocking on the lock, so a stopped loop can leave while another
  // loop's pass is still running.
  std::unique_lock pass(sh.pass_mu, std::defer_lock);
  while (!pass.try_lock()) {
    if (stop.WaitUntil(Clock::now() + std::chrono::milliseconds(20))) return;
  }
  // The stop may have come just as the lock was won. Requests are still queued at this point, so a
  // successor loop or Stop can deal with them.
  if (stop.Fired()) return;
  // This pass serves the requests made so far; one made from here on asks
  // again and gets the next pass.
  stop.ClearRequest();
  // Taken after the signal is cleared. The other way round, a request arriving in between would
  // lose its wake-up and wait for the next tick. The swap also lets the callbacks run without
  // sh.mu.
  std::vector<quor::QuorController::ResyncDone> served;
  {
    util::MutexLock l(sh.mu);
    served.swap(sh.requested);
  }
  // Asked for on each pass, so a changed path takes effect without a restart.
  std::string path = sh.options.csv_path ? sh.options.csv_path() : DefaultMirrorCSVPath();
  try {
    ReconcileMirror(sh.quorc.get(), sh.log.get(), path);
  } catch (const std::exception& e) {
    // The loop never ends on a failure; the next pass tries again.
    Log(sh.log.get(), quor::LogLevel::kError, util::Sprintf("[mirror] pass failed: %s", e.what()));
  }
  // The answer says that a pass ran; trouble with rendering or with single nodes is reported in
  // the log.
  Answer(served, nullptr, sh.log.get());
}

// The shared pointers are taken by value because the thread is detached and may outlive the
// MirrorReconciler.
void RunLoop(std::shared_ptr<MirrorReconciler::Shared> sh, std::shared_ptr<StopSignal> stop) {
  util::NameThisThread("tv-reconcile");
  // Lowers the count on every way out of the function. The guard is destroyed before the sh
  // parameter, so Shared still exists while the waiters are notified.
  struct Leave {
    MirrorReconciler::Shared& sh;
    ~Leave() {
      {
        util::MutexLock l(sh.mu);
        --sh.live;
      }
      sh.cv.notify_all();
    }
  } leave{*sh};
  try {
    // The first pass does not wait for a tick. The ticker is created after it, so the steady
    // ticker's first period starts when that pass is over.
    GuardedPass(*sh, *stop);
    auto ticker = sh->options.ticker ? sh->options.ticker() : NewSteadyTicker(kMirrorReconcilePeriod);
    while (ticker && ticker->Wait(*stop)) GuardedPass(*sh, *stop);
  } catch (const std::exception& e) {
    Log(sh->log.get(), quor::LogLevel::kError, util::Sprintf("[mirror] reconcile loop ended: %s", e.what()));
  }
}

}  // namespace

std::string DefaultMirrorCSVPath() { return util::LinkListPath(); }

void StopSignal::Fire() {
  {
    util::MutexLock l(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Fired() const {
  util::MutexLock l(mu_);
  return fired_;
}

// Returns true if the signal fired by the deadline. A pass request also wakes this wait, but the
// loop goes back to sleep until the same deadline.
bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  util::MutexLock l(mu_);
  while (!fired_)
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return fired_;
  return true;
}

// A stop wins over a request, and a request wins over the deadline. Returning kRequested uses the
// request up.
StopSignal::Wake StopSignal::WaitTick(std::chrono::steady_clock::time_point deadline) const {
  util::MutexLock l(mu_);
  while (!fired_ && !requested_)
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout) break;
  if (fired_) return Wake::kFired;
  if (requested_) {
    requested_ = false;
    return Wake::kRequested;
  }
  return Wake::kDeadline;
}

// Requests are a flag and not a count, so several made before the loop wakes lead to one pass.
void StopSignal::RequestPass() {
  {
    util::MutexLock l(mu_);
    requested_ = true;
  }
  cv_.notify_all();
}

void StopSignal::ClearRequest() const {
  util::MutexLock l(mu_);
  requested_ = false;
}

std::unique_ptr<ReconcileTicker> NewSteadyTicker(std::chrono::nanoseconds period) {
  return std::make_unique<SteadyTicker>(period);
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsMirrorOp(const std::string& config_params) { return config_params.rfind(kMirrorOpPrefix, 0) == 0; }

void SyncMirrorOp(quor::QuorController& quorc, quor::QuorLogger* log, const std::string& node_id,
                  const std::string& wanted) {
  auto ops = quorc.ListConfigOps("", quor::ServiceScopeNode, node_id);
  if (!ops.ok()) {
    Log(log, quor::LogLevel::kWarn, util::Sprintf("[mirror] list ops of %s failed: %v", node_id, ops.error()));
    return;
  }
  // Points into ops, which therefore has to live until the pushes below are done.
  const quor::ConfigOp* current = nullptr;
  for (const auto& op : *ops)
    if (IsMirrorOp(op.ConfigParams)) current = &op;  // the last one counts
  const std::string current_text = current ? current->ConfigParams : std::string();

  quor::Result<quor::OpsReplies> pushed = quor::OpsReplies();
  if (wanted.empty() && current_text.empty()) return;
  // Unchanged text is not sent again, so a periodic pass costs an up-to-date node only the
  // listing.
  if (wanted == current_text) return;
  // The texts differ here, so an empty wanted means that current_text is not empty and current is
  // set.
  if (wanted.empty()) {
    pushed = quorc.DeleteConfigOps("", quor::ServiceScopeNode, node_id, {current->ID});
  } else if (!current) {
    pushed = quorc.AddConfigOps("", quor::ServiceScopeNode, node_id, {wanted});
  } else {
    pushed = quorc.UpdateConfigOp("", quor::ServiceScopeNode, node_id, current->ID, wanted);
  }
  if (!pushed.ok()) {
    Log(log, quor::LogLevel::kWarn, util::Sprintf("[mirror] push to %s refused: %v", node_id, pushed.error()));
    return;
  }
  // A missing queue has nothing to wait for.
  if (const quor::OpsReplies& replies = *pushed) {
    // Reads replies until the queue returns none. An error reply is logged and the remaining ones
    // are still read.
    while (auto r = replies->Pop()) {
      if (r->FrameworkError) {
        Log(log, quor::LogLevel::kWarn, util::Sprintf("[mirror] node %s: %v", node_id, r->FrameworkError));
      } else if (r->ServiceError) {
        Log(log, quor::LogLevel::kWarn,
            util::Sprintf("[mirror] node %s rejected the configuration: %v", node_id, r->ServiceError));
      }
    }
  }
  Log(log, quor::LogLevel::kInfo, util::Sprintf("[mirror] node %s: configuration delivered", node_id));
}

void ReconcileMirror(quor::QuorController* quorc, quor::QuorLogger* log, const std::string& csv_path) {
  if (!quorc) return;
  // Rendering comes before any node is touched: treating a failed render as an empty map would
  // delete the configuration of every node.
  auto wanted = config::MirrorSectionsByNodeID(quorc, csv_path, log);
  if (!wanted.ok()) {
    Log(log, quor::LogLevel::kWarn,
        util::Sprintf("[mirror] render failed, keeping the nodes' current configuration: %v", wanted.error()));
    return;
  }
  auto nodes = quorc->GetNodesOfNetwork("", false, true);
  if (!nodes.ok()) {
    Log(log, quor::LogLevel::kWarn, util::Sprintf("[mirror] list nodes failed: %v", nodes.error()));
    return;
  }
  static const std::string kNone;
  for (const auto& node : nodes->Nodes) {
    auto it = wanted->find(node.ID);
    // A node missing from the rendered map gets the empty text, which makes SyncMirrorOp delete
    // its mirror operation if it has one.
    SyncMirrorOp(*quorc, log, node.ID, it == wanted->end() ? kNone : it->second);
  }
}

MirrorReconciler::MirrorReconciler(std::shared_ptr<quor::QuorController> quorc, std::shared_ptr<quor::QuorLogger> log,
                                   MirrorReconcileOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->quorc = std::move(quorc);
  shared_->log = std::move(log);
  shared_->options = std::move(options);
}

MirrorReconciler::~MirrorReconciler() { Stop(); }

// Also serves as a restart: a running loop is told to stop and a new one takes over without
// waiting for it, with pass_mu keeping their passes apart.
void MirrorReconciler::Start() {
  util::MutexLock l(mu_);
  if (stop_) stop_->Fire();
  stop_ = std::make_shared<StopSignal>();
  {
    util::MutexLock g(shared_->mu);
    // Counted before the thread exists, so WaitLoopsEnded cannot see zero while a loop is about to
    // start.
    ++shared_->live;
    // Requests still waiting go to the new loop's first pass.
    shared_->current = stop_;
  }
  try {
    std::thread(RunLoop, shared_, stop_).detach();
  } catch (const std::exception& e) {
    // The thread could not be created, so the count and the signal are rolled back and waiting
    // requesters get an error. They are answered after shared_->mu is released, because a callback
    // may use the handler, which takes that lock.
    std::vector<quor::QuorController::ResyncDone> orphans;
    {
      util::MutexLock g(shared_->mu);
      --shared_->live;
      shared_->current.reset();
      orphans.swap(shared_->requested);
    }
    stop_.reset();
    Log(shared_->log.get(), quor::LogLevel::kError,
        util::Sprintf("[mirror] reconcile loop could not start: %s", e.what()));
    Answer(orphans, quor::MakeError("the reconcile loop could not start"), shared_->log.get());
    return;
  }
  // A platform that never asks for a pass leaves the timer alone to drive the loop.
  if (shared_->quorc) (void)shared_->quorc->SetResyncHandler(ResyncHandler());
}

// Removes the platform's handler first, then fires the signal and answers the requests no pass has
// picked up. It does not wait for the thread; a pass already running completes and answers its own
// requesters. A second call does nothing.
void MirrorReconciler::Stop() {
  util::MutexLock l(mu_);
  if (!stop_) return;
  if (shared_->quorc) (void)shared_->quorc->SetResyncHandler({});
  stop_->Fire();
  stop_.reset();
  std::vector<quor::QuorController::ResyncDone> orphans;
  {
    util::MutexLock g(shared_->mu);
    shared_->current.reset();
    orphans.swap(shared_->requested);
  }
  Answer(orphans, quor::MakeError("the reconcile loop stopped before a pass ran"), shared_->log.get());
}

quor::QuorController::ResyncHandler MirrorReconciler::ResyncHandler() const {
  // A weak pointer, so a handler still held by the platform does not keep Shared alive.
  std::weak_ptr<Shared> weak = shared_;
  return [weak](quor::QuorController::ResyncDone done) {
    auto sh = weak.lock();
    std::shared_ptr<StopSignal> signal;
    if (sh) {
      util::MutexLock g(sh->mu);
      // The signal is read and the request queued under one lock. Either Stop finds the request
      // and answers it, or the handler finds no loop and answers it below.
      signal = sh->current;
      if (signal) sh->requested.push_back(std::move(done));
    }
    if (signal) {
      signal->RequestPass();
      return;
    }
    // Reached when the reconciler is gone or no loop is current. The requester is told at once,
    // and no log is passed because Shared may no longer exist.
    std::vector<quor::QuorController::ResyncDone> one{std::move(done)};
    Answer(one, quor::MakeError("no reconcile loop runs"), nullptr);
  };
}

int MirrorReconciler::LiveLoops() const {
  util::MutexLock l(shared_->mu);
  return shared_->live;
}

// The deadline is fixed once, so early wake-ups do not lengthen the wait. At the timeout the count
// is read again, in case the last loop ended just then.
bool MirrorReconciler::WaitLoopsEnded(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  util::MutexLock l(shared_->mu);
  while (shared_->live != 0)
    if (shared_->cv.wait_until(l, deadline) == std::cv_status::timeout) return shared_->live == 0;
  return true;
}

}  // namespace torvane::server
