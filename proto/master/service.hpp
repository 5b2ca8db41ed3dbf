// The generated service of master.TorvaneMaster with one override per row of
// the method table. Each override hands the decoded request to the one unary
// entry of `Derived`:
//
//   template <torvane::schema::MethodId M>
//   grpc::Status Unary(grpc::ServerContext* context,
//                      const typename MethodTypes<M>::Request& request,
//                      typename MethodTypes<M>::Reply* reply);
//
// The overrides are written out from the table, so no RPC is left to the
// generated default that answers UNIMPLEMENTED, and they are `final`, so no RPC
// bypasses `Unary`. gRPC decodes the request before the override runs: a
// payload that does not decode is answered by gRPC itself (INTERNAL) and never
// reaches `Unary`; an empty payload arrives as the default message.
//
// Register an instance with `grpc::ServerBuilder::RegisterService` before the
// server starts; the server calls it from many threads at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include "proto/master/master.grpc.pb.h"
#include "proto/master/methods.hpp"

namespace torvane::schema {

template <class Derived>
class MasterService : public ::master::TorvaneMaster::Service {
 public:
#define TORVANE_MASTER_METHOD(name, request_type, reply_type)                                   \
  ::grpc::Status name(::grpc::ServerContext* context, const ::master::request_type* request,   \
                      ::master::reply_type* reply) final {                                      \
    return static_cast<Derived*>(this)->template Unary<MethodId::k##name>(context, *request,   \
                                                                           reply);              \
  }
#include "proto/master/methods.def"
#undef TORVANE_MASTER_METHOD
};

}  // namespace torvane::schema
