#include "controller/api/restful/grpc/bridge.hpp"

#include <sched.h>

#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/origin.hpp"
#include "controller/api/grpc/session.hpp"
#include "errors/status.hpp"
#include "utils/format.hpp"

namespace torvane::restful::bridge {

namespace pb = google::protobuf;

namespace {
constexpr int kMaxMessage = 1073741824;
constexpr size_t kArenaBlock = 4096;
}

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

Gateway::Gateway(const std::vector<std::shared_ptr<grpc::Channel>>& channels) {
  for (const auto& ch : channels) stubs_.push_back(std::make_unique<Stub>(ch));
}

quor::Result<std::shared_ptr<Gateway>> Gateway::Dial(const std::string& address, size_t channels) {
  // The library takes any text and fails each call on a bad one; an address
  // that can never work is refused at once.
  bool usable = !address.empty();
  for (unsigned char ch : address)
    if (ch <= 0x20 || ch >= 0x7F) usable = false;
  if (!usable) return util::Errorf("grpc: invalid target address %q", address);
  if (channels == 0) channels = UsableCores();
  channels = std::clamp<size_t>(channels, 1, kMaxChannels);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Channels of equal arguments would share one connection through gRPC's
  // global subchannel pool; each keeps its own instead.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::shared_ptr<grpc::Channel>> pool;
  for (size_t i = 0; i < channels; ++i) {
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    if (!channel) return util::Errorf("grpc: cannot create a client for %q", address);
    pool.push_back(std::move(channel));
  }
  return std::make_shared<Gateway>(pool);
}

grpc::Status Gateway::Unary(grpc::ClientContext* ctx, const std::string& full_method, const pb::Message& request,
                           pb::Message* reply) const {
  // The callback form measured a little faster here than driving a
  // completion queue per call; the handler thread only waits.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  Stub& stub = *stubs_[next_.fetch_add(1, std::memory_order_relaxed) % stubs_.size()];
  stub.UnaryCall(ctx, full_method, grpc::StubOptions(), &request, reply, [&](grpc::Status s) {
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
  // Both messages live on one arena whose first block is on this stack, so
  // a request of the common sizes makes no allocation for its messages.
  alignas(std::max_align_t) char block[kArenaBlock];
  pb::ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = sizeof block;
  pb::Arena arena(options);
  pb::Message* request = route.request->New(&arena);
  if (quor::Err e = route.codec->read(c, request)) return AppendErrorToRestful(c, e);
  if (route.id_field) {
    std::string value = c.Param(route.param);
    if (!value.empty()) request->GetReflection()->SetString(request, route.id_field, std::move(value));
  }
  grpc::ClientContext ctx;
  if (quor::Err e = InitGRPCReq(c, &ctx)) return AppendErrorToRestful(c, e);
  pb::Message* reply = route.reply->New(&arena);
  grpc::Status status = gateway.Unary(&ctx, route.full_method, *request, reply);
  if (!status.ok())
    return AppendErrorToRestful(c, errors::MakeStatusError(static_cast<int>(status.error_code()),
                                                           status.error_message()));
  route.codec->write(c, *reply);
}

}  // namespace torvane::restful::bridge
