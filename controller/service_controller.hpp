// The service-controller object that the platform drives: Init, Start,
// Stop, Finish, node messages, metrics and the static side. One
// writer-preferring reader/writer lock orders everything the platform does
// to it; no gRPC handler takes it.
//
// The object's state lives in a shared core, so that the static resources
// and web handlers it hands out stay valid even after the platform deletes
// the object itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controller/seams.hpp"
#include "hostapi/service.hpp"

namespace torvane::controller {

class ControllerCore;

class ServiceController final : public quor::QuorServiceController {
 public:
  explicit ServiceController(Seams seams);
  ~ServiceController() override;

  void Finish() override;
  quor::Result<quor::MetricValues> GetMetrics(const quor::MetricsTarget& target, const std::string& window) override;
  quor::Result<std::shared_ptr<const quor::MetricsTemplate>> GetMetricsTemplate(
      const quor::MetricsTarget& target) override;
  quor::Err HandleMessageFromNode(const std::string& node_id, const std::string& type,
                                  const std::string& payload) override;
  quor::Err Init(std::shared_ptr<quor::QuorController> controller) override;
  quor::Err OnDataDemand(const std::vector<quor::DataDemand>& demands) override;
  quor::Err Start(const std::string& config_text) override;
  std::shared_ptr<quor::StaticResource> StaticResource() override;
  quor::Err Stop() override;

  // Accepted and ignored; the platform's contract has no slot for them.
  quor::Err AddConfigOps(quor::ServiceScope, const std::string&, const std::vector<std::string>&) { return nullptr; }
  quor::Err UpdateConfigOp(quor::ServiceScope, const std::string&, const std::string&, const std::string&) {
    return nullptr;
  }
  quor::Err DeleteConfigOps(quor::ServiceScope, const std::string&, const std::vector<std::string>&) {
    return nullptr;
  }

  // For tests: the current Master (null when not initialised) and whether
  // the controller counts as started.
  std::shared_ptr<server::Master> CurrentMaster() const;
  bool Started() const;

 private:
  std::shared_ptr<ControllerCore> core_;
};

// The address that Start last asked the gRPC server to listen on.
std::string GrpcAddr();

// The static service catalogue, complete once the library is loaded.
const quor::ServiceCatalog& TorvaneCatalog();

}  // namespace torvane::controller
