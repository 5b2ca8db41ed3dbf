/*
 * Drives the pipeline through a gRPC server and client on the loopback address, so that
 * validation, error records and shutdown are seen from the client's side and log lines through a
 * capturing sink. The fixture joins sink, pipeline, echo service and server, and the request's
 * text picks what the handler does. The tests outside the fixture cover starting a server on a bad
 * address and splitting host from port.
 */
#include "controller/api/grpc/pipeline.hpp"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/serving.hpp"
#include "host/logger.hpp"
#include "testdata/echo_test.grpc.pb.h"
#include "utils/format.hpp"

namespace torvane::grpcapi {
namespace {

using grpcapi_test::EchoRequest;
using grpcapi_test::Reply;

// A service whose one method behaves as its request's text says.
class EchoService : public grpcapi_test::Echo::Service {
 public:
  explicit EchoService(const Pipeline& p) : pipeline_(p) {}
  // Counts handler runs; atomic because the server's threads raise it while the test thread reads
  // it.
  std::atomic<int> handled{0};
  // Tells the test that a "slow" call is inside the handler. A promise can be set only once, so
  // each service instance can take one such call.
  std::promise<void> entered;
  // Must be given a valid future before a "slow" call, as waiting on an empty one is undefined.
  std::shared_future<void> release;

  grpc::Status Call(grpc::ServerContext* ctx, const EchoRequest* req, Reply* resp) override {
    return pipeline_.Unary(ctx, "/grpcapi_test.Echo/Call", req, resp,
                           [this](const CallContext& c, const EchoRequest& r, Reply& out) -> quor::Err {
                             ++handled;
                             const std::string& t = r.text();
                             if (t == "plain") return quor::MakeError("disk on fire");
                             // Carries no code of its own, yet is expected to leave as
                             // shared.account.not_found, unlike the plain error above.
                             if (t == "account") return quor::MakeError("account does not exist");
                             // The wrapping with %w keeps the coded error reachable, so its code
                             // and meta must survive. The "check: " prefix must not turn up as a
                             // reason.
                             if (t == "denied")
                               return util::Errorf("check: %w", errormng::NewError("shared.auth.permission_denied",
                                                                                   {errormng::WithMeta("point", "event.write")}));
                             if (t == "throw") throw std::runtime_error("boom");
                             // Not a std::exception, so it lands in the pipeline's catch-all
                             // branch.
                             if (t == "throw-int") throw 42;
                             if (t == "slow") {
                               entered.set_value();
                               release.wait();
                             }
                             out.set_state(7);
                             // Puts the caller's first authorization value into a credential
                             // field, so a test can compare what the client gets with what is
                             // logged.
                             out.set_access_token("AT-" + (c.authorization.empty() ? std::string("none") : c.authorization[0]));
                             return nullptr;
                           });
  }

 private:
  // Only a reference: the pipeline must outlive the service.
  const Pipeline& pipeline_;
};

// Members are destroyed in reverse order: stub and channel first, then the server, then the
// service it calls, then the pipeline the service refers to. Keep that order when adding members.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trace is needed because Finish writes its line only when that level is enabled.
    sink = std::make_shared<host::LogSink>(quor::LogLevel::kTrace);
    sink->SetEcho(false);
    sink->SetCapture(true);
    logger = std::make_shared<host::ChannelLogger>("R", sink);
    auto l = logger;
    // Refuses the one text "short" and accepts the rest. It does not measure length: "fine" has
    // four characters and passes.
    pipeline = std::make_unique<Pipeline>(
        [](const google::protobuf::Message& m) -> quor::Result<std::string> {
          auto* r = dynamic_cast<const EchoRequest*>(&m);
          if (r && r->text() == "short") return std::string("text: value length must be at least 6 characters");
          return std::string();
        },
        [l] { return l; });
    service = std::make_unique<EchoService>(*pipeline);
    // Port 0 lets the system choose a free port; the channel below asks the server for the real
    // one.
    auto s = Serving::Start("127.0.0.1:0", ServerSettings{}, service.get(), [l] { return l; });
    ASSERT_TRUE(s.ok()) << s.error().Text();
    serving = std::move(s).value();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(serving->port()), grpc::InsecureChannelCredentials());
    stub = grpcapi_test::Echo::NewStub(channel);
  }
  void TearDown() override {
    // Null when the shutdown test has already reset it or when SetUp stopped at its assertion.
    if (serving) serving->Finish();
  }

  grpc::Status Call(const std::string& text, Reply* reply, const std::vector<std::string>& auth = {}) {
    grpc::ClientContext ctx;
    for (const auto& a : auth) ctx.AddMetadata("authorization", a);
    EchoRequest req;
    req.set_text(text);
    return stub->Call(&ctx, req, reply);
  }

  // Expects the one status code that errors use, then parses the message; text that is not JSON
  // makes parse throw, which fails the test.
  static nlohmann::json Record(const grpc::Status& s) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    return nlohmann::json::parse(s.error_message());
  }

  bool Logged(const std::string& needle) const {
    for (const auto& line : sink->Captured())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<host::LogSink> sink;
  std::shared_ptr<quor::QuorLogger> logger;
  std::unique_ptr<Pipeline> pipeline;
  std::unique_ptr<EchoService> service;
  std::unique_ptr<Serving> serving;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpcapi_test::Echo::Stub> stub;
};

