// Who started a password-reset flow, remembered under the flow's token so
// that its later steps, which arrive without an access token, can still be
// audited. Each entry is forgotten one hour after it was stored.
//
// Expiry is a deadline table read on every access with an injectable clock,
// not a sleeping task per flow: each store schedules one deletion one hour
// later that removes whatever is stored under that token at that moment (a
// later store under the same token included), exactly as a sleeping task
// would. No thread is started, so nothing outlives the stash.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/mutex.hpp"

namespace torvane::server {

struct FlowTokenAudit {
  std::string Subject;
  std::string SubjectRole;
  std::string DeviceID;
  friend bool operator==(const FlowTokenAudit&, const FlowTokenAudit&) = default;
};

class FlowAuditStash {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{3600};

  // Without a clock the steady clock is used.
  explicit FlowAuditStash(Clock clock = {});

  // Nothing for an empty token or subject; otherwise replaces any entry there.
  void Create(const std::string& flowToken, const std::string& subject, const std::string& subjectRole,
              const std::string& deviceID);
  // Removes and gives the entry; nothing for an empty token or none stored.
  std::optional<FlowTokenAudit> Take(const std::string& flowToken);
  // Gives the entry and leaves it stored.
  std::optional<FlowTokenAudit> Peek(const std::string& flowToken);

  // Entries and scheduled deletions still pending (for tests and metrics).
  size_t Size();
  size_t PendingDeletions();

 private:
  std::chrono::steady_clock::time_point now() const;
  void expireLocked(std::chrono::steady_clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Clock clock_;
  util::Mutex mu_;  // flowTokenAuditsLock
  std::unordered_map<std::string, FlowTokenAudit> entries_ ABSL_GUARDED_BY(mu_);
  // One deletion per store, in store order; deadlines never decrease.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> deletions_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::server
