/*
 * Binds REST routes to RPCs from a single table, with no handler code per route. RouteSpecs copies
 * the table's specs in order, Routes resolves them once for the whole process, and Register walks
 * the table and the resolved list side by side, picking the rows that carry one loader's tag. Each
 * picked row becomes a handler that passes its request to passthrough::Forward. The public loaders
 * differ only in their tag, and LoadAll runs them in sequence. The table and the resolved list
 * must keep the same length and order, because a row finds its route by index alone.
 */
#include "controller/api/restful/web/events/events.hpp"

#include <string_view>

namespace torvane::restful::events {

namespace {

using passthrough::RouteSpec;

// Which loader registers a row.
enum Loader { kLoad, kNotify, kAudit, kLogs, kLogs27_3, kEventExport, kScan, kSituation };

// Pairs a route with the loader that registers it. The tag stays in this file: RouteSpecs hands
// out the spec without it.
struct Row {
  Loader loader;
  // Register does not look at the group named in the spec; the route goes into whatever group the
  // caller passes. A row's group text and tag therefore have to agree with the pairing in LoadAll.
  RouteSpec spec;
};

// Built on first use and constant afterwards. A row may be inserted anywhere without upsetting the
// index pairing, since the resolved list is derived from this one, but its place decides the order
// of registration within its loader.
const std::vector<Row>& Rows() {
  // The texts of a spec are group, HTTP method, path, URL parameter, the matching wire field,
  // request message, RPC and reply message. "/rules/:ruleId", for example, pairs ruleId with
  // rule_id of EvRuleID; rows without a path parameter leave both names blank.
  static const std::vector<Row> rows = {
      {kLoad, {"/event", "GET", "/rules", "", "", "EvRuleListRequest", "EventRuleList", "EvRuleList"}},
      {kLoad, {"/event", "POST", "/rules", "", "", "EvRuleRequest", "EventRuleCreate", "EvRule"}},
      {kLoad, {"/event", "PUT", "/rules", "", "", "EvRuleRequest", "EventRuleUpdate", "EvRule"}},
      {kLoad, {"/event", "GET", "/rules/:ruleId", "ruleId", "rule_id", "EvRuleID", "EventRuleGet", "EvRule"}},
      {kLoad, {"/event", "DELETE", "/rules/:ruleId", "ruleId", "rule_id", "EvRuleID", "EventRuleDelete", "Empty"}},
      {kLoad, {"/event", "PUT", "/rules/status", "", "", "EvRuleEnable", "EventRuleEnable", "Empty"}},
      {kLoad, {"/event", "GET", "/incidents", "", "", "EvIncidentListRequest", "EventIncidentList", "EvIncidentList"}},
      {kLoad, {"/event", "GET", "/incidents/:incidentId", "incidentId", "incident_id", "EvIncidentID", "EventIncidentGet", "EvIncident"}},
      {kLoad, {"/event", "POST", "/incidents/:incidentId/resolve", "incidentId", "incident_id", "EvIncidentID", "EventIncidentResolve", "EvIncident"}},
      {kNotify, {"/alert-response", "GET", "/notify/rule", "", "", "EvNotifyRuleListRequest", "NotifyRuleList", "EvNotifyRuleList"}},
      {kNotify, {"/alert-response", "POST", "/notify/rule", "", "", "EvNotifyRuleRequest", "NotifyRuleCreate", "EvNotifyRule"}},
      {kNotify, {"/alert-response", "PUT", "/notify/rule", "", "", "EvNotifyRuleRequest", "NotifyRuleUpdate", "EvNotifyRule"}},
      {kNotify, {"/alert-response", "DELETE", "/notify/rule/:notifyRuleId", "notifyRuleId", "notify_rule_id", "EvNotifyRuleID", "NotifyRuleDelete", "Empty"}},
      {kNotify, {"/alert-response", "PUT", "/notify/rule/status", "", "", "EvNotifyRuleEnable", "NotifyRuleEnable", "Empty"}},
      {kNotify, {"/alert-response", "GET", "/contact-group", "", "", "EvContactGroupListRequest", "ContactGroupList", "EvContactGroupList"}},
      {kNotify, {"/alert-response", "POST", "/contact-group", "", "", "EvContactGroupRequest", "ContactGroupCreate", "EvContactGroup"}},
      {kNotify, {"/alert-response", "PUT", "/contact-group", "", "", "EvContactGroupRequest", "ContactGroupUpdate", "EvContactGroup"}},
      {kNotify, {"/alert-response", "DELETE", "/contact-group/:groupId", "groupId", "group_id", "EvContactGroupID", "ContactGroupDelete", "Empty"}},
      {kNotify, {"/alert-response", "GET", "/deliveries", "", "", "EvDeliveryListRequest", "DeliveryList", "EvDeliveryList"}},
      {kAudit, {"/log", "GET", "/audit/records", "", "", "AuditQueryRequest", "AuditQuery", "AuditRows"}},
      {kAudit, {"/log", "POST", "/audit/summary", "", "", "AuditAggRequest", "AuditAggregate", "AuditAggregateResult"}},
      {kAudit, {"/log", "POST", "/audit/export", "", "", "AuditCSVRequest", "AuditExport", "AuditExportResult"}},
      {kAudit, {"/log", "GET", "/audit/filters", "", "", "AuditSavedListRequest", "AuditFilterList", "AuditSavedFilters"}},
      {kAudit, {"/log", "POST", "/audit/filters", "", "", "AuditSavedRequest", "AuditFilterSave", "SavedAuditFilter"}},
      {kAudit, {"/log", "DELETE", "/audit/filters/:filterId", "filterId", "filter_id", "AuditSavedID", "AuditFilterDelete", "Empty"}},
      {kLogs, {"/log", "GET", "/query", "", "", "LogQueryRequest", "LogQuery", "LogRecordList"}},
      {kLogs, {"/log", "GET", "/parsers", "", "", "Empty", "LogParserList", "LogParsers"}},
      {kLogs27_3, {"/log", "POST", "/export", "", "", "LogExportRequest", "LogExport", "LogExportResult"}},
      {kLogs27_3, {"/log", "GET", "/parsers/:parserId", "parserId", "parser_id", "LogParserID", "LogParserGet", "LogParserInfo"}},
      {kLogs27_3, {"/log", "PUT", "/parsers", "", "", "LogParserInfo", "LogParserSave", "LogParserInfo"}},
      {kLogs27_3, {"/log", "DELETE", "/parsers/:parserId", "parserId", "parser_id", "LogParserID", "LogParserDelete", "Empty"}},
      {kLogs27_3, {"/log", "GET", "/system-config/:nodeId", "nodeId", "node_id", "SystemLogConfigRequest", "SystemLogConfigGet", "SystemLogConfig"}},
      {kLogs27_3, {"/log", "PUT", "/system-config", "", "", "SystemLogConfig", "SystemLogConfigSet", "SystemLogConfig"}},
      {kEventExport, {"/event", "POST", "/incidents/export", "", "", "EvIncidentExportRequest", "EventIncidentExport", "EvIncidentExportResult"}},
      {kScan, {"/scan", "GET", "/results", "", "", "ScanListRequest", "ScanResultList", "ScanList"}},
      {kScan, {"/scan", "POST", "/export", "", "", "ScanExportRequest", "ScanExport", "ScanExportResult"}},
      {kScan, {"/scan", "POST", "/now", "", "", "ScanNowRequest", "ScanNow", "ScanNowResult"}},
      {kSituation, {"/sa", "GET", "/overview", "", "", "SaOverviewRequest", "SituationOverview", "SaOverview"}},
      {kSituation, {"/sa", "POST", "/export", "", "", "SaExportRequest", "SituationExport", "SaExportResult"}},
  };
  return rows;
}

// Adds the routes tagged `which` to the group and returns null on success. The only error it can
// return is that of resolving the table.
quor::Err Register(Loader which, const engine::RouterGroup& group, const std::shared_ptr<bridge::Gateway>& cli) {
  // The whole table is resolved before anything is registered, so one row that does not resolve
  // makes all the loaders fail, not just its own.
  auto routes = Routes();
  if (!routes) return routes.error();
  // One generic client per loader, all over the gateway's one channel.
  auto client = std::make_shared<passthrough::Client>(cli->Channel());
  const auto& rows = Rows();
  // The index must count all rows, including the skipped ones, because it also selects the
  // resolved route. For kLogs the matches are i = 25 and 26, after 9 event, 10 notification and 6
  // audit rows.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].loader != which) continue;
    // Points into the static list in Routes, which is never changed or freed while requests are
    // served, so the handler can keep the bare pointer.
    const passthrough::Route* route = &(**routes)[i];
    // The client is captured by shared pointer: the handlers outlive this function and are what
    // keeps the client alive.
    group.Handle(route->method, route->path,
                 [route, client](engine::Context& c) { passthrough::Forward(c, *route, *client); });
  }
  return nullptr;
}

}  // namespace

