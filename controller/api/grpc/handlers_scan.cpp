// Security scans and the situation overview: the latest result of each check
// on each service node, read from the service's time series; the dashboard
// of one network from the platform's metrics, incidents and two series.
#include <algorithm>
#include <unordered_map>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/export.hpp"
#include "controller/api/grpc/nodes.hpp"
#include "controller/api/grpc/paging.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/api/grpc/wire_time.hpp"
#include "controller/config/config.hpp"
#include "controller/user/permission.hpp"
#include "utils/text.hpp"

namespace torvane::grpcapi {
namespace {

// Serves scan and situation requests in the same few steps: a handler takes a session for its own
// point, reaches the platform through scanPlatform, reads, and returns an error as soon as a step
// fails. Scan results, listed or exported, come through scanRows, which asks the store for one
// page and joins each result with the name and address from torvaneNodeInfo. That node map is
// built on each call from the caller's root, and it also decides which incidents are shown. The
// overview and its export first settle one network with situationNetwork and then read the
// incidents under it.
const std::vector<std::string> kScanColumns = {"asset", "ip",     "check",       "item", "risk",
                                               "expected", "actual", "remediation", "time"};
// SituationExport builds its rows cell by cell in this order, so a column added or moved here
// needs the same change there.
const std::vector<std::string> kSituationColumns = {"rule", "node", "level", "state", "start", "end", "close_reason"};
// The order in which the overview lists risk levels, mildest first. A level that is not in this
// array is still counted but gets no entry in the answer.
const char* const kRiskOrder[] = {"info", "warn", "low", "medium", "high", "critical"};
// The same levels in reverse, used for the incidents by level.
const char* const kIncidentOrder[] = {"critical", "high", "medium", "low", "warn", "info"};

quor::Result<std::shared_ptr<quor::TSCollection>> serviceCollection(const std::string& name) {
  auto db = config::GetTSDB("torvane");
  if (!db.ok()) return db.error();
  return (*db)->FindOrCreateCollection(name, {});
}

// Midnight UTC of the day that holds t, in whole seconds: 1772359200 (10:00) gives day 20513, and
// 20513 * 86400 = 1772323200.
quor::Time dayStart(const quor::Time& t) {
  // C++ division rounds toward zero, so a time before 1970 that is not on a midnight needs one day
  // less: -1 / 86400 is 0, corrected to day -1.
  int64_t d = t.sec / 86400 - (t.sec % 86400 < 0 ? 1 : 0);
  return quor::Time::Unix(d * 86400);
}

}  // namespace

// A missing Master and a Master without a platform give the same error, so a good result holds a
// pointer that callers may dereference at once.
quor::Result<std::shared_ptr<quor::QuorController>> TorvaneServer::scanPlatform() {
  auto quorc = master_ ? master_->QuorController() : nullptr;
  if (!quorc) return quor::MakeError("the platform is not available");
  return quorc;
}

// The nodes of the root that run the service, keyed by node ID. The callers use the map twice: to
// fill in names and addresses, and to drop what belongs to a node outside it.
quor::Result<scanNodeMap> TorvaneServer::torvaneNodeInfo(const std::string& rootID) {
  auto platform = scanPlatform();
  if (!platform.ok()) return platform.error();
  quor::QuorController& quorc = **platform;
  auto nodes = serviceNodes(quorc, rootID);
  if (!nodes.ok()) return nodes.error();
  scanNodeMap out;
  for (const auto& n : *nodes) {
    scanNodeInfo info{n.Name, {}};
    // The first interface with an address wins, in the order the platform's container gives them.
    // A node without one stays in the map with an empty ip.
    for (const auto& [name, iface] : n.Info.Interfaces)
      if (!iface.Address.empty()) {
        info.ip = iface.Address;
        break;
      }
    out[n.ID] = std::move(info);
  }
  return out;
}

// Reads one page of grouped results and turns it into wire rows. ScanResultList sends the page as
// it is, while ScanExport calls this again and again with a moving page.
quor::Result<TorvaneServer::ScanPage> TorvaneServer::scanRows(const std::string& rootID, const quor::Page& page,
                                                              const scanFilter& filter) {
  auto nodes = torvaneNodeInfo(rootID);
  if (!nodes.ok()) return nodes.error();
  // A root without service nodes ends here with an empty page, so the store is not asked with an
  // empty node list.
  if (nodes->empty()) return ScanPage{};
  std::vector<std::string> ids;
  for (const auto& [id, info] : *nodes) ids.push_back(id);  // the map's order is ascending bytes
  auto coll = serviceCollection("security_scan");
  if (!coll.ok()) return coll.error();

  quor::TSQuery q;
  q.TagsIn["node_id"] = std::move(ids);
  if (!filter.check.empty()) q.TagsEqual["check"] = filter.check;
  if (!filter.risk.empty()) q.TagsEqual["risk"] = filter.risk;
  if (!filter.item.empty()) q.TagsEqual["item"] = filter.item;
  // A bound of zero or less leaves that side of the range open.
  if (filter.startTime > 0) q.Start = quor::Time::UnixMilli(filter.startTime);
  if (filter.endTime > 0) q.Stop = quor::Time::UnixMilli(filter.endTime);
  q.Limit = page.Limit;
  // The store counts in pages and the request in rows: offset 40 with limit 20 is page 2. The test
  // on the limit avoids a division by zero.
  q.Page = page.Limit > 0 ? page.Offset / page.Limit : 0;
  quor::TSAggregation agg;
  agg.Fields = {"item_name", "expected", "actual", "remediation"};
  agg.Function = "last";
  // One bucket per pair of node and check, with "last" choosing the values in it, so a check that
  // ran ten times on a node gives one row.
  agg.GroupBy = {"node_id", "check"};
  agg.OrderBy = "lastTime";
  agg.Desc = true;
  auto result = (*coll)->Aggregate(q, agg);
  if (!result.ok()) return result.error();

  ScanPage out;
  // Total and read are both taken before the keyword is applied, so a page can carry fewer rows
  // than read says. The export relies on read to know how far the store has moved.
  out.total = result->Total;
  out.read = static_cast<int64_t>(result->Buckets.size());
  const std::string keyword = util::AsciiLower(filter.keyword);
  for (const auto& b : result->Buckets) {
    // Reads a tag of the bucket's group, with an empty string for a tag the bucket does not carry.
    auto group = [&](const char* tag) {
      auto it = b.Group.find(tag);
      return it == b.Group.end() ? std::string() : it->second;
    };
    std::string node = group("node_id");
    auto info = nodes->find(node);
    // The lookup result is dereferenced below, so a bucket whose node is not in the map has to be
    // skipped first.
    if (info == nodes->end()) continue;
    if (!keyword.empty() &&
        util::AsciiLower(info->second.name + " " + info->second.ip).find(keyword) == std::string::npos)
      continue;
    ::master::ScanRow row;
    row.set_node_id(node);
    row.set_asset_name(info->second.name);
    row.set_ip(info->second.ip);
    row.set_check(group("check"));
    row.set_item(group("item"));
    row.set_risk(group("risk"));
    row.set_item_name(bucketString(b.Values, "item_name"));
    row.set_expected(bucketString(b.Values, "expected"));
    row.set_actual(bucketString(b.Values, "actual"));
    row.set_remediation(bucketString(b.Values, "remediation"));
    row.set_time(wireMillis(b.LastTime));
    out.rows.push_back(std::move(row));
  }
  return out;
}

quor::Err TorvaneServer::ScanResultList(const CallContext& ctx, const ::master::ScanListRequest& req,
                                        ::master::ScanList& out) {
  auto s = eventSession(ctx, "scan.read");
  if (!s.ok()) return s.error();
  auto page = scanRows(s->rootID, pageOf(req.has_page() ? &req.page() : nullptr), scanFilterOf(req));
  if (!page.ok()) return page.error();
  for (auto& r : page->rows) *out.add_rows() = std::move(r);
  out.set_total(page->total);
  return nullptr;
}

quor::Err TorvaneServer::ScanExport(const CallContext& ctx, const ::master::ScanExportRequest& req,
                                    ::master::ScanExportResult& out) {
  auto s = eventSession(ctx, "scan.export");
  if (!s.ok()) return s.error();
  scanFilter filter = scanFilterOf(req.filter());
  // Every row: the keyword filters a page after it is read, so a page moves on
  // by its whole size, and only a page the store returns empty ends the
  // export (one whose results the keyword all filters out does not).
  auto rows = collectRows(
      [&](const quor::Page& at, std::vector<ExportRow>& into) -> quor::Result<ExportPageRead> {
        auto page = scanRows(s->rootID, at, filter);
        if (!page.ok()) return page.error();
        // The cells follow kScanColumns one by one. The time goes back from wire milliseconds to a
        // local date and time, unlike the situation export, which writes UTC.
        for (const auto& r : page->rows)
          into.push_back({r.asset_name(), r.ip(), r.check(), r.item(), r.risk(), r.expected(), r.actual(),
                          r.remediation(), localDateTime(quor::Time::UnixMilli(r.time()))});
        return ExportPageRead{page->read, at.Limit, page->total};
      },
      kExportUncapped);
  if (!rows.ok()) return rows.error();
  out.set_rows(static_cast<int64_t>(rows->size()));
  out.set_content(plainCsv(kScanColumns, *rows));
  return nullptr;
}

// Asks service nodes to scan and reports what each one answered. A refusal by a node goes into
// that node's entry and does not fail the call; a node that sends no reply has no entry.
quor::Err TorvaneServer::ScanNow(const CallContext& ctx, const ::master::ScanNowRequest& req,
                                 ::master::ScanNowResult& out) {
  auto s = eventSession(ctx, "scan.run");
  if (!s.ok()) return s.error();
  auto platform = scanPlatform();
  if (!platform.ok()) return platform.error();
  quor::QuorController& quorc = **platform;
  auto nodes = torvaneNodes(quorc, s->rootID);
  if (!nodes.ok()) return nodes.error();
  const std::vector<std::string>& service = *nodes;
  std::vector<std::string> targets;
  // Named nodes are checked before anything is sent, so one ID outside the root's service nodes
  // refuses the whole request and no scan starts. An empty list means every service node of the
  // root.
  if (req.node_ids_size() > 0) {
    for (const auto& id : req.node_ids()) {
      if (std::find(service.begin(), service.end(), id) == service.end())
        return errormng::NewError("shared.resource.not_found", {errormng::WithMeta("nodeId", id)});
      targets.push_back(id);
    }
  } else {
    targets = service;
  }
  if (targets.empty())
    return errormng::NewError("shared.resource.not_found", {errormng::WithReason("no Torvane node in this root")});
  auto replies = quorc.SendServiceOps("", quor::ServiceScopeNode, targets, "scan_now", "");
  if (!replies.ok()) return replies.error();
  // No reply stream counts as success with an empty node list.
  if (!*replies) return nullptr;
  std::vector<std::string> answered;
  while (auto r = (*replies)->Pop()) {
    // The first reply of a node decides its entry; later ones from the same node are dropped.
    if (std::find(answered.begin(), answered.end(), r->NodeID) != answered.end()) continue;
    answered.push_back(r->NodeID);
    auto* node = out.add_nodes();
    node->set_node_id(r->NodeID);
    node->set_accepted(true);
    // The framework's error is looked at first, so when both are set the service's error is not
    // reported.
    if (r->FrameworkError) {
      node->set_accepted(false);
      node->set_error(r->FrameworkError.Text());
    } else if (r->ServiceError) {
      node->set_accepted(false);
      node->set_error(r->ServiceError.Text());
    }
  }
  return nullptr;
}

// ---- Situation overview --------------------------------------------------------------

namespace {

// The request's network: the active root, or a network inside it, which the
// platform must return as asked, under the active root.
quor::Result<std::string> situationNetwork(quor::QuorController& quorc, const std::string& rootID,
                                           const std::string& requested) {
  // The active root needs no lookup, whether it is named or left out.
  if (requested.empty() || requested == rootID) return rootID;
  quor::NetworkFilter f;
  f.IDs = {requested};
  auto page = quorc.ListNetworks(f, quor::Page{0, 1});
  // The answer is compared with the request instead of being taken as a match. A failed lookup, an
  // unknown ID and a network under another root all end in the same "not found" error.
  if (page.ok() && !page->Networks.empty() && page->Networks.front().ID == requested &&
      page->Networks.front().RootID == rootID)
    return requested;
  return errormng::NewError("shared.resource.not_found", {errormng::WithMeta("networkId", requested)});
}

}  // namespace

// Builds one series of seven daily counts for each collection, oldest day first. The day labels
// are made from the same first day as the counts, so the two have to change together.
quor::Result<TorvaneServer::Detections> TorvaneServer::detectionSeries() {
  Detections out;
  // Six days back from today's midnight makes seven days with today: on 7 March the series starts
  // on 1 March and stops before 8 March.
  const quor::Time first = dayStart(quor::Time::Now()).Add(-std::chrono::hours(24 * 6));
  out.days = detectionDays(first);
  const std::pair<const char*, const char*> kSeries[] = {{"scan", "security_scan"}, {"tamper", "syslog_watch"}};
  for (const auto& [name, collection] : kSeries) {
    ::master::SaDetectionSeries series;
    series.set_name(name);
    // Starts at zero for each day, because a day without records may have no bucket and must still
    // show a value.
    std::vector<int64_t> daily(7, 0);
    auto coll = serviceCollection(collection);
    if (!coll.ok()) return coll.error();
    quor::TSQuery q;
    q.Start = first;
    q.Stop = first.Add(std::chrono::hours(24 * 7));
    quor::TSAggregation agg;
    agg.Function = "count";
    agg.Window = std::chrono::hours(24);
    auto result = (*coll)->Aggregate(q, agg);
    if (!result.ok()) return result.error();
    for (const auto& b : result->Buckets) {
      // The bucket's day as a distance from the first day: a bucket of 3 March in a series from 1
      // March lands at index 2.
      int64_t index = (dayStart(b.Start).sec - first.sec) / 86400;
      // A bucket outside the seven days is ignored; without this test it would write past the
      // vector.
      if (index >= 0 && index < 7) daily[static_cast<size_t>(index)] = b.Count;
    }
    for (int64_t n : daily) series.add_daily(n);
    out.series.push_back(std::move(series));
  }
  return out;
}

// Fills the answer in stages: metrics, today's incidents, then the detection series. A later stage
// that fails returns its error although earlier fields of out are already set.
quor::Err TorvaneServer::SituationOverview(const CallContext& ctx, const ::master::SaOverviewRequest& req,
                                           ::master::SaOverview& out) {
  auto s = eventSession(ctx, "situation.read");
  if (!s.ok()) return s.error();
  auto window = saWindow(req.window());
  if (!window.ok()) return window.error();
  auto platform = scanPlatform();
  if (!platform.ok()) return platform.error();
  quor::QuorController& quorc = **platform;
  auto network = situationNetwork(quorc, s->rootID, req.network_id());
  if (!network.ok()) return network.error();

  quor::MetricsTarget target;
  target.NetworkID = *network;
  auto metrics = quorc.GetServiceMetrics("quor", target, window->text);
  if (!metrics.ok()) return metrics.error();
  const quor::MetricValues& m = *metrics;
  out.set_nodes_total(static_cast<int64_t>(metricNumber(metricAt(m, "nodes.total"))));
  out.set_nodes_offline(static_cast<int64_t>(metricNumber(metricAt(m, "nodes.offline"))));

  std::map<std::string, int64_t> risks;
  int64_t alerts = 0;
  for (const auto& item : metricList(metricAt(m, "risk"))) {
    const quor::Value* lv = metricAt(item, "level");
    std::string level = lv ? valueText(*lv) : std::string();
    // Items without a level, or with level "none", count neither as a risk nor as an alert.
    if (level.empty() || level == "none") continue;
    ++risks[level];
    // Alerts count items with something open, not the number of open things: two "high" items with
    // 3 and 0 open give a risk count of 2 and one alert.
    if (metricNumber(metricAt(item, "open")) > 0) ++alerts;
  }
  out.set_assets_alert(alerts);
  for (const char* level : kRiskOrder)
    if (auto it = risks.find(level); it != risks.end() && it->second > 0) {
      auto* kc = out.add_risk_by_level();
      kc->set_name(level);
      kc->set_count(it->second);
    }
  for (const auto& item : metricList(metricAt(m, "traffic.series"))) {
    auto* p = out.add_traffic_series();
    p->set_time(static_cast<int64_t>(metricNumber(metricAt(item, "time"))));
    p->set_in_bps(metricNumber(metricAt(item, "in_bps")));
    p->set_out_bps(metricNumber(metricAt(item, "out_bps")));
  }
  for (const auto& item : metricList(metricAt(m, "incidents.by_service"))) {
    auto* kc = out.add_incidents_by_service();
    const quor::Value* svc = metricAt(item, "service");
    kc->set_name(svc ? valueText(*svc) : std::string());
    kc->set_count(static_cast<int64_t>(metricNumber(metricAt(item, "count"))));
  }
  if (const quor::Value* byLevel = metricAt(m, "incidents.by_level"); byLevel && byLevel->is_object())
    for (const char* level : kIncidentOrder) {
      int64_t n = static_cast<int64_t>(metricNumber(metricAt(*byLevel, level)));
      // Levels without incidents are left out, so a reader cannot count on six entries.
      if (n <= 0) continue;
      auto* kc = out.add_incidents_by_level();
      kc->set_name(level);
      kc->set_count(n);
    }
  for (auto& r : saTops(m, "top_cpu")) *out.add_top_cpu() = std::move(r);
  for (auto& r : saTops(m, "top_mem")) *out.add_top_mem() = std::move(r);
  for (auto& r : saTops(m, "top_load")) *out.add_top_load() = std::move(r);

  // Today's incidents per rule and node.
  const quor::Time now = quor::Time::Now();
  quor::IncidentFilter filter;
  filter.RootID = *network;
  filter.Start = dayStart(now);
  filter.Stop = now;
  // One page of at most 500 incidents; the counts and the short list below are made from these
  // alone.
  auto incidents = quorc.ListIncidents(quor::Page{0, 500}, filter);
  if (!incidents.ok()) return incidents.error();
  auto nodes = torvaneNodeInfo(s->rootID);
  if (!nodes.ok()) return nodes.error();
  std::vector<::master::SaIncidentCount> counts;
  std::unordered_map<std::string, size_t> byKey;
  for (const auto& inc : incidents->Incidents) {
    if (inc.NodeID == "-") continue;
    auto node = nodes->find(inc.NodeID);
    if (node == nodes->end()) continue;
    // The zero byte keeps rule and node apart. Without it rule "a" on node "bc" and rule "ab" on
    // node "c" would share the key "abc".
    std::string key = inc.RuleID;
    key.push_back('\0');
    key += inc.NodeID;
    // The map holds a position in counts and not a pointer, since the vector may move its elements
    // as it grows.
    if (auto it = byKey.find(key); it != byKey.end()) {
      counts[it->second].set_count(counts[it->second].count() + 1);
      continue;
    }
    // The size before the push is the position the new element will get, so this line has to stay
    // ahead of push_back.
    byKey.emplace(std::move(key), counts.size());
    ::master::SaIncidentCount c;
    c.set_rule_id(inc.RuleID);
    c.set_rule_name(inc.RuleName);
    c.set_node_id(inc.NodeID);
    c.set_count(1);
    counts.push_back(std::move(c));
    // Only the first incident of a rule and node pair gets here, so the short list shows up to
    // five different pairs and not five repeats of one.
    if (out.incidents_size() < 5) {
      auto* si = out.add_incidents();
      si->set_incident_id(inc.ID);
      si->set_rule_id(inc.RuleID);
      si->set_rule_name(inc.RuleName);
      si->set_node_id(inc.NodeID);
      si->set_node_name(node->second.name);
      si->set_level(inc.Level);
      si->set_time(wireMillis(inc.StartTime));
    }
  }
  // A stable sort keeps pairs with equal counts in the order they were first seen.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.count() > b.count(); });
  for (auto& c : counts) *out.add_incident_counts() = std::move(c);

  auto detections = detectionSeries();
  if (!detections.ok()) return detections.error();
  for (auto& d : detections->series) *out.add_detections() = std::move(d);
  for (auto& d : detections->days) out.add_detection_days(std::move(d));
  return nullptr;
}

quor::Err TorvaneServer::SituationExport(const CallContext& ctx, const ::master::SaExportRequest& req,
                                         ::master::SaExportResult& out) {
  auto s = eventSession(ctx, "situation.export");
  if (!s.ok()) return s.error();
  if (quor::Err e = checkTimeRange(req.start_time(), req.end_time(), "a time range is required", "at most 92 days"))
    return e;
  auto platform = scanPlatform();
  if (!platform.ok()) return platform.error();
  quor::QuorController& quorc = **platform;
  auto network = situationNetwork(quorc, s->rootID, req.network_id());
  if (!network.ok()) return network.error();
  quor::IncidentFilter filter;
  filter.RootID = *network;
  filter.Start = quor::Time::UnixMilli(req.start_time());
  filter.Stop = quor::Time::UnixMilli(req.end_time());
  // One read: the first page of the range.
  auto incidents = quorc.ListIncidents(quor::Page{0, kExportPageSize}, filter);
  if (!incidents.ok()) return incidents.error();
  auto nodes = torvaneNodeInfo(s->rootID);
  if (!nodes.ok()) return nodes.error();
  std::vector<ExportRow> rows;
  for (const auto& inc : incidents->Incidents) {
    auto node = nodes->find(inc.NodeID);
    // Incidents on nodes outside the service's nodes are dropped, so the row count sent back can
    // be lower than the number of incidents read.
    if (node == nodes->end()) continue;
    rows.push_back({inc.RuleName, node->second.name, inc.Level, inc.State, utcDateTime(inc.StartTime),
                    utcDateTime(inc.EndTime), inc.CloseReason});
  }
  out.set_rows(static_cast<int64_t>(rows.size()));
  out.set_content(plainCsv(kSituationColumns, rows));
  return nullptr;
}

}  // namespace torvane::grpcapi
