// The threads that run the HTTP server's handlers. A handler may wait without
// a deadline (a REST call blocks on its RPC), so a fixed pool lets a few
// waiting requests hold back every other one, and a pool sized for the worst
// case keeps hundreds of threads for nothing. This one keeps `base` threads
// and starts another whenever a task would otherwise wait for a thread, up to
// `max`; a thread beyond the base leaves after `idle` without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class HandlerPool {
 public:
  HandlerPool(size_t base, size_t max, std::chrono::milliseconds idle);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues a task; after Join it is dropped.
  void Post(std::function<void()> task);
  // Runs what is queued (also what is posted meanwhile), then ends every thread.
  void Join();

  // The threads running now (tests).
  size_t Threads() const;

 private:
  using Worker = std::list<std::thread>::iterator;
  void Spawn();  // mu_ held
  void Work(Worker self);

  const size_t base_, max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> workers_;
  std::vector<std::thread> retired_;  // left after idling; joined later
  size_t waiting_ = 0;
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace host
