/*
 * Feeds arbitrary bytes to ParseJWTToken and traps if a successful result is not an object.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/jwt/jwt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = torvane::jwt::ParseJWTToken(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok() && !r->is_object()) __builtin_trap();
  return 0;
}
