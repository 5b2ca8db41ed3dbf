// One-time codes sent by e-mail or SMS, and the outbox they are "sent" to.
//
// This host cannot deliver mail or text messages, so each message becomes one
// file (mode 0600) in an outbox directory, where the person at the machine
// reads it. A code is never logged and never kept in the clear: the book
// holds a keyed hash of it, its expiry and its remaining tries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "hostapi/error.hpp"

namespace host::identity {

class Outbox {
 public:
  // Creates the directory (mode 0700) when missing.
  static quor::Result<Outbox> Open(const std::string& dir);
  // Writes one message; the file name is made here, never from the address.
  // Answers the file's path.
  quor::Result<std::string> Write(const std::string& channel, const std::string& to, const std::string& subject,
                                  const std::string& body);
  const std::string& dir() const { return dir_; }

 private:
  explicit Outbox(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

struct CodePolicy {
  int64_t lifetime = 600;  // seconds a code stays valid
  int64_t cooldown = 60;   // seconds between two codes to one address
  int max_tries = 5;       // wrong answers before the code is void
  size_t max_pending = 10000;
};

enum class CodeCheck { kOk, kWrong, kExpired, kUsed, kExhausted, kNone };

class CodeBook {
 public:
  explicit CodeBook(std::string hash_key, CodePolicy policy = {}) : key_(std::move(hash_key)), policy_(policy) {}

  struct Issued {
    bool cooldown = false;   // refused: another code went to this address too recently
    int64_t next_allowed = 0;  // seconds until the next code may go to the address
    std::string code;        // empty when refused
  };
  // Spent and expired codes are kept for one more lifetime, so that a late or
  // second answer is told why it fails.
  // A new code for `purpose` (what it proves, e.g. "login:<flow>") sent to
  // `address`; the code replaces any earlier one of the same purpose.
  quor::Result<Issued> Issue(const std::string& purpose, const std::string& address, int64_t now);
  // Checks an answer; a right answer uses the code up.
  CodeCheck Check(const std::string& purpose, const std::string& address, const std::string& code, int64_t now);
  // Voids every code for which `which`(purpose, address) holds, so that none
  // of them can be answered any more.
  void Forget(const std::function<bool(const std::string& purpose, const std::string& address)>& which);
  const CodePolicy& policy() const { return policy_; }

 private:
  struct Entry {
    std::string hash;
    int64_t expires = 0;
    int tries_left = 0;
    bool used = false;
  };
  std::string Hash(const std::string& code) const;
  void Purge(int64_t now);

  std::string key_;
  CodePolicy policy_;
  std::mutex mu_;
  std::map<std::string, Entry> codes_;          // by purpose and address
  std::map<std::string, int64_t> last_sent_;    // by address
};

}  // namespace host::identity
