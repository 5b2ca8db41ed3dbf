/*
 * Builds the service core over the platform controller and answers the host's calls with it.
 * InitMaster obtains the identity service, the user manager and the document database in that
 * order, stops with an error at the first that fails, and loads the device store before it
 * constructs the Master. Start then reads the super-service flag and starts the mirror loop, which
 * Finish stops. Node messages are passed on with the device store, and metrics come from a
 * template built once and shared. The free accessors also accept a null Master.
 */
#include "controller/server/master.hpp"

#include "controller/config/config.hpp"
#include "controller/logger/logger.hpp"
#include "controller/server/device_store.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/server/mirror_reconcile.hpp"
#include "controller/server/node_messages.hpp"
#include "controller/user/user_manager_fwd.hpp"
#include "utils/format.hpp"

#ifndef TORVANE_VERSION_TEXT
// Used only when the build does not define the version text itself.
#define TORVANE_VERSION_TEXT "v0.0.0"
#endif

namespace torvane::server {

namespace {

// The user section of the configuration record current at the call.
IdentitySettings ConfiguredIdentitySettings() {
  const auto& u = config::Current()->User;
  // The values are matched to IdentitySettings by position. The first four are all minute counts,
  // so swapping two of them would compile and silently give devices the wrong lifetimes.
  return {u.Login.App.Access, u.Login.App.Refresh, u.Login.Web.Access, u.Login.Web.Refresh, u.AutoSignup, u.Rename};
}

}  // namespace

// ConfiguredIdentitySettings is passed as a function, not called, so each identity operation reads
// the configuration afresh. The identity part copies the member quorc_, which is declared before
// it and so already set; the parameter quorc has been moved from by then. The closing empty braces
// leave the clock at its default.
Master::Master(std::shared_ptr<quor::QuorController> quorc, std::shared_ptr<user::UserManager> um,
               std::shared_ptr<quor::Instance> iam, std::shared_ptr<IndirectDeviceStore> devices,
               std::unique_ptr<MirrorReconciler> mirror)
    : quorc_(std::move(quorc)),
      identity_(std::make_shared<MasterIdentity>(MasterIdentityDeps{
          std::move(iam), std::move(um), quorc_, ConfiguredIdentitySettings, [] { return logger::R(); }, {}})),
      indirectDevices_(std::move(devices)),
      mirror_(std::move(mirror)) {}

// Defined here because the header only forward-declares MirrorReconciler, and destroying a
// unique_ptr needs the complete type.
Master::~Master() = default;

std::shared_ptr<quor::Instance> Master::IAMInstance() const { return identity_->IAMInstance(); }
std::shared_ptr<user::UserManager> Master::UserManager() const { return identity_->UserManager(); }

quor::Result<std::shared_ptr<Master>> Master::InitMaster(std::shared_ptr<quor::QuorController> quorc) {
  if (!quorc) return quor::MakeError("get iam instance failed: no platform controller");
  auto iam = quorc->GetIAM();
  if (!iam) return util::Errorf("get iam instance failed: %v", iam.error());
  auto um = user::InitUserManager(*iam, [] { return logger::R(); });
  if (um.Error) return util::Errorf("init user manager failed: %v", um.Error);
  // The database is only fetched here, not opened, so it has to be open before InitMaster is
  // called.
  auto db = config::GetDocDB();
  if (!db) return quor::MakeError("init docdb failed: the document database was not opened");
  // The store and the reconciler get the logger current at this moment, whereas the user manager
  // gets a function that looks it up.
  auto devices = std::make_shared<IndirectDeviceStore>(db, logger::R());
  // Loaded before the Master exists, so that the first node message already meets the stored
  // devices.
  devices->Load();
  MirrorReconcileOptions options;
  options.csv_path = [] { return config::MirrorCSVPath(); };
  // quorc is copied here because the Master's construction below still needs it and moves it away.
  auto mirror = std::make_unique<MirrorReconciler>(quorc, logger::R(), std::move(options));
  return std::make_shared<Master>(std::move(quorc), std::move(um.Manager), std::move(*iam), std::move(devices),
                                  std::move(mirror));
}

void Master::StartMirrorReconcile() {
  mirror_->Start();
  mirrorRunning_ = true;
}

void Master::stopMirrorReconcile() {
  // Lets Finish run twice, or without a Start before it, with no effect.
  if (!mirrorRunning_) return;
  mirror_->Stop();
  mirrorRunning_ = false;
}

quor::Err Master::HandleMessageFromNode(const std::string& node_id, const std::string& type,
                                        const std::string& payload) {
  // The handler gets a raw pointer, so this local keeps the logger alive until the call returns.
  auto log = logger::R();
  // The server:: prefix is needed: inside the class the member of the same name hides the free
  // function.
  return server::HandleMessageFromNode(*quorc_, *indirectDevices_, log.get(), node_id, type, payload);
}

// Succeeds even when the services cannot be listed; the flag then keeps its earlier value, false
// on a new Master.
quor::Err Master::Start() {
  (void)RefreshSuperService();
  StartMirrorReconcile();
  return nullptr;
}

void Master::Finish() { stopMirrorReconcile(); }

quor::Err Master::RefreshSuperService() {
  if (!quorc_) return nullptr;
  auto list = quorc_->ListAvailableServices();
  // On an error the stored flag is left alone, while a list without this service sets it to false
  // below.
  if (!list) return list.error();
  for (const auto& s : *list) {
    if (s.Name == config::kServiceName) {
      super_.store(s.Super, std::memory_order_release);
      return nullptr;
    }
  }
  super_.store(false, std::memory_order_release);
  return nullptr;
}

quor::Result<std::shared_ptr<const quor::MetricsTemplate>> Master::GetMetricsTemplate(
    const quor::MetricsTarget& target) {
  // A node target gets a successful result holding a null pointer, so callers must check the
  // pointer as well as the error.
  if (!target.NodeID.empty()) return std::shared_ptr<const quor::MetricsTemplate>();
  return TorvaneMetricsTemplate();
}

quor::Result<std::optional<quor::MetricValues>> Master::GetMetrics(const quor::MetricsTarget& target,
                                                                   const std::string&) {
  if (!target.NodeID.empty()) return std::optional<quor::MetricValues>();
  // The keys have to match those in the template's Fields, as the widgets refer to values by these
  // names.
  quor::MetricValues values;
  values["scan_failed"] = 0;
  values["tamper_events"] = 0;
  return std::optional<quor::MetricValues>(std::move(values));
}

bool IsSuperService(const std::shared_ptr<Master>& m) { return m && m->IsSuperService(); }

std::shared_ptr<quor::Instance> IAMInstance(const std::shared_ptr<Master>& m) {
  return m ? m->IAMInstance() : nullptr;
}

const char* GetVersion() { return TORVANE_VERSION_TEXT; }

quor::Result<quor::Version> GetMasterVersion() {
  auto v = quor::InitVersion(GetVersion());
  // A text that does not parse yields the zero version as a success, so callers see no error from
  // here.
  if (!v) return quor::Version{};
  return *v;
}

namespace {

// Titles are keys into Dict, which holds the text for each language. A new metric therefore needs
// an entry in Fields, a name in the widget loop, a line in both dictionaries and a value in
// GetMetrics.
std::shared_ptr<const quor::MetricsTemplate> BuildTemplate() {
  auto t = std::make_shared<quor::MetricsTemplate>();
  t->Title = "title";
  quor::MetricsField scan;
  scan.Type = "int";
  scan.Name = "f_scan_failed";
  scan.Unit = "count";
  quor::MetricsField tamper;
  tamper.Type = "int";
  tamper.Name = "f_tamper_events";
  tamper.Unit = "count";
  t->Fields["scan_failed"] = scan;
  t->Fields["tamper_events"] = tamper;
  quor::MetricsPanel panel;
  panel.Title = "detections";
  for (const char* name : {"scan_failed", "tamper_events"}) {
    quor::MetricsWidget w;
    w.Widget = "stat";
    w.Title = name;
    w.Field = name;
    panel.Widgets.push_back(w);
  }
  t->Layout.push_back(panel);
  t->Dict["zh-CN"] = {{"title", "Torvane"},
                      {"detections", "安全检测统计"},
                      {"scan_failed", "系统安全扫描不达标"},
                      {"tamper_events", "配置篡改"}};
  t->Dict["en-US"] = {{"title", "Torvane"},
                      {"detections", "Security detection"},
                      {"scan_failed", "Failed security checks"},
                      {"tamper_events", "Configuration tampering"}};
  t->Windows = {"1h", "24h", "7d"};
  t->DefaultWindow = "24h";
  return t;
}

// Built when the library is loaded, before any operation runs.
const bool kTemplateBuilt = (TorvaneMetricsTemplate(), true);

}  // namespace

std::shared_ptr<const quor::MetricsTemplate> TorvaneMetricsTemplate() {
  // A function-local static is initialized once even under concurrent first calls, and it works
  // during static initialization too, when kTemplateBuilt calls this function.
  static const std::shared_ptr<const quor::MetricsTemplate> t = BuildTemplate();
  return t;
}

}  // namespace torvane::server
