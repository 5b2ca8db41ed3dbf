// A closable queue: the platform pushes replies and closes it when all are in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace quor {

template <class T>
class Channel {
 public:
  void Push(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Blocks for the next value; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    return TakeLocked();
  }
  // As Pop, but gives up after `timeout`; `*timed_out` tells the two endings apart.
  template <class Rep, class Per>
  std::optional<T> PopFor(std::chrono::duration<Rep, Per> timeout, bool* timed_out) {
    std::unique_lock lock(mu_);
    *timed_out = !cv_.wait_for(lock, timeout, [&] { return closed_ || !q_.empty(); });
    if (*timed_out) return std::nullopt;
    return TakeLocked();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace quor
