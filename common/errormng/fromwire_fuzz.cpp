#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errormng/errormng.hpp"
#include "errors/status.hpp"

// Any bytes as the message of a received status: always a record, whose JSON reads back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto rec = torvane::errormng::FromWire(torvane::errors::MakeStatusError(2, text));
  if (!rec || rec->Code.empty() || rec->TraceID.empty()) __builtin_trap();
  std::string json = rec->Marshal();
  if (json.empty()) __builtin_trap();
  if (!torvane::errors::Parse(json)) __builtin_trap();
  auto plain = torvane::errormng::Normalize(quor::MakeError(text));
  if (!plain) __builtin_trap();
  return 0;
}
