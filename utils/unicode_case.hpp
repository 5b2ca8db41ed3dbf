// Unicode lower case, for matching texts that people type (search keywords).
#pragma once

#include <string>
#include <string_view>

namespace torvane::util {

// Each code point replaced by its simple Unicode lower-case mapping; bytes
// that are not valid UTF-8 are kept as they are.
std::string UnicodeLower(std::string_view s);

}  // namespace torvane::util
