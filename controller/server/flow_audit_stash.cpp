/*
 * Keeps audit entries in a map by flow token, beside a queue of deletions ordered by deadline.
 * Each public call reads the clock, takes the lock and carries out the deletions that are due
 * before it touches the map. Taking an entry leaves its deletion queued.
 */
#include "controller/server/flow_audit_stash.hpp"

namespace torvane::server {

FlowAuditStash::FlowAuditStash(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point FlowAuditStash::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FlowAuditStash::expireLocked(std::chrono::steady_clock::time_point t) {
  // An entry is gone at exactly its deadline, not just after it. The loop may stop at the first
  // later deadline only because the queue is ordered.
  while (!deletions_.empty() && deletions_.front().first <= t) {
    entries_.erase(deletions_.front().second);
    deletions_.pop_front();
  }
}

void FlowAuditStash::Create(const std::string& flowToken, const std::string& subject,
                            const std::string& subjectRole, const std::string& deviceID) {
  if (flowToken.empty() || subject.empty()) return;
  // Read before locking, so an injected clock never runs under the lock.
  auto t = now();
  util::MutexLock lock(mu_);
  expireLocked(t);
  entries_[flowToken] = FlowTokenAudit{subject, subjectRole, deviceID};
  auto deadline = t + kLifetime;
  // Keep the queue ordered when two stores race for the lock or a clock steps back.
  if (!deletions_.empty() && deadline < deletions_.back().first) deadline = deletions_.back().first;
  // An earlier deletion for the same token stays queued: stores at 0 and 1800 seconds are both
  // wiped at 3600.
  deletions_.emplace_back(deadline, flowToken);
}

std::optional<FlowTokenAudit> FlowAuditStash::Take(const std::string& flowToken) {
  if (flowToken.empty()) return std::nullopt;
  auto t = now();
  util::MutexLock lock(mu_);
  expireLocked(t);
  auto it = entries_.find(flowToken);
  if (it == entries_.end()) return std::nullopt;
  auto out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::optional<FlowTokenAudit> FlowAuditStash::Peek(const std::string& flowToken) {
  if (flowToken.empty()) return std::nullopt;
  auto t = now();
  util::MutexLock lock(mu_);
  expireLocked(t);
  auto it = entries_.find(flowToken);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t FlowAuditStash::Size() {
  auto t = now();
  util::MutexLock lock(mu_);
  expireLocked(t);
  return entries_.size();
}

size_t FlowAuditStash::PendingDeletions() {
  auto t = now();
  util::MutexLock lock(mu_);
  expireLocked(t);
  return deletions_.size();
}

}  // namespace torvane::server
