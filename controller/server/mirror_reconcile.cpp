// Stand-in (see mirror_reconcile.hpp): keeps the stop signal's life cycle,
// runs no passes.
#include "controller/server/mirror_reconcile.hpp"

#include "controller/server/master.hpp"

namespace torvane::server {

void Master::StartMirrorReconcile() {
  stopMirrorReconcile();
  mirrorStop_ = std::make_shared<MirrorStopSignal>();
}

void Master::stopMirrorReconcile() {
  if (!mirrorStop_) return;
  mirrorStop_->Fire();
  mirrorStop_.reset();
}

}  // namespace torvane::server
