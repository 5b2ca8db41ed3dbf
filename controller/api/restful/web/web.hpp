// GetWebHandler: the whole HTTP side of the controller, built once: the
// engine with its request log and recovery, the front end's files, the fixed
// information routes, the API routes over one gRPC client connection to the
// controller's own address, and the Apple sign-in redirect.
#pragma once

#include <memory>
#include <string>

#include "hostapi/error.hpp"
#include "hostapi/http.hpp"

namespace torvane::restful::web {

// The error comes only from an address the gRPC client does not accept;
// nothing is dialled here.
quor::Result<std::shared_ptr<quor::HttpHandler>> GetWebHandler(const std::string& static_path,
                                                                const std::string& grpc_addr,
                                                                quor::HttpHandlerFunc apple_redirect);

}  // namespace torvane::restful::web
