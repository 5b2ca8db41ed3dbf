// Stand-in for the mirror reconcile loop until its own change lands (which
// replaces this file and mirror_reconcile.cpp): the stop signal that the
// Master keeps while a loop runs.
#pragma once

#include <atomic>

namespace torvane::server {

class MirrorStopSignal {
 public:
  void Fire() { fired_.store(true); }
  bool Fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
};

}  // namespace torvane::server
