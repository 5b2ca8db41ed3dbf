/*
 * Holds the steps around a unary handler: callContextOf copies the metadata a handler needs,
 * Validate may refuse the request beforehand, and Finish turns the handler's outcome into a status
 * and logs it. Both build their errors through finalizeOutgoing, so refused and failed calls reach
 * the client in one form.
 */
#include "controller/api/grpc/pipeline.hpp"

#include <algorithm>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/origin.hpp"
#include "controller/api/grpc/logtext.hpp"
#include "errors/status.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {

grpc::Status finalizeOutgoing(const quor::Err& err) {
  if (!err) return grpc::Status::OK;
  errors::ErrorPtr rec = errormng::Normalize(err);
  return grpc::Status(grpc::StatusCode::UNKNOWN, rec->Marshal());
}

CallContext callContextOf(const grpc::ServerContext& ctx) {
  CallContext c;
  const auto& md = ctx.client_metadata();
  // The metadata is a multimap, so repeated authorization entries are all kept. Each is copied by
  // its length, because gRPC's string_ref need not end in a null character and points into memory
  // of the call.
  auto [b, e] = md.equal_range("authorization");
  for (auto it = b; it != e; ++it) c.authorization.emplace_back(it->second.data(), it->second.size());
  std::string_view gateway;
  if (auto g = md.find(kGatewayPeerMetadata); g != md.end()) gateway = std::string_view(g->second.data(), g->second.size());
  c.clientAddress = callerAddress(ctx.peer(), gateway);
  return c;
}

quor::Err Pipeline::Internal(std::string reason) {
  return errormng::NewError("shared.system.internal", {errormng::WithReason(std::move(reason))});
}

std::optional<grpc::Status> Pipeline::Validate(std::string_view method, const google::protobuf::Message& req) const {
  // A null validate_ becomes an error result, so a missing validator and a failing one share the
  // refusal below.
  quor::Result<std::string> violations =
      validate_ ? validate_(req) : quor::Result<std::string>(quor::MakeError("no request validator"));
  if (!violations.ok()) {
    // Without a validator nothing is handed on unvalidated.
    return finalizeOutgoing(
        Internal(util::Sprintf("request validator is not available: %v", violations.error())));
  }
  if (violations->empty()) return std::nullopt;
  if (auto log = logger_ ? logger_() : nullptr) {
    // Several violations are listed on lines of their own in the reply; the
    // log keeps them on the one line.
    std::string folded = *violations;
    std::replace(folded.begin(), folded.end(), '\n', ' ');
    log->Warn(util::Sprintf("Unary RPC: %s validation failed: %v", method, folded));
  }
  return finalizeOutgoing(
      errormng::NewError("shared.request.param_invalid", {errormng::WithReason(*violations)}));
}

grpc::Status Pipeline::Finish(std::string_view method, const quor::Err& err,
                              const google::protobuf::Message& resp) const {
  grpc::Status status = finalizeOutgoing(err);
  auto log = logger_ ? logger_() : nullptr;
  // Tested before any text is built, since logText would otherwise work through the whole reply
  // for nothing.
  if (!log || !log->Enabled(quor::LogLevel::kTrace)) return status;
  if (!status.ok()) {
    // Gives the log the form "rpc error: code = Unknown desc = " followed by the record's JSON.
    errors::StatusError wire(status.error_code(), status.error_message());
    log->Trace(util::Sprintf("Unary RPC: %s returns error: %v", method, wire.Message()));
  } else {
    log->Trace(util::Sprintf("Unary RPC: %s returns response: %v", method, logText(resp)));
  }
  return status;
}

}  // namespace torvane::grpcapi
