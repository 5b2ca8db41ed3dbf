#include "controller/service_controller.hpp"

#include <atomic>

#include "controller/api/cli/set_config.hpp"
#include "controller/config/config.hpp"
#include "controller/logger/logger.hpp"
#include "controller/logger/snapshot.hpp"
#include "controller/rwlock.hpp"
#include "controller/server/master.hpp"
#include "controller/server/master_identity.hpp"
#include "utils/format.hpp"

namespace torvane::controller {
namespace {

constexpr const char* kNotInitialized = "serviceController is not initialized";
constexpr const char* kNotStarted = "serviceController is not started";

Snapshot<std::string>& GrpcAddrSlot() {
  static auto* slot = new Snapshot<std::string>(std::make_shared<const std::string>());
  return *slot;
}

}  // namespace

std::string GrpcAddr() { return *GrpcAddrSlot().load(); }

class ControllerCore {
 public:
  explicit ControllerCore(Seams seams) : seams_(std::move(seams)) {}

  quor::Err Init(std::shared_ptr<quor::QuorController> quorc) {
    WriteLock lock(lock_);
    if (initialized_) return quor::MakeError("serviceController is already initialized");
    if (!quorc) return quor::MakeError("init logger failed: no platform controller");
    auto loggers = quorc->InitLogger();
    if (!loggers) return util::Errorf("init logger failed: %v", loggers.error());
    logger::SetLogger(*loggers);
    if (auto err = config::NewConfigReader(quorc)) return util::Errorf("init manager config err: %v", err);
    auto master = server::Master::InitMaster(quorc);
    if (!master) return util::Errorf("init master error: %v", master.error());
    master_ = *master;
    initialized_ = true;
    logger::Infof("Init Torvane controller successfully");
    return nullptr;
  }

  quor::Err Start(const std::string& text) {
    WriteLock lock(lock_);
    if (!initialized_) return quor::MakeError(kNotInitialized);
    if (started_) return nullptr;
    if (auto err = config::LoadConfig(text)) return err;
    if (auto err = master_->Start()) return util::Errorf("start master failed: %v", err);
    const std::string addr = config::GetGrpcAddress();
    GrpcAddrSlot().store(std::make_shared<const std::string>(addr));
    auto srv = seams_.InitTorvaneServer ? seams_.InitTorvaneServer(addr, master_)
                                        : quor::Result<std::shared_ptr<TorvaneServer>>(
                                              quor::MakeError("no gRPC server in this build"));
    if (!srv) {
      master_->Finish();
      return srv.error();
    }
    logger::Infof("torvane server's gRPC server started successfully");
    server_ = *srv;
    started_ = true;
    if (!webStaticPath_.empty() && !webHandler_) {
      if (auto err = BuildWebHandlerLocked()) {
        master_->Finish();
        return util::Errorf("build web handler failed: %v", err);
      }
    }
    return nullptr;
  }

  void Stop() {
    WriteLock lock(lock_);
    StopLocked();
  }

  void Finish() {
    WriteLock lock(lock_);
    StopLocked();
    if (initialized_) {
      master_->Finish();
      master_.reset();
      initialized_ = false;
    }
  }

  quor::Err HandleMessageFromNode(const std::string& node_id, const std::string& type, const std::string& payload) {
    ReadLock lock(lock_);
    if (auto err = GuardLocked()) return err;
    return master_->HandleMessageFromNode(node_id, type, payload);
  }

  quor::Result<quor::MetricValues> GetMetrics(const quor::MetricsTarget& target, const std::string& window) {
    ReadLock lock(lock_);
    if (auto err = GuardLocked()) return err;
    auto values = master_->GetMetrics(target, window);
    if (!values) return values.error();
    // A node target gets no table; the contract's empty table says so.
    return values->value_or(quor::MetricValues{});
  }

