// A value that a callback hands to a caller blocked until it comes: the one
// way a blocking form waits for an asynchronous one to answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace torvane::util {

template <class T>
class Awaited {
 public:
  // Once, from any thread.
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(value));
    cv_.notify_one();
  }
  // Blocks until Set has run; the object may go as soon as this returns.
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace torvane::util
