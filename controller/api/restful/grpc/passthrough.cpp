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

void Write(engine::Context& c, const pb::Message& reply) {
  // The encoded reply goes once through the escapes into the body; its
  // buffer is the thread's, kept between requests unless a reply made it large.
  constexpr size_t kKeep = 64 * 1024;
  thread_local std::string text;
  codec::EncodeTo(reply, &text);
  bridge::WriteSuccessJSON(c, text);
  if (text.capacity() > kKeep) std::string().swap(text);
}

}  // namespace

constinit const bridge::Codec kMapping{&Read, &Write, nullptr, nullptr, "protobuf JSON mapping"};

}  // namespace torvane::restful::passthrough
