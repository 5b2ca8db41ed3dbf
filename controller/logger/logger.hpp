// The process-wide platform logger. Init swaps in the platform's loggers as
// one snapshot; every reader takes the snapshot under its short mutex
// (Snapshot), never the controller's lock. Before Init
// (and in tests that never call it) the channels discard what they are given.
#pragma once

#include <memory>
#include <string_view>

#include "hostapi/logger.hpp"
#include "utils/format.hpp"

namespace torvane::logger {

// Replaces the process-wide logger record; channels left empty discard.
void SetLogger(quor::LoggerSet loggers);

// The current record; never holds an empty channel.
std::shared_ptr<const quor::LoggerSet> Logger();

// The channel that the controller writes to.
std::shared_ptr<quor::QuorLogger> R();
// The channel of the web gateway's fallback page.
std::shared_ptr<quor::QuorLogger> A();

template <class... Args>
void Logf(quor::LogLevel level, std::string_view format, const Args&... args) {
  auto r = R();
  if (!r->Enabled(level)) return;
  r->Write(level, torvane::util::Sprintf(format, args...));
}

template <class... Args>
void Tracef(std::string_view f, const Args&... a) { Logf(quor::LogLevel::kTrace, f, a...); }
template <class... Args>
void Debugf(std::string_view f, const Args&... a) { Logf(quor::LogLevel::kDebug, f, a...); }
template <class... Args>
void Infof(std::string_view f, const Args&... a) { Logf(quor::LogLevel::kInfo, f, a...); }
template <class... Args>
void Warnf(std::string_view f, const Args&... a) { Logf(quor::LogLevel::kWarn, f, a...); }
template <class... Args>
void Errorf(std::string_view f, const Args&... a) { Logf(quor::LogLevel::kError, f, a...); }

}  // namespace torvane::logger
