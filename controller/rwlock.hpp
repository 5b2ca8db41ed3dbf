// The controller's reader/writer lock. Writers are preferred so that a
// steady stream of node messages and metric requests cannot starve Start and
// Stop; the price is that a reader must never take it twice.
//
// The lock and its guards (utils/mutex.hpp) carry thread-safety annotations, so clang's
// -Wthread-safety checks every member marked ABSL_GUARDED_BY(lock).
#pragma once

#include "utils/mutex.hpp"

namespace torvane::controller {

using util::WriterPreferringRWLock;

using WriteLock = util::BasicLock<WriterPreferringRWLock>;
using ReadLock = util::BasicReaderLock<WriterPreferringRWLock>;

}  // namespace torvane::controller
