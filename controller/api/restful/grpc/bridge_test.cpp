// The gateway's client pool against a loopback gRPC server: calls take the
// connections in turn, each a connection of its own (gRPC would otherwise
// share one between channels of equal settings), and the pool is bounded.
#include "controller/api/restful/grpc/bridge.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <set>

#include "proto/master/methods.hpp"
#include "utils/cores.hpp"
#include "proto/master/service.hpp"

namespace torvane::restful::bridge {
namespace {

class Peers : public schema::MasterService<Peers> {
 public:
  template <schema::MethodId M>
  grpc::Status Unary(grpc::ServerContext* ctx, const typename schema::MethodTypes<M>::Request&,
                     typename schema::MethodTypes<M>::Reply*) {
    std::lock_guard lock(mu_);
    peers_.insert(ctx->peer());
    ++calls_;
    return grpc::Status::OK;
  }
  std::set<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> peers_;
  int calls_ = 0;
};

// A loopback server of `service` on a free port.
std::unique_ptr<grpc::Server> Serve(grpc::Service* service, int* port) {
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
  b.RegisterService(service);
  return b.BuildAndStart();
}

TEST(GatewayPool, CallsSpreadOverConnectionsOfTheirOwn) {
  Peers service;
  int port = 0;
  auto server = Serve(&service, &port);
  ASSERT_TRUE(server);
  auto gw = Gateway::Dial("127.0.0.1:" + std::to_string(port), 3);
  ASSERT_TRUE(gw) << gw.error().Text();
  ASSERT_EQ((*gw)->ChannelCount(), 3u);
  for (int i = 0; i < 6; ++i) {
    grpc::ClientContext ctx;
    ::master::Empty req;
    ::master::Version reply;
    auto status = (*gw)->Unary(&ctx, std::string(schema::Method(schema::MethodId::kGetMasterVersion).full_name),
                               req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(service.calls(), 6);
  EXPECT_EQ(service.peers().size(), 3u);
  server->Shutdown();
}

// Holds every call until released, counting how many run at once.
class Holding : public schema::MasterService<Holding> {
 public:
  template <schema::MethodId M>
  grpc::Status Unary(grpc::ServerContext*, const typename schema::MethodTypes<M>::Request&,
                     typename schema::MethodTypes<M>::Reply*) {
    std::unique_lock lock(mu_);
    ++running_;
    most_ = std::max(most_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    --running_;
    return grpc::Status::OK;
  }
  void WaitRunning(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ >= n; }));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, most_ = 0;
  bool released_ = false;
};

// Calls beyond the bound wait, holding no thread, and start as earlier ones
// end; every one ends, and its completion runs once.
TEST(GatewayPool, CallsBeyondTheBoundWaitTheirTurn) {
  Holding service;
  int port = 0;
  auto server = Serve(&service, &port);
  ASSERT_TRUE(server);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  Gateway gw({channel}, /*max_in_flight=*/2);
  const std::string method(schema::Method(schema::MethodId::kGetMasterVersion).full_name);
  struct One {
    grpc::ClientContext ctx;
    ::master::Empty req;
    ::master::Version reply;
  };
  std::vector<One> calls(5);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok = 0;
  for (auto& c : calls)
    gw.Start(&c.ctx, method, c.req, &c.reply, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      ++done;
      ok += s.ok();
      cv.notify_all();
    });
  service.WaitRunning(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a third that should not come
  EXPECT_EQ(service.most(), 2);
  service.Release();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 5; }));
  EXPECT_EQ(ok, 5);
  EXPECT_LE(service.most(), 2);
  lock.unlock();
  server->Shutdown();
}

TEST(GatewayPool, SizedToTheCoresWithinBounds) {
  auto by_cores = Gateway::Dial("localhost:9069");
  ASSERT_TRUE(by_cores);
  EXPECT_EQ((*by_cores)->ChannelCount(), std::min(util::UsableCores(), Gateway::kMaxChannels));
  auto many = Gateway::Dial("localhost:9069", 1000);
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)->ChannelCount(), Gateway::kMaxChannels);
  EXPECT_GE(util::UsableCores(), 1u);
}

}  // namespace
}  // namespace torvane::restful::bridge
