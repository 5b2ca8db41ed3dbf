// Durations printed the way the platform prints them ("%v" of a duration):
// hour-minute-second form for a second and more ("168h0m0s", "1.5s"), one
// unit below a second ("300ms", "2µs", "7ns"), "0s" for zero.
#pragma once

#include <string>

#include "hostapi/time.hpp"

namespace torvane::util {

std::string FormatDuration(quor::Duration d);

}  // namespace torvane::util
