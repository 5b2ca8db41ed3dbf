// An error that carries a gRPC status as received from a peer, kept apart
// from the gRPC library so that the error helpers do not depend on it.
#pragma once

#include <string>

#include "hostapi/error.hpp"

namespace torvane::errors {

class StatusError : public quor::ErrorValue {
 public:
  StatusError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // "rpc error: code = <Name> desc = <message>", as gRPC peers print it.
  std::string Message() const override;

 private:
  int code_;
  std::string message_;
};

// The canonical name of a gRPC status code ("Unknown", "Internal", ...).
std::string StatusCodeName(int code);

inline quor::Err MakeStatusError(int code, std::string message) {
  return quor::Err(std::make_shared<StatusError>(code, std::move(message)));
}

}  // namespace torvane::errors
