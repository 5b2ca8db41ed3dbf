// Serves the end-to-end load of one pass-through route for wrk: the host's
// HTTP server in front of the web handler, whose route reads the JSON body,
// calls a loopback gRPC server and writes the reply; and, on the same server,
// a trivial handler that answers at once, as the baseline of the same run.
// Prints "port <n>" when ready and serves until stdin closes.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "controller/api/grpc/serving.hpp"
#include "controller/api/restful/web/web.hpp"
#include "host/http_server.hpp"
#include "proto/master/service.hpp"

namespace {

// The RPC's handler: a rule list of two rules, whatever the filter.
class Handler : public torvane::schema::MasterService<Handler> {
 public:
  template <torvane::schema::MethodId M>
  grpc::Status Unary(grpc::ServerContext*, const typename torvane::schema::MethodTypes<M>::Request&,
                     typename torvane::schema::MethodTypes<M>::Reply* reply) {
    if constexpr (M == torvane::schema::MethodId::kEventRuleList) {
      for (int i = 0; i < 2; ++i) {
        auto* r = reply->add_rules();
        r->set_rule_id("rule-" + std::to_string(i));
        r->set_name("CPU high");
        r->set_enable(true);
        r->set_level("high");
        r->set_resolve_after_seconds(3600);
        r->add_node_ids("node-1");
      }
      reply->set_total(2);
    }
    return grpc::Status::OK;
  }
};

// "/trivial" answered at once; everything else by the web handler, served
// as the host serves it (on the thread that read the request).
class Front : public quor::HttpHandler {
 public:
  explicit Front(std::shared_ptr<quor::HttpHandler> inner) : inner_(std::move(inner)) {}
  void ServeHTTP(const quor::HttpRequest& req, quor::HttpResponse& resp) override {
    if (Trivial(req, resp)) return;
    inner_->ServeHTTP(req, resp);
  }
  bool Nonblocking() const override { return inner_->Nonblocking(); }
  void ServeAsync(std::shared_ptr<const quor::HttpRequest> req, quor::HttpResponder reply) override {
    quor::HttpResponse resp;
    if (Trivial(*req, resp)) return reply.Send(std::move(resp));
    inner_->ServeAsync(std::move(req), std::move(reply));
  }

 private:
  static bool Trivial(const quor::HttpRequest& req, quor::HttpResponse& resp) {
    if (req.path != "/trivial") return false;
    resp.status = 200;
    resp.SetHeader("Content-Type", "application/json; charset=utf-8");
    resp.body = R"({"errCode":"","resp":{}})";
    return true;
  }
  std::shared_ptr<quor::HttpHandler> inner_;
};

}  // namespace

int main() {
  Handler service;
  // The controller's own serving path, so that the server is configured as
  // the product ships it.
  auto grpc_server = torvane::grpcapi::Serving::Start("127.0.0.1:0", torvane::grpcapi::ServerSettings{}, &service, nullptr);
  if (!grpc_server) {
    std::fprintf(stderr, "cannot start the gRPC server: %s\n", grpc_server.error().Text().c_str());
    return 1;
  }
  auto web = torvane::restful::web::GetWebHandler("", "127.0.0.1:" + std::to_string((*grpc_server)->port()), nullptr);
  if (!web) {
    std::fprintf(stderr, "%s\n", web.error().Text().c_str());
    return 1;
  }
  auto top = std::make_shared<Front>(*web);
  host::HttpServerOptions opts;
  opts.address = "127.0.0.1:0";
  auto http = host::HttpServer::Start(top, opts);
  if (!http) {
    std::fprintf(stderr, "%s\n", http.error().Text().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>((*http)->Port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*http)->Stop();
  (*grpc_server)->Finish();
  return 0;
}
