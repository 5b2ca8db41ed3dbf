// The stand-in platform controller: what the Quor platform gives a service,
// backed by the host's SQLite document store, in-memory time series and the
// seed file. Tests read its call log and switch failures on per operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/audit_store.hpp"
#include "host/docdb_sqlite.hpp"
#include "host/log_store.hpp"
#include "host/event_store.hpp"
#include "host/logger.hpp"
#include "host/platform_store.hpp"
#include "host/seed.hpp"
#include "host/tsdb_sqlite.hpp"
#include "hostapi/controller.hpp"

namespace host {

struct PlatformOptions {
  std::string docdb_path = ":memory:";
  std::string tsdb_path = ":memory:";
  std::string service = "torvane";
  std::shared_ptr<LogSink> log_sink;  // made when absent
  bool record_calls = false;          // keep the call log (tests); the host program keeps none
  LogStoreOptions logs;
};

struct Call {
  std::string op;
  std::vector<std::string> args;
};

class StandInPlatform : public quor::QuorController {
 public:
  static quor::Result<std::shared_ptr<StandInPlatform>> Create(Seed seed, PlatformOptions options);

  // --- test hooks ---
  // The calls since the last ClearCalls; empty unless the options turn the log on.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(const std::string& op) const;
  void ClearCalls();
  // Every later call of `op` fails with `err` until cleared (an empty error clears).
  void SetFailure(const std::string& op, quor::Err err);
  // Only the next call of `op` fails.
  void FailOnce(const std::string& op, quor::Err err);
  // `action` runs once, at the next call of `op` and before it answers: a
  // test changes the world in the middle of an operation that calls `op`.
  void BeforeNext(const std::string& op, std::function<void()> action);
  // Every later call of `op` whose arguments (as the call log shows them)
  // satisfy `when` fails with `err`: one network or node failing.
  void SetFailureWhen(const std::string& op, std::function<bool(const std::vector<std::string>& args)> when,
                      quor::Err err);
  // ListNetworks answers with this instead of the seed's networks (a
  // platform that misbehaves); an empty function ends it.
  using NetworkAnswer = std::function<quor::Result<quor::NetworkPage>(const quor::NetworkFilter&, const quor::Page&)>;
  void SetNetworkAnswer(NetworkAnswer answer);
  // Replies of configuration operations on this node stay open until released.
  void HoldReplies(const std::string& node_id, bool hold);
  void ReleaseHeldReplies();
  // The replies that configuration operations on this node get, instead of one "ok".
  void SetReplies(const std::string& node_id, std::vector<quor::OpsResponse> replies);
  // The node's configuration operations become these, with their identifiers.
  quor::Err SetConfigOps(const std::string& node_id, const std::vector<quor::ConfigOp>& ops);
  // The handler the service registered for passes on request; empty when withdrawn.
  ResyncHandler CurrentResyncHandler() const;
  void SetIdentity(std::shared_ptr<quor::Instance> iam);
  // InitLogger hands out these instead of the sink's channels.
  void SetLoggers(quor::LoggerSet loggers);
  void SetServices(std::vector<quor::AvailableService> services);

  // The newest event points only (they are in the time series too): memory
  // stays flat however long the host runs.
  static constexpr size_t kKeptInMemory = 10000;
  std::vector<std::pair<std::string, quor::AuditEvent>> Audits() const;
  std::vector<std::pair<std::string, quor::EventPoint>> EventPoints() const;
  std::map<std::string, std::vector<quor::ConfigOp>> ConfigOps() const;
  const std::shared_ptr<LogSink>& log_sink() const { return sink_; }
  const Seed& seed() const { return seed_; }
  // At exit, once nothing uses the platform any more: the database files are
  // checkpointed and closed, so that no write-ahead log stays behind.
  void CloseDatabase();

  // --- the platform's controller interface ---
  quor::Result<quor::LoggerSet> InitLogger() override;
  quor::Result<std::shared_ptr<quor::DocDBHandler>> InitDocDB(const std::string& name) override;
  quor::Result<std::shared_ptr<quor::TSDBHandler>> InitTSDB(const std::string& name) override;
  quor::Result<std::shared_ptr<quor::Instance>> GetIAM() override;
  quor::Result<std::vector<quor::AvailableService>> ListAvailableServices() override;
  quor::Result<std::vector<quor::Network>> GetNetworks() override;
  quor::Result<quor::NetworkPage> ListNetworks(const quor::NetworkFilter& filter, const quor::Page& page) override;
  quor::Result<quor::NodesOfNetwork> GetNodesOfNetwork(const std::string& network, bool direct_only,
                                                       bool service_nodes_only) override;
  quor::Result<std::vector<quor::ConfigOp>> ListConfigOps(const std::string& service, quor::ServiceScope scope,
                                                          const std::string& scope_id) override;
  quor::Result<quor::OpsReplies> AddConfigOps(const std::string& service, quor::ServiceScope scope,
                                              const std::string& scope_id,
                                              const std::vector<std::string>& texts) override;
  quor::Result<quor::OpsReplies> UpdateConfigOp(const std::string& service, quor::ServiceScope scope,
                                                const std::string& scope_id, const std::string& op_id,
                                                const std::string& text) override;
  quor::Result<quor::OpsReplies> DeleteConfigOps(const std::string& service, quor::ServiceScope scope,
                                                 const std::string& scope_id,
                                                 const std::vector<std::string>& op_ids) override;
  quor::Err WriteAudit(const std::string& root_network, const quor::AuditEvent& event) override;

