// The pass-through body decoder on arbitrary bytes: no crash, and whatever
// the strict check accepts is RFC 8259 JSON. nlohmann also refuses numbers
// beyond the range of a double, which the grammar allows, so only its syntax
// errors count against the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller/api/restful/grpc/jsoncodec.hpp"
#include "proto/master/message.pb.h"

static bool SyntaxOk(std::string_view body) {
  try {
    (void)nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::out_of_range&) {
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ::master::AuditAggRequest m;
  quor::Err checked = torvane::restful::codec::Check(body, m.GetDescriptor());
  if (!checked && !SyntaxOk(body)) std::abort();
  (void)torvane::restful::codec::Decode(body, &m);
  (void)torvane::restful::codec::Encode(m);
  return 0;
}
