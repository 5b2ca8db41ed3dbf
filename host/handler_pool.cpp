/*
 * Runs posted tasks on threads that grow from a base to a maximum and shrink again when idle. Post
 * queues a task under the lock, then starts a thread or wakes one; Work takes tasks in order and
 * runs them unlocked. A thread cannot join itself, so an idle one leaves its handle in retired_
 * for the next Spawn or Join.
 */
#include "host/handler_pool.hpp"

#include <algorithm>

#include "utils/thread_name.hpp"

namespace host {

HandlerPool::HandlerPool(size_t base, size_t max, std::chrono::milliseconds idle)
    : base_(std::max<size_t>(1, base)), max_(std::max(max, std::max<size_t>(1, base))), idle_(idle) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < base_; ++i) Spawn();
}

HandlerPool::~HandlerPool() { Join(); }

void HandlerPool::Spawn() {
  for (auto& t : retired_) t.join();  // each has only its return left
  retired_.clear();
  // The list slot comes first so that the thread can be told its own place. It then waits for mu_,
  // which the caller holds, so its handle is stored before Work can move it.
  workers_.emplace_back();
  Worker self = std::prev(workers_.end());
  *self = std::thread([this, self] { Work(self); });
}

void HandlerPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (joined_) return;
  queue_.push_back(std::move(task));
  // Every queued task needs a thread that is free for it.
  if (queue_.size() > waiting_ && workers_.size() < max_ && !stopping_) Spawn();
  else cv_.notify_one();
}

void HandlerPool::Work(Worker self) {
  torvane::util::NameThisThread("tv-http-handler");
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++waiting_;
      bool woken = cv_.wait_for(lock, idle_, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!woken && workers_.size() > base_) {
        retired_.push_back(std::move(*self));
        workers_.erase(self);
        return;
      }
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

void HandlerPool::Join() {
  std::list<std::thread> workers;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    if (joined_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // Workers leave once the queue is empty; none retires while stopping.
  while (true) {
    {
      std::lock_guard lock(mu_);
      for (auto& t : retired_) retired.push_back(std::move(t));
      retired_.clear();
      if (workers_.empty()) {
        joined_ = true;
        queue_.clear();
        break;
      }
      workers.splice(workers.end(), workers_);
    }
    // Joined without the lock, because the workers need it to empty the queue and leave.
    for (auto& t : workers) t.join();
    workers.clear();
  }
  for (auto& t : retired) t.join();
}

size_t HandlerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace host
