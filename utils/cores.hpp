// How many cores this process may run on, for sizing per-core pools.
#pragma once

#include <cstddef>

namespace torvane::util {

// The cores of the process's affinity mask (a taskset or a container's
// limit), at least 1.
size_t UsableCores();

}  // namespace torvane::util
