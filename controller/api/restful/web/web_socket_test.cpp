// The front end's routes through a real socket of the host's HTTP server: what
// a browser sends (percent-encoded paths included) and what it gets back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "controller/api/grpc/seam.hpp"
#include "controller/api/restful/web/frontend.hpp"
#include "controller/api/restful/web/web.hpp"
#include "controller/service_controller.hpp"
#include "tests/kit/stand_in.hpp"
#include "host/http_server.hpp"

namespace torvane::restful::web {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("torvane-websock-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "manager" / "js");
    std::ofstream(dir / "manager" / "index.html") << "<!doctype html>index";
    std::ofstream(dir / "manager" / "js" / "app.js") << "app";
    std::ofstream(dir / "manager" / "js" / "app.js.gz") << "GZ";
    std::ofstream(dir / "secret.txt") << "secret";
    auto eng = std::make_shared<engine::Engine>(
        engine::EngineOptions{[this](std::string_view l) { log.emplace_back(l); }, [](std::string_view) {}});
    LoadFrontend(*eng, dir.string(), LogChannels{});
    eng->GET("/boom", [](engine::Context&) { throw std::runtime_error("handler failed"); });
    host::HttpServerOptions opts;
    opts.address = "127.0.0.1:0";
    auto s = host::HttpServer::Start(eng, opts);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(s).value();
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
  }

  http::response<http::string_body> Send(const std::string& method, const std::string& target,
                                         const std::string& extra_headers = "") {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n";
    asio::write(sock, asio::buffer(raw));
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.skip(method == "HEAD");
    http::read(sock, buf, p);
    return p.release();
  }

  // The controller with its real gRPC server on `listen` and its gateway,
  // the platform's web handler on the HTTP server; null when it fails.
  std::unique_ptr<controller::ServiceController> ServeController(const std::string& listen) {
    controller::Seams seams;
    seams.InitTorvaneServer = grpcapi::torvaneServerFactory();
    seams.GetWebHandler = GetWebHandler;
    auto ctrl = std::make_unique<controller::ServiceController>(seams);
    if (auto e = ctrl->Init(kit.platform)) {
      ADD_FAILURE() << e.Text();
      return nullptr;
    }
    auto front = ctrl->StaticResource()->WebHandler(dir.string());
    if (!front.ok()) {
      ADD_FAILURE() << front.error().Text();
      return nullptr;
    }
    host::HttpServerOptions opts;
    opts.address = "127.0.0.1:0";
    server = std::move(host::HttpServer::Start(*front, opts)).value();
    if (auto e = ctrl->Start("api: {grpc: {addr: '" + listen + "'}}")) {
      ADD_FAILURE() << e.Text();
      return nullptr;
    }
    return ctrl;
  }

  testkit::StandIn kit;
  fs::path dir;
  std::vector<std::string> log;
  std::unique_ptr<host::HttpServer> server;
};

TEST_F(WebSocketTest, Table) {
  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;
    std::string content_encoding;
  } cases[] = {
      {"GET", "/manager", "", 200, "<!doctype html>index", ""},
      {"GET", "/manager/static/js/app.js", "", 200, "app", ""},
      {"GET", "/manager/static/js/app.js", "Accept-Encoding: gzip\r\n", 200, "GZ", "gzip"},
      {"GET", "/manager/static/js/%61pp.js", "", 200, "app", ""},
      {"GET", "/manager/static/%2e%2e/%2e%2e/secret.txt", "", 400, "invalid URL path\n", ""},
      {"GET", "/manager/static/js%2F..%2F..%2F..%2Fsecret.txt", "", 400, "invalid URL path\n", ""},
      {"GET", "/manager/static/js/app.js%00.png", "Accept-Encoding: gzip\r\n", 404, "404 page not found\n", ""},
      {"GET", "/manager/static/x/../../../secret.txt", "", 400, "invalid URL path\n", ""},
      {"GET", "/manager/whatever?x=1", "", 200, "<!doctype html>index", ""},
      {"POST", "/manager", "Content-Length: 0\r\n", 200, "<!doctype html>index", ""},
      {"HEAD", "/manager", "", 200, "", ""},
      {"GET", "/info", "", 200, R"({"name":"torvane"})", ""},
      {"GET", "/info/", "", 404, "404 page not found", ""},
      {"OPTIONS", "/user/info", "", 404, "404 page not found", ""},
      {"GET", "/boom", "", 500, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto res = Send(tc.method, tc.target, tc.headers);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
    EXPECT_EQ(std::string(res[http::field::content_encoding]), tc.content_encoding);
    if (tc.method == "HEAD") {
      EXPECT_EQ(std::string(res[http::field::content_length]), "20");
    }
  }
  ASSERT_EQ(log.size(), std::size(cases));
  for (const auto& line : log) EXPECT_EQ(line.find("x=1"), std::string::npos) << line;
  EXPECT_NE(log.back().find("| 500 |"), std::string::npos) << log.back();
  EXPECT_NE(log.back().find("127.0.0.1"), std::string::npos) << log.back();
}

