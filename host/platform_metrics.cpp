// The stand-in platform's service metrics and node operations.
#include <algorithm>
#include <set>

#include "host/platform.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using quor::Result;
using torvane::util::Errorf;

namespace {

struct Window {
  quor::Duration length;
  quor::Duration step;  // of the traffic series
};

// Each window has its own step, which bounds the traffic series: 1h by 5 minutes makes 12 steps,
// 24h by the hour 24, 7d by 6 hours 28. Empty text means 24h; other text is an error.
Result<Window> WindowOf(const std::string& text) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (text == "1h") return Window{hours(1), minutes(5)};
  if (text == "24h" || text.empty()) return Window{hours(24), hours(1)};
  if (text == "7d") return Window{hours(24 * 7), hours(6)};
  return Errorf("service metrics: unknown window %q", text);
}

// Ranks a level from 0 (info) to 5 (critical). An unknown level gets -1, equal to the starting
// rank of Risk, so it never replaces the level shown there.
int LevelRank(const std::string& level) {
  static const char* kOrder[] = {"info", "warn", "low", "medium", "high", "critical"};
  for (int i = 0; i < 6; ++i)
    if (level == kOrder[i]) return i;
  return -1;
}

// A missing or non-numeric value counts as 0, so one incomplete bucket does not stop a sum.
double Number(const std::map<std::string, quor::Value>& values, const std::string& key) {
  auto it = values.find(key);
  return it != values.end() && it->second.is_number() ? it->second.get<double>() : 0;
}

}  // namespace

// A set value makes GetServiceMetrics return it for any service, target and window, even ones it
// would otherwise refuse; nullopt restores the computed figures.
void StandInPlatform::SetServiceMetrics(std::optional<quor::MetricValues> values) {
  std::lock_guard lock(mu_);
  metrics_override_ = std::move(values);
}

