// Mutexes that clang's thread-safety analysis (-Wthread-safety) can follow:
// libstdc++'s std::mutex carries no capability annotations, so members
// marked ABSL_GUARDED_BY(mu) need a lock type that does. These wrap the
// standard ones rather than use absl::Mutex because ThreadSanitizer sees
// through pthread mutexes but not through an uninstrumented absl library.
#pragma once

#include <absl/base/thread_annotations.h>
#include <pthread.h>

#include <mutex>
#include <shared_mutex>

namespace torvane::util {

class ABSL_LOCKABLE Mutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { m_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { m_.unlock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

class ABSL_LOCKABLE SharedMutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { m_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { m_.unlock(); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { m_.lock_shared(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// A reader/writer lock that prefers writers, so that a steady stream of
// readers cannot starve one that writes; the price is that a reader must
// never take it twice.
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

// Holds a Mutex (or any of these lock types for writing) for its scope. It
// is also a lock that std::condition_variable_any can release while it waits.
template <class M>
class ABSL_SCOPED_LOCKABLE BasicLock {
 public:
  explicit BasicLock(M& m) ABSL_EXCLUSIVE_LOCK_FUNCTION(m) : m_(m) { m_.lock(); }
  ~BasicLock() ABSL_UNLOCK_FUNCTION() { m_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { m_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { m_.unlock(); }

 private:
  M& m_;
};
using MutexLock = BasicLock<Mutex>;
using WriterLock = BasicLock<SharedMutex>;

// Holds a SharedMutex (or another reader/writer lock) for reading for its scope.
template <class M>
class ABSL_SCOPED_LOCKABLE BasicReaderLock {
 public:
  explicit BasicReaderLock(M& m) ABSL_SHARED_LOCK_FUNCTION(m) : m_(m) { m_.lock_shared(); }
  ~BasicReaderLock() ABSL_UNLOCK_FUNCTION() { m_.unlock_shared(); }
  BasicReaderLock(const BasicReaderLock&) = delete;
  BasicReaderLock& operator=(const BasicReaderLock&) = delete;

 private:
  M& m_;
};
using ReaderLock = BasicReaderLock<SharedMutex>;

}  // namespace torvane::util
