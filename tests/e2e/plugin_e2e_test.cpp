// Loads libtorvane.so the way the platform does and walks one life cycle
// against the host's stand-in platform.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host/platform.hpp"
#include "host/seed.hpp"
#include "hostapi/identity_empty.hpp"
#include "hostapi/service.hpp"

namespace {

// Walks one controller through its states in order: created, initialized, started, stopped,
// finished and initialized again. Calls made in the wrong state are checked by their error text,
// so moving a step changes what the checks after it should expect. The seed supplies the ids net-a
// and node-a used by those calls. The platform's captured log and recorded calls show effects that
// the controller's return values do not.
constexpr const char* kSeed = R"(
services:
  - name: torvane
    version: v27.3.104
    super: true
networks:
  - id: net-a
    name: A
nodes:
  - id: node-a
    name: a
    network: net-a
    torvane: true
admin:
  username: admin
  password: not-used-here
)";

// A file that cannot be opened gives an empty string and no error, so the caller asserts that the
// text is not empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Logged(const host::StandInPlatform& p, const std::string& part) {
  auto lines = p.log_sink()->Captured();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

TEST(PluginE2E, LifeCycleThroughDlopen) {
  // Left loaded for the life of the process, as the platform does.
  void* module = ::dlopen(TORVANE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto make =
      reinterpret_cast<quor::NewQuorServiceControllerFn>(::dlsym(module, quor::kNewQuorServiceControllerSymbol));
  ASSERT_NE(make, nullptr);
  // The module must not export its internal functions. The string is a mangled C++ name, so it has
  // to follow changes to LoadConfig's name or signature: a name that no longer exists gives null
  // too.
  EXPECT_EQ(::dlsym(module, "_ZN7torvane6config10LoadConfigESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);

  auto seed = host::ParseSeed(kSeed);
  ASSERT_TRUE(seed.ok()) << seed.error().Text();
  host::PlatformOptions options;
  options.log_sink = std::make_shared<host::LogSink>(quor::LogLevel::kTrace);
  options.log_sink->SetCapture(true);
  options.log_sink->SetEcho(false);
  options.record_calls = true;
  auto platform = host::StandInPlatform::Create(*seed, options);
  ASSERT_TRUE(platform.ok()) << platform.error().Text();
  (*platform)->SetIdentity(std::make_shared<quor::EmptyIdentity>());

  // The factory hands back a raw pointer that the test owns from here on.
  std::unique_ptr<quor::QuorServiceController> ctrl(make());
  ASSERT_NE(ctrl, nullptr);
  EXPECT_EQ(ctrl->GetMetrics({"net-a", ""}, "24h").error().Text(), "serviceController is not initialized");

  ASSERT_FALSE(ctrl->Init(*platform));
  EXPECT_TRUE(Logged(**platform, "Init Torvane controller successfully"));
  EXPECT_EQ(ctrl->Init(*platform).Text(), "serviceController is already initialized");
  // Init alone is not enough for node messages; the error text differs from the one given before
  // Init.
  EXPECT_EQ(ctrl->HandleMessageFromNode("node-a", "report_event_points", "[]").Text(),
            "serviceController is not started");

  auto sr = ctrl->StaticResource();
  auto web = sr->WebHandler("/srv/static");
  ASSERT_TRUE(web.ok());
  quor::HttpRequest req;
  req.method = "GET";
  req.path = "/manager/";
  quor::HttpResponse resp;
  (*web)->ServeHTTP(req, resp);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "torvane controller is starting\n");

  std::string config = ReadFile(std::string(TORVANE_SOURCE_DIR) + "/examples/torvane.yaml");
  ASSERT_FALSE(config.empty());
  // The module serves gRPC for real: a port of the system's choosing, so that
  // the test never collides with a running host.
  const std::string fixed = "localhost:9069";
  // Without this check a changed example file would make replace throw on npos instead of failing
  // with a clear line.
  ASSERT_NE(config.find(fixed), std::string::npos);
  config.replace(config.find(fixed), fixed.size(), "127.0.0.1:0");
  auto err = ctrl->Start(config);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(Logged(**platform, "torvane server's gRPC server started successfully"));
  EXPECT_EQ((*platform)->CallsOf("ListAvailableServices").size(), 1u);

  // An unknown message type is accepted without an error once the controller is started.
  EXPECT_FALSE(ctrl->HandleMessageFromNode("node-a", "something_else", "{}"));
  auto metrics = ctrl->GetMetrics({"net-a", ""}, "24h");
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics->at("scan_failed"), 0);
  EXPECT_EQ(metrics->at("tamper_events"), 0);
  auto tpl = ctrl->GetMetricsTemplate({"net-a", ""});
  ASSERT_TRUE(tpl.ok());
  ASSERT_NE(*tpl, nullptr);
  EXPECT_EQ((*tpl)->Title, "title");

  EXPECT_EQ(sr->GetVersion().ToString(), "v27.3.104");
  ASSERT_NE(sr->Catalog(), nullptr);
  EXPECT_EQ(sr->Catalog()->Service, "torvane");
  EXPECT_EQ(sr->CLICommands(nullptr).at(0).Use, "set-config");
  // Clearing the response keeps the 503 of the first request from being mistaken for the answer to
  // this one.
  resp = {};
  (*web)->ServeHTTP(req, resp);
  EXPECT_NE(resp.status, 503);  // built at Start

  EXPECT_FALSE(ctrl->Stop());
  // Stop leads back to the initialized state and Finish to the uninitialized one, as the two error
  // texts show.
  EXPECT_EQ(ctrl->GetMetrics({"net-a", ""}, "24h").error().Text(), "serviceController is not started");
  ctrl->Finish();
  EXPECT_EQ(ctrl->GetMetricsTemplate({"net-a", ""}).error().Text(), "serviceController is not initialized");
  ASSERT_FALSE(ctrl->Init(*platform));  // a new life cycle
  ctrl->Finish();
  // Overwriting the result drops the test's hold on the web handler; the static resource and then
  // the controller follow.
  web = quor::Result<std::shared_ptr<quor::HttpHandler>>(quor::MakeError("released"));
  sr.reset();
  ctrl.reset();
}

}  // namespace
