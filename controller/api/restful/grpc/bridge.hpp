// The bridge from one REST route to one RPC of master.TorvaneMaster: the
// route's codec reads the HTTP request into the RPC's request message, one
// unary call goes by full method name over the gateway's client connection
// with the caller's token and address as metadata, and the codec answers the
// reply in the envelope. The bridge never calls the service core directly:
// validation, token and permission checks happen behind the RPC.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // the serializer of protobuf messages

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/grpc/envelope.hpp"
#include "controller/api/restful/grpc/route_table.hpp"
#include "hostapi/error.hpp"

namespace torvane::restful::bridge {

// The gateway's client: a small pool of connections to the controller's own
// gRPC address, one per core the process may run on (at most
// kMaxChannels), so that concurrent REST calls do not queue on one HTTP/2
// connection and its one poller. Each is made lazily at its first call and
// re-made by gRPC itself after a failure. Plaintext; messages up to 1 GiB
// each way; a keepalive ping after 60 s without activity, also without
// calls, closing the connection when a ping stays unanswered for 10 s. Calls
// go by full method name, so one client serves every RPC, and take the
// connections in turn.
//
// At most kMaxCallsInFlight calls run at once; later ones wait in order,
// holding no thread, and start as earlier ones end. The synchronous gRPC
// server takes a thread per running call, so without the bound its threads
// would follow the number of HTTP connections; the bound is wide enough that
// a few slow calls (an export, a scan) do not hold back the others.
class Gateway {
 public:
  // Beyond about eight connections the extra pollers' wake-ups cost more
  // than the spread gains (measured on 15 cores: 4 to 8 best, 15 worse).
  static constexpr size_t kMaxChannels = 8;
  static constexpr size_t kMaxCallsInFlight = 64;

  // Fails only for an address the client cannot take; nothing is dialled.
  // `channels` 0 sizes the pool to the cores.
  static quor::Result<std::shared_ptr<Gateway>> Dial(const std::string& address, size_t channels = 0);
  explicit Gateway(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                   size_t max_in_flight = kMaxCallsInFlight);

  // Starts one unary call without deadline, or queues it while the most
  // calls run; `done` runs once, on a thread of gRPC's, when it ends. The
  // context, the method name and both messages outlive it.
  void Start(grpc::ClientContext* ctx, const std::string& full_method, const google::protobuf::Message& request,
             google::protobuf::Message* reply, std::function<void(grpc::Status)> done) const;
  // One unary call without deadline; blocks until it ends.
  grpc::Status Unary(grpc::ClientContext* ctx, const std::string& full_method,
                     const google::protobuf::Message& request, google::protobuf::Message* reply) const;

  size_t ChannelCount() const { return stubs_.size(); }

 private:
  using Stub = grpc::TemplatedGenericStub<google::protobuf::Message, google::protobuf::Message>;
  // Thread-safe: a call only reads the channel a stub holds.
  std::vector<std::unique_ptr<Stub>> stubs_;
  mutable std::atomic<size_t> next_{0};
  // The calls running, and those that wait for one of them to end.
  const size_t max_in_flight_;
  mutable std::mutex gate_mu_;
  mutable size_t in_flight_ = 0;
  mutable std::deque<std::function<void()>> queued_;
};


// InitGRPCReq: the outgoing metadata of one call: "authorization" with the
// first "x-auth-token" value unchanged ("" when absent) and "client-ip". No
// deadline, not tied to the HTTP request. A token that gRPC cannot carry (a
// byte outside printable ASCII) would abort the process inside the library,
// so it is refused here as "shared.system.internal" and no call is made; a
// token longer than any the server takes is refused as the server would
// ("shared.auth.access_token_invalid"), since on the connections that all
// REST users share it would fail the others' calls too.
quor::Err InitGRPCReq(engine::Context& c, grpc::ClientContext* ctx);

// Call: answers one request of `route`. Its codec reads the request message,
// the path parameter (when not empty) sets the identifier field, the RPC is
// called with no call options, and the codec answers the reply; every error
// takes the envelope. Under the engine the call is asynchronous: Call
// returns once the RPC has started and its completion answers, so no thread
// waits for it.
void Call(engine::Context& c, const Route& route, const Gateway& gateway);

}  // namespace torvane::restful::bridge
