// The one unary pipeline every RPC of the service passes: validate the
// request, call the handler, turn any error (a C++ exception included) into
// status code 2 carrying the error record's JSON, and log the result at Trace
// with credentials emptied. It does not authenticate: handlers that need a
// caller resolve it themselves from the call context.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "controller/api/grpc/session.hpp"
#include "hostapi/error.hpp"
#include "hostapi/logger.hpp"

namespace torvane::grpcapi {

// The form in which every error leaves the server: status code 2 (Unknown),
// the normalised error record's JSON as message. No other code is used.
grpc::Status finalizeOutgoing(const quor::Err& err);

// The metadata a handler reads, copied out of the gRPC call.
CallContext callContextOf(const grpc::ServerContext& ctx);

class Pipeline {
 public:
  // The validator's text of the request's violations, "" when it is valid; an
  // error when no validator exists (then no request reaches its handler).
  using Validator = std::function<quor::Result<std::string>(const google::protobuf::Message&)>;
  // The current process-wide logger; may give null.
  using LoggerSource = std::function<std::shared_ptr<quor::QuorLogger>()>;

  Pipeline(Validator validator, LoggerSource logger) : validate_(std::move(validator)), logger_(std::move(logger)) {}

  // `handler(const CallContext&, const Req&, Resp&)` fills the reply and returns an error or none.
  template <class Req, class Resp, class Handler>
  grpc::Status Unary(grpc::ServerContext* ctx, std::string_view method, const Req* req, Resp* resp,
                     Handler&& handler) const {
    if (auto refused = Validate(method, *req)) return *refused;
    quor::Err err;
    try {
      err = handler(callContextOf(*ctx), *req, *resp);
    } catch (const std::exception& e) {
      err = Internal(e.what());
    } catch (...) {
      err = Internal("unknown exception");
    }
    return Finish(method, err, *resp);
  }

  // Exposed for tests of the pieces; Unary is what servers call.
  std::optional<grpc::Status> Validate(std::string_view method, const google::protobuf::Message& req) const;
  grpc::Status Finish(std::string_view method, const quor::Err& err, const google::protobuf::Message& resp) const;

 private:
  static quor::Err Internal(std::string reason);

  Validator validate_;
  LoggerSource logger_;
};

}  // namespace torvane::grpcapi
