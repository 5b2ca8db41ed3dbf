#include "host/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <poll.h>
#include <unistd.h>

namespace host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Echoes what the handler was given as JSON; "/slow" waits for a release.
class EchoHandler : public quor::HttpHandler {
 public:
  void ServeHTTP(const quor::HttpRequest& req, quor::HttpResponse& resp) override {
    if (req.path == "/throw") throw std::runtime_error("x");
    if (req.path == "/slow") {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    if (req.path == "/head") {
      resp.SetHeader("Content-Length", "1234");
      resp.SetHeader("Content-Type", "text/plain");
      return;
    }
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : req.headers) headers.push_back({k, v});
    const char* states[] = {"ok", "too large", "read failed"};
    resp.SetHeader("Content-Type", "application/json");
    resp.SetHeader("X-Evil", "a\r\nInjected: 1");
    resp.body = nlohmann::json{{"method", req.method},
                               {"path", req.path},
                               {"raw", req.raw_path},
                               {"query", req.query},
                               {"headers", headers},
                               {"body", req.body},
                               {"state", states[static_cast<int>(req.body_state)]},
                               {"peer", req.peer}}
                    .dump();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<EchoHandler>();
    HttpServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.body_limit = 64;
    opts.io_timeout = std::chrono::milliseconds(5000);
    auto s = HttpServer::Start(handler, opts);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(s).value();
  }
  void TearDown() override {
    handler->Release();
    server.reset();
  }

  tcp::socket Connect() {
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    return sock;
  }
  // Sends raw bytes and reads one reply.
  http::response<http::string_body> Exchange(tcp::socket& sock, const std::string& raw, bool head = false) {
    asio::write(sock, asio::buffer(raw));
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(sock, buf, parser);
    return parser.release();
  }
  http::response<http::string_body> Once(const std::string& raw, bool head = false) {
    auto sock = Connect();
    return Exchange(sock, raw, head);
  }

  asio::io_context ioc;
  beast::flat_buffer buf;
  std::shared_ptr<EchoHandler> handler;
  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, RequestReachesTheHandlerDecoded) {
  auto res = Once("GET /manager/a%20b%2Fc?x=1&token=t HTTP/1.1\r\nHost: h\r\nX-Auth-Token: tok\r\n"
                  "X-Auth-Token: second\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_EQ(res.result_int(), 200);
  auto j = nlohmann::json::parse(res.body());
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["path"], "/manager/a b/c");
  EXPECT_EQ(j["raw"], "/manager/a%20b%2Fc");
  EXPECT_EQ(j["query"], "x=1&token=t");
  EXPECT_EQ(j["body"], "body");
  EXPECT_EQ(j["state"], "ok");
  EXPECT_EQ(j["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(j["headers"][1], nlohmann::json::array({"x-auth-token", "tok"}));
  EXPECT_EQ(j["headers"][2], nlohmann::json::array({"x-auth-token", "second"}));
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.find("X-Evil"), res.end());  // a header value with a line break is dropped
  EXPECT_EQ(res.find("Injected"), res.end());
  EXPECT_FALSE(res[http::field::date].empty());
}

TEST_F(HttpServerTest, BodyStates) {
  struct Case {
    std::string raw;
    std::string state;
    std::string body;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'a'), "ok", std::string(64, 'a')},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'a'), "too large", ""},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n", "too large", ""},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'b') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "too large", ""},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "ok", "abc"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n", "read failed", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw.substr(0, 80));
    auto res = Once(tc.raw);
    ASSERT_EQ(res.result_int(), 200);
    auto j = nlohmann::json::parse(res.body());
    EXPECT_EQ(j["state"], tc.state);
    EXPECT_EQ(j["body"], tc.body);
    if (tc.state != "ok") {
      EXPECT_FALSE(res.keep_alive());
    }
  }
}

