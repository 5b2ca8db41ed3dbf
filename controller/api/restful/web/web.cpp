#include "controller/api/restful/web/web.hpp"

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/grpc/bridge.hpp"
#include "controller/api/restful/web/frontend.hpp"
#include "controller/api/restful/web/routes.hpp"
#include "controller/logger/logger.hpp"

namespace torvane::restful::web {

quor::Result<std::shared_ptr<quor::HttpHandler>> GetWebHandler(const std::string& static_path,
                                                                const std::string& grpc_addr,
                                                                quor::HttpHandlerFunc apple_redirect) {
  auto cli = bridge::Gateway::Dial(grpc_addr);
  if (!cli) return cli.error();
  auto routes = BuildApiRoutes();
  if (!routes) return routes.error();
  // One line per request is a Debug matter here, not standard output: a busy
  // host would print little else.
  engine::EngineOptions options;
  options.access_log = [](std::string_view line) { logger::R()->Debug(line); };
  options.access_log_wanted = [] { return logger::R()->Enabled(quor::LogLevel::kDebug); };
  // The API routes defer their answers to their gRPC calls' completions; the
  // front end's files and the fixed routes answer at once.
  options.nonblocking = true;
  auto eng = std::make_shared<engine::Engine>(std::move(options));
  LoadFrontend(*eng, static_path, LogChannels{[] { return logger::R(); }, [] { return logger::A(); }});
  LoadApiRoutes(*eng, *routes, *cli);
  LoadAppleRedirect(*eng, std::move(apple_redirect));
  if (quor::Err e = eng->BuildError()) return e;
  return std::shared_ptr<quor::HttpHandler>(std::move(eng));
}

}  // namespace torvane::restful::web
