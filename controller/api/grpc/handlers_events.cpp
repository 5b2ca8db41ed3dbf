// Event rules, the node and label pickers, incidents and deliveries.
#include <algorithm>
#include <limits>
#include <string_view>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/events.hpp"
#include "controller/api/grpc/export.hpp"
#include "controller/api/grpc/nodes.hpp"
#include "controller/api/grpc/paging.hpp"
#include "utils/contains.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {

using errormng::NewError;
using errormng::WithMeta;
using errormng::WithReason;
using quor::Err;

namespace {

// Copies a protobuf map field, which has no fixed iteration order, into a std::map sorted by key.
template <class Map>
std::map<std::string, std::string> mapOf(const Map& m) {
  return {m.begin(), m.end()};
}

// The two scopes that belong to no single root. normalizeRule() turns any other scope into "root",
// so a new platform-wide scope must be added here or it is stored as a rule of the caller's root.
bool isPlatformScope(std::string_view scope) { return scope == "platform" || scope == "all_roots"; }

}  // namespace

// Used both for an object that does not exist and for one that belongs to another root, so the two
// answers look the same. key is the request field at fault, such as "ruleId".
Err missingObject(const std::string& key, const std::string& id) {
  return NewError("shared.resource.not_found", {WithMeta(key, id)});
}

// ---- Conversions ---------------------------------------------------------------------------

