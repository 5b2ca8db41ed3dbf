// Stand-in for the mirror reconcile loop until its own change lands (which
// replaces this file and mirror_reconcile.cpp with the same names): it keeps
// the start and stop of a loop and runs no passes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hostapi/controller.hpp"
#include "hostapi/logger.hpp"

namespace torvane::server {

struct MirrorReconcileOptions {
  std::function<std::string()> csv_path;  // asked at every pass
};

class MirrorReconciler {
 public:
  MirrorReconciler(std::shared_ptr<quor::QuorController> quorc, std::shared_ptr<quor::QuorLogger> log,
                   MirrorReconcileOptions options = {});
  // Ends a loop that still runs and starts a new one.
  void Start();
  // Ends the running loop; nothing when none runs.
  void Stop();
  int LiveLoops() const;

 private:
  mutable std::mutex mu_;
  bool running_ = false;
};

}  // namespace torvane::server
