// How the identity code reaches the process-wide logger: asked afresh at each
// use, since the logger is swapped as a snapshot.
#pragma once

#include <functional>
#include <memory>

#include "hostapi/logger.hpp"

namespace torvane::user {

// The current process-wide logger, or null while there is none.
using LoggerSource = std::function<std::shared_ptr<quor::QuorLogger>()>;

}  // namespace torvane::user
