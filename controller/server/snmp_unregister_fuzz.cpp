#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/server/device_store.hpp"

// An unregister payload is the device identifier as raw bytes: it removes a
// record only when it equals that record's identifier byte for byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::server;
  std::string id(reinterpret_cast<const char*>(data), size);
  IndirectDeviceStore store(nullptr, nullptr);
  SnmpDeviceInfo a, b;
  a.DeviceId = "switch-01";
  a.IP = "10.0.0.1";
  b.DeviceId = id.substr(0, size / 2);
  b.IP = "10.0.0.2";
  if (store.Register("node", a) || store.Register("node", b)) __builtin_trap();
  if (store.Unregister("node", id)) __builtin_trap();
  size_t expected = 2 - (id == a.DeviceId || id == b.DeviceId ? 1 : 0);
  if (store.List("node").size() != expected) __builtin_trap();
  if (store.Unregister("elsewhere", id) || store.List("elsewhere").size() != 0) __builtin_trap();
  return 0;
}
