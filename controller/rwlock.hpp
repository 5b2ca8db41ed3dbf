// The controller's reader/writer lock. Writers are preferred so that a
// steady stream of node messages and metric requests cannot starve Start and
// Stop; the price is that a reader must never take it twice.
//
// The lock and its guards (utils/mutex.hpp) carry thread-safety annotations, so clang's
// -Wthread-safety checks every member marked ABSL_GUARDED_BY(lock).
#pragma once

#include <absl/base/thread_annotations.h>
#include <pthread.h>

#include "utils/mutex.hpp"

namespace torvane::controller {

class ABSL_LOCKABLE WriterPreferringRWLock {
 public:
  WriterPreferringRWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringRWLock() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringRWLock(const WriterPreferringRWLock&) = delete;
  WriterPreferringRWLock& operator=(const WriterPreferringRWLock&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { pthread_rwlock_wrlock(&lock_); }
  void unlock() ABSL_UNLOCK_FUNCTION() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

using WriteLock = util::BasicLock<WriterPreferringRWLock>;
using ReadLock = util::BasicReaderLock<WriterPreferringRWLock>;

}  // namespace torvane::controller
