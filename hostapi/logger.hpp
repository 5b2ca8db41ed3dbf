// The platform logger: four channels (R, A, P, E), each with the levels
// Trace to Panic. A call never fails. Formatting is the caller's business.
#pragma once

#include <memory>
#include <string_view>

namespace quor {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

const char* LogLevelName(LogLevel level);

class QuorLogger {
 public:
  virtual ~QuorLogger() = default;
  virtual void Write(LogLevel level, std::string_view message) = 0;
  // Whether a line of this level would be written (lets callers skip costly formatting).
  virtual bool Enabled(LogLevel level) const { return level >= LogLevel::kTrace; }

  void Trace(std::string_view m) { Write(LogLevel::kTrace, m); }
  void Debug(std::string_view m) { Write(LogLevel::kDebug, m); }
  void Info(std::string_view m) { Write(LogLevel::kInfo, m); }
  void Warn(std::string_view m) { Write(LogLevel::kWarn, m); }
  void Error(std::string_view m) { Write(LogLevel::kError, m); }
  // Fatal and Panic are written at their level; the platform decides what follows.
  void Fatal(std::string_view m) { Write(LogLevel::kFatal, m); }
  void Panic(std::string_view m) { Write(LogLevel::kPanic, m); }
};

struct LoggerSet {
  std::shared_ptr<QuorLogger> R, A, P, E;
};

inline const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kFatal: return "FATAL";
    case LogLevel::kPanic: return "PANIC";
  }
  return "?";
}

}  // namespace quor
