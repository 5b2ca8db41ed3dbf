// Any bytes as the configuration text: no crash, no unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] { return !torvane::config::NewConfigReader(nullptr); }();
  (void)once;
  (void)torvane::config::LoadConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  // Keep the record from growing across runs: every load appends its outputs.
  (void)torvane::config::NewConfigReader(nullptr);
  return 0;
}
