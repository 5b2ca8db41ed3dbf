// The codec of the routes that carry wire messages straight through: the
// body read in the protobuf JSON mapping into the RPC's request message, and
// the reply written in the same mapping into "resp" of the envelope.
#pragma once

#include <google/protobuf/message.h>

#include "controller/api/restful/grpc/route_table.hpp"

namespace torvane::restful::passthrough {

// The protobuf JSON mapping, for any request and reply type. An empty body
// leaves the request empty; a body that cannot be decoded is
// "shared.request.param_invalid", answered with status 200 like every other
// error of these routes; a body the server could not read is the server's
// own error. The reply is written by codec::EncodeTo (the mapping's defaults)
// into the envelope's "resp" as JSON, not as a string.
extern const bridge::Codec kMapping;

}  // namespace torvane::restful::passthrough
