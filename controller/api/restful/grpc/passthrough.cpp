#include "controller/api/restful/grpc/passthrough.hpp"

#include <condition_variable>
#include <mutex>

#include "common/errormng/errormng.hpp"
#include "controller/api/restful/grpc/jsoncodec.hpp"
#include "controller/api/restful/grpc/envelope.hpp"
#include "errors/status.hpp"
#include "utils/format.hpp"

namespace torvane::restful::passthrough {

namespace pb = google::protobuf;

quor::Result<std::vector<Route>> Resolve(const std::vector<RouteSpec>& specs) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  const auto* service = pool->FindServiceByName("master.TorvaneMaster");
  if (!service) return quor::MakeError("the service master.TorvaneMaster is not registered");
  auto* factory = pb::MessageFactory::generated_factory();
  std::vector<Route> routes;
  routes.reserve(specs.size());
  for (const auto& s : specs) {
    const auto* m = service->FindMethodByName(std::string(s.rpc));
    if (!m) return util::Errorf("route %s %s%s: no RPC %s", std::string(s.method), std::string(s.group),
                                std::string(s.path), std::string(s.rpc));
    if (m->input_type()->full_name() != "master." + std::string(s.request) ||
        m->output_type()->full_name() != "master." + std::string(s.reply))
      return util::Errorf("route %s %s%s: %s takes %s and gives %s", std::string(s.method), std::string(s.group),
                          std::string(s.path), std::string(s.rpc), m->input_type()->full_name(),
                          m->output_type()->full_name());
    Route r;
    r.group = s.group;
    r.method = s.method;
    r.path = s.path;
    r.param = s.param;
    r.full_method = "/" + service->full_name() + "/" + m->name();
    r.request = factory->GetPrototype(m->input_type());
    r.reply = factory->GetPrototype(m->output_type());
    if (!s.param.empty()) {
      const auto* f = m->input_type()->FindFieldByName(std::string(s.field));
      if (!f || f->number() != 1 || f->type() != pb::FieldDescriptor::TYPE_STRING || f->is_repeated())
        return util::Errorf("route %s %s%s: %s is not the text field 1 of %s", std::string(s.method),
                            std::string(s.group), std::string(s.path), std::string(s.field),
                            m->input_type()->full_name());
      r.id_field = f;
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

grpc::Status Client::Call(grpc::ClientContext* ctx, const std::string& full_method, const pb::Message& request,
                          pb::Message* reply) {
  // The callback form measured a little faster here than driving a
  // completion queue per call; the handler thread only waits.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  stub_.UnaryCall(ctx, full_method, grpc::StubOptions(), &request, reply, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    result = std::move(s);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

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

void Forward(engine::Context& c, const Route& route, Client& client) {
  const auto& req = c.Request();
  if (req.body_state == quor::BodyState::kTooLarge)
    return bridge::AppendErrorToRestful(c, quor::MakeError("http: request body too large"));
  if (req.body_state == quor::BodyState::kReadFailed)
    return bridge::AppendErrorToRestful(c, quor::MakeError("http: request body could not be read"));

  std::unique_ptr<pb::Message> request(route.request->New());
  if (!req.body.empty()) {
    if (quor::Err e = codec::Decode(req.body, request.get()))
      return bridge::AppendErrorToRestful(
          c, errormng::NewError("shared.request.param_invalid",
                                {errormng::WithReason("invalid request body: " + e.Text())}));
  }
  if (route.id_field) {
    std::string value = c.Param(route.param);
    if (!value.empty()) request->GetReflection()->SetString(request.get(), route.id_field, std::move(value));
  }

  grpc::ClientContext ctx;
  if (quor::Err e = bridge::InitGRPCReq(c, &ctx)) return bridge::AppendErrorToRestful(c, e);
  std::unique_ptr<pb::Message> reply(route.reply->New());
  grpc::Status status = client.Call(&ctx, route.full_method, *request, reply.get());
  if (!status.ok())
    return bridge::AppendErrorToRestful(
        c, errors::MakeStatusError(static_cast<int>(status.error_code()), status.error_message()));
  c.JSON(200, RawEnvelope(RawProto(*reply)));
}

}  // namespace torvane::restful::passthrough
