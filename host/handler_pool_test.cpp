#include "host/handler_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace host {
namespace {

using namespace std::chrono_literals;

// Tasks that wait until released, counting how many wait at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;

  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --inside;
    };
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return inside == n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(HandlerPoolTest, WaitingTasksGetThreadsOfTheirOwnUpToTheBound) {
  HandlerPool pool(2, 6, 50ms);
  EXPECT_EQ(pool.Threads(), 2u);
  Gate gate;
  for (int i = 0; i < 5; ++i) pool.Post(gate.Task());
  ASSERT_TRUE(gate.WaitInside(5));  // all five run at once on a base of two
  for (int i = 0; i < 3; ++i) pool.Post(gate.Task());
  ASSERT_TRUE(gate.WaitInside(6));  // the bound: the last two wait in the queue
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.inside, 6);
  }
  EXPECT_EQ(pool.Threads(), 6u);
  gate.Open();
  // Threads beyond the base leave once idle; the base stays.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2u; })) << pool.Threads();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) pool.Post([&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran == 20; }));
}

TEST(HandlerPoolTest, JoinRunsWhatIsQueuedAndDropsWhatComesAfter) {
  std::atomic<int> ran{0};
  {
    HandlerPool pool(1, 1, 1s);
    Gate gate;
    pool.Post(gate.Task());
    ASSERT_TRUE(gate.WaitInside(1));
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate.Open();
    });
    pool.Join();
    opener.join();
    EXPECT_EQ(ran, 10);
    pool.Post([&] { ran += 100; });
    EXPECT_EQ(pool.Threads(), 0u);
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace host
