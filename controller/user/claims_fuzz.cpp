// The claims text arrives inside tokens and the group metadata from the
// identity service: neither reader may fail on any input, and a root written
// as claims reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/user/permission.hpp"
#include "controller/user/roots.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)torvane::user::ParseActiveRootClaims(in);
  (void)torvane::user::ViewerGroupRootIDs(in);
  if (torvane::util::ValidUtf8(in) == in) {
    auto claims = torvane::user::EncodeActiveRootClaims(in);
    if (!claims.ok() || torvane::user::ParseActiveRootClaims(*claims) != in) __builtin_trap();
  }
  return 0;
}
