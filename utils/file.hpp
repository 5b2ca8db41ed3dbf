// Reading a whole file, with errors in the platform's form
// ("open /nope: no such file or directory").
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "hostapi/error.hpp"

namespace torvane::util {

// The file's bytes as they are. A file that grows beyond `limit` bytes gives
// `too_large` (or a plain "larger than" error when that is empty); the buffer
// never grows past the limit plus one read.
quor::Result<std::string> ReadWholeFile(const std::string& path, size_t limit = std::numeric_limits<size_t>::max(),
                                        quor::Err too_large = nullptr);

}  // namespace torvane::util
