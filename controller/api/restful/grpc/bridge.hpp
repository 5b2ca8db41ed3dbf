// The bridge from one REST route to one RPC of master.TorvaneMaster: bind the
// REST request record, send its wire message over the gateway's one client
// connection with the caller's token and address as metadata, convert the
// reply into its REST record and answer with the reply envelope. The bridge
// never calls the service core directly: validation, token and permission
// checks happen behind the RPC.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/grpc/envelope.hpp"
#include "controller/logger/logger.hpp"
#include "errors/status.hpp"
#include "hostapi/error.hpp"
#include "proto/master/master.grpc.pb.h"

namespace torvane::restful::bridge {

using Stub = ::master::TorvaneMaster::Stub;

// The gateway's client: one connection to the controller's own gRPC address
// for every route, made lazily at the first call and re-made by gRPC itself
// after a failure. Plaintext; messages up to 1 GiB each way; a keepalive ping
// after 60 s without activity, also without calls, closing the connection
// when a ping stays unanswered for 10 s.
class Gateway {
 public:
  // Fails only for an address the client cannot take; nothing is dialled.
  static quor::Result<std::shared_ptr<Gateway>> Dial(const std::string& address);
  // Over an existing channel (tests).
  explicit Gateway(std::shared_ptr<grpc::Channel> channel);

  Stub& Client() const { return *stub_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

// InitGRPCReq: the outgoing metadata of one call: "authorization" with the
// first "x-auth-token" value unchanged ("" when absent) and "client-ip". No
// deadline, not tied to the HTTP request. A token that gRPC cannot carry (a
// byte outside printable ASCII) would abort the process inside the library,
// so it is refused here as "shared.system.internal" and no call is made; a
// token longer than any the server takes is refused as the server would
// ("shared.auth.access_token_invalid"), since on the one connection that
// every REST user shares it would fail the others' calls too.
quor::Err InitGRPCReq(engine::Context& c, grpc::ClientContext* ctx);

// Call: binder, converter and client method of one route.
template <class Rec, class WireReq, class WireReply, class Converter>
void Call(engine::Context& c, Stub& stub, quor::Result<Rec> (*buildReq)(engine::Context&, quor::QuorLogger*),
          Converter toResponse, grpc::Status (Stub::*callFunc)(grpc::ClientContext*, const WireReq&, WireReply*)) {
  auto rec = buildReq(c, logger::R().get());
  if (!rec) return AppendErrorToRestful(c, rec.error());
  grpc::ClientContext ctx;
  if (quor::Err e = InitGRPCReq(c, &ctx)) return AppendErrorToRestful(c, e);
  const WireReq wire = rec->ToProto();
  WireReply reply;
  grpc::Status status = (stub.*callFunc)(&ctx, wire, &reply);
  if (!status.ok())
    return AppendErrorToRestful(c, errors::MakeStatusError(static_cast<int>(status.error_code()),
                                                           status.error_message()));
  WriteSuccess(c, toResponse(reply));
}

}  // namespace torvane::restful::bridge
