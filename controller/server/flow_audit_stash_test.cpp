/*
 * Checks the life of an audit entry kept under a flow token: readable with Peek, gone after one
 * Take, and dropped an hour after a store. The fixture's clock reads a member variable, so the
 * tests move through that hour by adding to it instead of sleeping. The last test uses a
 * default-constructed stash and lets threads compete for one entry.
 */
#include "controller/server/flow_audit_stash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace torvane::server {
namespace {

using namespace std::chrono_literals;

class StashTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The lambda reads now through this at each call, so a test's change to now counts from the next
  // stash call on.
  FlowAuditStash stash{[this] { return now; }};
};

TEST_F(StashTest, TakeIsDestructive) {
  stash.Create("ft", "alice", "viewer", "dev-1");
  EXPECT_EQ(stash.Peek("ft"), (FlowTokenAudit{"alice", "viewer", "dev-1"}));
  EXPECT_EQ(stash.Take("ft"), (FlowTokenAudit{"alice", "viewer", "dev-1"}));
  EXPECT_EQ(stash.Take("ft"), std::nullopt);
  EXPECT_EQ(stash.Take(""), std::nullopt);
  EXPECT_EQ(stash.Take("other"), std::nullopt);
}

TEST_F(StashTest, UnusableInputIsIgnored) {
  stash.Create("ft", "", "viewer", "dev");
  stash.Create("", "alice", "viewer", "dev");
  // A rejected Create must leave neither an entry nor a scheduled deletion behind.
  EXPECT_EQ(stash.Size(), 0u);
  EXPECT_EQ(stash.PendingDeletions(), 0u);
  EXPECT_EQ(stash.Take("ft"), std::nullopt);
}

TEST_F(StashTest, ForgottenExactlyOneHourAfterTheStore) {
  stash.Create("ft", "alice", "user", "");
  now += 1h - 1ns;
  EXPECT_TRUE(stash.Peek("ft").has_value());
  now += 1ns;
  EXPECT_EQ(stash.Peek("ft"), std::nullopt);
  EXPECT_EQ(stash.Take("ft"), std::nullopt);
  EXPECT_EQ(stash.PendingDeletions(), 0u);
}

TEST_F(StashTest, ASecondStoreDoesNotExtendTheFirst) {
  stash.Create("ft", "alice", "user", "d1");
  now += 30min;
  stash.Create("ft", "bob", "viewer", "d2");
  EXPECT_EQ(stash.Peek("ft"), (FlowTokenAudit{"bob", "viewer", "d2"}));
  now += 30min;  // one hour after the first store
  EXPECT_EQ(stash.Peek("ft"), std::nullopt);
  // The second store's deletion still runs at its own hour and removes what is there then.
  now += 10min;
  // Stored at minute 70, this entry goes at minute 90, the hour of the store made at minute 30,
  // and not at minute 130.
  stash.Create("ft", "carol", "user", "d3");
  now += 20min - 1ns;
  EXPECT_TRUE(stash.Peek("ft").has_value());
  now += 1ns;
  EXPECT_EQ(stash.Peek("ft"), std::nullopt);
}

TEST_F(StashTest, TheDeletionOutlivesATake) {
  stash.Create("ft", "alice", "user", "");
  now += 10min;
  EXPECT_TRUE(stash.Take("ft").has_value());
  now += 10min;
  stash.Create("ft", "alice", "user", "");
  now += 40min;  // one hour after the first store
  // The second store, made at minute 20, would last until minute 80 by itself, but the first
  // store's deletion at minute 60 removes it.
  EXPECT_EQ(stash.Take("ft"), std::nullopt);
}

TEST_F(StashTest, TokensAreIndependent) {
  stash.Create("a", "alice", "user", "");
  now += 45min;
  stash.Create("b", "bob", "user", "");
  now += 15min;
  EXPECT_EQ(stash.Take("a"), std::nullopt);
  EXPECT_EQ(stash.Take("b")->Subject, "bob");
}

TEST(Stash, ConcurrentCompletionsTakeOnce) {
  FlowAuditStash stash;
  for (int round = 0; round < 50; ++round) {
    std::string token = "ft-" + std::to_string(round);
    stash.Create(token, "alice", "user", "");
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        // Of eight racing calls exactly one may get the entry; the Peek beside it only adds
        // contention.
        if (stash.Take(token)) ++taken;
        stash.Peek(token);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 1);
  }
}

}  // namespace
}  // namespace torvane::server