Result<quor::MetricValues> StandInPlatform::GetServiceMetrics(const std::string& service,
                                                              const quor::MetricsTarget& target,
                                                              const std::string& window) {
  if (Err e = Enter("GetServiceMetrics", {service, target.NetworkID, target.NodeID, window})) return e;
  {
    std::lock_guard lock(mu_);
    if (metrics_override_) return *metrics_override_;
  }
  if (service != "quor") return Errorf("service metrics: only the platform's own metrics (\"quor\") are kept here");
  auto win = WindowOf(window);
  if (!win) return win.error();
  const quor::Time now = quor::Time::Now();
  const quor::Time since = now.Add(-win->length);

  // The target's nodes: one node, or a network with its subnetworks.
  std::vector<quor::Node> nodes;
  std::string root;
  {
    std::lock_guard lock(mu_);
    for (const auto& sn : seed_.nodes) {
      // A node ID takes precedence: the network is then ignored for the choice of nodes.
      bool in = target.NodeID.empty() ? InNetwork(sn.node.NetworkID, target.NetworkID, false)
                                      : sn.node.ID == target.NodeID;
      if (in) nodes.push_back(sn.node);
    }
    // The root above the network (walked with a bound: the seed refuses cycles).
    root = target.NetworkID;
    // Climbs ParentID until a network has none: from "leaf" under "mid" under "top", root goes
    // leaf, mid, top. An ID not in the seed ends the climb at once and is kept as it is.
    for (size_t guard = 0; guard <= seed_.networks.size(); ++guard) {
      auto it = std::find_if(seed_.networks.begin(), seed_.networks.end(),
                             [&](const quor::Network& n) { return n.ID == root; });
      if (it == seed_.networks.end() || it->ParentID.empty()) break;
      root = it->ParentID;
    }
    // A node carries its own RootID, which replaces the climb's result; an unknown node leaves
    // that result in place.
    if (!target.NodeID.empty() && !nodes.empty()) root = nodes.front().RootID;
  }
  std::map<std::string, std::string> names;
  std::vector<std::string> ids;
  int64_t offline = 0;
  for (const auto& n : nodes) {
    names[n.ID] = n.Name;
    ids.push_back(n.ID);
    if (!n.Online) ++offline;
  }

  quor::MetricValues out;
  out["nodes.total"] = static_cast<int64_t>(nodes.size());
  out["nodes.offline"] = offline;

  // Incidents of the target's nodes: open ones per node for the risk list,
  // the window's ones by service and by level.
  quor::IncidentFilter filter;
  filter.RootID = root;
  // Runs through Enter as an operation of its own, so a failure there fails the metrics too. The
  // filter names only the root, and nodes outside the target are dropped in the loop below;
  // incidents beyond the page of 10000 are not counted.
  auto incidents = ListIncidents(quor::Page{0, 10000}, filter);
  if (!incidents) return incidents.error();
  struct Risk {
    int rank = -1;
    std::string level = "none";
    int64_t open = 0;
  };
  std::map<std::string, Risk> risk;
  // Creates an entry for each node first, so that a node without open incidents is still listed,
  // with level none and 0 open.
  for (const auto& id : ids) risk[id];
  std::map<std::string, int64_t> by_service, by_level;
  for (const auto& inc : incidents->Incidents) {
    auto r = risk.find(inc.NodeID);
    if (r == risk.end()) continue;
    // Open incidents count for the risk whatever their start; the services and levels count by
    // start, open or not. With a 24h window, one begun three days ago and still open raises the
    // risk but enters neither count.
    if (inc.EndTime.IsZero()) {
      ++r->second.open;
      if (int rank = LevelRank(inc.Level); rank > r->second.rank) r->second.rank = rank, r->second.level = inc.Level;
    }
    if (inc.StartTime < since) continue;
    ++by_service[inc.Service.empty() ? ServiceName("") : inc.Service];
    ++by_level[inc.Level];
  }
  quor::Value risks = quor::Value::array();
  for (const auto& [id, r] : risk) risks.push_back({{"node_id", id}, {"level", r.level}, {"open", r.open}});
  out["risk"] = std::move(risks);
  std::vector<std::pair<std::string, int64_t>> services(by_service.begin(), by_service.end());
  // by_service is in name order and the sort is stable, so services with equal counts stay in name
  // order.
  std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  quor::Value svc = quor::Value::array();
  for (const auto& [name, count] : services) svc.push_back({{"service", name}, {"count", count}});
  out["incidents.by_service"] = std::move(svc);
  quor::Value levels = quor::Value::object();
  for (const auto& [level, count] : by_level) levels[level] = count;
  out["incidents.by_level"] = std::move(levels);

  // Traffic: per step of the window, the sum over nodes of each node's last figures.
  quor::Value traffic = quor::Value::array();
  quor::Value tops[3] = {quor::Value::array(), quor::Value::array(), quor::Value::array()};
  if (!ids.empty()) {
    quor::TSQuery q;
    q.TagsIn["node_id"] = ids;
    q.Start = since;
    q.Stop = now;
    auto coll = tsdb_->FindOrCreateCollection("traffic", {});
    if (!coll) return coll.error();
    quor::TSAggregation agg{{"in_bps", "out_bps"}, "last", {"node_id"}, win->step, "", false};
    auto series = (*coll)->Aggregate(q, agg);
    if (!series) return series.error();
    // Keyed by the bucket's start, so the nodes' buckets for one step add up: 100 and 250 in_bps
    // give 350. The map also puts the series in time order.
    std::map<int64_t, std::pair<double, double>> sums;
    for (const auto& b : series->Buckets) {
      auto& s = sums[b.Start.ToUnixMilli()];
      s.first += Number(b.Values, "in_bps");
      s.second += Number(b.Values, "out_bps");
    }
    for (const auto& [ms, s] : sums) traffic.push_back({{"time", ms}, {"in_bps", s.first}, {"out_bps", s.second}});

    // The busiest nodes by their latest figures in the window.
    auto res = tsdb_->FindOrCreateCollection("node_resources", {});
    if (!res) return res.error();
    quor::TSAggregation last{{"cpu", "mem", "load"}, "last", {"node_id"}, quor::Duration{0}, "", false};
    auto latest = (*res)->Aggregate(q, last);
    if (!latest) return latest.error();
    const char* fields[3] = {"cpu", "mem", "load"};
    for (int f = 0; f < 3; ++f) {
      std::vector<std::pair<double, std::string>> rows;
      // A node without the field is left out of the ranking, where Number alone would enter it as
      // 0.
      for (const auto& b : latest->Buckets)
        if (b.Values.count(fields[f])) rows.emplace_back(Number(b.Values, fields[f]), b.Group.at("node_id"));
      std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = 0; i < rows.size() && i < 10; ++i)
        tops[f].push_back({{"node_id", rows[i].second}, {"name", names[rows[i].second]}, {"value", rows[i].first}});
    }
  }
  out["traffic.series"] = std::move(traffic);
  out["top_cpu"] = std::move(tops[0]);
  out["top_mem"] = std::move(tops[1]);
  out["top_load"] = std::move(tops[2]);
  return out;
}

