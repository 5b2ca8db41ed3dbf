// A web handler whose gateway talks to a test gRPC service on a loopback
// port: the REST routes' tests drive the handler and read what the service
// received.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/api/restful/web/web.hpp"
#include "hostapi/http.hpp"

namespace torvane::testkit {

// What a test service received of one call.
struct SeenCall {
  std::string method, request, authorization, client_ip;
  size_t metadata_keys = 0;  // authorization, client-ip and x-*
};

// The calls a test service received, and the failure it answers with
// instead of a reply while one is set.
class CallLog {
 public:
  std::optional<grpc::Status> Record(grpc::ServerContext* ctx, std::string_view method, std::string request) {
    SeenCall s;
    s.method = std::string(method);
    s.request = std::move(request);
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key == "authorization") s.authorization.assign(v.data(), v.size());
      if (key == "client-ip") s.client_ip.assign(v.data(), v.size());
      if (key == "authorization" || key == "client-ip" || key.rfind("x-", 0) == 0) ++s.metadata_keys;
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    return fail_;
  }
  std::vector<SeenCall> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  void FailWith(std::optional<grpc::Status> s) {
    std::lock_guard lock(mu_);
    fail_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::vector<SeenCall> seen_;
  std::optional<grpc::Status> fail_;
};

template <class Service>
class WebOverGrpc : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&recorder);
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
    auto h = restful::web::GetWebHandler("", "127.0.0.1:" + std::to_string(port), nullptr);
    ASSERT_TRUE(h) << h.error().Text();
    handler = *h;
  }
  void TearDown() override {
    if (server) server->Shutdown();
  }

  // A request as the host's server hands it over, from a fixed peer.
  static quor::HttpRequest Request(const std::string& method, const std::string& path, const std::string& body,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   quor::BodyState state = quor::BodyState::kOk) {
    quor::HttpRequest req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = body;
    req.body_state = state;
    req.headers = std::move(headers);
    req.peer = "192.0.2.7:40000";
    return req;
  }
  quor::HttpResponse Serve(const quor::HttpRequest& req) {
    quor::HttpResponse resp;
    handler->ServeHTTP(req, resp);
    return resp;
  }

  Service recorder;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<quor::HttpHandler> handler;
};

}  // namespace torvane::testkit
