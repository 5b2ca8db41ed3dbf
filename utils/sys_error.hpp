// The system's error texts in the lower-case form the platform prints them
// ("permission denied", "invalid argument").
#pragma once

#include <string>

namespace torvane::util {

std::string ErrnoText(int err);

}  // namespace torvane::util