  quor::Result<std::shared_ptr<const quor::MetricsTemplate>> GetMetricsTemplate(const quor::MetricsTarget& target) {
    ReadLock lock(lock_);
    if (auto err = GuardLocked()) return err;
    return master_->GetMetricsTemplate(target);
  }

  // Records the path and builds the handler when started and none exists.
  quor::Err SetStaticPath(const std::string& path) {
    WriteLock lock(lock_);
    webStaticPath_ = path;
    if (started_ && !webHandler_) return BuildWebHandlerLocked();
    return nullptr;
  }

  // The web handler once built, read without the lock on every request: it
  // is built once and kept for the life of this object, so the pointer
  // stays valid while the object lives.
  quor::HttpHandler* CurrentWebHandler() const { return webHandlerView_.load(std::memory_order_acquire); }

  std::shared_ptr<server::Master> CurrentMaster() {
    ReadLock lock(lock_);
    return master_;
  }

  bool Started() {
    ReadLock lock(lock_);
    return started_;
  }

 private:
  quor::Err GuardLocked() const ABSL_SHARED_LOCKS_REQUIRED(lock_) {
    if (!initialized_) return quor::MakeError(kNotInitialized);
    if (!started_) return quor::MakeError(kNotStarted);
    return nullptr;
  }

  void StopLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (!started_) return;
    server_->Finish();
    server_.reset();
    started_ = false;
  }

  // Once built, the handler stays bound to the path, address and identity
  // service of this moment for the life of the object.
  quor::Err BuildWebHandlerLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    quor::HttpHandlerFunc apple = master_ ? master_->Identity()->AppleRedirect() : quor::HttpHandlerFunc();
    if (!seams_.GetWebHandler) return quor::MakeError("no web handler in this build");
    std::string target = server_ ? server_->DialAddress() : std::string();
    if (target.empty()) target = GrpcAddr();
    auto h = seams_.GetWebHandler(webStaticPath_, target, std::move(apple));
    if (!h) return h.error();
    webHandler_ = *h;
    webHandlerView_.store(webHandler_.get(), std::memory_order_release);
    return nullptr;
  }

  const Seams seams_;
  WriterPreferringRWLock lock_;
  bool initialized_ ABSL_GUARDED_BY(lock_) = false;
  bool started_ ABSL_GUARDED_BY(lock_) = false;
  std::shared_ptr<TorvaneServer> server_ ABSL_GUARDED_BY(lock_);
  std::shared_ptr<server::Master> master_ ABSL_GUARDED_BY(lock_);
  std::shared_ptr<quor::HttpHandler> webHandler_ ABSL_GUARDED_BY(lock_);
  std::atomic<quor::HttpHandler*> webHandlerView_{nullptr};  // webHandler_, once set
  std::string webStaticPath_ ABSL_GUARDED_BY(lock_);
};

namespace {

// Serves through the controller's web handler once there is one; asking for
// it takes no lock.
class WebHandlerFront final : public quor::HttpHandler {
 public:
  explicit WebHandlerFront(std::shared_ptr<ControllerCore> core) : core_(std::move(core)) {}
  void ServeHTTP(const quor::HttpRequest& req, quor::HttpResponse& resp) override {
    if (auto h = core_->CurrentWebHandler()) {
      h->ServeHTTP(req, resp);
      return;
    }
    Starting(resp);
  }
  // As the web handler serves, once there is one; the 503 never waits.
  bool Nonblocking() const override {
    auto h = core_->CurrentWebHandler();
    return !h || h->Nonblocking();
  }
  void ServeAsync(std::shared_ptr<const quor::HttpRequest> req, quor::HttpResponder reply) override {
    if (auto h = core_->CurrentWebHandler()) return h->ServeAsync(std::move(req), std::move(reply));
    quor::HttpResponse resp;
    Starting(resp);
    reply.Send(std::move(resp));
  }

