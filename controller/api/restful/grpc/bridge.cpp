#include "controller/api/restful/grpc/bridge.hpp"

#include <condition_variable>
#include <mutex>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/origin.hpp"
#include "controller/api/grpc/session.hpp"
#include "errors/status.hpp"
#include "utils/format.hpp"

namespace torvane::restful::bridge {

namespace pb = google::protobuf;

namespace {
constexpr int kMaxMessage = 1073741824;
}

Gateway::Gateway(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}

quor::Result<std::shared_ptr<Gateway>> Gateway::Dial(const std::string& address) {
  // The library takes any text and fails each call on a bad one; an address
  // that can never work is refused at once.
  bool usable = !address.empty();
  for (unsigned char ch : address)
    if (ch <= 0x20 || ch >= 0x7F) usable = false;
  if (!usable) return util::Errorf("grpc: invalid target address %q", address);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  if (!channel) return util::Errorf("grpc: cannot create a client for %q", address);
  return std::make_shared<Gateway>(std::move(channel));
}

grpc::Status Gateway::Unary(grpc::ClientContext* ctx, const std::string& full_method, const pb::Message& request,
                           pb::Message* reply) const {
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

quor::Err InitGRPCReq(engine::Context& c, grpc::ClientContext* ctx) {
  std::string token = c.Request().Header("x-auth-token");
  if (token.size() > grpcapi::kMaxAccessTokenBytes) return grpcapi::accessTokenTooLong(token.size());
  for (unsigned char ch : token) {
    if (ch < 0x20 || ch > 0x7E)
      return errormng::NewError("shared.system.internal",
                                {errormng::WithReason("the x-auth-token header holds a character that gRPC metadata cannot carry")});
  }
  ctx->AddMetadata("authorization", token);
  ctx->AddMetadata("client-ip", c.ClientIP());
  // The connection's own peer, which no header can change: the address the server's limits count.
  ctx->AddMetadata(grpcapi::kGatewayPeerMetadata, grpcapi::gatewayPeerValue(engine::PeerIP(c.Request().peer)));
  return nullptr;
}

void Call(engine::Context& c, const Route& route, const Gateway& gateway) {
  std::unique_ptr<pb::Message> request(route.request->New());
  if (quor::Err e = route.codec->read(c, request.get())) return AppendErrorToRestful(c, e);
  if (route.id_field) {
    std::string value = c.Param(route.param);
    if (!value.empty()) request->GetReflection()->SetString(request.get(), route.id_field, std::move(value));
  }
  grpc::ClientContext ctx;
  if (quor::Err e = InitGRPCReq(c, &ctx)) return AppendErrorToRestful(c, e);
  std::unique_ptr<pb::Message> reply(route.reply->New());
  grpc::Status status = gateway.Unary(&ctx, route.full_method, *request, reply.get());
  if (!status.ok())
    return AppendErrorToRestful(c, errors::MakeStatusError(static_cast<int>(status.error_code()),
                                                           status.error_message()));
  route.codec->write(c, *reply);
}

}  // namespace torvane::restful::bridge
