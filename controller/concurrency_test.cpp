// Node messages, metrics and web requests from several threads while
// another cycles Start and Stop; meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controller/service_controller.hpp"
#include "tests/kit/fake_platform.hpp"
#include "tests/kit/fake_seams.hpp"

namespace torvane::controller {
namespace {

TEST(Concurrency, MessagesAndMetricsWhileStartAndStopCycle) {
  auto platform = std::make_shared<testkit::FakeController>();
  auto seams = std::make_shared<testkit::FakeSeams>();
  ServiceController ctrl(seams->Make());
  ASSERT_FALSE(ctrl.Init(platform));
  auto web = ctrl.StaticResource()->WebHandler("/srv");
  ASSERT_TRUE(web.ok());

  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, not_started{0}, unexpected{0};
  auto classify = [&](const quor::Err& e) {
    if (!e) ok.fetch_add(1);
    else if (e.Text() == "serviceController is not started") not_started.fetch_add(1);
    else unexpected.fetch_add(1);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      int i = 0;
      while (!done.load()) {
        switch ((t + i++) % 4) {
          case 0: classify(ctrl.HandleMessageFromNode("node" + std::to_string(t), "report_event_points", "[]")); break;
          case 1: classify(ctrl.GetMetrics({"net", ""}, "24h").error()); break;
          case 2: classify(ctrl.GetMetricsTemplate({"net", ""}).error()); break;
          case 3: {
            quor::HttpRequest req;
            req.path = "/";
            quor::HttpResponse resp;
            (*web)->ServeHTTP(req, resp);
            if (resp.status != 200 && resp.status != 503) unexpected.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  std::thread cycler([&] {
    for (int i = 0; i < 300; ++i) {
      if (ctrl.Start("api: {grpc: {addr: '127.0.0.1:9999'}}")) unexpected.fetch_add(1);
      std::this_thread::yield();
      if (ctrl.Stop()) unexpected.fetch_add(1);
    }
    done.store(true);
  });
  cycler.join();
  for (auto& w : workers) w.join();
  ctrl.Finish();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(ok.load() + not_started.load(), 0);
  EXPECT_EQ(seams->servers.load(), 300);
  EXPECT_EQ(seams->finished.load(), 300);
}

}  // namespace
}  // namespace torvane::controller
