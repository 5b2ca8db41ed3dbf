// The service core: created at Init, started at every Start, dropped at
// Finish. It owns the UserManager, the device store and the mirror reconcile
// loop; everything persistent lives in the platform.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hostapi/controller.hpp"
#include "hostapi/error.hpp"
#include "hostapi/identity.hpp"
#include "hostapi/metrics.hpp"
#include "hostapi/version.hpp"

namespace torvane::user {
class UserManager;
}

namespace torvane::server {

class IndirectDeviceStore;
class MasterIdentity;
class MirrorReconciler;

// The Master holds its parts side by side: the identity side (sign-in
// logic, root networks, audit records and the reset-flow stash) is a
// MasterIdentity of its own, shared with the account handlers.
class Master {
 public:
  // Builds the Master over the platform: identity service, UserManager,
  // default document database, device store. No Master comes with an error.
  static quor::Result<std::shared_ptr<Master>> InitMaster(std::shared_ptr<quor::QuorController> quorc);

  // Refreshes the super-service flag (its error ignored) and starts the
  // mirror reconcile loop, which ends one that still runs.
  quor::Err Start();
  // Stops the reconcile loop; nothing when none runs.
  void Finish();

  // Whether the platform lists this service as its super service.
  quor::Err RefreshSuperService();
  bool IsSuperService() const { return super_.load(std::memory_order_acquire); }

  std::shared_ptr<quor::Instance> IAMInstance() const;
  std::shared_ptr<quor::QuorController> QuorController() const { return quorc_; }
  std::shared_ptr<user::UserManager> UserManager() const;
  // The identity side; one per Master, so that every handler shares its reset-flow stash.
  const std::shared_ptr<MasterIdentity>& Identity() const { return identity_; }

  // Network targets get the service's template and values; node targets none.
  quor::Result<std::shared_ptr<const quor::MetricsTemplate>> GetMetricsTemplate(const quor::MetricsTarget& target);
  quor::Result<std::optional<quor::MetricValues>> GetMetrics(const quor::MetricsTarget& target,
                                                             const std::string& window);

  // One message from a node, under the controller's read lock.
  quor::Err HandleMessageFromNode(const std::string& node_id, const std::string& type, const std::string& payload);

  // Starts the reconcile loop, ending one that still runs; stops it.
  void StartMirrorReconcile();
  void stopMirrorReconcile();

  // True between StartMirrorReconcile and stopMirrorReconcile.
  bool MirrorLoopRunning() const { return mirrorRunning_; }

  Master(std::shared_ptr<quor::QuorController> quorc, std::shared_ptr<user::UserManager> um,
         std::shared_ptr<quor::Instance> iam, std::shared_ptr<IndirectDeviceStore> devices,
         std::unique_ptr<MirrorReconciler> mirror);
  ~Master();

 private:
  std::shared_ptr<quor::QuorController> quorc_;
  std::shared_ptr<MasterIdentity> identity_;  // holds the identity service and its UserManager
  std::shared_ptr<IndirectDeviceStore> indirectDevices_;
  std::unique_ptr<MirrorReconciler> mirror_;
  bool mirrorRunning_ = false;  // written only under the controller's write lock
  std::atomic<bool> super_{false};
};

// Accessors that also answer for a missing Master.
bool IsSuperService(const std::shared_ptr<Master>& m);
std::shared_ptr<quor::Instance> IAMInstance(const std::shared_ptr<Master>& m);

// The build's version text ("v27.3.104" for this build).
const char* GetVersion();
// The build's version, or the zero record when the text does not parse.
quor::Result<quor::Version> GetMasterVersion();

// The service's metrics template, built once at load and shared.
std::shared_ptr<const quor::MetricsTemplate> TorvaneMetricsTemplate();

}  // namespace torvane::server
