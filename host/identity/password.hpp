// Password hashing with Argon2id (libsodium's crypto_pwhash_str): a salted,
// self-describing hash text; verification compares in constant time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "hostapi/error.hpp"

namespace host::identity {

// Cost of a hash. The defaults are libsodium's interactive level; tests use
// the minimum so that they stay fast.
struct PasswordCost {
  uint64_t ops = 2;                    // crypto_pwhash_OPSLIMIT_INTERACTIVE
  size_t mem = 64u * 1024u * 1024u;    // crypto_pwhash_MEMLIMIT_INTERACTIVE
  static PasswordCost Minimum();
};

// Longest password accepted; bounds the work an outside caller can cause.
inline constexpr size_t kMaxPasswordBytes = 1024;

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordCost cost = {}) : cost_(cost) {}
  // The hash text; fails only when memory for the hash is not available.
  quor::Result<std::string> Hash(std::string_view password) const;
  // Whether `password` matches `hash`; false for a malformed hash.
  bool Verify(std::string_view hash, std::string_view password) const;
  // Spends the time of one verification without a hash, so that an unknown
  // account answers as slowly as a known one.
  void VerifyDummy(std::string_view password) const;

 private:
  PasswordCost cost_;
  mutable std::string dummy_;
};

}  // namespace host::identity

namespace host::identity {

// How much password hashing may run at once. Each hash holds the cost's
// memory while it runs, so `slots` hashes bound the memory hashing takes.
struct HashLimits {
  size_t slots = 0;   // 0: one per core
  size_t queue = 64;  // callers that may wait for a slot; more are refused at once
};

// Admits hashes into a bounded number of slots, with a bounded wait in front.
class HashGate {
 public:
  explicit HashGate(HashLimits limits);
  // Runs `work` in a slot and answers true; false, without running it, when
  // every slot is busy and the queue is full.
  template <class Work>
  bool Run(Work&& work) {
    if (!Enter()) return false;
    struct Leaving {
      HashGate* gate;
      ~Leaving() { gate->Leave(); }
    } leaving{this};
    work();
    return true;
  }
  size_t slots() const { return slots_; }
  size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  bool Enter();
  void Leave();

  const size_t slots_, queue_;
  mutable std::mutex mu_;
  std::condition_variable free_;
  size_t running_ = 0, waiting_ = 0;
};

}  // namespace host::identity
