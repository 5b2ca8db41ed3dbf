// The tests' one capturing logger: keeps every line written, in order, with
// its level, for tests that check what a component logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/logger.hpp"

namespace torvane::testkit {

class MemoryLogger final : public quor::QuorLogger {
 public:
  struct Entry {
    quor::LogLevel level;
    std::string text;
  };

  // A channel name, when given, leads each of Lines() ("R INFO message"):
  // tests that hand one logger per channel tell them apart.
  explicit MemoryLogger(std::string channel = "") : channel_(std::move(channel)) {}

  void Write(quor::LogLevel level, std::string_view message) override;

  std::vector<Entry> Entries() const;
  // "INFO message" (after the channel, if any).
  std::vector<std::string> Lines() const;
  bool Has(const std::string& line) const;
  // The texts written at this level, without the level.
  std::vector<std::string> At(quor::LogLevel level) const;
  size_t Size() const;
  void Clear();

 private:
  std::string Format(const Entry& e) const;

  const std::string channel_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace torvane::testkit
