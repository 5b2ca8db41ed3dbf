// Stand-in (see mirror_reconcile.hpp).
#include "controller/server/mirror_reconcile.hpp"

namespace torvane::server {

MirrorReconciler::MirrorReconciler(std::shared_ptr<quor::QuorController>, std::shared_ptr<quor::QuorLogger>,
                                   MirrorReconcileOptions) {}

void MirrorReconciler::Start() {
  std::lock_guard lock(mu_);
  running_ = true;
}

void MirrorReconciler::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
}

int MirrorReconciler::LiveLoops() const {
  std::lock_guard lock(mu_);
  return running_ ? 1 : 0;
}

}  // namespace torvane::server
