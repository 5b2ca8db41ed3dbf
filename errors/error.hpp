// The coded error record that every failure carries between services and to
// API callers, its text and JSON forms, and the per-service factory that
// creates records, adopts received ones and routes them to log functions.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"
#include "utils/mutex.hpp"

namespace torvane::errors {

class Error : public quor::ErrorValue {
 public:
  std::string Code;
  std::map<std::string, std::string> Meta;  // ordered: text and JSON list keys ascending
  std::string Reason;
  std::optional<std::vector<std::string>> Chain;  // absent writes "chain": null
  std::string TraceID;

  // The text form: code {k=v,...} [a>b] trace=T: reason.
  std::string Message() const override;
  std::string Origin() const;
  // Compact JSON; never throws (invalid UTF-8 is replaced). Empty on failure.
  std::string Marshal() const;
  // Fills the record from its JSON object; other keys are ignored.
  quor::Err UnmarshalJSON(std::string_view json);
};

using ErrorPtr = std::shared_ptr<Error>;
using Option = std::function<void(Error&)>;

Option WithReason(std::string reason);
Option WithMeta(std::string key, std::string value);

// The code of the first record in the chain, outermost first; "" when none.
std::string CodeOf(const quor::Err& err);

// "^[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*){2,}$"
constexpr bool ValidCode(std::string_view code) {
  int segments = 0;
  size_t i = 0;
  while (true) {
    if (i >= code.size() || code[i] < 'a' || code[i] > 'z') return false;
    ++i;
    while (i < code.size() && ((code[i] >= 'a' && code[i] <= 'z') || (code[i] >= '0' && code[i] <= '9') ||
                               code[i] == '_'))
      ++i;
    ++segments;
    if (i == code.size()) return segments >= 3;
    if (code[i] != '.') return false;
    ++i;
  }
}

// "^[a-z][a-z0-9_]*$"
constexpr bool ValidServiceName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A log function takes any number of values of any type.
using LogFunc = std::function<void(const std::vector<std::any>& values)>;

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  const std::string& Service() const { return service_; }

  ErrorPtr New(std::string code, const std::vector<Option>& options = {}) const;
  // Nothing for no error; the record the chain holds (adopted); else an internal record.
  ErrorPtr FromError(const quor::Err& err) const;
  ErrorPtr FromErrorString(std::string_view text) const;

  Instance& SetDefaultLogger(LogFunc err, LogFunc stack);
  Instance& SetLogger(std::string pattern, LogFunc err, LogFunc stack);

  // Takes over a received record: an empty code becomes internal, the service
  // joins the chain unless it already ends it, a missing trace id is made.
  void Adopt(Error& e) const;

 private:
  friend quor::Result<std::shared_ptr<Instance>> Register(std::string service);
  explicit Instance(std::string service) : service_(std::move(service)) {}

  struct Loggers {
    LogFunc err, stack;
  };
  Loggers Resolve(const std::string& code) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  void LogEvent(const ErrorPtr& e, bool origin) const;

  std::string service_;
  mutable util::SharedMutex mu_;
  Loggers default_ ABSL_GUARDED_BY(mu_);
  std::optional<std::map<std::string, Loggers>> exact_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, Loggers>> wildcard_ ABSL_GUARDED_BY(mu_);
};

// A new factory; a name that breaks the service-name pattern is refused with
// "errors: invalid service name %q" (the process is never stopped for it).
quor::Result<std::shared_ptr<Instance>> Register(std::string service);

// Parses an Error JSON text ("{...}" after trimming, with at least one of
// "code", "chain", "trace_id" set); null when the text holds no record.
ErrorPtr Parse(std::string_view text);

// A new random (version 4) UUID in lower-case text form.
std::string NewTraceID();

}  // namespace torvane::errors
