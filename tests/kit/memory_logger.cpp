/*
 * Stores each written message with its level in one mutex-guarded vector, in order of writing, and
 * answers queries by copying, formatting or counting under the same lock, so results stay valid
 * while other threads write.
 */
#include "tests/kit/memory_logger.hpp"

#include <algorithm>

namespace torvane::testkit {

void MemoryLogger::Write(quor::LogLevel level, std::string_view message) {
  std::lock_guard lock(mu_);
  entries_.push_back({level, std::string(message)});
}

// Takes no lock: Lines and Has call it while holding mu_, and locking that non-recursive mutex
// again would be undefined behaviour.
std::string MemoryLogger::Format(const Entry& e) const {
  std::string line = channel_.empty() ? std::string() : channel_ + " ";
  return line + quor::LogLevelName(e.level) + " " + e.text;
}

std::vector<MemoryLogger::Entry> MemoryLogger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> MemoryLogger::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(Format(e));
  return out;
}

// Matches the whole line, channel included: "message" alone does not find "R INFO message".
bool MemoryLogger::Has(const std::string& line) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return Format(e) == line; });
}

std::vector<std::string> MemoryLogger::At(quor::LogLevel level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.level == level) out.push_back(e.text);
  return out;
}

size_t MemoryLogger::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void MemoryLogger::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace torvane::testkit
