// The controller's reader/writer lock. Writers are preferred so that a
// steady stream of node messages and metric requests cannot starve Start and
// Stop; the price is that a reader must never take it twice.
#pragma once

#include <pthread.h>

namespace torvane::controller {

class WriterPreferringRWLock {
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

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace torvane::controller
