// Names the calling thread, so that `top -H`, /proc/PID/task/*/comm, gdb and
// profiles tell the host's and the controller's threads apart. Linux keeps at
// most 15 characters; a longer name fails to compile rather than being cut.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace torvane::util {

template <size_t N>
inline void NameThisThread(const char (&name)[N]) {
  static_assert(N <= 16, "a thread name holds at most 15 characters");
  ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace torvane::util
