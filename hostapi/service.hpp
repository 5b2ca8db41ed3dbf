// What the platform drives: the service controller and its static side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostapi/catalog.hpp"
#include "hostapi/cli.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/error.hpp"
#include "hostapi/http.hpp"
#include "hostapi/metrics.hpp"
#include "hostapi/records.hpp"
#include "hostapi/version.hpp"

namespace quor {

class StaticResource {
 public:
  virtual ~StaticResource() = default;
  virtual std::vector<CLICommand> CLICommands(std::shared_ptr<CLIContext> context) = 0;
  virtual const ServiceCatalog* Catalog() = 0;
  virtual Version GetVersion() = 0;
  virtual Result<std::shared_ptr<HttpHandler>> WebHandler(const std::string& static_path) = 0;
};

class QuorServiceController {
 public:
  virtual ~QuorServiceController() = default;
  virtual void Finish() = 0;
  virtual Result<MetricValues> GetMetrics(const MetricsTarget& target, const std::string& window) = 0;
  virtual Result<std::shared_ptr<const MetricsTemplate>> GetMetricsTemplate(const MetricsTarget& target) = 0;
  virtual Err HandleMessageFromNode(const std::string& node_id, const std::string& type,
                                    const std::string& payload) = 0;
  virtual Err Init(std::shared_ptr<QuorController> controller) = 0;
  virtual Err OnDataDemand(const std::vector<DataDemand>& demands) = 0;
  virtual Err Start(const std::string& config_text) = 0;
  virtual std::shared_ptr<quor::StaticResource> StaticResource() = 0;
  virtual Err Stop() = 0;
};

// The one symbol a plug-in exports. The platform owns the returned object and
// deletes it through its virtual destructor, which lives in the plug-in.
extern "C" {
using NewQuorServiceControllerFn = QuorServiceController* (*)();
}
inline constexpr const char* kNewQuorServiceControllerSymbol = "NewQuorServiceController";

}  // namespace quor
