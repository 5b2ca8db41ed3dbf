// The host's platform logger: each channel writes "time LEVEL [channel] text"
// lines to standard error (or to a sink that tests read).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/logger.hpp"
#include "utils/mutex.hpp"

namespace host {

// Where log lines go; shared by the four channels.
class LogSink {
 public:
  explicit LogSink(quor::LogLevel min_level = quor::LogLevel::kInfo) : min_(min_level) {}
  void SetMinLevel(quor::LogLevel level);
  quor::LogLevel MinLevel() const;
  // Keeps every line in memory as well (tests search them).
  void SetCapture(bool on);
  std::vector<std::string> Captured() const;
  // Whether lines also go to standard error.
  void SetEcho(bool on);
  void Write(const std::string& channel, quor::LogLevel level, std::string_view message);

 private:
  mutable torvane::util::Mutex mu_;
  quor::LogLevel min_ ABSL_GUARDED_BY(mu_);
  bool capture_ ABSL_GUARDED_BY(mu_) = false;
  bool echo_ ABSL_GUARDED_BY(mu_) = true;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

class ChannelLogger : public quor::QuorLogger {
 public:
  ChannelLogger(std::string channel, std::shared_ptr<LogSink> sink)
      : channel_(std::move(channel)), sink_(std::move(sink)) {}
  void Write(quor::LogLevel level, std::string_view message) override { sink_->Write(channel_, level, message); }
  bool Enabled(quor::LogLevel level) const override { return level >= sink_->MinLevel(); }

 private:
  std::string channel_;
  std::shared_ptr<LogSink> sink_;
};

quor::LoggerSet MakeLoggers(const std::shared_ptr<LogSink>& sink);

// "trace", "debug", ... to a level; false for an unknown name.
bool ParseLogLevel(const std::string& name, quor::LogLevel* out);

}  // namespace host
