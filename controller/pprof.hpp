// The profiling listener: when QUOR_PPROF_PORT names a port (1..65535), a
// background task serves the process profiler's routes under
// "/debug/pprof/" on 127.0.0.1 for the rest of the process. A listener that
// cannot listen (the port is taken, perhaps by an earlier one) ends silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hostapi/http.hpp"

namespace torvane::controller {

void startControllerPprof();

// The port named by the variable's text, or nothing when it is no port.
std::optional<uint16_t> PprofPort(const char* text);

// The profiler's routes over our own HTTP records (what the listener serves).
void ServePprof(const quor::HttpRequest& req, quor::HttpResponse& resp);

// "0x..." addresses separated by '+' to "0x<addr> <function>" lines,
// after the line "num_symbols: 1".
std::string SymbolizeAddresses(const std::string& request);

}  // namespace torvane::controller