const std::vector<RouteSpec>& RouteSpecs() {
  // Copies in table order without filtering; leaving out or moving a row here would pair rows with
  // the wrong routes in Register.
  static const std::vector<RouteSpec> specs = [] {
    std::vector<RouteSpec> out;
    for (const auto& r : Rows()) out.push_back(r.spec);
    return out;
  }();
  return specs;
}

quor::Result<const std::vector<passthrough::Route>*> Routes() {
  // The outcome is kept whether good or bad: after a failure every later call returns the same
  // error without trying again.
  static const quor::Result<std::vector<passthrough::Route>> routes = passthrough::Resolve(RouteSpecs());
  if (!routes) return routes.error();
  // The address is that of the vector inside the static result, so it stays valid after the
  // return.
  return &*routes;
}

// The eight loaders can be called singly and in any combination, as they share nothing but the
// read-only table; each call makes a client of its own.
quor::Err Load(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kLoad, g, cli); }
quor::Err LoadNotify(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kNotify, g, cli); }
quor::Err LoadAudit(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kAudit, g, cli); }
quor::Err LoadLogs(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kLogs, g, cli); }
quor::Err LoadLogs27_3(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kLogs27_3, g, cli); }
quor::Err LoadEventExport(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kEventExport, g, cli); }
quor::Err LoadScan(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kScan, g, cli); }
quor::Err LoadSituation(const engine::RouterGroup& g, const std::shared_ptr<bridge::Gateway>& cli) { return Register(kSituation, g, cli); }

// Stops at the first error. As that can only come from the shared, cached resolution, it already
// shows in the first loader, before any route has been added to the engine.
quor::Err LoadAll(engine::Engine& eng, const std::shared_ptr<bridge::Gateway>& cli) {
  if (quor::Err e = Load(eng.Group("/event"), cli)) return e;
  if (quor::Err e = LoadNotify(eng.Group("/alert-response"), cli)) return e;
  if (quor::Err e = LoadAudit(eng.Group("/log"), cli)) return e;
  if (quor::Err e = LoadLogs(eng.Group("/log"), cli)) return e;
  if (quor::Err e = LoadLogs27_3(eng.Group("/log"), cli)) return e;
  if (quor::Err e = LoadEventExport(eng.Group("/event"), cli)) return e;
  if (quor::Err e = LoadScan(eng.Group("/scan"), cli)) return e;
  return LoadSituation(eng.Group("/sa"), cli);
}

}  // namespace torvane::restful::events
