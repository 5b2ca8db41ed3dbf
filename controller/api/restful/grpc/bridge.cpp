#include "controller/api/restful/grpc/bridge.hpp"

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/origin.hpp"
#include "controller/api/grpc/session.hpp"
#include "utils/format.hpp"

namespace torvane::restful::bridge {

namespace {
constexpr int kMaxMessage = 1073741824;
}

Gateway::Gateway(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(::master::TorvaneMaster::NewStub(channel_)) {}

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

}  // namespace torvane::restful::bridge
