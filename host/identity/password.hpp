// Password hashing with Argon2id (libsodium's crypto_pwhash_str): a salted,
// self-describing hash text; verification compares in constant time.
#pragma once

#include <cstdint>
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
