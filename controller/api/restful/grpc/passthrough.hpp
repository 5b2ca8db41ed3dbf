// The codec of the routes that carry wire messages straight through: the
// body read in the protobuf JSON mapping into the RPC's request message, and
// the reply written in the same mapping into "resp" of the envelope.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "controller/api/restful/grpc/route_table.hpp"

namespace torvane::restful::passthrough {

// The protobuf JSON mapping, for any request and reply type. An empty body
// leaves the request empty; a body that cannot be decoded is
// "shared.request.param_invalid", answered with status 200 like every other
// error of these routes; a body the server could not read is the server's
// own error.
extern const bridge::Codec kMapping;

// rawProto: the reply in the mapping's default form; "{}" when it cannot be written.
std::string RawProto(const google::protobuf::Message& message);

// The success envelope around a reply that is JSON text already: compacted
// text is taken as it is, with "<", ">", "&", U+2028 and U+2029 escaped.
std::string RawEnvelope(std::string_view resp_json);

}  // namespace torvane::restful::passthrough