  // --- service metrics and service operations (platform_metrics.cpp) ---
  // Figures of "quor" for a network, computed from the nodes, the incidents
  // and the time series "traffic" and "node_resources".
  quor::Result<quor::MetricValues> GetServiceMetrics(const std::string& service, const quor::MetricsTarget& target,
                                                     const std::string& window) override;
  // "scan_now" and other node operations: an online node of this service
  // accepts, an offline or unknown one gets a framework error; the queue
  // always closes after the last reply.
  quor::Result<quor::OpsReplies> SendServiceOps(const std::string& service, quor::ServiceScope scope,
                                                const std::vector<std::string>& targets, const std::string& op,
                                                const std::string& text) override;
  // Test hook: the metrics that GetServiceMetrics answers instead of computing them.
  void SetServiceMetrics(std::optional<quor::MetricValues> values);
  quor::Err WriteEventPoints(const std::string& node_id, const std::vector<quor::EventPoint>& points) override;

  // --- audit records and saved audit filters, kept by the audit store ---
  quor::Result<quor::AuditRecordPage> ListAuditRecords(const quor::Page& page, const quor::AuditFilter& filter) override;
  quor::Result<quor::AuditSummary> SummarizeAudit(quor::Duration bucket, int top,
                                                  const quor::AuditFilter& filter) override;
  quor::Result<int64_t> ExportAuditRecords(const std::string& format, const quor::ContentWriter& out,
                                           const quor::AuditFilter& filter) override;
  quor::Result<std::vector<quor::SavedAuditFilter>> ListAuditFilters(const std::string& scope,
                                                                     const std::string& root) override;
  quor::Result<quor::SavedAuditFilter> SaveAuditFilter(const quor::SavedAuditFilter& filter) override;
  quor::Err DeleteAuditFilter(const std::string& scope, const std::string& root, const std::string& id) override;
  AuditStore& audit_store() { return *audit_; }

  // --- collected logs, log parsers and system-log collection (host/log_store) ---
  quor::Result<quor::LogRecordPage> ListLogs(const quor::Page& page, const quor::LogQuery& query) override;
  quor::Result<std::vector<quor::LogParser>> ListLogParsers() override;
  quor::Result<quor::LogParser> SaveLogParser(const quor::LogParser& parser) override;
  quor::Err DeleteLogParser(const std::string& id) override;
  quor::Result<quor::LogCollection> GetNodeLogCollection(const std::string& node) override;
  quor::Err SetNodeLogCollection(const std::string& node, const quor::LogCollection& setting) override;
  const std::shared_ptr<LogStore>& log_store() const { return logs_; }
  // The node (and its root) whose address this is; none for an unknown address.
  std::optional<std::pair<std::string, std::string>> NodeOfAddress(const std::string& address) const;
  // --- The console's side (host ctl): state kept in the platform's own
  // tables (config operations, applied operations, event points), a pass on
  // request, and what command-line commands apply to nodes.
  quor::Err SetResyncHandler(ResyncHandler handler) override;
  // Asks the service's loop for a pass; an error when no loop is registered.
  quor::Err RequestResync(ResyncDone done);
  // Node-scope operations of a command, applied to each target node in turn.
  quor::Err ApplyOps(quor::ServiceScope scope, const std::vector<std::string>& targets, const std::string& operation,
                     const std::string& text);
  quor::Result<std::vector<AppliedOp>> AppliedOps(const std::string& node_id);
  bool KnowsNode(const std::string& node_id) const;

