#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/server/node_messages.hpp"

// Any payload decodes to a list of points or fails; every field value comes
// out with its numbers as floats.
namespace {

bool OnlyFloats(const quor::Value& v) {
  if (v.is_number()) return v.is_number_float();
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (!OnlyFloats(e)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto points = torvane::server::DecodeEventPoints(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!points.ok()) return 0;
  for (const auto& p : *points)
    for (const auto& [k, v] : p.Fields)
      if (!OnlyFloats(v)) __builtin_trap();
  return 0;
}
