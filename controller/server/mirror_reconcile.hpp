// Keeps each node's mirror configuration operation (the one whose text begins
// "event:") in line with the link list: one pass at start, then one per
// period. A pass handles the nodes one at a time and waits for each node's
// replies, without a time limit, as the platform closes the reply queue.
//
// The loop runs on a detached thread that holds, through shared pointers,
// everything it touches; stopping it only fires its signal, so a caller
// never waits behind a pass that is blocked on a node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hostapi/controller.hpp"
#include "hostapi/logger.hpp"
#include "utils/mutex.hpp"

namespace torvane::server {

inline constexpr std::chrono::seconds kMirrorReconcilePeriod{300};
inline constexpr const char* kMirrorOpPrefix = "event:";

// The environment variable VORL_LINK_LIST, or the default path when it is empty.
std::string DefaultMirrorCSVPath();

// Fired once, never reset; every waiter wakes.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;
  // Waits until the signal fires or the deadline passes; true when fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable util::Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
};

// What the loop waits on between passes.
class ReconcileTicker {
 public:
  virtual ~ReconcileTicker() = default;
  // Blocks until the next tick; false when `stop` fired first.
  virtual bool Wait(const StopSignal& stop) = 0;
};

// Ticks every `period` from its creation on the steady clock. Ticks missed
// while a pass ran collapse into one that is due at once.
std::unique_ptr<ReconcileTicker> NewSteadyTicker(std::chrono::nanoseconds period);

struct MirrorReconcileOptions {
  std::function<std::string()> csv_path;                     // asked at every pass; unset: DefaultMirrorCSVPath
  std::function<std::unique_ptr<ReconcileTicker>()> ticker;  // unset: every kMirrorReconcilePeriod
};

// Whether an operation's text makes it a mirror operation.
bool IsMirrorOp(const std::string& config_params);

// Brings one node's mirror operation to `wanted` (empty: none) and waits for its replies.
void SyncMirrorOp(quor::QuorController& quorc, quor::QuorLogger* log, const std::string& node_id,
                  const std::string& wanted);
// One pass over every node. `quorc` and `log` may be null.
void ReconcileMirror(quor::QuorController* quorc, quor::QuorLogger* log, const std::string& csv_path);

class MirrorReconciler {
 public:
  MirrorReconciler(std::shared_ptr<quor::QuorController> quorc, std::shared_ptr<quor::QuorLogger> log,
                   MirrorReconcileOptions options = {});
  // Fires the running loop's signal; never waits.
  ~MirrorReconciler();
  MirrorReconciler(const MirrorReconciler&) = delete;
  MirrorReconciler& operator=(const MirrorReconciler&) = delete;

  // Ends a loop that still runs (after its pass) and starts a new one whose
  // first pass begins at once; does not wait for it.
  void Start();
  // Fires the running loop's signal and forgets it; nothing when none runs.
  void Stop();

  // Loop threads that have not ended yet (a stopped loop counts until its pass is over).
  int LiveLoops() const;
  // Waits until no loop thread is left; false on time-out.
  bool WaitLoopsEnded(std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  util::Mutex mu_;
  std::shared_ptr<StopSignal> stop_ ABSL_GUARDED_BY(mu_);  // the running loop's signal; null while none runs
};

}  // namespace torvane::server
