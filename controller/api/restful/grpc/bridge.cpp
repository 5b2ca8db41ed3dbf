#include "controller/api/restful/grpc/bridge.hpp"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/origin.hpp"
#include "controller/api/grpc/session.hpp"
#include "errors/status.hpp"
#include "utils/awaited.hpp"
#include "utils/cores.hpp"
#include "utils/format.hpp"

namespace torvane::restful::bridge {

namespace pb = google::protobuf;

namespace {
constexpr int kMaxMessage = 1073741824;
constexpr size_t kArenaBlock = 4096;
}


Gateway::Gateway(const std::vector<std::shared_ptr<grpc::Channel>>& channels, size_t max_in_flight)
    : max_in_flight_(std::max<size_t>(1, max_in_flight)) {
  for (const auto& ch : channels) stubs_.push_back(std::make_unique<Stub>(ch));
}

quor::Result<std::shared_ptr<Gateway>> Gateway::Dial(const std::string& address, size_t channels) {
  // The library takes any text and fails each call on a bad one; an address
  // that can never work is refused at once.
  bool usable = !address.empty();
  for (unsigned char ch : address)
    if (ch <= 0x20 || ch >= 0x7F) usable = false;
  if (!usable) return util::Errorf("grpc: invalid target address %q", address);
  if (channels == 0) channels = util::UsableCores();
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

void Gateway::Start(grpc::ClientContext* ctx, const std::string& full_method, const pb::Message& request,
                    pb::Message* reply, std::function<void(grpc::Status)> done) const {
  // The call, and on its end the next one waiting, if any: a slot passes
  // from a call that ends to the one that waited longest. The slot is
  // settled before `done` answers: the answer may let the last owner of this
  // gateway go, so nothing of it is touched afterwards but through `next`,
  // whose own answer is still pending.
  auto launch = [this, ctx, &full_method, &request, reply, done = std::move(done)]() mutable {
    Stub& stub = *stubs_[next_.fetch_add(1, std::memory_order_relaxed) % stubs_.size()];
    stub.UnaryCall(ctx, full_method, grpc::StubOptions(), &request, reply,
                   [this, done = std::move(done)](grpc::Status status) {
                     std::function<void()> next;
                     {
                       std::lock_guard lock(gate_mu_);
                       if (queued_.empty()) {
                         --in_flight_;
                       } else {
                         next = std::move(queued_.front());
                         queued_.pop_front();
                       }
                     }
                     done(std::move(status));
                     if (next) next();
                   });
  };
  {
    std::lock_guard lock(gate_mu_);
    if (in_flight_ >= max_in_flight_) {
      queued_.push_back(std::move(launch));
      return;
    }
    ++in_flight_;
  }
  launch();
}

grpc::Status Gateway::Unary(grpc::ClientContext* ctx, const std::string& full_method, const pb::Message& request,
                           pb::Message* reply) const {
  // The caller only waits. The callback holds one pointer, which
  // std::function keeps without an allocation.
  util::Awaited<grpc::Status> status;
  Start(ctx, full_method, request, reply, [&status](grpc::Status s) { status.Set(std::move(s)); });
  return status.Wait();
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

namespace {

// One call from its start to its answer. Both messages live on one arena
// whose first block is part of this object, so a call of the common sizes
// makes one allocation for all of it.
struct PendingCall {
  explicit PendingCall(const Route& r) : route(r), arena(ArenaOptions(block)) {
    request = route.request->New(&arena);
    reply = route.reply->New(&arena);
  }
  static pb::ArenaOptions ArenaOptions(char* first) {
    pb::ArenaOptions o;
    o.initial_block = first;
    o.initial_block_size = kArenaBlock;
    return o;
  }

  const Route& route;
  alignas(std::max_align_t) char block[kArenaBlock];
  pb::Arena arena;
  pb::Message* request;
  pb::Message* reply;
  grpc::ClientContext ctx;
};

void Answer(engine::Context& c, const PendingCall& call, const grpc::Status& status) {
  if (!status.ok())
    return AppendErrorToRestful(c, errors::MakeStatusError(static_cast<int>(status.error_code()),
                                                           status.error_message()));
  call.route.codec->write(c, *call.reply);
}

}  // namespace

void Call(engine::Context& c, const Route& route, const Gateway& gateway) {
  auto call = std::make_unique<PendingCall>(route);
  if (quor::Err e = route.codec->read(c, call->request)) return AppendErrorToRestful(c, e);
  if (route.id_field) {
    std::string value = c.Param(route.param);
    if (!value.empty()) call->request->GetReflection()->SetString(call->request, route.id_field, std::move(value));
  }
  if (quor::Err e = InitGRPCReq(c, &call->ctx)) return AppendErrorToRestful(c, e);
  engine::Context::Hold hold = c.Defer();
  if (!hold) {  // a context of no engine: answered before returning
    Answer(c, *call, gateway.Unary(&call->ctx, route.full_method, *call->request, call->reply));
    return;
  }
  // The handler returns now; gRPC's completion answers, and the request
  // stays open until it has. The context is the engine's, valid while held.
  PendingCall* pending = call.release();
  gateway.Start(&pending->ctx, route.full_method, *pending->request, pending->reply,
                [pending, &c, hold = std::move(hold)](grpc::Status status) mutable {
                  std::unique_ptr<PendingCall> own(pending);
                  try {
                    Answer(c, *own, status);
                  } catch (const std::exception& e) {
                    c.Recover(e.what());
                  } catch (...) {
                    c.Recover("unknown exception");
                  }
                  hold.reset();  // answers the request, now that it is written
                });
}

}  // namespace torvane::restful::bridge
