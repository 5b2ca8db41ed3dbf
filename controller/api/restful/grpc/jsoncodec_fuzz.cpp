// The pass-through body decoder on arbitrary bytes: no crash, and whatever
// the strict check accepts is RFC 8259 JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller/api/restful/grpc/jsoncodec.hpp"
#include "proto/master/message.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ::master::AuditAggRequest m;
  quor::Err checked = torvane::restful::codec::Check(body, m.GetDescriptor());
  if (!checked && !nlohmann::json::accept(body)) std::abort();
  (void)torvane::restful::codec::Decode(body, &m);
  (void)torvane::restful::codec::Encode(m);
  return 0;
}
