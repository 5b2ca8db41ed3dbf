// The platform's version record, read from "vMAJOR.MINOR[.BUILD[-SUFFIX]]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hostapi/error.hpp"

namespace quor {

struct Build {
  uint64_t Number = 0;
  uint64_t Suffix = 0;  // 0 means none
  friend bool operator==(const Build&, const Build&) = default;
};

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::optional<Build> Build_;

  std::string ToString() const;
  // 1 when this one is greater, 2 when smaller, 3 when equal.
  int Compare(const Version& other) const;
  friend bool operator==(const Version&, const Version&) = default;
};

// The zero record and an error when the text is not a version.
Result<Version> InitVersion(const std::string& text);

}  // namespace quor