TEST_F(HttpServerTest, ServerAnswersMalformedRequests) {
  EXPECT_EQ(Once("GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n").result_int(), 400);
  EXPECT_EQ(Once("GET relative HTTP/1.1\r\nHost: h\r\n\r\n").result_int(), 400);
  EXPECT_EQ(Once("NOT HTTP AT ALL\r\n\r\n").result_int(), 400);
  EXPECT_EQ(Once("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n").result_int(), 500);
}

TEST_F(HttpServerTest, KeepAliveAndHead) {
  auto sock = Connect();
  auto a = Exchange(sock, "GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  auto b = Exchange(sock, "GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(nlohmann::json::parse(a.body())["path"], "/one");
  EXPECT_EQ(nlohmann::json::parse(b.body())["path"], "/two");
  auto h = Exchange(sock, "HEAD /head HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_EQ(h.result_int(), 200);
  EXPECT_EQ(h[http::field::content_length], "1234");
  auto c = Exchange(sock, "GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(nlohmann::json::parse(c.body())["path"], "/three");
}

TEST_F(HttpServerTest, AWaitingHandlerDoesNotStallOthers) {
  auto slow = Connect();
  asio::write(slow, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto fast = Once("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(nlohmann::json::parse(fast.body())["path"], "/fast");
  handler->Release();
  http::response<http::string_body> res;
  http::read(slow, buf, res);
  EXPECT_EQ(nlohmann::json::parse(res.body())["path"], "/slow");
}

// Headers that Beast itself cannot hold (a field name or value of 64 KiB or
// more, a trailer as large) are this request's refusal; the server goes on.
TEST_F(HttpServerTest, OversizedHeadersAreRefusedAndTheServerLives) {
  const std::string big(65534, 'a');
  struct Case {
    std::string name;
    std::string raw;
    int status;
  } cases[] = {
      {"field value of 64 KiB", "GET /info HTTP/1.1\r\nHost: h\r\nX-A: " + big + "\r\n\r\n", 431},
      {"field name of 64 KiB", "GET /info HTTP/1.1\r\nHost: h\r\n" + big + ": v\r\n\r\n", 431},
      {"many fields over the limit", "GET /info HTTP/1.1\r\nHost: h\r\n" + [] {
         std::string h;
         for (int i = 0; i < 200; ++i) h += "X-" + std::to_string(i) + ": " + std::string(400, 'v') + "\r\n";
         return h;
       }() + "\r\n", 431},
      {"request line of 64 KiB", "GET /" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", 431},
      {"request line and fields over the limit together",
       "GET /" + std::string(40000, 'p') + " HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(30000, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Once(tc.raw);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), "431 Request Header Fields Too Large");
    EXPECT_FALSE(res.keep_alive());
  }
  // A trailer of 64 KiB after a chunked body: the body is too large for the
  // handler, and the connection closes after its reply.
  auto res = Once("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + big +
                  "\r\n\r\n");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(nlohmann::json::parse(res.body())["state"], "too large");
  // A trailer is no header of the request.
  auto small = Once("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Auth-Token: late\r\n\r\n");
  auto j = nlohmann::json::parse(small.body());
  EXPECT_EQ(j["body"], "abc");
  EXPECT_EQ(j["headers"].dump().find("late"), std::string::npos) << j["headers"].dump();
  // An endless chunk line is no reason to buffer without bound.
  auto sock = Connect();
  asio::write(sock, asio::buffer(std::string("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;") +
                                 std::string(200000, 'e')));
  http::response<http::string_body> ext;
  beast::error_code ec;
  http::read(sock, buf, ext, ec);
  EXPECT_EQ(nlohmann::json::parse(ext.body())["state"], "too large");
  EXPECT_EQ(nlohmann::json::parse(Once("GET /alive HTTP/1.1\r\nHost: h\r\n\r\n").body())["path"], "/alive");
}

// Reads until the peer closes; true when it did (a reply may come first).
bool ClosedByPeer(tcp::socket& sock) {
  char b[4096];
  beast::error_code ec;
  while (!ec) sock.read_some(asio::buffer(b), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

class HttpServerCapTest : public ::testing::Test {
 protected:
  void Start(size_t cap, std::chrono::milliseconds header_timeout) {
    handler = std::make_shared<EchoHandler>();
    HttpServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.max_connections = cap;
    opts.header_timeout = header_timeout;
    auto s = HttpServer::Start(handler, opts);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(s).value();
  }
  void TearDown() override {
    if (handler) handler->Release();
    server.reset();
  }
  tcp::socket Connect() {
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    return sock;
  }
  std::string Get(tcp::socket& sock, const std::string& path) {
    asio::write(sock, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return nlohmann::json::parse(res.body())["path"];
  }
  // Gives the server's threads a moment to take in what the test did.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  asio::io_context ioc;
  beast::flat_buffer buf;
  std::shared_ptr<EchoHandler> handler;
  std::unique_ptr<HttpServer> server;
};

// At the cap, a kept-alive connection between requests gives way to a new
// client first; without one, the connection that has waited longest for its
// first header (sent nothing, or part of it); one whose handler runs never.
TEST_F(HttpServerCapTest, NewClientsTakeThePlaceOfWaitingConnections) {
  Start(4, std::chrono::milliseconds(60000));
  auto busy = Connect();
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto kept = Connect();
  EXPECT_EQ(Get(kept, "/first"), "/first");
  Settle();
  auto fresh = Connect();
  Settle();
  auto partial = Connect();
  asio::write(partial, asio::buffer(std::string("GET /never HTTP/1.1\r\nHost: h\r\nX-Slow: ")));
  Settle();
  auto once = [&](const std::string& path) {
    auto sock = Connect();
    asio::write(sock, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    Settle();
    return nlohmann::json::parse(res.body())["path"].get<std::string>();
  };
  // Four connections: the kept-alive one goes first.
  EXPECT_EQ(once("/probe"), "/probe");
  EXPECT_TRUE(ClosedByPeer(kept));
  // Back at the cap with no idle one: the oldest waiting one goes.
  auto filler = Connect();
  Settle();
  EXPECT_EQ(once("/probe2"), "/probe2");
  EXPECT_TRUE(ClosedByPeer(fresh));
  auto filler2 = Connect();
  Settle();
  EXPECT_EQ(once("/probe3"), "/probe3");
  EXPECT_TRUE(ClosedByPeer(partial));
  handler->Release();
  http::response<http::string_body> res;
  http::read(busy, buf, res);
  EXPECT_EQ(nlohmann::json::parse(res.body())["path"], "/slow");
}

TEST_F(HttpServerCapTest, SlowHeadersGiveWayAtTheCapAndMeetTheirDeadline) {
  Start(3, std::chrono::milliseconds(60000));
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Connect());
    asio::write(slow.back(), asio::buffer(std::string("GET /slow-loris HTTP/1.1\r\nX-")));
  }
  Settle();
  auto probe = Connect();
  EXPECT_EQ(Get(probe, "/probe"), "/probe");
  EXPECT_TRUE(ClosedByPeer(slow.front()));
}

TEST_F(HttpServerCapTest, AHeaderThatDoesNotArriveInTimeEndsTheConnection) {
  Start(16, std::chrono::milliseconds(200));
  auto silent = Connect();
  auto trickle = Connect();
  asio::write(trickle, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  EXPECT_TRUE(ClosedByPeer(silent));
  EXPECT_TRUE(ClosedByPeer(trickle));
  auto fine = Connect();
  EXPECT_EQ(Get(fine, "/fine"), "/fine");
}

// A handler that never blocks: "/now" answers before it returns, "/later"
// keeps its responder until the test answers, "/drop" drops it, "/throw"
// throws with it held. It notes the threads it was called on.
class AsyncHandler : public quor::HttpHandler {
 public:
  void ServeHTTP(const quor::HttpRequest&, quor::HttpResponse&) override { ADD_FAILURE() << "served blocking"; }
  bool Nonblocking() const override { return true; }
  void ServeAsync(std::shared_ptr<const quor::HttpRequest> req, quor::HttpResponder reply) override {
    {
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
    }
    if (req->path == "/drop") return;
    if (req->path == "/big") {
      quor::HttpResponse resp;
      resp.SetHeader("Content-Type", "text/plain");
      resp.body.assign(2u << 20, 'b');
      return reply.Send(std::move(resp));
    }
    if (req->path == "/throw") throw std::runtime_error("x");
    if (req->path == "/later") {
      std::lock_guard lock(mu_);
      held_.emplace_back(std::move(req), std::move(reply));
      cv_.notify_all();
      return;
    }
    reply.Send(Answer(*req));
  }
  static quor::HttpResponse Answer(const quor::HttpRequest& req) {
    quor::HttpResponse resp;
    resp.SetHeader("Content-Type", "text/plain");
    resp.body = req.path + " " + req.body;
    return resp;
  }
  // Waits until `n` answers are held.
  void WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= n; }));
  }
  // Answers every held request from the calling thread.
  void AnswerHeld() {
    std::vector<std::pair<std::shared_ptr<const quor::HttpRequest>, quor::HttpResponder>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& [req, reply] : held) reply.Send(Answer(*req));
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::shared_ptr<const quor::HttpRequest>, quor::HttpResponder>> held_;
  std::set<std::thread::id> threads_;
};

size_t ProcessThreads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

class HttpServerAsyncTest : public ::testing::Test {
 protected:
  void Start(int io_threads, HttpServerOptions opts = {}) {
    handler = std::make_shared<AsyncHandler>();
    opts.address = "127.0.0.1:0";
    opts.io_threads = io_threads;
    auto s = HttpServer::Start(handler, opts);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(s).value();
  }
  tcp::socket Connect() {
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    return sock;
  }
  void Send(tcp::socket& sock, const std::string& path) {
    asio::write(sock, asio::buffer("POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
  }
  http::response<http::string_body> Read(tcp::socket& sock) {
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  }

  asio::io_context ioc;
  beast::flat_buffer buf;
  std::shared_ptr<AsyncHandler> handler;
  std::unique_ptr<HttpServer> server;
};

// One I/O thread: requests whose answers are pending hold nothing back, the
// handler runs on that thread only, and each answer, given from another
// thread, reaches its own connection, which then serves its next request.
TEST_F(HttpServerAsyncTest, PendingAnswersHoldNothingBackOnOneThread) {
  Start(1);
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(Connect());
    Send(waiting.back(), "/later");
  }
  handler->WaitHeld(3);
  auto now = Connect();
  Send(now, "/now");
  EXPECT_EQ(Read(now).body(), "/now hi");
  std::thread([&] { handler->AnswerHeld(); }).join();
  for (auto& sock : waiting) {
    auto res = Read(sock);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "/later hi");
    Send(sock, "/now");
    EXPECT_EQ(Read(sock).body(), "/now hi");
  }
  EXPECT_EQ(handler->Threads().size(), 1u);
}

// A responder dropped without an answer, or held by a handler that throws,
// answers 500, and the connection goes on.
TEST_F(HttpServerAsyncTest, ALostAnswerIs500) {
  Start(2);
  auto sock = Connect();
  for (const char* path : {"/drop", "/throw"}) {
    Send(sock, path);
    EXPECT_EQ(Read(sock).result_int(), 500) << path;
  }
  Send(sock, "/now");
  EXPECT_EQ(Read(sock).body(), "/now hi");
}

// Many requests in flight take no thread each: the process's threads stay
// as they were while 200 answers are pending.
TEST_F(HttpServerAsyncTest, RequestsInFlightTakeNoThreads) {
  Start(2);
  const size_t before = ProcessThreads();
  std::vector<tcp::socket> socks;
  for (int i = 0; i < 200; ++i) {
    socks.push_back(Connect());
    Send(socks.back(), "/later");
  }
  handler->WaitHeld(200);
  EXPECT_EQ(ProcessThreads(), before);
  handler->AnswerHeld();
  for (auto& sock : socks) EXPECT_EQ(Read(sock).body(), "/later hi");
}

// Stop waits for an answer still to come, so no answer reaches a server
// that is gone.
TEST_F(HttpServerAsyncTest, StopWaitsForPendingAnswers) {
  Start(2);
  auto sock = Connect();
  Send(sock, "/later");
  handler->WaitHeld(1);
  std::atomic<bool> answered{false};
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answered = true;
    handler->AnswerHeld();
  });
  server->Stop();
  EXPECT_TRUE(answered.load());
  answer.join();
}

// Keeps the process from opening any new descriptor while it lives.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int next = dup(0);  // the lowest free descriptor
    close(next);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Out of descriptors, the acceptor waits before it tries again, and the one
// I/O thread goes on serving its connections meanwhile: a request on a
// connection it holds is answered although the wait is a minute long.
TEST_F(HttpServerAsyncTest, OutOfDescriptorsTheThreadServesItsConnections) {
  HttpServerOptions opts;
  opts.accept_retry = std::chrono::minutes(1);
  Start(1, opts);
  auto held = Connect();
  Send(held, "/now");
  ASSERT_EQ(Read(held).body(), "/now hi");
  tcp::socket late(ioc);
  late.open(tcp::v4());
  {
    NoNewDescriptors limit;
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the accept fails meanwhile
    Send(held, "/now");
    pollfd answer{held.native_handle(), POLLIN, 0};
    // Far beyond an answer's time, far short of the acceptor's wait.
    ASSERT_EQ(poll(&answer, 1, 10000), 1) << "the I/O thread waits with the acceptor";
    EXPECT_EQ(Read(held).body(), "/now hi");
  }
  // Stop does not wait for the acceptor's pending retry.
  server->Stop();
}

// A client the server could not take for want of descriptors is served once
// there are descriptors again.
TEST_F(HttpServerAsyncTest, AClientTurnedAwayForDescriptorsIsServedLater) {
  Start(1);
  tcp::socket late(ioc);
  late.open(tcp::v4());
  {
    NoNewDescriptors limit;
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several failed accepts
  }
  Send(late, "/now");
  EXPECT_EQ(Read(late).body(), "/now hi");
}

// The release of free memory after a large reply runs, and never on an I/O
// thread, where it would hold back every connection of that thread.
TEST_F(HttpServerAsyncTest, LargeRepliesReturnMemoryOffTheIoThreads) {
  // Shared with the release thread, which may outlive this body if a check fails.
  struct Releases {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread::id> on;
  };
  auto releases = std::make_shared<Releases>();
  HttpServerOptions opts;
  opts.return_memory = [releases] {
    std::lock_guard lock(releases->mu);
    releases->on.push_back(std::this_thread::get_id());
    releases->cv.notify_all();
  };
  Start(1, opts);  // the one I/O thread is the one the handler notes
  auto sock = Connect();
  Send(sock, "/now");
  EXPECT_EQ(Read(sock).body(), "/now hi");
  {
    std::lock_guard lock(releases->mu);
    EXPECT_TRUE(releases->on.empty()) << "a small reply releases nothing";
  }
  Send(sock, "/big");
  EXPECT_EQ(Read(sock).body().size(), 2u << 20);
  std::unique_lock lock(releases->mu);
  ASSERT_TRUE(releases->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !releases->on.empty(); }));
  for (auto id : releases->on) EXPECT_EQ(handler->Threads().count(id), 0u);
  lock.unlock();
  server->Stop();
}

TEST(HttpServerStart, RefusesBadAddresses) {
  auto h = std::make_shared<quor::FuncHandler>([](const quor::HttpRequest&, quor::HttpResponse&) {});
  for (const char* a : {"nonsense", "127.0.0.1:", "127.0.0.1:99999", "1:2:3"}) {
    HttpServerOptions o;
    o.address = a;
    EXPECT_FALSE(HttpServer::Start(h, o)) << a;
  }
  HttpServerOptions o;
  o.address = "127.0.0.1:0";
  auto first = HttpServer::Start(h, o);
  ASSERT_TRUE(first);
  o.address = (*first)->Address();
  EXPECT_FALSE(HttpServer::Start(h, o));
}

}  // namespace
}  // namespace host