 private:
  static void Starting(quor::HttpResponse& resp) {
    resp.status = 503;
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.SetHeader("X-Content-Type-Options", "nosniff");
    resp.body = "torvane controller is starting\n";
  }
  std::shared_ptr<ControllerCore> core_;
};

class StaticResourceImpl final : public quor::StaticResource {
 public:
  explicit StaticResourceImpl(std::shared_ptr<ControllerCore> core) : core_(std::move(core)) {}

  std::vector<quor::CLICommand> CLICommands(std::shared_ptr<quor::CLIContext> context) override {
    return {api::cli::NewSetConfigCommand(std::move(context))};
  }
  const quor::ServiceCatalog* Catalog() override { return &TorvaneCatalog(); }
  quor::Version GetVersion() override {
    auto v = server::GetMasterVersion();
    return v ? *v : quor::Version{};
  }
  quor::Result<std::shared_ptr<quor::HttpHandler>> WebHandler(const std::string& static_path) override {
    try {
      if (auto err = core_->SetStaticPath(static_path)) return err;
      return std::shared_ptr<quor::HttpHandler>(std::make_shared<WebHandlerFront>(core_));
    } catch (const std::exception& e) {
      return util::Errorf("WebHandler: internal error: %s", e.what());
    }
  }

 private:
  std::shared_ptr<ControllerCore> core_;
};

}  // namespace

namespace {

// No exception crosses a contract call: one that escapes a step becomes
// an error (or, where the operation has no result, a log line).
template <class F>
auto Guarded(const char* op, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return util::Errorf("%s: internal error: %s", op, e.what());
  } catch (...) {
    return util::Errorf("%s: internal error", op);
  }
}

template <class F>
void GuardedVoid(const char* op, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger::Errorf("%s: internal error: %s", op, e.what());
  } catch (...) {
    logger::Errorf("%s: internal error", op);
  }
}

}  // namespace

ServiceController::ServiceController(Seams seams) : core_(std::make_shared<ControllerCore>(std::move(seams))) {}

// The platform finishes a controller before deleting it; finishing again
// is harmless and keeps a forgotten one from leaving its tasks running.
ServiceController::~ServiceController() {
  GuardedVoid("Finish", [&] { core_->Finish(); });
}

void ServiceController::Finish() {
  GuardedVoid("Finish", [&] { core_->Finish(); });
}

quor::Result<quor::MetricValues> ServiceController::GetMetrics(const quor::MetricsTarget& target,
                                                               const std::string& window) {
  return Guarded("GetMetrics", [&] { return core_->GetMetrics(target, window); });
}

quor::Result<std::shared_ptr<const quor::MetricsTemplate>> ServiceController::GetMetricsTemplate(
    const quor::MetricsTarget& target) {
  return Guarded("GetMetricsTemplate", [&] { return core_->GetMetricsTemplate(target); });
}

quor::Err ServiceController::HandleMessageFromNode(const std::string& node_id, const std::string& type,
                                                   const std::string& payload) {
  return Guarded("HandleMessageFromNode", [&] { return core_->HandleMessageFromNode(node_id, type, payload); });
}

quor::Err ServiceController::Init(std::shared_ptr<quor::QuorController> controller) {
  return Guarded("Init", [&] { return core_->Init(std::move(controller)); });
}

quor::Err ServiceController::OnDataDemand(const std::vector<quor::DataDemand>&) { return nullptr; }

quor::Err ServiceController::Start(const std::string& config_text) {
  return Guarded("Start", [&] { return core_->Start(config_text); });
}

std::shared_ptr<quor::StaticResource> ServiceController::StaticResource() {
  return std::make_shared<StaticResourceImpl>(core_);
}

quor::Err ServiceController::Stop() {
  GuardedVoid("Stop", [&] { core_->Stop(); });
  return nullptr;
}

std::shared_ptr<server::Master> ServiceController::CurrentMaster() const { return core_->CurrentMaster(); }
bool ServiceController::Started() const { return core_->Started(); }

}  // namespace torvane::controller
