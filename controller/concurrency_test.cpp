// Node messages, metrics, web requests and configuration reads from several
// threads while another cycles Start and Stop; meant to run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/config/config.hpp"
#include "controller/service_controller.hpp"
#include "tests/kit/fake_seams.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::controller {
namespace {

TEST(Concurrency, MessagesAndMetricsWhileStartAndStopCycle) {
  testkit::StandIn kit;
  auto platform = kit.platform;
  auto seams = std::make_shared<testkit::FakeSeams>();
  ServiceController ctrl(seams->Make());
  ASSERT_FALSE(ctrl.Init(platform));
  auto web = ctrl.StaticResource()->WebHandler("/srv");
  ASSERT_TRUE(web.ok());

  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, not_started{0}, unexpected{0};
  std::mutex seen_mu;
  std::vector<std::string> seen;  // what was unexpected
  auto odd = [&](std::string what) {
    unexpected.fetch_add(1);
    std::lock_guard lock(seen_mu);
    if (seen.size() < 10) seen.push_back(std::move(what));
  };
  auto classify = [&](const quor::Err& e) {
    if (!e) ok.fetch_add(1);
    else if (e.Text() == "serviceController is not started") not_started.fetch_add(1);
    else odd(e.Text());
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      int i = 0;
      while (!done.load()) {
        switch ((t + i++) % 5) {
          case 0: classify(ctrl.HandleMessageFromNode("node" + std::to_string(t), "report_event_points", "[]")); break;
          case 1: classify(ctrl.GetMetrics({"net", ""}, "24h").error()); break;
          case 2: classify(ctrl.GetMetricsTemplate({"net", ""}).error()); break;
          case 3: {
            quor::HttpRequest req;
            req.path = "/";
            quor::HttpResponse resp;
            (*web)->ServeHTTP(req, resp);
            if (resp.status != 200 && resp.status != 503) odd("web status " + std::to_string(resp.status));
            break;
          }
          case 4: {
            // The gRPC handlers read the configuration without the lock.
            auto addr = config::GetGrpcAddress();
            if (addr != "127.0.0.1:9999" && addr != "localhost:9069") odd("address " + addr);
            const auto time = config::GetGrpcKeepAliveTime();
            if (time != 5 && time != 0) odd("keep-alive time " + std::to_string(time));
            break;
          }
        }
      }
    });
  }
  std::thread cycler([&] {
    for (int i = 0; i < 300; ++i) {
      if (auto e = ctrl.Start("api: {grpc: {addr: '127.0.0.1:9999'}}")) odd("Start: " + e.Text());
      std::this_thread::yield();
      if (auto e = ctrl.Stop()) odd("Stop: " + e.Text());
    }
    done.store(true);
  });
  cycler.join();
  for (auto& w : workers) w.join();
  ctrl.Finish();

  EXPECT_EQ(unexpected.load(), 0) << ::testing::PrintToString(seen);
  EXPECT_GT(ok.load() + not_started.load(), 0);
  EXPECT_EQ(seams->servers.load(), 300);
  EXPECT_EQ(seams->finished.load(), 300);
}

}  // namespace
}  // namespace torvane::controller
