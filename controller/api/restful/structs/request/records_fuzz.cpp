// Any bytes as the body of one of a sample of the account routes' request
// records (the first byte picks it): nested optional phones, flat phones,
// 32-bit numbers, flags and the three method-name conversions. A binder must
// not crash, and its outcome must be one the bridge can answer:
//  - the body could not be bound: status 400 already set and a plain
//    "shared.request.param_invalid";
//  - a method name refused: nothing written, "shared.request.param_invalid"
//    with "field" = "method";
//  - bound: nothing written, and the wire request (ToProto) names only
//    values its enums define and survives the wire format's round trip, as
//    the gRPC server will parse it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "controller/api/restful/structs/request/records.hpp"
#include "errors/error.hpp"

namespace {

namespace pb = google::protobuf;
using namespace torvane::restful;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every enum field set in `m` holds a value of its enum.
void EnumsDefined(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> set;
  r->ListFields(m, &set);
  for (const auto* f : set) {
    if (f->is_repeated()) continue;  // no request record fills a list
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM)
      Check(f->enum_type()->FindValueByNumber(r->GetEnumValue(m, f)) != nullptr);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) EnumsDefined(r->GetMessage(m, f));
  }
}

template <class Rec>
void Bind(quor::Result<Rec> (*binder)(engine::Context&, quor::QuorLogger*), std::string_view body) {
  quor::HttpRequest req;
  req.method = "POST";
  req.body = std::string(body);
  quor::HttpResponse resp;
  engine::Context c(req, resp, "127.0.0.1");
  auto rec = binder(c, nullptr);
  if (!rec) {
    auto e = rec.error().template As<torvane::errors::Error>();
    Check(e && e->Code == "shared.request.param_invalid");
    if (c.HeadersSent()) {
      Check(resp.status == 400 && e->Meta.empty() && e->Reason.empty());
    } else {
      Check(e->Meta == std::map<std::string, std::string>{{"field", "method"}});
    }
    return;
  }
  Check(!c.Written());
  const auto wire = rec->ToProto();
  EnumsDefined(wire);
  std::string bytes;
  Check(wire.SerializeToString(&bytes));
  std::remove_const_t<decltype(wire)> back;
  Check(back.ParseFromString(bytes) && back.SerializeAsString() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: Bind(&request::ToFlowInitRequest, body); break;
    case 1: Bind(&request::ToFlowChallengeRequest, body); break;
    case 2: Bind(&request::ToFlowMfaSetupRequest, body); break;
    case 3: Bind(&request::ToPasswordResetInit, body); break;
    case 4: Bind(&request::ToPasswordResetSendCode, body); break;
    case 5: Bind(&request::ToSendEmailRequest, body); break;
    case 6: Bind(&request::ToBindPhone, body); break;
    case 7: Bind(&request::ToNetworkScopeActive, body); break;
    case 8: Bind(&request::ToMFARequirement, body); break;
    default: Bind(&request::ToUnbindPasskey, body); break;
  }
  return 0;
}