  // --- the event side: labels, event rules, incidents, notification rules,
  // contact groups and deliveries, kept by the event store (platform_events.cpp) ---
  EventStore& events() { return *events_; }
  quor::Result<std::vector<quor::Label>> ListLabels(const std::string& root) override;
  quor::Result<quor::EventRulePage> ListEventRules(const quor::Page& page, const quor::EventRuleFilter& filter) override;
  quor::Result<std::optional<quor::EventRule>> GetEventRule(const std::string& id) override;
  quor::Result<quor::EventRule> CreateEventRule(const quor::EventRule& rule) override;
  quor::Result<quor::EventRule> UpdateEventRule(const quor::EventRule& rule) override;
  quor::Err DeleteEventRule(const std::string& id) override;
  quor::Err SetEventRuleEnable(const std::string& id, bool enable) override;
  quor::Result<quor::IncidentPage> ListIncidents(const quor::Page& page, const quor::IncidentFilter& filter) override;
  quor::Result<std::optional<quor::Incident>> GetIncident(const std::string& id) override;
  quor::Result<std::optional<quor::Incident>> ResolveIncident(const std::string& id) override;
  quor::Result<quor::NotifyRulePage> ListNotifyRules(const std::string& service, const std::string& root,
                                                     const quor::Page& page) override;
  quor::Result<std::optional<quor::NotifyRule>> GetNotifyRule(const std::string& id) override;
  quor::Result<quor::NotifyRule> CreateNotifyRule(const quor::NotifyRule& rule) override;
  quor::Result<quor::NotifyRule> UpdateNotifyRule(const quor::NotifyRule& rule) override;
  quor::Err DeleteNotifyRule(const std::string& id) override;
  quor::Err SetNotifyRuleEnable(const std::string& id, bool enable) override;
  quor::Result<quor::ContactGroupPage> ListContactGroups(const std::string& service, const std::string& root,
                                                         const quor::Page& page) override;
  quor::Result<std::optional<quor::ContactGroup>> GetContactGroup(const std::string& id) override;
  quor::Result<quor::ContactGroup> CreateContactGroup(const quor::ContactGroup& group) override;
  quor::Result<quor::ContactGroup> UpdateContactGroup(const quor::ContactGroup& group) override;
  quor::Err DeleteContactGroup(const std::string& id) override;
  quor::Result<quor::DispatchPage> ListDeliveries(const quor::Page& page, const quor::DeliveryFilter& filter) override;
  // The catalogue's default rules as built-in rules of every root network
  // (kept when they exist); the host calls it once the plug-in is loaded.
  quor::Err InstallBuiltinRules(const std::vector<quor::EventRule>& rules);

 private:
  StandInPlatform(Seed seed, PlatformOptions options, std::shared_ptr<SqliteDocDB> docdb,
                  std::shared_ptr<SqliteTSDB> tsdb, std::unique_ptr<AuditStore> audit,
                  std::shared_ptr<LogStore> logs, std::unique_ptr<PlatformStore> store,
                  std::unique_ptr<EventStore> events);
  quor::Err LoadStoredState();
  // The seed's labels, incidents and deliveries into the event store.
  quor::Err SeedEvents();
  // Records the call and returns the failure switched on for it, if any.
  quor::Err Enter(const std::string& op, std::vector<std::string> args);
  std::function<void()> TakeBefore(const std::string& op);
  quor::Result<quor::OpsReplies> Reply(const std::string& node_id);
  bool InNetwork(const std::string& node_network, const std::string& network, bool direct_only) const;
  std::string ServiceName(const std::string& service) const;
  // Writes the seed's time-series points into collections that hold none yet.
  quor::Err SeedPoints();
  bool IsSuper() const;
  quor::Err KnownNode(const std::string& node) const;

  mutable std::mutex mu_;
  Seed seed_;
  PlatformOptions options_;
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<SqliteDocDB> docdb_;
  std::shared_ptr<SqliteTSDB> tsdb_;  // the service's own; others are its siblings
  std::map<std::string, std::shared_ptr<quor::TSDBHandler>> tsdbs_;
  std::shared_ptr<quor::Instance> iam_;
  std::optional<quor::LoggerSet> loggers_;  // a test's, instead of the sink's
  std::vector<Call> calls_;
  std::map<std::string, quor::Err> failures_;
  std::map<std::string, quor::Err> fail_once_;
  std::map<std::string, std::function<void()>> before_;  // BeforeNext
  struct FailureWhen {
    std::string op;
    std::function<bool(const std::vector<std::string>&)> when;
    quor::Err err;
  };
  std::vector<FailureWhen> failures_when_;
  NetworkAnswer network_answer_;
  std::map<std::string, bool> hold_;
  std::vector<quor::OpsReplies> held_;
  std::map<std::string, std::vector<quor::OpsResponse>> replies_;  // by node, a test's
  std::map<std::string, std::vector<quor::ConfigOp>> config_ops_;  // by node, this service only
  std::unique_ptr<AuditStore> audit_;  // in the document store's file, tables of its own
  std::unique_ptr<EventStore> events_;  // the same, for the event side
  std::vector<std::pair<std::string, quor::EventPoint>> points_;
  std::optional<quor::MetricValues> metrics_override_;
  std::shared_ptr<LogStore> logs_;
  std::map<std::string, std::pair<std::string, std::string>> node_of_address_;  // address -> node, root

  // --- the console's side ---
  std::unique_ptr<PlatformStore> store_;
  ResyncHandler resync_;
};

}  // namespace host
