#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/server/device_store.hpp"

// A register payload either fails or stores exactly one record under its address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::server;
  std::string payload(reinterpret_cast<const char*>(data), size);
  auto device = DecodeSnmpDeviceInfo(payload);
  IndirectDeviceStore store(nullptr, nullptr);
  if (!device.ok()) return 0;
  quor::Err err = store.Register("node", *device);
  auto list = store.List("node");
  if (device->Address().empty() != static_cast<bool>(err)) __builtin_trap();
  if (list.size() != (err ? 0u : 1u)) __builtin_trap();
  if (!err && !(list[0] == *device)) __builtin_trap();
  return 0;
}
