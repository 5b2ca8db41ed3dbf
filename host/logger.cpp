/*
 * Formats log lines for four channels and passes them to one shared sink, which drops those below
 * its minimum level and sends the rest to standard error, to memory or to both. The loggers from
 * MakeLoggers share the sink, so a change of level or output reaches them all at once.
 */
#include "host/logger.hpp"

#include <cstdio>
#include <ctime>

#include "hostapi/time.hpp"

namespace host {

void LogSink::SetMinLevel(quor::LogLevel level) {
  torvane::util::MutexLock lock(mu_);
  min_ = level;
}

quor::LogLevel LogSink::MinLevel() const {
  torvane::util::MutexLock lock(mu_);
  return min_;
}

void LogSink::SetCapture(bool on) {
  torvane::util::MutexLock lock(mu_);
  capture_ = on;
}

// Returns a copy, so the caller can search it while other threads go on logging.
std::vector<std::string> LogSink::Captured() const {
  torvane::util::MutexLock lock(mu_);
  return lines_;
}

void LogSink::SetEcho(bool on) {
  torvane::util::MutexLock lock(mu_);
  echo_ = on;
}

// The lock is held through the output, so lines from different threads do not mix. A line at
// exactly the minimum level is written.
void LogSink::Write(const std::string& channel, quor::LogLevel level, std::string_view message) {
  torvane::util::MutexLock lock(mu_);
  if (level < min_) return;
  std::string line = quor::FormatRFC3339(quor::Time::Now()) + " " + quor::LogLevelName(level) + " [" + channel +
                     "] " + std::string(message);
  if (echo_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
  if (capture_) lines_.push_back(std::move(line));
}

quor::LoggerSet MakeLoggers(const std::shared_ptr<LogSink>& sink) {
  return {std::make_shared<ChannelLogger>("R", sink), std::make_shared<ChannelLogger>("A", sink),
          std::make_shared<ChannelLogger>("P", sink), std::make_shared<ChannelLogger>("E", sink)};
}

// Matches lower-case names exactly; out is untouched on false.
bool ParseLogLevel(const std::string& name, quor::LogLevel* out) {
  static const std::pair<const char*, quor::LogLevel> names[] = {
      {"trace", quor::LogLevel::kTrace}, {"debug", quor::LogLevel::kDebug}, {"info", quor::LogLevel::kInfo},
      {"warn", quor::LogLevel::kWarn},   {"error", quor::LogLevel::kError}, {"fatal", quor::LogLevel::kFatal}};
  for (const auto& [n, l] : names) {
    if (name == n) {
      *out = l;
      return true;
    }
  }
  return false;
}

}  // namespace host