// The platform's view: the handler that WebHandler returns before Start
// answers 503 until Start builds the gateway, then serves the front end.
TEST_F(WebSocketTest, StartingUntilTheControllerHasStarted) {
  controller::Seams seams;
  seams.InitTorvaneServer = grpcapi::torvaneServerFactory();
  seams.GetWebHandler = GetWebHandler;
  auto ctrl = std::make_unique<controller::ServiceController>(seams);
  ASSERT_FALSE(ctrl->Init(kit.platform));
  auto front = ctrl->StaticResource()->WebHandler(dir.string());
  ASSERT_TRUE(front.ok()) << front.error().Text();
  host::HttpServerOptions opts;
  opts.address = "127.0.0.1:0";
  server = std::move(host::HttpServer::Start(*front, opts)).value();

  auto before = Send("GET", "/manager");
  EXPECT_EQ(before.result_int(), 503);
  EXPECT_EQ(before.body(), "torvane controller is starting\n");
  EXPECT_EQ(std::string(before[http::field::content_type]), "text/plain; charset=utf-8");

  ASSERT_FALSE(ctrl->Start("api: {grpc: {addr: '127.0.0.1:0'}}"));
  auto after = Send("GET", "/manager");
  EXPECT_EQ(after.result_int(), 200);
  EXPECT_EQ(after.body(), "<!doctype html>index");
  EXPECT_EQ(Send("GET", "/info").body(), R"({"name":"torvane"})");
  server.reset();
  ctrl->Finish();
}

// The gateway dials the controller's own server at a loopback address of the
// port it bound, whatever form the listen address takes: every REST call
// reaches the server (GET /config is its version, no sign-in needed).
TEST_F(WebSocketTest, GatewayReachesTheServerForEveryListenForm) {
  for (const char* listen : {":0", "0.0.0.0:0", "[::]:0", "localhost:0"}) {
    SCOPED_TRACE(listen);
    auto ctrl = ServeController(listen);
    ASSERT_TRUE(ctrl);
    auto res = Send("GET", "/config");
    EXPECT_EQ(res.result_int(), 200);
    auto j = nlohmann::json::parse(res.body());
    EXPECT_EQ(j["errCode"], "") << res.body();
    EXPECT_TRUE(j["resp"].contains("version")) << res.body();
    server.reset();
    ctrl->Finish();
  }
}

// Every REST user's call shares the gateway's few connections: a token longer
// than any the server takes is refused before the call, naming the limit,
// and the calls beside it are served.
TEST_F(WebSocketTest, ALongTokenFailsOnlyItsOwnRequest) {
  auto ctrl = ServeController("127.0.0.1:0");
  ASSERT_TRUE(ctrl);

  constexpr int kCalls = 60, kLong = 30;
  std::vector<std::string> bodies(kCalls);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
      threads.emplace_back([&, i] {
        std::string token = i == kLong ? std::string(20000, 't') : "short-token";
        bodies[i] = Send("GET", "/config", "X-Auth-Token: " + token + "\r\n").body();
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCalls; ++i) {
      auto j = nlohmann::json::parse(bodies[i], nullptr, false);
      ASSERT_TRUE(j.is_object()) << bodies[i];
      if (i == kLong) {
        EXPECT_EQ(j["errCode"], "shared.auth.access_token_invalid");
        EXPECT_NE(j["errReason"].get<std::string>().find("8192"), std::string::npos) << bodies[i];
      } else {
        EXPECT_EQ(j["errCode"], "") << i << ": " << bodies[i];
      }
    }
  }
  server.reset();
  ctrl->Finish();
}

}  // namespace
}  // namespace torvane::restful::web
