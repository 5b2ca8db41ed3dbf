// The codec's own reading and printing against protobuf's mapping on
// arbitrary bodies: whatever the check lets through must decode to the
// message protobuf's parser gives (or fail with its error), and that message
// must print as protobuf's printer prints it. The first byte picks the type.
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "controller/api/restful/grpc/jsoncodec.hpp"
#include "proto/master/message.pb.h"
#include "utils/text.hpp"

namespace pb = google::protobuf;

static std::string Bytes(const pb::Message& m) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  {
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const pb::Message* kTypes[] = {&::master::EvRuleListRequest::default_instance(),
                                        &::master::AuditAggRequest::default_instance(),
                                        &::master::User_FlowInitResult::default_instance(),
                                        &::master::EvRuleList::default_instance()};
  const pb::Message* type = kTypes[data[0] % std::size(kTypes)];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (torvane::restful::codec::Check(body, type->GetDescriptor())) return 0;

  // protobuf's parser alone cannot take deep values under unknown keys, so
  // only bodies that cannot nest deeply are compared.
  size_t opening = 0;
  for (char c : body) opening += c == '[' || c == '{';
  if (opening > 80) return 0;
  std::unique_ptr<pb::Message> got(type->New()), want(type->New()), direct(type->New());
  quor::Err e = torvane::restful::codec::Decode(body, got.get());
  pb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  auto st = pb::util::JsonStringToMessage(body, want.get(), o);
  if (st.ok() != !e) std::abort();
  if (!st.ok() && e.Text() != std::string(st.message())) std::abort();
  if (st.ok() && Bytes(*got) != Bytes(*want)) std::abort();
  if (torvane::restful::codec::detail::ReadCommon(body, direct.get()) && (!st.ok() || Bytes(*direct) != Bytes(*want)))
    std::abort();
  if (st.ok()) {
    std::string printed;
    if (!pb::util::MessageToJsonString(*got, &printed, pb::util::JsonPrintOptions()).ok() ||
        !torvane::util::IsValidUtf8(printed))
      printed = "{}";
    if (torvane::restful::codec::Encode(*got) != printed) std::abort();
  }
  return 0;
}