TEST_F(PipelineTest, ValidationFailsBeforeTheHandler) {
  Reply reply;
  auto s = Call("short", &reply);
  auto rec = Record(s);
  EXPECT_EQ(rec["code"], "shared.request.param_invalid");
  EXPECT_EQ(rec["reason"], "text: value length must be at least 6 characters");
  EXPECT_FALSE(rec.contains("meta"));
  EXPECT_EQ(rec["chain"], nlohmann::json::array({"torvane"}));
  EXPECT_EQ(service->handled, 0);
  EXPECT_TRUE(Logged("Unary RPC: /grpcapi_test.Echo/Call validation failed: text: value length"));
  // Unary leaves before Finish, which is what writes the "returns" lines.
  EXPECT_FALSE(Logged("returns"));
}

TEST_F(PipelineTest, EveryErrorLeavesAsCodeTwoWithTheRecord) {
  struct Case {
    std::string text, code, reason;
  } cases[] = {
      {"plain", "shared.system.internal", "disk on fire"},
      {"account", "shared.account.not_found", "account does not exist"},
      {"denied", "shared.auth.permission_denied", ""},
      {"throw", "shared.system.internal", "boom"},
      {"throw-int", "shared.system.internal", "unknown exception"},
  };
  for (const auto& c : cases) {
    Reply reply;
    auto rec = Record(Call(c.text, &reply));
    EXPECT_EQ(rec["code"], c.code) << c.text;
    // The default covers a record without a reason, as in "denied", which was built with meta
    // alone.
    EXPECT_EQ(rec.value("reason", ""), c.reason) << c.text;
    EXPECT_FALSE(rec.value("trace_id", "").empty()) << c.text;
    EXPECT_EQ(rec["chain"], nlohmann::json::array({"torvane"})) << c.text;
  }
  Reply reply;
  auto denied = Record(Call("denied", &reply));
  EXPECT_EQ(denied["meta"]["point"], "event.write");
  EXPECT_TRUE(Logged("Unary RPC: /grpcapi_test.Echo/Call returns error: rpc error: code = Unknown desc = {"));
  // The server keeps serving after a handler threw.
  EXPECT_TRUE(Call("fine", &reply).ok());
}

TEST_F(PipelineTest, TraceLineHidesCredentialsButTheCallerGetsThem) {
  Reply reply;
  auto s = Call("fine", &reply, {"tok-1", "tok-2"});
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(reply.access_token(), "AT-tok-1");  // the first authorization value only
  EXPECT_EQ(reply.state(), 7);
  EXPECT_TRUE(Logged("Unary RPC: /grpcapi_test.Echo/Call returns response: state: 7"));
  EXPECT_FALSE(Logged("AT-tok-1"));
}

TEST_F(PipelineTest, NoValidatorMeansNoHandler) {
  // No server is involved: Validate is called directly, and the null validator alone must lead to
  // a refusal.
  Pipeline blind(nullptr, nullptr);
  EchoRequest req;
  auto refused = blind.Validate("/m", req);
  ASSERT_TRUE(refused.has_value());
  auto rec = nlohmann::json::parse(refused->error_message());
  EXPECT_EQ(rec["code"], "shared.system.internal");
}

TEST_F(PipelineTest, FinishWaitsForTheRunningCall) {
  // The release future must be in place and the entered future taken before the call starts.
  // Waiting on entered then ensures that the handler is running when Finish is called.
  std::promise<void> go;
  service->release = go.get_future().share();
  auto entered = service->entered.get_future();
  std::promise<grpc::Status> result;
  Reply reply;
  std::thread caller([&] { result.set_value(Call("slow", &reply)); });
  entered.wait();
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    serving->Finish();
    finished = true;
  });
  // Gives a Finish that does not wait the time to return and set the flag; the handler is still
  // blocked on go at this point.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished.load());
  // Must precede the joins: the handler waits for it, and both threads wait for the handler.
  go.set_value();
  stopper.join();
  caller.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(result.get_future().get().ok());
  EXPECT_TRUE(Logged("Torvane master gRPC server stopped"));
  // Makes TearDown skip a second Finish.
  serving.reset();
}

TEST(Serving, AnAddressInUseIsRefusedWithTheSystemText) {
  auto sink = std::make_shared<host::LogSink>(quor::LogLevel::kTrace);
  sink->SetEcho(false);
  sink->SetCapture(true);
  std::shared_ptr<quor::QuorLogger> log = std::make_shared<host::ChannelLogger>("R", sink);
  Pipeline p(nullptr, nullptr);
  // Neither service gets a call, so their pipeline needs no validator and no logger.
  EchoService a(p), b(p);
  auto first = Serving::Start("127.0.0.1:0", ServerSettings{}, &a, [log] { return log; });
  ASSERT_TRUE(first.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*first)->port());
  // Asks for the port that the first server still holds.
  auto second = Serving::Start(addr, ServerSettings{}, &b, [log] { return log; });
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("address already in use"), std::string::npos) << second.error().Text();
  bool logged = false;
  for (const auto& l : sink->Captured())
    logged |= l.find("Failed to listen gRPC addr <" + addr + ">: listen tcp") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(Serving::Start("no-port", ServerSettings{}, &b, nullptr).ok());
  (*first)->Finish();
}

// An empty host is accepted but an empty port is not. "::1:80" is refused because without brackets
// it is unclear which colon ends the host.
TEST(Serving, HostPortSplit) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"localhost:9069", "localhost", "9069", true}, {":9069", "", "9069", true},
      {"[::1]:80", "::1", "80", true},               {"::1:80", "", "", false},
      {"nohost", "", "", false},                     {"h:", "", "", false},
  };
  for (const auto& c : cases) {
    std::string h, p;
    bool ok = splitHostPort(c.in, &h, &p);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

}  // namespace
}  // namespace torvane::grpcapi