// Refusals of the whole call come back as the error; a problem with one target travels in that
// target's response, so the other targets still get theirs. Enter gets the length of the text, not
// the text itself.
Result<quor::OpsReplies> StandInPlatform::SendServiceOps(const std::string& service, quor::ServiceScope scope,
                                                         const std::vector<std::string>& targets, const std::string& op,
                                                         const std::string& text) {
  std::vector<std::string> args{ServiceName(service), std::to_string(static_cast<int>(scope)), op,
                                std::to_string(text.size())};
  args.insert(args.end(), targets.begin(), targets.end());
  if (Err e = Enter("SendServiceOps", std::move(args))) return e;
  if (scope != quor::ServiceScopeNode) return Errorf("stand-in platform: service operations go to nodes only");
  if (op.empty()) return Errorf("stand-in platform: a service operation needs a name");
  auto q = std::make_shared<quor::Channel<quor::OpsResponse>>();
  // Held through the loop because node points into seed_.nodes.
  std::lock_guard lock(mu_);
  // Each target answers once, at once; the queue closes after the last so
  // that a reader never waits on a node that cannot answer.
  for (const auto& id : targets) {
    quor::OpsResponse r;
    r.Timestamp = quor::Time::Now();
    r.NodeID = id;
    const SeedNode* node = nullptr;
    for (const auto& sn : seed_.nodes)
      if (sn.node.ID == id) node = &sn;
    // The order matters: node is dereferenced only once it is known to be found, and a node that
    // is both offline and without the service reports the missing service.
    if (!node) r.FrameworkError = Errorf("node %q is not known to the platform", id);
    else if (!node->runs_torvane) r.FrameworkError = Errorf("node %q does not run the service", id);
    else if (!node->node.Online) r.FrameworkError = Errorf("node %q is offline", id);
    else r.ServiceResponse = "accepted";
    q->Push(std::move(r));
  }
  q->Close();
  return q;
}

Err StandInPlatform::SeedPoints() {
  // Points are grouped before any write because the count below is taken per collection: written
  // one by one, the second point would find the first and be skipped.
  std::map<std::string, std::vector<quor::TSPoint>> by_collection;
  for (const auto& p : seed_.points) by_collection[p.collection].push_back(p.point);
  for (auto& [name, points] : by_collection) {
    auto coll = tsdb_->FindOrCreateCollection(name, {});
    if (!coll) return coll.error();
    // A collection is seeded once: a restart keeps what is there.
    auto n = (*coll)->Count({});
    if (!n) return n.error();
    if (*n > 0) continue;
    if (Err e = (*coll)->Write(points)) return e;
  }
  return nullptr;
}

}  // namespace host
