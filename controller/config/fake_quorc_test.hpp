// Test double of the platform controller for the mirror and node-message
// tests: networks and nodes from tables, per-call failures, and a call log.
// Configuration operations are applied to an in-memory table; their reply
// queues are closed at once unless a node is set to never answer.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostapi/controller.hpp"

namespace torvane::testing {

// Each call that touches the tables or the log takes mu_ and logs itself before any configured
// failure, so refused calls appear in Calls() too. The public fields are plain data: a test that
// accesses them directly takes no lock and must do so while no other thread is calling. OpsOf and
// SetOps are the locked way to reach the operations.
class FakeQuorController : public quor::QuorController {
 public:
  // --- what the platform holds ---
  std::map<std::string, quor::Network> networks;               // by ID; ParentID "" is a root
  std::map<std::string, std::vector<quor::Node>> nodes_of;     // network ID to its nodes
  std::vector<quor::Node> all_nodes;                           // GetNodesOfNetwork("", ...)
  std::map<std::string, std::vector<quor::ConfigOp>> ops;      // node ID to its operations
  // --- failures and oddities ---
  std::set<std::string> fail_nodes_of;    // network IDs whose node listing fails
  // Fails ListNetworks for every filter, unless the list_networks override is set, which is
  // consulted first.
  bool fail_list_networks = false;
  bool fail_all_nodes = false;
  std::set<std::string> fail_list_ops;    // node IDs
  std::set<std::string> refuse_push;      // node IDs
  std::set<std::string> never_answer;     // node IDs whose reply queue stays open
  std::map<std::string, std::vector<quor::OpsResponse>> replies;  // pushed before the queue closes
  // Lets the total disagree with the networks really held, to exercise a caller's paging: 10 with
  // three matches promises pages that come back empty.
  int64_t report_total = -1;              // when >= 0, the total reported for every page
  // Overrides ListNetworks entirely when set.
  std::function<quor::Result<quor::NetworkPage>(const quor::NetworkFilter&, const quor::Page&)> list_networks;
  quor::Err write_points_error;

  // Parallel to written_points_node: entry i of both comes from the same call.
  std::vector<std::vector<quor::EventPoint>> written_points;
  std::vector<std::string> written_points_node;

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  // Closes every queue that was held open.
  void AnswerAll() {
    // The queues are swapped out under the lock and closed after it is released, so mu_ is not
    // held during Close. A second call finds nothing left to close.
    std::vector<quor::OpsReplies> open;
    {
      std::lock_guard l(mu_);
      open.swap(open_);
    }
    for (auto& q : open) q->Close();
  }
  std::vector<quor::ConfigOp> OpsOf(const std::string& node) {
    std::lock_guard l(mu_);
    return ops[node];
  }
  void SetOps(const std::string& node, std::vector<quor::ConfigOp> list) {
    std::lock_guard l(mu_);
    ops[node] = std::move(list);
  }

  quor::Result<quor::LoggerSet> InitLogger() override { return quor::LoggerSet{}; }
  quor::Result<std::shared_ptr<quor::DocDBHandler>> InitDocDB(const std::string&) override {
    return quor::MakeError("no docdb");
  }
  quor::Result<std::shared_ptr<quor::TSDBHandler>> InitTSDB(const std::string&) override {
    return quor::MakeError("no tsdb");
  }
  quor::Result<std::shared_ptr<quor::Instance>> GetIAM() override { return quor::MakeError("no iam"); }
  quor::Result<std::vector<quor::AvailableService>> ListAvailableServices() override {
    return std::vector<quor::AvailableService>{};
  }
  quor::Result<std::vector<quor::Network>> GetNetworks() override { return std::vector<quor::Network>{}; }

  quor::Result<quor::NetworkPage> ListNetworks(const quor::NetworkFilter& f, const quor::Page& p) override {
    std::lock_guard l(mu_);
    // Gives lines such as "ListNetworks root 0 50" or "ListNetworks parent=n1 50 50", with offset
    // before limit.
    calls_.push_back("ListNetworks " + std::string(f.RootOnly ? "root" : "parent=" + f.ParentID) + " " +
                     std::to_string(p.Offset) + " " + std::to_string(p.Limit));
    // Runs with mu_ held, and the mutex is not recursive: the override must not call back into
    // this object's locking methods, or it deadlocks.
    if (list_networks) return list_networks(f, p);
    if (fail_list_networks) return quor::MakeError("networks unavailable");
    // The map is ordered by ID, so matches keep a stable order from page to page.
    std::vector<quor::Network> match;
    for (const auto& [id, n] : networks)
      if (f.RootOnly ? n.ParentID.empty() : n.ParentID == f.ParentID) match.push_back(n);
    quor::NetworkPage page;
    page.Total = report_total >= 0 ? report_total : static_cast<int64_t>(match.size());
    // With five matches, offset 4 and limit 2 give just the last one; an offset past the end gives
    // an empty page that still carries the total.
    for (int64_t i = p.Offset; i < static_cast<int64_t>(match.size()) && i < p.Offset + p.Limit; ++i)
      page.Networks.push_back(match[i]);
    return page;
  }