int64_t wireSeconds(quor::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Turns a count of seconds from a request into the platform's duration, for a condition's window
// and for the resolve delay.
quor::Duration durationFromWire(int64_t seconds) {
  // A count of seconds that nanoseconds cannot hold saturates instead of wrapping.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  // The limit works out to 9223372036 seconds, about 292 years. A request for 10000000000 is cut
  // to that value, and a large negative one to its mirror image.
  seconds = std::clamp(seconds, -kMax, kMax);
  return std::chrono::seconds(seconds);
}

// The switch has no default, so a compiler can warn when a new state is left out; a value outside
// the enum falls through to "unknown".
std::string nodeStateText(quor::NodeState state) {
  switch (state) {
    case quor::NodeState::kUnregistered: return "unregistered";
    case quor::NodeState::kOffline: return "offline";
    case quor::NodeState::kOnline: return "online";
    case quor::NodeState::kMaintenance: return "maintenance";
  }
  return "unknown";
}

// Copies what a caller may choose. Service and Builtin are left out on purpose of the caller's
// input: normalizeRule() decides the service, and a builtin flag on the wire has no effect. A null
// message gives a default rule, which the handlers' later checks then judge.
quor::EventRule evRuleToCapi(const ::master::EvRule* w) {
  quor::EventRule r;
  if (!w) return r;
  r.ID = w->rule_id();
  r.Name = w->name();
  r.Enable = w->enable();
  r.Scope = w->scope();
  r.RootID = w->root_id();
  r.Devices = w->devices();
  r.LabelID = w->label_id();
  r.NodeIDs = stringsOf(w->node_ids());
  r.Item = w->item();
  for (const auto& f : w->filters()) r.Filters.push_back({f.tag(), stringsOf(f.values()), f.exclude()});
  for (const auto& c : w->conditions()) {
    quor::EventCondition x;
    x.Mode = c.mode();
    x.Field = c.field();
    x.Tag = c.tag();
    x.Op = c.op();
    x.Value = c.value();
    x.Values = stringsOf(c.values());
    x.Window = durationFromWire(c.window_seconds());
    x.Aggregate = c.aggregate();
    x.Count = c.count();
    x.Percent = c.percent();
    r.Conditions.push_back(std::move(x));
  }
  r.GroupBy = stringsOf(w->group_by());
  r.Level = w->level();
  // LevelFrom is set only when the message carries it, so a rule without one stays distinct from a
  // rule with an empty one. evRuleFromCapi() keeps the same distinction on the way back.
  if (w->has_level_from()) {
    const auto& lf = w->level_from();
    r.LevelFrom = quor::EventLevelFrom{lf.tag(), lf.field(), mapOf(lf.mapping()), lf.def()};
  }
  r.Handling = w->handling();
  r.ResolveAfter = durationFromWire(w->resolve_after_seconds());
  return r;
}

// Reverse of evRuleToCapi(), with Service and Builtin added, since callers may read them. Null
// gives nullopt. Names of the root and nodes, and the caller's rights, are filled in by
// ruleWire().
std::optional<::master::EvRule> evRuleFromCapi(const quor::EventRule* r) {
  if (!r) return std::nullopt;
  ::master::EvRule w;
  w.set_rule_id(r->ID);
  w.set_name(r->Name);
  w.set_enable(r->Enable);
  w.set_service(r->Service);
  w.set_scope(r->Scope);
  w.set_root_id(r->RootID);
  w.set_devices(r->Devices);
  w.set_label_id(r->LabelID);
  for (const auto& n : r->NodeIDs) w.add_node_ids(n);
  w.set_item(r->Item);
  for (const auto& f : r->Filters) {
    auto* x = w.add_filters();
    x->set_tag(f.Tag);
    for (const auto& v : f.Values) x->add_values(v);
    x->set_exclude(f.Exclude);
  }
  for (const auto& c : r->Conditions) {
    auto* x = w.add_conditions();
    x->set_mode(c.Mode);
    x->set_field(c.Field);
    x->set_tag(c.Tag);
    x->set_op(c.Op);
    x->set_value(c.Value);
    for (const auto& v : c.Values) x->add_values(v);
    x->set_window_seconds(wireSeconds(c.Window));
    x->set_aggregate(c.Aggregate);
    // The wire field has 32 bits, hence the explicit narrowing.
    x->set_count(static_cast<int32_t>(c.Count));
    x->set_percent(c.Percent);
  }
  for (const auto& g : r->GroupBy) w.add_group_by(g);
  w.set_level(r->Level);
  if (r->LevelFrom) {
    auto* lf = w.mutable_level_from();
    lf->set_tag(r->LevelFrom->Tag);
    lf->set_field(r->LevelFrom->Field);
    lf->mutable_mapping()->insert(r->LevelFrom->Map.begin(), r->LevelFrom->Map.end());
    lf->set_def(r->LevelFrom->Default);
  }
  w.set_handling(r->Handling);
  w.set_resolve_after_seconds(wireSeconds(r->ResolveAfter));
  w.set_builtin(r->Builtin);
  return w;
}

// Converts the stored fields only. incidentWire() adds what depends on the caller: root name, node
// name and the can_delete flag.
std::optional<::master::EvIncident> evIncidentFromCapi(const quor::Incident* i) {
  if (!i) return std::nullopt;
  ::master::EvIncident w;
  w.set_incident_id(i->ID);
  w.set_rule_id(i->RuleID);
  w.set_rule_name(i->RuleName);
  w.set_service(i->Service);
  w.set_root_id(i->RootID);
  w.set_node_id(i->NodeID);
  w.mutable_group()->insert(i->Group.begin(), i->Group.end());
  w.set_item(i->Item);
  w.set_level(i->Level);
  w.set_state(i->State);
  w.set_handling(i->Handling);
  w.set_value(i->Value);
  w.mutable_detail()->insert(i->Detail.begin(), i->Detail.end());
  w.set_start_time(wireMillis(i->StartTime));
  w.set_clear_time(wireMillis(i->ClearTime));
  w.set_end_time(wireMillis(i->EndTime));
  w.set_close_reason(i->CloseReason);
  return w;
}

::master::EvDelivery deliveryWire(const quor::Dispatch& d) {
  ::master::EvDelivery w;
  w.set_delivery_id(d.ID);
  w.set_notify_rule_id(d.RuleID);
  w.set_notify_rule_name(d.RuleName);
  for (const auto& id : d.IncidentIDs) w.add_incident_ids(id);
  w.set_omitted(d.Omitted);
  w.set_error(d.Error);
  w.set_time(wireMillis(d.Time_));
  for (const auto& m : d.Mails) {
    auto* x = w.add_mails();
    for (const auto& a : m.Addresses) x->add_addresses(a);
    x->set_status(m.Status);
    x->set_error_code(m.ErrorCode);
    x->set_reason(m.Reason);
    x->set_time(wireMillis(m.Time_));
  }
  return w;
}

// ---- Rights ------------------------------------------------------------------------------------

Err platformScopeAllowed(const Session& s, std::string_view point) {
  const auto* p = s.perm.get();
  if (p && p->IsSuperAdmin && p->IsSuperService()) return nullptr;
  if (p && p->IsSuperAdmin)
    return NewError("shared.auth.permission_denied",
                    {WithMeta("point", std::string(point)), WithReason("the service is not super")});
  return NewError("shared.auth.permission_denied", {WithMeta("point", std::string(point))});
}

// Decides the can_delete flag in incidentWire() and guards EventIncidentResolve, so what a list
// shows and what the call permits stay in step.
bool canResolveIncident(const Session& s, const quor::Incident& i) {
  // An incident without a root passes this test and is judged by rights alone. One of root "b" is
  // refused to a session in root "a", whatever the caller's rights.
  if (!i.RootID.empty() && i.RootID != s.rootID) return false;
  const auto* p = s.perm.get();
  if (!p) return false;
  // Incidents of service "quor" take root write access and nothing else; for other services being
  // a super admin is enough too.
  if (i.Service == "quor") return p->CanRootWrite();
  return p->CanRootWrite() || p->IsSuperAdmin;
}

// ---- The handlers' shared steps ------------------------------------------------------------------

EventHandlers::EventHandlers(EventDeps deps) : d_(std::move(deps)) {}

// First step of each handler: it resolves the caller for the given point, then makes sure the
// platform interface is there. In that order a refused caller gets the refusal even while the
// platform is unavailable.
quor::Result<Session> EventHandlers::session(const CallContext& ctx, std::string_view point) {
  auto s = eventSession(*d_.sessions, ctx, point);
  if (!s.ok()) return s.error();
  if (!d_.platform)
    return NewError("shared.system.unavailable", {WithReason("the platform's controller interface is not available")});
  return s;
}

// Builds the rule to store from the request and the session. The root never comes from the wire: a
// platform scope clears it, and any other scope, even an unknown one, becomes "root" with the
// session's own root. Whether the caller may use a platform scope must be checked beforehand,
// because this only rewrites.
quor::EventRule EventHandlers::normalizeRule(const Session& s, const ::master::EvRule* wire, bool creating) const {
  quor::EventRule r = evRuleToCapi(wire);
  if (isPlatformScope(r.Scope)) {
    r.RootID.clear();
  } else {
    r.Scope = "root";
    r.RootID = s.rootID;
  }
  if (wire && wire->service() == "quor") {
    r.Service = "quor";
    return r;
  }
  // A service name other than "quor" is dropped here, not reported.
  r.Service.clear();
  // On this path a new rule gives up any ID the caller sent. An update keeps it, as
  // EventRuleUpdate needs it to find the stored rule.
  if (creating) {
    r.ID.clear();
    r.Builtin = false;
  }
  return r;
}

::master::EvRule EventHandlers::ruleWire(const Session& s, const quor::EventRule& rule, const names& n) const {
  ::master::EvRule w = *evRuleFromCapi(&rule);
  w.set_root_name(n.root(rule.RootID));
  for (const auto& name : n.nodeNames(rule.NodeIDs)) w.add_node_names(name);
  const user::AccountPermission* p = s.perm.get();
  // Rules of service "quor" go by root write access, others by the "event.write" point. Deleting
  // asks for the same right and a rule that is not builtin: a builtin rule can show can_update
  // true and can_delete false.
  bool update = rule.Service == "quor" ? user::CanRootWrite(p) : user::HasAccess(p, "event.write");
  w.set_can_update(update);
  w.set_can_delete(update && !rule.Builtin);
  return w;
}

// Succeeds only if the node is in the list torvaneNodes() gives for that root. The list is read
// anew on each call, so a rule with five nodes reads it five times.
Err EventHandlers::requireChooserNode(const std::string& root, const std::string& node) {
  auto nodes = torvaneNodes(platform(), root);
  if (!nodes.ok()) return nodes.error();
  if (util::Contains(*nodes, node)) return nullptr;
  return NewError("shared.resource.not_found",
                  {WithMeta("nodeId", node),
                   WithReason(util::Sprintf("node %q does not run Torvane in this root", node))});
}

// Checks that a rule's targets belong to the session's root before the rule is stored. Only the
// "label" and "nodes" choices name targets; any other value passes without a lookup.
Err EventHandlers::requireRuleDevices(const Session& s, const quor::EventRule& rule) {
  if (rule.Devices == "label") {
    if (rule.LabelID.empty())
      return NewError("shared.request.required_field_missing",
                      {WithMeta("field", "labelId"), WithReason("a rule scoped by label needs a label")});
    // ListLabels() is asked for the session's root, so a label found in its answer is one the
    // caller can pick in LabelChooser, platform labels included.
    auto labels = platform().ListLabels(s.rootID);
    if (!labels.ok()) return labels.error();
    for (const auto& l : *labels)
      if (l.ID == rule.LabelID) return nullptr;
    return NewError("shared.request.param_invalid",
                    {WithMeta("field", "labelId"), WithReason("the label does not belong to this root")});
  }
  if (rule.Devices == "nodes")
    for (const auto& node : rule.NodeIDs)
      if (Err e = requireChooserNode(s.rootID, node)) return e;
  return nullptr;
}

// Decides by the stored rule, not the request, whether the caller may change it. The request could
// not tell: normalizeRule() has already put the session's own root into it.
Err EventHandlers::requireOwnRule(const Session& s, const std::string& id) {
  auto stored = platform().GetEventRule(id);
  if (!stored.ok()) return stored.error();
  // Two separate outcomes: the read above can fail, or it can succeed and find nothing.
  if (!*stored) return missingObject("ruleId", id);
  const quor::EventRule& r = **stored;
  // An empty root marks a platform rule, which takes the platform right. A rule of another root is
  // answered as not found, so the reply does not reveal that it exists.
  if (r.RootID.empty()) return platformScopeAllowed(s, "event.write");
  if (r.RootID != s.rootID) return missingObject("ruleId", id);
  return nullptr;
}

// ---- Pickers ---------------------------------------------------------------------------------------

Err EventHandlers::NodeChooser(const CallContext& ctx, const ::master::Empty&, ::master::User_ChooserNodes& out) {
  auto s = session(ctx, "node.read");
  if (!s.ok()) return s.error();
  auto nodes = serviceNodes(platform(), s->rootID);
  if (!nodes.ok()) return nodes.error();
  for (const auto& n : *nodes) {
    auto* x = out.add_nodes();
    x->set_node_id(n.ID);
    x->set_name(n.Name);
    x->set_state(nodeStateText(n.State));
  }
  return nullptr;
}

Err EventHandlers::LabelChooser(const CallContext& ctx, const ::master::Empty&, ::master::User_ChooserLabels& out) {
  auto s = session(ctx, "node.read");
  if (!s.ok()) return s.error();
  auto labels = platform().ListLabels(s->rootID);
  if (!labels.ok()) return labels.error();
  for (const auto& l : *labels) {
    auto* x = out.add_labels();
    x->set_label_id(l.ID);
    x->set_name(l.Name);
    // A label without a root is shared by the platform; the flag lets a client tell it from the
    // root's own.
    x->set_platform(l.RootID.empty());
  }
  return nullptr;
}

// ---- Event rules -------------------------------------------------------------------------------------

Err EventHandlers::EventRuleList(const CallContext& ctx, const ::master::EvRuleListRequest& req,
                                 ::master::EvRuleList& out) {
  auto s = session(ctx, "event.read");
  if (!s.ok()) return s.error();
  auto ns = namespaceOf(req.service());
  if (!ns.ok()) return ns.error();
  quor::EventRuleFilter f;
  f.Service = *ns;
  f.RootID = s->rootID;
  f.Keyword = req.keyword();
  f.Items = stringsOf(req.items());
  f.Scope = req.scope();
  f.Devices = req.devices();
  f.NodeID = req.node_id();
  // Set only when the request carries the field, so that leaving it out differs from asking for
  // disabled rules.
  if (req.has_enable()) f.Enable = req.enable();
  auto page = platform().ListEventRules(pageOf(req.has_page() ? &req.page() : nullptr), f);
  if (!page.ok()) return page.error();
  // Fetched once and reused for each row, instead of once per rule.
  names n = namesOf(*s);
  out.set_total(page->Total);
  for (const auto& r : page->Rules) *out.add_rules() = ruleWire(*s, r, n);
  return nullptr;
}

Err EventHandlers::EventRuleGet(const CallContext& ctx, const ::master::EvRuleID& req, ::master::EvRule& out) {
  auto s = session(ctx, "event.read");
  if (!s.ok()) return s.error();
  auto rule = platform().GetEventRule(req.rule_id());
  if (!rule.ok()) return rule.error();
  // A platform rule, with its empty root, can be read from any root; a rule of another root reads
  // as missing.
  if (!*rule || (!(*rule)->RootID.empty() && (*rule)->RootID != s->rootID)) return missingObject("ruleId", req.rule_id());
  out = ruleWire(*s, **rule, namesOf(*s));
  return nullptr;
}

Err EventHandlers::EventRuleCreate(const CallContext& ctx, const ::master::EvRuleRequest& req, ::master::EvRule& out) {
  auto s = session(ctx, "event.write");
  if (!s.ok()) return s.error();
  // Creating asks for the read point besides "event.write"; the answer carries the stored rule.
  if (Err refused = requirePoint(&*s, "event.read")) return refused;
  const ::master::EvRule* wire = req.has_rule() ? &req.rule() : nullptr;
  // Must look at the wire message before normalizeRule() runs, and refuses before anything is
  // stored. A request without a rule skips this and goes on as a default rule of the caller's
  // root.
  if (wire && isPlatformScope(wire->scope()))
    if (Err refused = platformScopeAllowed(*s, "event.write")) return refused;
  quor::EventRule rule = normalizeRule(*s, wire, true);
  // The checked name replaces the one sent, so what is stored is the form checkObjectName()
  // returned.
  auto name = checkObjectName("name", rule.Name);
  if (!name.ok()) return name.error();
  rule.Name = *name;
  if (Err e = requireRuleDevices(*s, rule)) return e;
  auto stored = platform().CreateEventRule(rule);
  if (!stored.ok()) return stored.error();
  out = ruleWire(*s, *stored, namesOf(*s));
  return nullptr;
}

// Two scope checks work together: the one on the request covers what the rule will become,
// requireOwnRule() covers what it is now. So a root's rule cannot be made platform-wide, nor a
// platform rule pulled into a root, without the platform right.
Err EventHandlers::EventRuleUpdate(const CallContext& ctx, const ::master::EvRuleRequest& req, ::master::EvRule& out) {
  auto s = session(ctx, "event.write");
  if (!s.ok()) return s.error();
  const ::master::EvRule* wire = req.has_rule() ? &req.rule() : nullptr;
  if (wire && isPlatformScope(wire->scope()))
    if (Err refused = platformScopeAllowed(*s, "event.write")) return refused;
  quor::EventRule rule = normalizeRule(*s, wire, false);
  if (rule.ID.empty())
    return NewError("shared.request.required_field_missing", {WithMeta("field", "ruleId")});
  auto name = checkObjectName("name", rule.Name);
  if (!name.ok()) return name.error();
  rule.Name = *name;
  if (Err e = requireRuleDevices(*s, rule)) return e;
  // Needs the ID, hence after the check for an empty one, and must come before UpdateEventRule(),
  // which is given no session to judge by.
  if (Err e = requireOwnRule(*s, rule.ID)) return e;
  auto stored = platform().UpdateEventRule(rule);
  if (!stored.ok()) return stored.error();
  out = ruleWire(*s, *stored, namesOf(*s));
  return nullptr;
}

Err EventHandlers::EventRuleDelete(const CallContext& ctx, const ::master::EvRuleID& req, ::master::Empty&) {
  auto s = session(ctx, "event.write");
  if (!s.ok()) return s.error();
  // DeleteEventRule() receives only an ID, so this is where the rule's root is compared with the
  // caller's. EventRuleEnable relies on the same step.
  if (Err e = requireOwnRule(*s, req.rule_id())) return e;
  return platform().DeleteEventRule(req.rule_id());
}

Err EventHandlers::EventRuleEnable(const CallContext& ctx, const ::master::EvRuleEnable& req, ::master::Empty&) {
  auto s = session(ctx, "event.write");
  if (!s.ok()) return s.error();
  if (Err e = requireOwnRule(*s, req.rule_id())) return e;
  return platform().SetEventRuleEnable(req.rule_id(), req.enable());
}

// ---- Incidents -----------------------------------------------------------------------------------------

quor::IncidentFilter EventHandlers::incidentFilter(const Session& s, const ::master::EvIncidentListRequest& req) const {
  quor::IncidentFilter f;
  f.RootID = s.rootID;
  f.RuleID = req.rule_id();
  f.Levels = stringsOf(req.levels());
  f.State = req.state();
  f.Start = timeFromWire(req.start_time());
  f.Stop = timeFromWire(req.end_time());
  f.NodeIDs = stringsOf(req.node_ids());
  f.Items = stringsOf(req.items());
  f.Keyword = req.keyword();
  return f;
}

::master::EvIncident EventHandlers::incidentWire(const Session& s, const quor::Incident& i, const names& n) const {
  ::master::EvIncident w = *evIncidentFromCapi(&i);
  w.set_root_name(n.root(i.RootID));
  w.set_node_name(n.node(i.NodeID));
  w.set_can_delete(canResolveIncident(s, i));
  return w;
}

Err EventHandlers::EventIncidentList(const CallContext& ctx, const ::master::EvIncidentListRequest& req,
                                     ::master::EvIncidentList& out) {
  auto s = session(ctx, "event.read");
  if (!s.ok()) return s.error();
  auto page = platform().ListIncidents(pageOf(req.has_page() ? &req.page() : nullptr), incidentFilter(*s, req));
  if (!page.ok()) return page.error();
  names n = namesOf(*s);
  // The reported total is capped, while the rows are those of the page read. A client that sees
  // the cap should take it as "at least this many".
  out.set_total(std::min(page->Total, kListTotalCap));
  for (const auto& i : page->Incidents) *out.add_incidents() = incidentWire(*s, i, n);
  return nullptr;
}

Err EventHandlers::EventIncidentGet(const CallContext& ctx, const ::master::EvIncidentID& req,
                                    ::master::EvIncident& out) {
  auto s = session(ctx, "event.read");
  if (!s.ok()) return s.error();
  auto incident = platform().GetIncident(req.incident_id());
  if (!incident.ok()) return incident.error();
  // Incidents without a root are visible from every root; those of another root read as missing.
  if (!*incident || (!(*incident)->RootID.empty() && (*incident)->RootID != s->rootID))
    return missingObject("incidentId", req.incident_id());
  out = incidentWire(*s, **incident, namesOf(*s));
  return nullptr;
}

Err EventHandlers::EventIncidentResolve(const CallContext& ctx, const ::master::EvIncidentID& req,
                                        ::master::EvIncident& out) {
  auto s = session(ctx, "event.write");
  if (!s.ok()) return s.error();
  auto incident = platform().GetIncident(req.incident_id());
  if (!incident.ok()) return incident.error();
  if (!*incident) return missingObject("incidentId", req.incident_id());
  // A reference into incident, which must stay alive and unchanged until the last use of i.
  const quor::Incident& i = **incident;
  // Tested before the rights, although canResolveIncident() compares roots too: here a foreign
  // incident reads as missing, while there it would come out as permission denied and show that it
  // exists.
  if (!i.RootID.empty() && i.RootID != s->rootID) return missingObject("incidentId", req.incident_id());
  if (!canResolveIncident(*s, i))
    return NewError("shared.auth.permission_denied",
                    {WithMeta("point", i.Service == "quor" ? "can_root_write" : "event.write")});
  auto resolved = platform().ResolveIncident(req.incident_id());
  if (!resolved.ok()) return resolved.error();
  // The platform can also find nothing at this point, for instance if the incident went away after
  // the read above.
  if (!*resolved) return missingObject("incidentId", req.incident_id());
  out = incidentWire(*s, **resolved, namesOf(*s));
  return nullptr;
}

Err EventHandlers::EventIncidentExport(const CallContext& ctx, const ::master::EvIncidentExportRequest& req,
                                       ::master::EvIncidentExportResult& out) {
  // The order must match the values pushed for each row below; a column added in one place needs
  // its value at the same position in the other. The "status" column holds the incident's State.
  static const std::vector<std::string> kColumns = {"incident_id", "rule_name", "node_id",    "level",
                                                    "item",        "status",    "start_time", "end_time"};
  auto s = session(ctx, "event.export");
  if (!s.ok()) return s.error();
  auto format = exportFormat(req.format());
  if (!format.ok()) return format.error();
  quor::IncidentFilter f = incidentFilter(*s, req.filter());

  // collectRows() drives the paging and calls this for each page. The reader appends its rows and
  // reports how many it got along with the platform's uncapped total. An error on any page ends
  // the export, with no partial file.
  auto rows = collectRows([&](const quor::Page& at, std::vector<ExportRow>& into) -> quor::Result<ExportPageRead> {
    auto page = platform().ListIncidents(at, f);
    if (!page.ok()) return page.error();
    for (const auto& i : page->Incidents)
      into.push_back({i.ID, i.RuleName, i.NodeID, i.Level, i.Item, i.State, exportTime(i.StartTime),
                      exportTime(i.EndTime)});
    const auto got = static_cast<int64_t>(page->Incidents.size());
    return ExportPageRead{got, got, page->Total};
  });
  if (!rows.ok()) return rows.error();
  const auto count = static_cast<int64_t>(rows->size());
  // Recorded once all rows are read, so a failed read leaves no export record. The hook is
  // optional and skipped when not set.
  if (d_.auditExport) d_.auditExport(*s, "incident", count);
  out.set_rows(count);
  out.set_content(writeExport(*format, kColumns, *rows));
  return nullptr;
}

Err EventHandlers::DeliveryList(const CallContext& ctx, const ::master::EvDeliveryListRequest& req,
                                ::master::EvDeliveryList& out) {
  auto s = session(ctx, "notify.read");
  if (!s.ok()) return s.error();
  // The range is checked before the platform is asked, so a list without a valid one costs no
  // query. The two texts are the wording handed to the check for its refusals.
  if (Err e = checkTimeRange(req.start_time(), req.end_time(), "a delivery list needs a time range", "at most 92 days"))
    return e;
  quor::DeliveryFilter f;
  f.RootID = s->rootID;
  f.RuleID = req.notify_rule_id();
  f.Start = timeFromWire(req.start_time());
  f.Stop = timeFromWire(req.end_time());
  auto page = platform().ListDeliveries(pageOf(req.has_page() ? &req.page() : nullptr), f);
  if (!page.ok()) return page.error();
  out.set_total(std::min(page->Total, kListTotalCap));
  for (const auto& d : page->Dispatches) *out.add_deliveries() = deliveryWire(d);
  return nullptr;
}

}  // namespace torvane::grpcapi
