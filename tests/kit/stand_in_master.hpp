// A real Master over the stand-in platform (SQLite files in a temporary
// folder, the call log on) and the host's identity service, in this process:
// the fixture of the handler tests, which call the handlers as the server
// does, and the base of ServedMaster, which adds the gRPC server. Header-only;
// the including test links torvane_controller, torvane_host_identity_attach
// and torvane_host_accounts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "controller/logger/logger.hpp"
#include "controller/server/master.hpp"
#include "controller/service_controller.hpp"
#include "host/identity/attach.hpp"
#include "host/seed.hpp"
#include "host/seed_accounts.hpp"

namespace torvane::testkit {

class StandInMaster : public ::testing::Test {
 protected:
  struct Options {
    bool seed_accounts = false;  // the seed's accounts beside the administrator, as the host creates them
    bool start = true;           // Master::Start: the service list and the mirror loop (no gRPC server)
    quor::LogLevel log_level = quor::LogLevel::kInfo;
    bool capture_logs = false;          // the sink keeps every line: platform_->log_sink()->Captured()
    std::function<quor::Time()> clock{};  // the identity service's; empty: the system clock
  };

  void Build(const std::string& seed_text, Options options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "master-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto seed = host::ParseSeed(seed_text);
    ASSERT_TRUE(seed.ok()) << seed.error().Text();
    host::PlatformOptions po;
    po.docdb_path = dir_ + "/torvane.db";
    po.tsdb_path = dir_ + "/tsdb.db";
    po.log_sink = std::make_shared<host::LogSink>(options.log_level);
    po.log_sink->SetEcho(false);
    po.log_sink->SetCapture(options.capture_logs);
    po.record_calls = true;  // tests read which platform calls were made
    auto platform = host::StandInPlatform::Create(*seed, po);
    ASSERT_TRUE(platform.ok()) << platform.error().Text();
    platform_ = *platform;
    auto loggers = platform_->InitLogger();
    ASSERT_TRUE(loggers.ok());
    host::identity::IdentityOptions io;
    io.data_dir = dir_;
    io.password_cost = host::identity::PasswordCost::Minimum();
    io.log = loggers->R;
    io.clock = options.clock;
    auto iam = host::identity::AttachIdentity(*platform_, io);
    ASSERT_TRUE(iam.ok()) << iam.error().Text();
    iam_ = *iam;
    if (options.seed_accounts) {
      auto seeded = host::SeedAccounts(*iam_, platform_->seed().accounts, nullptr);
      ASSERT_TRUE(seeded.ok()) << seeded.error().Text();
      ASSERT_EQ(seeded->size(), platform_->seed().accounts.size());
    }
    // The controller's own Init: the process-wide logger, the configuration
    // reader and the Master, which prepares the identity service.
    controller_ = std::make_shared<controller::ServiceController>(controller::Seams{});
    ASSERT_FALSE(controller_->Init(platform_));
    master_ = controller_->CurrentMaster();
    ASSERT_TRUE(master_);
    if (options.start) {
      ASSERT_FALSE(master_->Start());
    }
  }

  void TearDown() override {
    if (controller_) controller_->Finish();
    controller_.reset();
    logger::SetLogger({});
    master_.reset();
    iam_.reset();
    platform_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::shared_ptr<host::StandInPlatform> platform_;
  std::shared_ptr<host::identity::IdentityService> iam_;
  std::shared_ptr<controller::ServiceController> controller_;
  std::shared_ptr<server::Master> master_;
};

}  // namespace torvane::testkit
