/*
 * Supplies factories that always succeed without starting a real service: the gRPC one logs a
 * warning and listens on nothing, and the web one yields a handler that answers each request with
 * 501. Callers thus get non-null objects and need no special path for such a build.
 */
#include "controller/logger/logger.hpp"
#include "controller/seams.hpp"

namespace torvane::controller {
namespace {

class PlaceholderServer final : public TorvaneServer {
 public:
  // No listener was started, so there are no running calls to wait for.
  void Finish() override {}
};

class PlaceholderWebHandler final : public quor::HttpHandler {
 public:
  void ServeHTTP(const quor::HttpRequest&, quor::HttpResponse& resp) override {
    resp.status = 501;
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.SetHeader("X-Content-Type-Options", "nosniff");
    resp.body = "the torvane web gateway is not part of this build\n";
  }
};

}  // namespace

Seams PlaceholderSeams() {
  Seams s;
  s.InitTorvaneServer = [](const std::string& addr, std::shared_ptr<server::Master>)
      -> quor::Result<std::shared_ptr<TorvaneServer>> {
    logger::Warnf("the gRPC management API is not part of this build; %s is not served", addr);
    return std::shared_ptr<TorvaneServer>(std::make_shared<PlaceholderServer>());
  };
  s.GetWebHandler = [](const std::string&, const std::string&, quor::HttpHandlerFunc)
      -> quor::Result<std::shared_ptr<quor::HttpHandler>> {
    return std::shared_ptr<quor::HttpHandler>(std::make_shared<PlaceholderWebHandler>());
  };
  return s;
}

}  // namespace torvane::controller
