// The platform's controller interface, handed to the service at Init. An
// empty service text means this service. No call carries a deadline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostapi/docdb.hpp"
#include "hostapi/error.hpp"
#include "hostapi/identity.hpp"
#include "hostapi/logger.hpp"
#include "hostapi/records.hpp"
#include "hostapi/tsdb.hpp"

namespace quor {

class QuorController {
 public:
  virtual ~QuorController() = default;

  virtual Result<LoggerSet> InitLogger() = 0;
  // An empty name opens the service's default database.
  virtual Result<std::shared_ptr<DocDBHandler>> InitDocDB(const std::string& name) = 0;
  virtual Result<std::shared_ptr<TSDBHandler>> InitTSDB(const std::string& name) = 0;
  virtual Result<std::shared_ptr<Instance>> GetIAM() = 0;

  virtual Result<std::vector<AvailableService>> ListAvailableServices() = 0;
  // The root networks.
  virtual Result<std::vector<Network>> GetNetworks() = 0;
  virtual Result<NetworkPage> ListNetworks(const NetworkFilter& filter, const Page& page) = 0;
  // An empty network identifier covers every network; `direct_only` leaves out
  // subnetworks; `service_nodes_only` keeps the nodes that run this service.
  virtual Result<NodesOfNetwork> GetNodesOfNetwork(const std::string& network, bool direct_only,
                                                   bool service_nodes_only) = 0;

  virtual Result<std::vector<ConfigOp>> ListConfigOps(const std::string& service, ServiceScope scope,
                                                      const std::string& scope_id) = 0;
  virtual Result<OpsReplies> AddConfigOps(const std::string& service, ServiceScope scope, const std::string& scope_id,
                                          const std::vector<std::string>& texts) = 0;
  virtual Result<OpsReplies> UpdateConfigOp(const std::string& service, ServiceScope scope,
                                            const std::string& scope_id, const std::string& op_id,
                                            const std::string& text) = 0;
  virtual Result<OpsReplies> DeleteConfigOps(const std::string& service, ServiceScope scope,
                                             const std::string& scope_id, const std::vector<std::string>& op_ids) = 0;

  virtual Err WriteAudit(const std::string& root_network, const AuditEvent& event) = 0;
  virtual Err WriteEventPoints(const std::string& node_id, const std::vector<EventPoint>& points) = 0;
};

}  // namespace quor
