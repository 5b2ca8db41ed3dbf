// Limits that slow an outside caller down without ever locking anyone out
// for good: a back-off on failed proofs (per account, per client address)
// and a window on code sending (per client address). Both forget a key once
// its time has passed, and both hold a bounded number of keys: when full,
// the key that changed least recently goes first.
//
// Not thread-safe: the identity service calls them under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace host::identity {

struct BackoffPolicy {
  int free_failures = 4;     // failures within the window that cost nothing
  int64_t window = 900;      // seconds after its last failure that a key is forgotten
  int64_t first_delay = 2;   // seconds of wait that the first failure past the free ones costs
  int64_t max_delay = 300;   // the wait doubles with each further failure up to this
  size_t max_keys = 100000;
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy = {}) : policy_(policy) {}
  // Seconds until `key` may try again; 0: now.
  int64_t Wait(const std::string& key, int64_t now) const;
  void Fail(const std::string& key, int64_t now);
  void Clear(const std::string& key) { keys_.erase(key); }
  const BackoffPolicy& policy() const { return policy_; }

 private:
  struct Entry {
    int failures = 0;
    int64_t last = 0;
  };
  int64_t Delay(int failures) const;

  BackoffPolicy policy_;
  std::map<std::string, Entry> keys_;
};

struct SendPolicy {
  int per_window = 10;     // codes one key may send in a window
  int64_t window = 900;    // seconds
  size_t max_keys = 100000;
};

class SendWindow {
 public:
  explicit SendWindow(SendPolicy policy = {}) : policy_(policy) {}
  // Takes one send for `key`; when the window is used up, nothing is taken
  // and the answer is the seconds until it opens again.
  int64_t Take(const std::string& key, int64_t now);

 private:
  struct Entry {
    int64_t start = 0;
    int sent = 0;
  };
  SendPolicy policy_;
  std::map<std::string, Entry> keys_;
};

}  // namespace host::identity
