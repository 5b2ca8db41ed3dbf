// System-log messages as nodes send them: RFC 5424 ("<PRI>1 TIMESTAMP HOST
// APP PROCID MSGID SD MSG") and the older BSD form of RFC 3164 ("<PRI>Mmm dd
// hh:mm:ss HOST TAG[PID]: MSG"), and the framing of a TCP stream (RFC 6587:
// octet counting or one message per line). Input is the sender's: the parser
// never reads past its text, accepts any bytes, and falls back to treating
// what it cannot read as the message.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hostapi/logs.hpp"
#include "hostapi/time.hpp"

namespace host::syslog {

inline constexpr size_t kMaxMessageBytes = 64 * 1024;  // one datagram or one framed message

struct Message {
  int facility = 1;  // user
  int severity = 5;  // notice
  bool rfc5424 = false;
  std::optional<quor::Time> time;  // absent: the sender gave none that could be read
  std::string hostname, app_name, proc_id, msg_id;
  std::string structured_data;  // RFC 5424 only, as sent ("" for "-")
  std::string text;
};

// "kern", "user", ... "local7"; "" outside 0..23.
std::string_view FacilityName(int facility);
// "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug".
std::string_view SeverityName(int severity);

// Reads one message. `received` fills in the year that RFC 3164 leaves out.
Message Parse(std::string_view line, const quor::Time& received);

// The platform record of a message from a node (item "syslog"): tags
// "Severity", "Facility", "Hostname", "AppName", "ProcID", "MsgID", "nodeid",
// "rootid"; fields "message" and, when sent, "structured_data". A message
// without a readable time takes the time it was received.
quor::LogRecord ToRecord(const Message& m, const std::string& node_id, const std::string& root_id,
                         const quor::Time& received);

// Splits a TCP stream into messages. Feed it bytes; it calls `on_message`
// for each whole message. A frame longer than the bound is dropped (its
// bytes skipped) and counted; the stream stays in step.
class StreamFramer {
 public:
  explicit StreamFramer(size_t max_bytes = kMaxMessageBytes) : max_(max_bytes) {}

  template <class F>
  void Feed(std::string_view bytes, F&& on_message) {
    for (size_t i = 0; i < bytes.size();) i += Step(bytes.substr(i), on_message);
  }
  // Messages dropped for their length so far.
  uint64_t oversized() const { return oversized_; }

 private:
  template <class F>
  size_t Step(std::string_view in, F& on_message);

  enum class Mode { kStart, kLength, kCounted, kLine, kSkipCounted, kSkipLine };
  size_t max_;
  Mode mode_ = Mode::kStart;
  size_t want_ = 0;  // bytes still due in a counted frame
  std::string buf_;
  uint64_t oversized_ = 0;
};

template <class F>
size_t StreamFramer::Step(std::string_view in, F& on_message) {
  switch (mode_) {
    case Mode::kStart: {
      char c = in[0];
      if (c == '\n' || c == '\r' || c == '\0') return 1;  // blank lines and NUL trailers between messages
      buf_.clear();
      want_ = 0;
      mode_ = (c >= '1' && c <= '9') ? Mode::kLength : Mode::kLine;
      return 0;
    }
    case Mode::kLength: {
      char c = in[0];
      if (c >= '0' && c <= '9') {
        buf_ += c;
        if (buf_.size() > 10) {  // no frame is that long: resynchronise at the next line end
          ++oversized_;
          mode_ = Mode::kSkipLine;
          return 1;
        }
        want_ = want_ * 10 + static_cast<size_t>(c - '0');
        return 1;
      }
      if (c == ' ') {
        buf_.clear();
        if (want_ > max_) {
          ++oversized_;
          mode_ = Mode::kSkipCounted;
        } else {
          mode_ = want_ == 0 ? Mode::kStart : Mode::kCounted;
        }
        return 1;
      }
      // Not a length after all: the digits began a line.
      mode_ = Mode::kLine;
      return 0;
    }
    case Mode::kCounted: {
      size_t take = std::min(want_, in.size());
      buf_.append(in.data(), take);
      want_ -= take;
      if (want_ == 0) {
        on_message(std::string_view(buf_));
        mode_ = Mode::kStart;
      }
      return take;
    }
    case Mode::kSkipCounted: {
      size_t take = std::min(want_, in.size());
      want_ -= take;
      if (want_ == 0) mode_ = Mode::kStart;
      return take;
    }
    case Mode::kLine: {
      size_t nl = in.find('\n');
      size_t take = nl == std::string_view::npos ? in.size() : nl;
      if (buf_.size() + take > max_) {
        ++oversized_;
        buf_.clear();
        mode_ = Mode::kSkipLine;
        return 0;
      }
      buf_.append(in.data(), take);
      if (nl == std::string_view::npos) return take;
      if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
      on_message(std::string_view(buf_));
      mode_ = Mode::kStart;
      return take + 1;
    }
    case Mode::kSkipLine: {
      size_t nl = in.find('\n');
      if (nl == std::string_view::npos) return in.size();
      mode_ = Mode::kStart;
      return nl + 1;
    }
  }
  return in.size();
}

}  // namespace host::syslog