  quor::Result<quor::NodesOfNetwork> GetNodesOfNetwork(const std::string& network, bool with_sub,
                                                       bool service_only) override {
    std::lock_guard l(mu_);
    // The two flags are logged as digits, "10" meaning with_sub without service_only, but they do
    // not filter the nodes returned.
    calls_.push_back("GetNodesOfNetwork " + network + " " + (with_sub ? "1" : "0") + (service_only ? "1" : "0"));
    quor::NodesOfNetwork out;
    if (network.empty()) {
      if (fail_all_nodes) return quor::MakeError("nodes unavailable");
      out.Nodes = all_nodes;
      return out;
    }
    if (fail_nodes_of.count(network)) return quor::MakeError("network " + network + " unreachable");
    out.Nodes = nodes_of[network];
    return out;
  }

  quor::Result<std::vector<quor::ConfigOp>> ListConfigOps(const std::string& service, quor::ServiceScope scope,
                                                          const std::string& node) override {
    std::lock_guard l(mu_);
    calls_.push_back("ListConfigOps " + Scope(service, scope) + node);
    if (fail_list_ops.count(node)) return quor::MakeError("ops of " + node + " unavailable");
    return ops[node];
  }

  quor::Result<quor::OpsReplies> AddConfigOps(const std::string& service, quor::ServiceScope scope,
                                              const std::string& node,
                                              const std::vector<std::string>& texts) override {
    std::lock_guard l(mu_);
    std::string joined;
    // Each text is preceded by a bar, so two texts "a" and "b" are logged as "|a|b".
    for (const auto& t : texts) joined += "|" + t;
    calls_.push_back("AddConfigOps " + Scope(service, scope) + node + " " + joined);
    // Refusal comes after logging and before the table changes, so a refused push leaves the
    // node's operations as they were.
    if (refuse_push.count(node)) return quor::MakeError("push refused");
    // The counter is shared by all nodes and raised before use: the first ID is "op101", and
    // deleted IDs are not handed out again.
    for (const auto& t : texts) ops[node].push_back(quor::ConfigOp{"op" + std::to_string(++next_id_), t, "svc"});
    return Replies(node);
  }

  quor::Result<quor::OpsReplies> UpdateConfigOp(const std::string& service, quor::ServiceScope scope,
                                                const std::string& node, const std::string& op_id,
                                                const std::string& text) override {
    std::lock_guard l(mu_);
    calls_.push_back("UpdateConfigOp " + Scope(service, scope) + node + " " + op_id + " |" + text);
    if (refuse_push.count(node)) return quor::MakeError("push refused");
    // An unknown ID changes nothing and is no error; the caller still gets a reply queue.
    for (auto& op : ops[node])
      if (op.ID == op_id) op.ConfigParams = text;
    return Replies(node);
  }

  quor::Result<quor::OpsReplies> DeleteConfigOps(const std::string& service, quor::ServiceScope scope,
                                                 const std::string& node,
                                                 const std::vector<std::string>& op_ids) override {
    std::lock_guard l(mu_);
    std::string joined;
    for (const auto& id : op_ids) joined += " " + id;
    calls_.push_back("DeleteConfigOps " + Scope(service, scope) + node + joined);
    if (refuse_push.count(node)) return quor::MakeError("push refused");
    auto& list = ops[node];
    // IDs that match no operation are skipped silently.
    for (const auto& id : op_ids)
      std::erase_if(list, [&](const quor::ConfigOp& op) { return op.ID == id; });
    return Replies(node);
  }

  quor::Err WriteAudit(const std::string&, const quor::AuditEvent&) override { return nullptr; }
  quor::Err WriteEventPoints(const std::string& node, const std::vector<quor::EventPoint>& points) override {
    std::lock_guard l(mu_);
    calls_.push_back("WriteEventPoints " + std::to_string(points.size()));
    written_points_node.push_back(node);
    // The points are recorded even when write_points_error is set, so a test can inspect what a
    // failed write carried.
    written_points.push_back(points);
    return write_points_error;
  }

  quor::Err SetResyncHandler(ResyncHandler handler) override {
    std::lock_guard l(mu_);
    // Replaces the earlier handler; passing an empty one withdraws it.
    resync_ = std::move(handler);
    return nullptr;
  }
  // The handler registered for passes on request; empty when withdrawn.
  ResyncHandler Resync() {
    std::lock_guard l(mu_);
    return resync_;
  }

 private:
  // Anything but this service at node scope is a fault of the caller; the log shows it.
  static std::string Scope(const std::string& service, quor::ServiceScope scope) {
    // An empty service at node scope yields an empty prefix, so expected log lines stay short; a
    // service "x" would show as "service=x ".
    std::string s;
    if (!service.empty()) s += "service=" + service + " ";
    if (scope != quor::ServiceScopeNode) s += "scope=" + std::to_string(static_cast<int>(scope)) + " ";
    return s;
  }
  // The caller must hold mu_, since this reads replies and may append to open_. Prepared replies
  // are queued first in either case, so a node that never answers can still deliver some before
  // its queue stays open.
  quor::OpsReplies Replies(const std::string& node) {
    auto q = std::make_shared<quor::Channel<quor::OpsResponse>>();
    for (const auto& r : replies[node]) q->Push(r);
    if (never_answer.count(node))
      open_.push_back(q);
    else
      q->Close();
    return q;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  // Shares ownership of the unanswered queues with their receivers, so that AnswerAll can close
  // them later.
  std::vector<quor::OpsReplies> open_;
  ResyncHandler resync_;
  int next_id_ = 100;
};

}  // namespace torvane::testing
