// What the life cycle needs of the gRPC management server and of the REST
// and web gateway, as factories. The plug-in's entry point picks the
// factories (plugin_seams.cpp); tests hand in their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hostapi/error.hpp"
#include "hostapi/http.hpp"

namespace torvane::server {
class Master;
}  // namespace torvane::server

namespace torvane::controller {

// A running gRPC management server.
class TorvaneServer {
 public:
  virtual ~TorvaneServer() = default;
  // Stops gracefully: running calls end before it returns. Cannot fail.
  virtual void Finish() = 0;
  // The address that reaches the server from this process, which the
  // listen address is not for ":p" or "0.0.0.0:p"; empty: the listen address.
  virtual std::string DialAddress() const { return {}; }
};

// Listens on the address and serves the Master; the listener's error when
// it cannot listen (and then nothing is left listening).
using InitTorvaneServerFn =
    std::function<quor::Result<std::shared_ptr<TorvaneServer>>(const std::string& addr, std::shared_ptr<server::Master>)>;

// Builds the web handler over the static-files path, dialling the gRPC
// address, with the identity service's Apple sign-in redirect.
using GetWebHandlerFn = std::function<quor::Result<std::shared_ptr<quor::HttpHandler>>(
    const std::string& static_path, const std::string& grpc_addr, quor::HttpHandlerFunc apple_redirect)>;

struct Seams {
  InitTorvaneServerFn InitTorvaneServer;
  GetWebHandlerFn GetWebHandler;
};

// The factories of the plug-in: the gRPC server and the REST and web gateway.
Seams BuiltInSeams();

}  // namespace torvane::controller
