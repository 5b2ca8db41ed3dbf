/*
 * Hashes and checks passwords through libsodium and bounds how many such runs go on at once.
 * PasswordHasher makes and compares the hash texts; HashGate counts running and waiting callers
 * under one mutex, and its Run pairs Enter with Leave around the work.
 */
#include "host/identity/password.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "utils/cores.hpp"

namespace host::identity {

PasswordCost PasswordCost::Minimum() {
  return PasswordCost{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

quor::Result<std::string> PasswordHasher::Hash(std::string_view password) const {
  if (sodium_init() < 0) return quor::MakeError("password hashing is not available");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), cost_.ops, cost_.mem) != 0)
    return quor::MakeError("password hashing ran out of memory");
  return std::string(out);
}

bool PasswordHasher::Verify(std::string_view hash, std::string_view password) const {
  if (sodium_init() < 0) return false;
  // One byte of buf must stay free for the ending zero, so a text of crypto_pwhash_STRBYTES or
  // more cannot be copied.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  char buf[crypto_pwhash_STRBYTES] = {};
  hash.copy(buf, hash.size());
  return crypto_pwhash_str_verify(buf, password.data(), password.size()) == 0;
}

void PasswordHasher::VerifyDummy(std::string_view password) const {
  static std::mutex mu;
  std::string hash;
  {
    std::lock_guard lock(mu);
    // Made once per hasher with its own cost, so that a dummy check works as hard as a real one.
    if (dummy_.empty()) {
      auto h = Hash("not a password of any account");
      if (!h) return;
      dummy_ = *h;
    }
    hash = dummy_;
  }
  (void)Verify(hash, password);
}

HashGate::HashGate(HashLimits limits)
    : slots_(limits.slots ? limits.slots : torvane::util::UsableCores()), queue_(limits.queue) {}

bool HashGate::Enter() {
  std::unique_lock lock(mu_);
  // A newcomer may not pass callers that already wait.
  if (running_ < slots_ && waiting_ == 0) {
    ++running_;
    return true;
  }
  if (waiting_ >= queue_) return false;
  ++waiting_;
  free_.wait(lock, [&] { return running_ < slots_; });
  --waiting_;
  ++running_;
  return true;
}

void HashGate::Leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  free_.notify_one();
}

}  // namespace host::identity
