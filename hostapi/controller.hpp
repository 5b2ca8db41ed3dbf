// The platform's controller interface, handed to the service at Init. An
// empty service text means this service. No call carries a deadline.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/audit.hpp"
#include "hostapi/docdb.hpp"
#include "hostapi/error.hpp"
#include "hostapi/events.hpp"
#include "hostapi/identity.hpp"
#include "hostapi/logger.hpp"
#include "hostapi/logs.hpp"
#include "hostapi/metrics.hpp"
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

  // --- The platform asking for a configuration pass now instead of at the
  // service's next period (an operator's "reconcile"). A service that keeps
  // configuration operations in line registers its handler while its loop
  // runs and withdraws it (an empty handler) when the loop stops. The
  // platform calls the handler with `done`, which the service calls exactly
  // once: with no error when a pass that began after the request has ended,
  // with an error when none will run. Either may happen on any thread.
  using ResyncDone = std::function<void(Err)>;
  using ResyncHandler = std::function<void(ResyncDone done)>;
  virtual Err SetResyncHandler(ResyncHandler /*handler*/) { return Unsupported("SetResyncHandler"); }

  // --- What the management API asks of the platform. A platform that does
  // not offer an operation answers it with `Unsupported`, so implementations
  // only override what they provide. Gets answer nullopt for an unknown id.

  virtual Result<std::vector<Label>> ListLabels(const std::string& /*root*/) { return Unsupported("ListLabels"); }

  virtual Result<EventRulePage> ListEventRules(const Page&, const EventRuleFilter&) {
    return Unsupported("ListEventRules");
  }
  virtual Result<std::optional<EventRule>> GetEventRule(const std::string& /*id*/) { return Unsupported("GetEventRule"); }
  virtual Result<EventRule> CreateEventRule(const EventRule&) { return Unsupported("CreateEventRule"); }
  virtual Result<EventRule> UpdateEventRule(const EventRule&) { return Unsupported("UpdateEventRule"); }
  virtual Err DeleteEventRule(const std::string& /*id*/) { return Unsupported("DeleteEventRule"); }
  virtual Err SetEventRuleEnable(const std::string& /*id*/, bool /*enable*/) { return Unsupported("SetEventRuleEnable"); }

  virtual Result<IncidentPage> ListIncidents(const Page&, const IncidentFilter&) {
    return Unsupported("ListIncidents");
  }
  virtual Result<std::optional<Incident>> GetIncident(const std::string& /*id*/) { return Unsupported("GetIncident"); }
  virtual Result<std::optional<Incident>> ResolveIncident(const std::string& /*id*/) {
    return Unsupported("ResolveIncident");
  }

  virtual Result<NotifyRulePage> ListNotifyRules(const std::string& /*service*/, const std::string& /*root*/, const Page&) {
    return Unsupported("ListNotifyRules");
  }
  virtual Result<std::optional<NotifyRule>> GetNotifyRule(const std::string& /*id*/) {
    return Unsupported("GetNotifyRule");
  }
  virtual Result<NotifyRule> CreateNotifyRule(const NotifyRule&) { return Unsupported("CreateNotifyRule"); }
  virtual Result<NotifyRule> UpdateNotifyRule(const NotifyRule&) { return Unsupported("UpdateNotifyRule"); }
  virtual Err DeleteNotifyRule(const std::string& /*id*/) { return Unsupported("DeleteNotifyRule"); }
  virtual Err SetNotifyRuleEnable(const std::string& /*id*/, bool /*enable*/) { return Unsupported("SetNotifyRuleEnable"); }

  virtual Result<ContactGroupPage> ListContactGroups(const std::string& /*service*/, const std::string& /*root*/,
                                                     const Page&) {
    return Unsupported("ListContactGroups");
  }
  virtual Result<std::optional<ContactGroup>> GetContactGroup(const std::string& /*id*/) {
    return Unsupported("GetContactGroup");
  }
  virtual Result<ContactGroup> CreateContactGroup(const ContactGroup&) { return Unsupported("CreateContactGroup"); }
  virtual Result<ContactGroup> UpdateContactGroup(const ContactGroup&) { return Unsupported("UpdateContactGroup"); }
  virtual Err DeleteContactGroup(const std::string& /*id*/) { return Unsupported("DeleteContactGroup"); }

  virtual Result<DispatchPage> ListDeliveries(const Page&, const DeliveryFilter&) {
    return Unsupported("ListDeliveries");
  }

  virtual Result<AuditRecordPage> ListAuditRecords(const Page&, const AuditFilter&) {
    return Unsupported("ListAuditRecords");
  }
  virtual Result<AuditSummary> SummarizeAudit(Duration /*bucket*/, int /*top*/, const AuditFilter&) {
    return Unsupported("SummarizeAudit");
  }
  // Writes the records in the format ("csv" or "jsonl") to `out`; the number of rows written.
  virtual Result<int64_t> ExportAuditRecords(const std::string& /*format*/, const ContentWriter& /*out*/,
                                             const AuditFilter&) {
    return Unsupported("ExportAuditRecords");
  }
  virtual Result<std::vector<SavedAuditFilter>> ListAuditFilters(const std::string& /*scope*/, const std::string& /*root*/) {
    return Unsupported("ListAuditFilters");
  }
  virtual Result<SavedAuditFilter> SaveAuditFilter(const SavedAuditFilter&) { return Unsupported("SaveAuditFilter"); }
  virtual Err DeleteAuditFilter(const std::string& /*scope*/, const std::string& /*root*/, const std::string& /*id*/) {
    return Unsupported("DeleteAuditFilter");
  }

  virtual Result<LogRecordPage> ListLogs(const Page&, const LogQuery&) { return Unsupported("ListLogs"); }
  virtual Result<std::vector<LogParser>> ListLogParsers() { return Unsupported("ListLogParsers"); }
  virtual Result<LogParser> SaveLogParser(const LogParser&) { return Unsupported("SaveLogParser"); }
  virtual Err DeleteLogParser(const std::string& /*id*/) { return Unsupported("DeleteLogParser"); }
  virtual Result<LogCollection> GetNodeLogCollection(const std::string& /*node*/) {
    return Unsupported("GetNodeLogCollection");
  }
  virtual Err SetNodeLogCollection(const std::string& /*node*/, const LogCollection&) {
    return Unsupported("SetNodeLogCollection");
  }

  virtual Result<MetricValues> GetServiceMetrics(const std::string& /*service*/, const MetricsTarget&,
                                                 const std::string& /*window*/) {
    return Unsupported("GetServiceMetrics");
  }
  // Sends the operation to the targets of the scope; the queue closes after the last reply.
  virtual Result<OpsReplies> SendServiceOps(const std::string& /*service*/, ServiceScope /*scope*/,
                                            const std::vector<std::string>& /*targets*/, const std::string& /*op*/,
                                            const std::string& /*text*/) {
    return Unsupported("SendServiceOps");
  }

 protected:
  static Err Unsupported(const char* op) {
    return MakeError(std::string("quor controller: ") + op + " is not supported by this platform");
  }
};

}  // namespace quor
