// A process-wide value published as an immutable snapshot: writers swap in
// a new one, readers take the current one and keep it as long as they like.
// A short mutex guards the pointer itself (libstdc++'s atomic shared_ptr is
// lock-based too, and hides its ordering from ThreadSanitizer).
#pragma once

#include <memory>
#include <utility>

#include "utils/mutex.hpp"

namespace torvane {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}

  std::shared_ptr<const T> load() const {
    util::MutexLock lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> old;
    {
      util::MutexLock lock(mu_);
      old = std::exchange(value_, std::move(next));
    }
    // `old` is released outside the lock.
  }

 private:
  mutable util::Mutex mu_;
  std::shared_ptr<const T> value_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane
