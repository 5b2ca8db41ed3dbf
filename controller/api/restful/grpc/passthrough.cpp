#include "controller/api/restful/grpc/passthrough.hpp"

#include "common/errormng/errormng.hpp"
#include "controller/api/restful/grpc/envelope.hpp"
#include "controller/api/restful/grpc/jsoncodec.hpp"

namespace torvane::restful::passthrough {

namespace pb = google::protobuf;

namespace {

quor::Err Read(engine::Context& c, pb::Message* request) {
  const auto& req = c.Request();
  if (req.body_state == quor::BodyState::kTooLarge) return quor::MakeError("http: request body too large");
  if (req.body_state == quor::BodyState::kReadFailed) return quor::MakeError("http: request body could not be read");
  if (req.body.empty()) return nullptr;
  if (quor::Err e = codec::Decode(req.body, request))
    return errormng::NewError("shared.request.param_invalid",
                              {errormng::WithReason("invalid request body: " + e.Text())});
  return nullptr;
}

void Write(engine::Context& c, const pb::Message& reply) { c.JSON(200, RawEnvelope(RawProto(reply))); }

}  // namespace

constinit const bridge::Codec kMapping{&Read, &Write, nullptr, nullptr, "protobuf JSON mapping"};

std::string RawProto(const pb::Message& message) { return codec::Encode(message); }

std::string RawEnvelope(std::string_view resp) {
  static constexpr std::string_view kHead = R"({"errCode":"","resp":)";
  std::string out;
  out.reserve(kHead.size() + resp.size() + 16);
  out += kHead;
  bridge::AppendHtmlSafe(resp, &out);
  out += '}';
  return out;
}

}  // namespace torvane::restful::passthrough
