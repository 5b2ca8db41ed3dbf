/*
 * Answers a service's controller calls from seed data held in memory and from SQLite stores, and
 * lets tests script those answers. Create opens the stores, fills the empty ones from the seed and
 * reloads saved state before anyone gets the object. A typical interface method first passes
 * through Enter, which runs a pending test action, logs the call and may return a scripted
 * failure; only then does it read the seed or hand the work to a store. One non-recursive mutex,
 * mu_, guards the changeable in-memory state. Helpers such as Enter, Reply, KnowsNode and IsSuper
 * lock it themselves, so they must be called with it free.
 */
#include "host/platform.hpp"

#include <algorithm>

#include "host/platform_errors.hpp"
#include "utils/format.hpp"

namespace host {
namespace {

// Drops the oldest entries once `v` holds a quarter more than `keep`.
template <class V>
void KeepNewest(V& v, size_t keep) {
  // Waiting for the extra quarter spreads the cost of erasing from the front over many appends.
  // With keep at 10000 nothing happens up to 12500 entries; at 12501 the oldest 2501 go and 10000
  // stay. Callers must therefore expect up to a quarter more than keep.
  if (v.size() > keep + keep / 4) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace

using quor::Err;
using quor::Result;
using torvane::util::Errorf;
using torvane::util::Sprintf;

namespace {

// The seed's audit records go in once, into a store that holds none yet, so
// a restart does not repeat them.
Err SeedAudits(const Seed& seed, const std::string& service, AuditStore& store) {
  if (seed.audits.empty()) return nullptr;
  auto count = store.Count();
  if (!count) return count.error();
  // One stored record of whatever origin is enough to skip the seed, so the audit log is either
  // seeded whole or left alone.
  if (*count > 0) return nullptr;
  std::vector<quor::AuditRecord> records;
  // Read once for the whole batch, so the gaps between the seeded records are exactly the
  // differences of their ages.
  const quor::Time now = quor::Time::Now();
  for (const auto& a : seed.audits) {
    quor::AuditRecord r;
    r.Event = a.event;
    // The seed gives ages, not dates: an age of two hours becomes a time two hours before this
    // start, so seeded records look recent whenever the host first runs.
    r.Event.Time_ = now.Add(-a.age);
    r.Service = service;
    r.RootID = a.root;
    r.NodeID = a.event.NodeID;
    records.push_back(std::move(r));
  }
  return store.Append(records);
}

// The log store in the platform's file; the seed's records go in when it is empty.
Result<std::shared_ptr<LogStore>> OpenLogStore(const Seed& seed, const std::string& path, const LogStoreOptions& o) {
  auto logs = LogStore::Open(path, o);
  if (!logs) return logs.error();
  if ((*logs)->Count() == 0 && !seed.logs.empty()) {
    std::vector<StoredLogRecord> records;
    for (const auto& l : seed.logs) records.push_back({l.root_id, l.item, l.record});
    if (Err e = (*logs)->Append(records)) return e;
  }
  return logs;
}

// Maps each address to its node's ID and root ID. emplace keeps the first entry, so when two nodes
// claim one address the node listed earlier in the seed wins, and within a node the interfaces
// come before the extra addresses.
std::map<std::string, std::pair<std::string, std::string>> AddressesOf(const Seed& seed) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& n : seed.nodes) {
    for (const auto& [name, iface] : n.node.Info.Interfaces)
      if (!iface.Address.empty()) out.emplace(iface.Address, std::make_pair(n.node.ID, n.node.RootID));
    for (const auto& a : n.addresses) out.emplace(a, std::make_pair(n.node.ID, n.node.RootID));
  }
  return out;
}

}  // namespace

// Builds the platform in a fixed order: open the stores, seed audits and logs, construct, then
// seed points, load stored operations and seed events. An error at any step is returned at once,
// and the caller never sees a half-prepared platform.
Result<std::shared_ptr<StandInPlatform>> StandInPlatform::Create(Seed seed, PlatformOptions options) {
  auto db = SqliteDocDB::Open(options.docdb_path, options.service);
  if (!db) return db.error();
  auto ts = SqliteTSDB::Open(options.tsdb_path, options.service);
  if (!ts) return ts.error();
  auto audit = AuditStore::Open(options.docdb_path);
  if (!audit) return audit.error();
  // Audits and logs are seeded from the local seed and options, so both steps must stay ahead of
  // the constructor call that moves those objects away.
  if (Err e = SeedAudits(seed, options.service, **audit)) return e;
  auto logs = OpenLogStore(seed, options.docdb_path, options.logs);
  if (!logs) return logs.error();
  auto store = PlatformStore::Open(options.docdb_path);
  if (!store) return store.error();
  auto events = EventStore::Open(options.docdb_path);
  if (!events) return events.error();
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new and handed to the shared_ptr directly.
  std::shared_ptr<StandInPlatform> p(new StandInPlatform(std::move(seed), std::move(options), *db, *ts,
                                                         std::move(audit).value(), *logs, std::move(store).value(),
                                                         std::move(events).value()));
  // From here on p is the only owner, so returning an error destroys the platform and releases
  // what it holds.
  if (Err e = p->SeedPoints()) return e;
  if (Err e = p->LoadStoredState()) return e;
  if (Err e = p->SeedEvents()) return e;
  return p;
}

StandInPlatform::StandInPlatform(Seed seed, PlatformOptions options, std::shared_ptr<SqliteDocDB> docdb,
                                 std::shared_ptr<SqliteTSDB> tsdb, std::unique_ptr<AuditStore> audit,
                                 std::shared_ptr<LogStore> logs, std::unique_ptr<PlatformStore> store,
                                 std::unique_ptr<EventStore> events)
    : seed_(std::move(seed)),
      options_(std::move(options)),
      docdb_(std::move(docdb)),
      tsdb_(std::move(tsdb)),
      audit_(std::move(audit)),
      events_(std::move(events)),
      logs_(std::move(logs)),
      store_(std::move(store)) {
  // The body has to read the members options_ and seed_, because the parameters with similar names
  // have already been moved from.
  sink_ = options_.log_sink ? options_.log_sink : std::make_shared<LogSink>();
  node_of_address_ = AddressesOf(seed_);
}

// Common entry of the interface methods. A null result means the caller goes on with its real
// work. The lock is released on return, so a caller that needs the guarded state must lock again,
// and another thread may have changed that state in between.
Err StandInPlatform::Enter(const std::string& op, std::vector<std::string> args) {
  // Runs before the call is logged, so calls that the action itself makes to the platform appear
  // in the log ahead of this one.
  if (std::function<void()> action = TakeBefore(op)) action();  // outside the lock: it may call the platform
  std::lock_guard lock(mu_);
  Err failure;
  // Predicates run with mu_ held, so they must not call the platform. They see the arguments
  // before the log takes them by move, and when several match, the error registered last is kept.
  for (const auto& f : failures_when_)
    if (f.op == op && f.when(args)) failure = f.err;
  // Logged before a failure is returned, so failed calls show up in Calls as well.
  if (options_.record_calls) calls_.push_back({op, std::move(args)});
  // Failures rank in this order: the one-time failure, then the standing one for the operation,
  // then the conditional one. With both FailOnce and SetFailure set for an operation, the first
  // call returns the one-time error and the next the standing error.
  if (auto it = fail_once_.find(op); it != fail_once_.end()) {
    Err e = it->second;
    fail_once_.erase(it);
    return e;
  }
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return failure;
}

std::vector<Call> StandInPlatform::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> StandInPlatform::CallsOf(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

void StandInPlatform::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void StandInPlatform::SetFailure(const std::string& op, Err err) {
  std::lock_guard lock(mu_);
  if (err) failures_[op] = err;
  else failures_.erase(op);
}

void StandInPlatform::FailOnce(const std::string& op, Err err) {
  std::lock_guard lock(mu_);
  // A second FailOnce before the operation is called replaces the first; they do not queue up.
  fail_once_[op] = err;
}

void StandInPlatform::BeforeNext(const std::string& op, std::function<void()> action) {
  std::lock_guard lock(mu_);
  before_[op] = std::move(action);
}

// Hands over the pending action, or an empty function when there is none. The entry is erased
// before the action runs, so an action that calls the same operation does not trigger itself
// again.
std::function<void()> StandInPlatform::TakeBefore(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = before_.find(op);
  if (it == before_.end()) return nullptr;
  std::function<void()> action = std::move(it->second);
  before_.erase(it);
  return action;
}

void StandInPlatform::SetFailureWhen(const std::string& op, std::function<bool(const std::vector<std::string>&)> when,
                                     Err err) {
  std::lock_guard lock(mu_);
  failures_when_.push_back({op, std::move(when), std::move(err)});
}

void StandInPlatform::SetNetworkAnswer(NetworkAnswer answer) {
  std::lock_guard lock(mu_);
  network_answer_ = std::move(answer);
}

void StandInPlatform::HoldReplies(const std::string& node_id, bool hold) {
  std::lock_guard lock(mu_);
  // Affects replies made from now on. Switching the hold off does not close queues that are
  // already held; ReleaseHeldReplies does that.
  hold_[node_id] = hold;
}

void StandInPlatform::ReleaseHeldReplies() {
  // The held queues are swapped out under the lock and closed after it is released, so closing
  // never runs with mu_ held. The swap also leaves held_ empty, ready for new holds.
  std::vector<quor::OpsReplies> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& q : held) q->Close();
}

void StandInPlatform::SetReplies(const std::string& node_id, std::vector<quor::OpsResponse> replies) {
  std::lock_guard lock(mu_);
  replies_[node_id] = std::move(replies);
}

Err StandInPlatform::SetConfigOps(const std::string& node_id, const std::vector<quor::ConfigOp>& ops) {
  std::lock_guard lock(mu_);
  // The store is written first: if it fails, the copy in memory still matches what is on disk.
  // AddConfigOps, UpdateConfigOp and DeleteConfigOps keep the same order.
  if (Err e = store_->ReplaceConfigOps(node_id, ops)) return e;
  config_ops_[node_id] = ops;
  return nullptr;
}

StandInPlatform::ResyncHandler StandInPlatform::CurrentResyncHandler() const {
  std::lock_guard lock(mu_);
  return resync_;
}

void StandInPlatform::SetIdentity(std::shared_ptr<quor::Instance> iam) {
  std::lock_guard lock(mu_);
  iam_ = std::move(iam);
}

void StandInPlatform::SetLoggers(quor::LoggerSet loggers) {
  std::lock_guard lock(mu_);
  loggers_ = std::move(loggers);
}

void StandInPlatform::SetServices(std::vector<quor::AvailableService> services) {
  std::lock_guard lock(mu_);
  seed_.services = std::move(services);
}

void StandInPlatform::CloseDatabase() {
  docdb_->Close();
  audit_->Close();
  logs_->Close();
  events_->Close();
  tsdb_->Close();
  store_->Close();
}

// A store that cannot be read gives an empty list here, not an error, so an empty result alone
// does not prove that nothing was recorded.
std::vector<std::pair<std::string, quor::AuditEvent>> StandInPlatform::Audits() const {
  std::vector<std::pair<std::string, quor::AuditEvent>> out;
  auto all = audit_->All();
  if (!all) return out;
  for (auto& r : *all) out.emplace_back(std::move(r.RootID), std::move(r.Event));
  return out;
}

// Returns a copy taken under the lock. It can hold up to 12500 points, because KeepNewest trims
// only beyond a quarter over kKeptInMemory.
std::vector<std::pair<std::string, quor::EventPoint>> StandInPlatform::EventPoints() const {
  std::lock_guard lock(mu_);
  return points_;
}

std::map<std::string, std::vector<quor::ConfigOp>> StandInPlatform::ConfigOps() const {
  std::lock_guard lock(mu_);
  return config_ops_;
}

// An empty service name stands for the host's own service. The configuration methods log the
// resolved name, so a test sees the same arguments whether the caller gave the name or left it
// out.
std::string StandInPlatform::ServiceName(const std::string& service) const {
  return service.empty() ? options_.service : service;
}

Result<quor::LoggerSet> StandInPlatform::InitLogger() {
  if (Err e = Enter("InitLogger", {})) return e;
  std::lock_guard lock(mu_);
  if (loggers_) return *loggers_;
  return MakeLoggers(sink_);
}

Result<std::shared_ptr<quor::DocDBHandler>> StandInPlatform::InitDocDB(const std::string& name) {
  if (Err e = Enter("InitDocDB", {name})) return e;
  // The service's own name and an empty name both lead to the one shared handler; another name
  // gets a sibling of it.
  if (name.empty() || name == options_.service) return std::shared_ptr<quor::DocDBHandler>(docdb_);
  return std::shared_ptr<quor::DocDBHandler>(docdb_->Sibling(name));
}

Result<std::shared_ptr<quor::TSDBHandler>> StandInPlatform::InitTSDB(const std::string& name) {
  if (Err e = Enter("InitTSDB", {name})) return e;
  std::string key = name.empty() ? options_.service : name;
  std::lock_guard lock(mu_);
  // Handlers are cached by resolved name, so repeated calls share one. With the default options,
  // an empty name and "torvane" use the same entry.
  auto& db = tsdbs_[key];
  if (!db) db = key == options_.service ? tsdb_ : tsdb_->Sibling(key);
  return db;
}

Result<std::shared_ptr<quor::Instance>> StandInPlatform::GetIAM() {
  if (Err e = Enter("GetIAM", {})) return e;
  std::lock_guard lock(mu_);
  if (!iam_) return Errorf("identity service is not available on this host");
  return iam_;
}

Result<std::vector<quor::AvailableService>> StandInPlatform::ListAvailableServices() {
  if (Err e = Enter("ListAvailableServices", {})) return e;
  std::lock_guard lock(mu_);
  return seed_.services;
}

Result<std::vector<quor::Network>> StandInPlatform::GetNetworks() {
  if (Err e = Enter("GetNetworks", {})) return e;
  std::lock_guard lock(mu_);
  std::vector<quor::Network> roots;
  for (const auto& n : seed_.networks)
    if (n.ParentID.empty()) roots.push_back(n);
  return roots;
}

Result<quor::NetworkPage> StandInPlatform::ListNetworks(const quor::NetworkFilter& filter, const quor::Page& page) {
  // A flag that is off is logged as an empty string, not left out, so each argument keeps its
  // position for CallsOf and for the predicates of SetFailureWhen.
  if (Err e = Enter("ListNetworks", {filter.RootOnly ? "root" : "", filter.ParentID, std::to_string(page.Offset),
                                     std::to_string(page.Limit)}))
    return e;
  std::lock_guard lock(mu_);
  // The scripted answer replaces filtering and paging altogether, so it has to apply both itself
  // if the test needs them. It runs with mu_ held and must not call back into the platform.
  if (network_answer_) return network_answer_(filter, page);
  std::vector<quor::Network> all;
  // The conditions add up: a network must pass each one that is set, and an empty ParentID or ID
  // list sets none.
  for (const auto& n : seed_.networks) {
    if (filter.RootOnly && !n.ParentID.empty()) continue;
    if (!filter.ParentID.empty() && n.ParentID != filter.ParentID) continue;
    if (!filter.IDs.empty() && std::find(filter.IDs.begin(), filter.IDs.end(), n.ID) == filter.IDs.end()) continue;
    all.push_back(n);
  }
  quor::NetworkPage out;
  // Total counts the matches before paging, so a caller can tell how many pages there are even
  // when this page is empty.
  out.Total = static_cast<int64_t>(all.size());
  // A negative offset counts as 0, and a limit of 0 or less means no limit. With 5 matches, offset
  // 3 and limit 10, the page holds the entries at index 3 and 4 and Total is 5.
  size_t from = static_cast<size_t>(std::max<int64_t>(0, page.Offset));
  size_t count = page.Limit > 0 ? static_cast<size_t>(page.Limit) : all.size();
  for (size_t i = from; i < all.size() && out.Networks.size() < count; ++i) out.Networks.push_back(all[i]);
  return out;
}

// Tells whether a node's network is the given one or lies below it; an empty network matches all
// nodes. Takes no lock, because GetNodesOfNetwork and ListLogs call it with mu_ already held.
bool StandInPlatform::InNetwork(const std::string& node_network, const std::string& network, bool direct_only) const {
  if (network.empty() || node_network == network) return true;
  if (direct_only) return false;
  std::string cur = node_network;
  // Climbs one parent per round. For a node in C, with C under B and B under A, asking for A finds
  // B in the first round and A in the second. The guard ends the climb if the parent links form a
  // cycle, and an unknown or root network gives an empty parent, which ends it too.
  for (size_t guard = 0; guard <= seed_.networks.size() && !cur.empty(); ++guard) {
    std::string parent;
    for (const auto& n : seed_.networks)
      if (n.ID == cur) parent = n.ParentID;
    if (parent == network) return true;
    cur = parent;
  }
  return false;
}

Result<quor::NodesOfNetwork> StandInPlatform::GetNodesOfNetwork(const std::string& network, bool direct_only,
                                                              bool service_nodes_only) {
  if (Err e = Enter("GetNodesOfNetwork", {network, direct_only ? "direct" : "", service_nodes_only ? "service" : ""}))
    return e;
  std::lock_guard lock(mu_);
  quor::NodesOfNetwork out;
  for (const auto& sn : seed_.nodes) {
    if (!InNetwork(sn.node.NetworkID, network, direct_only)) continue;
    if (service_nodes_only && !sn.runs_torvane) continue;
    out.Nodes.push_back(sn.node);
  }
  return out;
}

Result<std::vector<quor::ConfigOp>> StandInPlatform::ListConfigOps(const std::string& service, quor::ServiceScope scope,
                                                                   const std::string& scope_id) {
  if (Err e = Enter("ListConfigOps", {ServiceName(service), std::to_string(static_cast<int>(scope)), scope_id})) return e;
  std::lock_guard lock(mu_);
  // Only node-scope operations are kept, so another scope reads as an empty list, as does a node
  // without operations.
  if (scope != quor::ServiceScopeNode) return std::vector<quor::ConfigOp>{};
  auto it = config_ops_.find(scope_id);
  return it == config_ops_.end() ? std::vector<quor::ConfigOp>{} : it->second;
}

// Builds the reply queue of a configuration change: the scripted replies for the node, or a single
// "ok". Locks mu_ itself, so the callers close their own locked block before calling it.
Result<quor::OpsReplies> StandInPlatform::Reply(const std::string& node_id) {
  auto q = std::make_shared<quor::Channel<quor::OpsResponse>>();
  std::lock_guard lock(mu_);
  if (auto it = replies_.find(node_id); it != replies_.end()) {
    for (const auto& r : it->second) q->Push(r);
  } else {
    quor::OpsResponse r;
    r.Timestamp = quor::Time::Now();
    r.NodeID = node_id;
    r.ServiceResponse = "ok";
    q->Push(r);
  }
  // A held queue already contains its replies but stays open, so a reader sees them and then no
  // end. The shared pointer in held_ is what ReleaseHeldReplies later closes.
  if (hold_[node_id]) held_.push_back(q);
  else q->Close();
  return q;
}

Result<quor::OpsReplies> StandInPlatform::AddConfigOps(const std::string& service, quor::ServiceScope scope,
                                                     const std::string& scope_id,
                                                     const std::vector<std::string>& texts) {
  // The texts follow the three fixed arguments, so two texts give five arguments, with the texts
  // at index 3 and 4. DeleteConfigOps lays out its identifiers the same way.
  std::vector<std::string> args{ServiceName(service), std::to_string(static_cast<int>(scope)), scope_id};
  args.insert(args.end(), texts.begin(), texts.end());
  if (Err e = Enter("AddConfigOps", std::move(args))) return e;
  if (scope != quor::ServiceScopeNode) return Errorf("stand-in platform: only node-scope operations are kept");
  {
    std::lock_guard lock(mu_);
    // The lock spans both the store write and the change in memory, so concurrent changes reach
    // the two in the same order. What is appended is what the store returned, not the raw texts.
    auto added = store_->AddConfigOps(scope_id, texts);
    if (!added) return added.error();
    auto& ops = config_ops_[scope_id];
    ops.insert(ops.end(), added->begin(), added->end());
  }
  return Reply(scope_id);
}

Result<quor::OpsReplies> StandInPlatform::UpdateConfigOp(const std::string& service, quor::ServiceScope scope,
                                                       const std::string& scope_id, const std::string& op_id,
                                                       const std::string& text) {
  if (Err e = Enter("UpdateConfigOp",
                    {ServiceName(service), std::to_string(static_cast<int>(scope)), scope_id, op_id, text}))
    return e;
  {
    std::lock_guard lock(mu_);
    auto& ops = config_ops_[scope_id];
    auto it = std::find_if(ops.begin(), ops.end(), [&](const quor::ConfigOp& o) { return o.ID == op_id; });
    if (it == ops.end()) return Errorf("config operation %q not found on node %q", op_id, scope_id);
    if (Err e = store_->UpdateConfigOp(scope_id, op_id, text)) return e;
    it->ConfigParams = text;
  }
  return Reply(scope_id);
}

Result<quor::OpsReplies> StandInPlatform::DeleteConfigOps(const std::string& service, quor::ServiceScope scope,
                                                        const std::string& scope_id,
                                                        const std::vector<std::string>& op_ids) {
  std::vector<std::string> args{ServiceName(service), std::to_string(static_cast<int>(scope)), scope_id};
  args.insert(args.end(), op_ids.begin(), op_ids.end());
  if (Err e = Enter("DeleteConfigOps", args)) return e;
  {
    std::lock_guard lock(mu_);
    // The store refuses the whole call for an unknown identifier, and so does memory.
    if (Err e = store_->DeleteConfigOps(scope_id, op_ids)) return e;
    auto& ops = config_ops_[scope_id];
    for (const auto& id : op_ids) {
      auto it = std::find_if(ops.begin(), ops.end(), [&](const quor::ConfigOp& o) { return o.ID == id; });
      // An identifier listed twice is gone by its second turn, so the missing entry is passed
      // over.
      if (it != ops.end()) ops.erase(it);
    }
  }
  return Reply(scope_id);
}

// ---- audit: the records and saved filters live in the audit store -------------------

Err StandInPlatform::WriteAudit(const std::string& root_network, const quor::AuditEvent& event) {
  if (Err e = Enter("WriteAudit", {root_network, event.EventType, std::to_string(event.Operation)})) return e;
  quor::AuditRecord r;
  r.Event = event;
  // The service comes from the options, not from the caller, as it does for the seeded audit
  // records.
  r.Service = options_.service;
  r.RootID = root_network;
  r.NodeID = event.NodeID;
  return audit_->Append({r});
}

Result<quor::AuditRecordPage> StandInPlatform::ListAuditRecords(const quor::Page& page,
                                                                const quor::AuditFilter& filter) {
  if (Err e = Enter("ListAuditRecords", {std::to_string(page.Offset), std::to_string(page.Limit)})) return e;
  return audit_->List(page, filter);
}

Result<quor::AuditSummary> StandInPlatform::SummarizeAudit(quor::Duration bucket, int top,
                                                           const quor::AuditFilter& filter) {
  if (Err e = Enter("SummarizeAudit", {std::to_string(bucket.count()), std::to_string(top)})) return e;
  return audit_->Summarize(bucket, top, filter);
}

Result<int64_t> StandInPlatform::ExportAuditRecords(const std::string& format, const quor::ContentWriter& out,
                                                    const quor::AuditFilter& filter) {
  if (Err e = Enter("ExportAuditRecords", {format})) return e;
  return audit_->Export(format, out, filter);
}

Result<std::vector<quor::SavedAuditFilter>> StandInPlatform::ListAuditFilters(const std::string& scope,
                                                                              const std::string& root) {
  if (Err e = Enter("ListAuditFilters", {scope, root})) return e;
  return audit_->ListFilters(scope, root);
}

Result<quor::SavedAuditFilter> StandInPlatform::SaveAuditFilter(const quor::SavedAuditFilter& filter) {
  if (Err e = Enter("SaveAuditFilter", {filter.ID, filter.Scope, filter.RootID})) return e;
  return audit_->SaveFilter(filter);
}

Err StandInPlatform::DeleteAuditFilter(const std::string& scope, const std::string& root, const std::string& id) {
  if (Err e = Enter("DeleteAuditFilter", {scope, root, id})) return e;
  return audit_->DeleteFilter(scope, root, id);
}

Err StandInPlatform::WriteEventPoints(const std::string& node_id, const std::vector<quor::EventPoint>& points) {
  if (Err e = Enter("WriteEventPoints", {node_id, std::to_string(points.size())})) return e;
  // The service's event points are its time series, one collection per item.
  std::map<std::string, std::vector<quor::TSPoint>> by_item;
  quor::Time now = quor::Time::Now();
  for (const auto& p : points) {
    if (p.Item.empty()) continue;
    // Points without a time share the single moment read above. The fallback applies to the time
    // series only; the copy kept in points_ keeps its zero time.
    by_item[p.Item].push_back({p.Time_.IsZero() ? now : p.Time_, p.Tags, p.Fields});
  }
  for (const auto& [item, pts] : by_item) {
    auto coll = tsdb_->FindOrCreateCollection(item, {});
    if (!coll) return coll.error();
    // A failure ends the call before points_ is touched, while collections written earlier in the
    // loop keep their points.
    if (Err e = (*coll)->Write(pts)) return e;
  }
  std::lock_guard lock(mu_);
  // Takes in the points without an item too, which the time series left out, so tests can see
  // everything the service sent.
  for (const auto& p : points) points_.emplace_back(node_id, p);
  KeepNewest(points_, kKeptInMemory);
  return nullptr;
}

// ---- Collected logs, log parsers and system-log collection ------------------------------

Result<quor::LogRecordPage> StandInPlatform::ListLogs(const quor::Page& page, const quor::LogQuery& query) {
  if (Err e = Enter("ListLogs", {query.RootID, std::to_string(query.NodeIDs.size()), std::to_string(page.Offset),
                                 std::to_string(page.Limit)}))
    return e;
  // Works on a copy, since the caller's query is const and the node list may be narrowed.
  quor::LogQuery q = query;
  if (!q.NetworkID.empty()) {
    // A network narrows the nodes to those in it (with its subnetworks when asked).
    std::lock_guard lock(mu_);
    std::vector<std::string> kept;
    for (const auto& id : q.NodeIDs)
      for (const auto& sn : seed_.nodes)
        if (sn.node.ID == id && InNetwork(sn.node.NetworkID, q.NetworkID, !q.Subnetworks)) kept.push_back(id);
    q.NodeIDs = std::move(kept);
  }
  return logs_->List(page, q);
}

Result<std::vector<quor::LogParser>> StandInPlatform::ListLogParsers() {
  if (Err e = Enter("ListLogParsers", {})) return e;
  return logs_->ListParsers();
}

Result<quor::LogParser> StandInPlatform::SaveLogParser(const quor::LogParser& parser) {
  if (Err e = Enter("SaveLogParser", {parser.ID, parser.Name})) return e;
  // Checked after Enter, so a refused call is still logged and a scripted failure takes precedence
  // over this error.
  if (!IsSuper()) return PlatformError("quor.service.not_super", "only the super service writes log parsers");
  return logs_->SaveParser(parser);
}

Err StandInPlatform::DeleteLogParser(const std::string& id) {
  if (Err e = Enter("DeleteLogParser", {id})) return e;
  if (!IsSuper()) return PlatformError("quor.service.not_super", "only the super service writes log parsers");
  return logs_->DeleteParser(id);
}

// The first entry with the host's service name decides, and a service missing from the list is not
// super. SetServices can change the answer while the host runs.
bool StandInPlatform::IsSuper() const {
  std::lock_guard lock(mu_);
  for (const auto& s : seed_.services)
    if (s.Name == options_.service) return s.Super;
  return false;
}

Err StandInPlatform::KnownNode(const std::string& node) const {
  if (KnowsNode(node)) return nullptr;
  return PlatformError("quor.node.not_found", "node " + torvane::util::Quote(node) + " not found", {{"nodeId", node}});
}

Result<quor::LogCollection> StandInPlatform::GetNodeLogCollection(const std::string& node) {
  if (Err e = Enter("GetNodeLogCollection", {node})) return e;
  if (Err e = KnownNode(node)) return e;
  return logs_->GetCollection(node);
}

Err StandInPlatform::SetNodeLogCollection(const std::string& node, const quor::LogCollection& setting) {
  if (Err e = Enter("SetNodeLogCollection", {node, setting.RemoteProtocol, std::to_string(setting.RemotePort)}))
    return e;
  if (Err e = KnownNode(node)) return e;
  return logs_->SetCollection(node, setting);
}

std::optional<std::pair<std::string, std::string>> StandInPlatform::NodeOfAddress(const std::string& address) const {
  // Fixed at creation: read without the lock.
  auto it = node_of_address_.find(address);
  if (it == node_of_address_.end()) return std::nullopt;
  return it->second;
}

// --- The console's side ---

Err StandInPlatform::LoadStoredState() {
  // Replaces the whole map with what the store holds, which is how configuration operations
  // survive a restart on the same file. Create calls it before the platform is shared, so no newer
  // change can be lost.
  auto ops = store_->LoadConfigOps();
  if (!ops) return ops.error();
  std::lock_guard lock(mu_);
  config_ops_ = std::move(*ops);
  return nullptr;
}

Err StandInPlatform::SetResyncHandler(ResyncHandler handler) {
  // The handler is tested for the log before it is moved below. An empty one is stored as well,
  // and RequestResync then reports that no loop is registered.
  if (Err e = Enter("SetResyncHandler", {handler ? "set" : "withdrawn"})) return e;
  std::lock_guard lock(mu_);
  resync_ = std::move(handler);
  return nullptr;
}

Err StandInPlatform::RequestResync(ResyncDone done) {
  ResyncHandler handler;
  {
    std::lock_guard lock(mu_);
    // Copied so that the handler can be called after unlocking. A pass already under way thus
    // keeps its handler alive if the service withdraws it meanwhile.
    handler = resync_;
  }
  if (!handler) return Errorf("the controller runs no reconcile loop");
  handler(std::move(done));  // called outside the lock: the service may answer at once
  return nullptr;
}

bool StandInPlatform::KnowsNode(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(seed_.nodes.begin(), seed_.nodes.end(), [&](const auto& n) { return n.node.ID == node_id; });
}

Err StandInPlatform::ApplyOps(quor::ServiceScope scope, const std::vector<std::string>& targets,
                              const std::string& operation, const std::string& text) {
  if (Err e = Enter("ApplyOps", {std::to_string(static_cast<int>(scope)), std::to_string(targets.size()), operation,
                                 std::to_string(text.size())}))
    return e;
  if (scope != quor::ServiceScopeNode) return Errorf("stand-in platform: only node-scope operations are applied");
  if (targets.empty()) return Errorf("no target node");
  // All targets are checked before the first one is written, so one unknown node in the list
  // leaves nothing applied. KnowsNode locks mu_, so this loop must run without it.
  for (const auto& node : targets)
    if (!KnowsNode(node)) return Errorf("node %q not found", node);
  const auto log = MakeLoggers(sink_).R;
  for (const auto& node : targets) {
    // A store error stops at this node; the nodes before it keep their record and their log line.
    if (Err e = store_->AddAppliedOp(node, {operation, text, quor::Time::Now()})) return e;
    log->Info(Sprintf("platform: operation %s (%d bytes) applied to node %s", operation, text.size(), node));
  }
  return nullptr;
}

Result<std::vector<AppliedOp>> StandInPlatform::AppliedOps(const std::string& node_id) {
  return store_->AppliedOps(node_id);
}

}  // namespace host
