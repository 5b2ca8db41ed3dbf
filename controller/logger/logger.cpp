/*
 * Keeps the process-wide log channels in one snapshot slot and puts a discarding logger in place
 * of each empty channel, so that callers can use a channel without a null check.
 */
#include "controller/logger/logger.hpp"

#include "controller/logger/snapshot.hpp"

namespace torvane::logger {
namespace {

class DiscardLogger final : public quor::QuorLogger {
 public:
  void Write(quor::LogLevel, std::string_view) override {}
  bool Enabled(quor::LogLevel) const override { return false; }
};

std::shared_ptr<const quor::LoggerSet> Complete(quor::LoggerSet set) {
  static const auto discard = std::make_shared<DiscardLogger>();
  if (!set.R) set.R = discard;
  if (!set.A) set.A = discard;
  if (!set.P) set.P = discard;
  if (!set.E) set.E = discard;
  return std::make_shared<const quor::LoggerSet>(std::move(set));
}

// Never destroyed: detached tasks may still log while the process exits.
Snapshot<quor::LoggerSet>& Slot() {
  static auto* slot = new Snapshot<quor::LoggerSet>(Complete({}));
  return *slot;
}

}  // namespace

void SetLogger(quor::LoggerSet loggers) { Slot().store(Complete(std::move(loggers))); }

std::shared_ptr<const quor::LoggerSet> Logger() { return Slot().load(); }

// The returned pointer shares ownership, so a channel already taken stays usable after SetLogger
// has replaced the record.
std::shared_ptr<quor::QuorLogger> R() { return Logger()->R; }
std::shared_ptr<quor::QuorLogger> A() { return Logger()->A; }

}  // namespace torvane::logger
