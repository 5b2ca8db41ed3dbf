// Duration texts as the configuration writes them: an optional sign, then
// numbers with optional fractions, each with a unit out of ns, us (µs, μs),
// ms, s, m and h; "0" alone is zero; there is no day unit. Parsing and
// printing follow the texts that operators already know from the settings
// ("168h0m0s", `time: unknown unit "d" in duration "7d"`).
#pragma once

#include <string>
#include <string_view>

#include "hostapi/error.hpp"
#include "hostapi/time.hpp"
#include "utils/duration_text.hpp"

namespace torvane::config {

quor::Result<quor::Duration> ParseDuration(std::string_view text);

// Hour-minute-second form: "168h0m0s", "10m0s", "1.5s", "300ms", "0s".
using util::FormatDuration;

// A configuration value that holds a duration text, kept as written.
class Duration {
 public:
  Duration() = default;
  explicit Duration(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  // The duration, or zero when the text does not parse.
  quor::Duration Std() const;
  // Keeps the text when it parses, else returns the parser's error.
  quor::Err UnmarshalText(const std::string& text);

  friend bool operator==(const Duration&, const Duration&) = default;

 private:
  std::string text_;
};

}  // namespace torvane::config
