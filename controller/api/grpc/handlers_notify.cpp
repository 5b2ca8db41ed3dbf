// Notification rules and contact groups.
#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/events.hpp"
#include "controller/api/grpc/paging.hpp"

namespace torvane::grpcapi {

using errormng::NewError;
using errormng::WithMeta;
using errormng::WithReason;
using quor::Err;

namespace {

// Serves notification rules and contact groups by turning wire messages into platform objects,
// checking them against the session's root and turning the stored result back. This constant is
// the root id that marks a rule as platform-wide instead of owned by one root. Such rules need the
// platform scope permission and may not list nodes; contact groups have no such form here and take
// the session's root. Writes check the session first, then the object and its ownership, and call
// the platform last, so a refused request changes nothing. Replies add root names and write flags
// worked out for the caller.
constexpr const char* kPlatformRoot = "platform";

}  // namespace

// ---- Conversions ---------------------------------------------------------------------------

quor::NotifyRule evNotifyRuleToCapi(const ::master::EvNotifyRule* w) {
  quor::NotifyRule r;
  // A missing message gives a default rule with an empty ID and name, so the handlers need no
  // separate null case.
  if (!w) return r;
  r.ID = w->notify_rule_id();
  r.Name = w->name();
  r.Enable = w->enable();
  r.RootID = w->root_id();
  r.LevelOp = w->level_op();
  r.Level = w->level();
  r.EventRuleIDs = stringsOf(w->rule_ids());
  r.NodeIDs = stringsOf(w->node_ids());
  r.SendOn = stringsOf(w->send_on());
  // Both intervals travel as seconds on the wire and are durations on the platform side;
  // wireSeconds makes the opposite conversion below.
  r.Cooldown = durationFromWire(w->cooldown_seconds());
  r.MinInterval = durationFromWire(w->min_interval_seconds());
  r.ContactGroupIDs = stringsOf(w->contact_group_ids());
  return r;
}

// Gives nothing for a null rule. The root name and the update and delete flags stay unset, because
// they depend on the session; notifyRuleWire fills them in.
std::optional<::master::EvNotifyRule> evNotifyRuleFromCapi(const quor::NotifyRule* r) {
  if (!r) return std::nullopt;
  ::master::EvNotifyRule w;
  w.set_notify_rule_id(r->ID);
  w.set_name(r->Name);
  w.set_enable(r->Enable);
  w.set_root_id(r->RootID);
  w.set_level_op(r->LevelOp);
  w.set_level(r->Level);
  for (const auto& id : r->EventRuleIDs) w.add_rule_ids(id);
  for (const auto& id : r->NodeIDs) w.add_node_ids(id);
  for (const auto& on : r->SendOn) w.add_send_on(on);
  w.set_cooldown_seconds(wireSeconds(r->Cooldown));
  w.set_min_interval_seconds(wireSeconds(r->MinInterval));
  for (const auto& id : r->ContactGroupIDs) w.add_contact_group_ids(id);
  w.set_service("torvane");
  return w;
}

::master::EvNotifyRule EventHandlers::notifyRuleWire(const Session& s, const quor::NotifyRule& rule,
                                                     const names& n) const {
  ::master::EvNotifyRule w = *evNotifyRuleFromCapi(&rule);
  w.set_root_name(n.root(rule.RootID));
  // One permission lookup sets both flags. They describe what the caller may do and are recomputed
  // for each reply, never read from the stored rule.
  bool write = user::HasAccess(s.perm.get(), "notify.write");
  w.set_can_update(write);
  w.set_can_delete(write);
  return w;
}

::master::EvContactGroup EventHandlers::contactGroupWire(const Session& s, const quor::ContactGroup& g,
                                                         const names& n) const {
  ::master::EvContactGroup w;
  w.set_group_id(g.ID);
  w.set_name(g.Name);
  w.mutable_to()->insert(g.To.begin(), g.To.end());
  w.mutable_cc()->insert(g.Cc.begin(), g.Cc.end());
  // The service is a fixed value here; the one held in the platform's group is not passed on.
  w.set_service("torvane");
  w.set_root_name(n.root(g.RootID));
  bool write = user::HasAccess(s.perm.get(), "notify.write");
  w.set_can_update(write);
  w.set_can_delete(write);
  return w;
}

// ---- Checks -------------------------------------------------------------------------------------

Err EventHandlers::notifyPlatformChecks(const Session& s, const quor::NotifyRule& rule) {
  // Looks only at the root the request asks for, so it must run before callers replace that root.
  // Any other root passes at once.
  if (rule.RootID != kPlatformRoot) return nullptr;
  if (Err refused = platformScopeAllowed(s, "notify.write")) return refused;
  if (!rule.NodeIDs.empty())
    return NewError("shared.request.param_invalid",
                    {WithMeta("field", "nodeIds"), WithReason("a platform notify rule lists no node")});
  return nullptr;
}

// Judges the stored rule, not the request, since an id alone says nothing about its root. An
// unknown id and a rule of another root get the same missing answer.
Err EventHandlers::requireOwnNotifyRule(const Session& s, const std::string& id) {
  auto stored = platform().GetNotifyRule(id);
  if (!stored.ok()) return stored.error();
  if (!*stored) return missingObject("notifyRuleId", id);
  // This has to come before the root comparison: a platform rule's root differs from an ordinary
  // session root and would otherwise be reported as missing.
  if ((*stored)->RootID == kPlatformRoot) return platformScopeAllowed(s, "notify.write");
  if ((*stored)->RootID != s.rootID) return missingObject("notifyRuleId", id);
  return nullptr;
}

// A rule may not name what the platform holds under another root; what the
// platform does not know passes (it may not exist yet).
Err EventHandlers::requireNoForeignReferences(const Session& s, const quor::NotifyRule& rule) {
  for (const auto& id : rule.EventRuleIDs) {
    auto r = platform().GetEventRule(id);
    if (!r.ok()) return r.error();
    // An event rule with no root may be named by anyone; one with a root must match the session's.
    if (*r && !(*r)->RootID.empty() && (*r)->RootID != s.rootID) return missingObject("ruleIds", id);
  }
  if (!rule.NodeIDs.empty()) {
    // The node list is fetched once, and only when the rule names a node. An id that isn't in the
    // list passes; one found there under another root is refused.
    auto nodes = platform().GetNodesOfNetwork("", false, false);
    if (!nodes.ok()) return nodes.error();
    for (const auto& id : rule.NodeIDs)
      for (const auto& n : nodes->Nodes)
        if (n.ID == id && n.RootID != s.rootID) return missingObject("nodeIds", id);
  }
  for (const auto& id : rule.ContactGroupIDs) {
    auto g = platform().GetContactGroup(id);
    if (!g.ok()) return g.error();
    // Unlike event rules, a group with an empty root gets no exception and is compared with the
    // session's root as it stands.
    if (*g && (*g)->RootID != s.rootID) return missingObject("contactGroupIds", id);
  }
  return nullptr;
}

// The group is looked for among all of the active root's groups, page by page.
Err EventHandlers::requireOwnContactGroup(const Session& s, const std::string& id) {
  // Stops at the first match and answers missing only when the pages run out. With 250 groups and
  // pages of 100, the offsets are 0, 100 and 200; the last page brings 50, and 200 + 50 reaches
  // the total.
  for (int64_t offset = 0;;) {
    auto page = platform().ListContactGroups("", s.rootID, quor::Page{offset, kMaxPageSize});
    if (!page.ok()) return page.error();
    for (const auto& g : page->Groups)
      if (g.ID == id) return nullptr;
    const auto got = static_cast<int64_t>(page->Groups.size());
    // The empty-page test ends the loop even if the total claims more groups than the platform
    // delivers.
    if (got == 0 || offset + got >= page->Total) return missingObject("groupId", id);
    // Advancing by the number received, not by the page size, keeps a short page from skipping
    // groups.
    offset += got;
  }
}

// ---- Notification rules ----------------------------------------------------------------------------

Err EventHandlers::NotifyRuleList(const CallContext& ctx, const ::master::EvNotifyRuleListRequest& req,
                                  ::master::EvNotifyRuleList& out) {
  auto s = session(ctx, "notify.read");
  if (!s.ok()) return s.error();
  auto page = platform().ListNotifyRules("", s->rootID, pageOf(req.has_page() ? &req.page() : nullptr));
  if (!page.ok()) return page.error();
  // The names are gathered once for the whole page and reused for every rule.
  names n = namesOf(*s);
  out.set_total(page->Total);
  for (const auto& r : page->Rules) *out.add_rules() = notifyRuleWire(*s, r, n);
  return nullptr;
}

Err EventHandlers::NotifyRuleCreate(const CallContext& ctx, const ::master::EvNotifyRuleRequest& req,
                                    ::master::EvNotifyRule& out) {
  auto s = session(ctx, "notify.write");
  if (!s.ok()) return s.error();
  quor::NotifyRule rule = evNotifyRuleToCapi(req.has_rule() ? &req.rule() : nullptr);
  // Must precede the root rewrite below, because it reads the root as the client sent it.
  if (Err e = notifyPlatformChecks(*s, rule)) return e;
  auto name = checkObjectName("name", rule.Name);
  if (!name.ok()) return name.error();
  rule.Name = *name;
  // The client's root counts only when it is "platform". For a session in root "a", a request
  // naming "b" is stored under "a".
  rule.RootID = rule.RootID == kPlatformRoot ? kPlatformRoot : s->rootID;
  // An id sent by the client is dropped, so a create request can't point at an existing rule.
  rule.ID.clear();
  if (Err e = requireNoForeignReferences(*s, rule)) return e;
  auto stored = platform().CreateNotifyRule(rule);
  if (!stored.ok()) return stored.error();
  out = notifyRuleWire(*s, *stored, namesOf(*s));
  return nullptr;
}

Err EventHandlers::NotifyRuleUpdate(const CallContext& ctx, const ::master::EvNotifyRuleRequest& req,
                                    ::master::EvNotifyRule& out) {
  auto s = session(ctx, "notify.write");
  if (!s.ok()) return s.error();
  quor::NotifyRule rule = evNotifyRuleToCapi(req.has_rule() ? &req.rule() : nullptr);
  if (rule.ID.empty())
    return NewError("shared.request.required_field_missing", {WithMeta("field", "notifyRuleId")});
  auto name = checkObjectName("name", rule.Name);
  if (!name.ok()) return name.error();
  rule.Name = *name;
  // Together with requireOwnNotifyRule this covers both directions of a scope change. Moving a
  // root's own rule to "platform" is caught here by the requested root; editing a stored platform
  // rule while naming another root is caught there by the stored one.
  if (Err e = notifyPlatformChecks(*s, rule)) return e;
  rule.RootID = rule.RootID == kPlatformRoot ? kPlatformRoot : s->rootID;
  if (Err e = requireOwnNotifyRule(*s, rule.ID)) return e;
  if (Err e = requireNoForeignReferences(*s, rule)) return e;
  auto stored = platform().UpdateNotifyRule(rule);
  if (!stored.ok()) return stored.error();
  out = notifyRuleWire(*s, *stored, namesOf(*s));
  return nullptr;
}

Err EventHandlers::NotifyRuleDelete(const CallContext& ctx, const ::master::EvNotifyRuleID& req, ::master::Empty&) {
  auto s = session(ctx, "notify.write");
  if (!s.ok()) return s.error();
  // The delete call carries only the id, so this is the step that ties the rule to the caller's
  // root or to the platform scope.
  if (Err e = requireOwnNotifyRule(*s, req.notify_rule_id())) return e;
  return platform().DeleteNotifyRule(req.notify_rule_id());
}

Err EventHandlers::NotifyRuleEnable(const CallContext& ctx, const ::master::EvNotifyRuleEnable& req, ::master::Empty&) {
  auto s = session(ctx, "notify.write");
  if (!s.ok()) return s.error();
  // Switching a rule on or off counts as a write and needs the same ownership check as an update.
  if (Err e = requireOwnNotifyRule(*s, req.notify_rule_id())) return e;
  return platform().SetNotifyRuleEnable(req.notify_rule_id(), req.enable());
}

// ---- Contact groups ----------------------------------------------------------------------------------

Err EventHandlers::ContactGroupList(const CallContext& ctx, const ::master::EvContactGroupListRequest& req,
                                    ::master::EvContactGroupList& out) {
  auto s = session(ctx, "notify.read");
  if (!s.ok()) return s.error();
  auto page = platform().ListContactGroups("", s->rootID, pageOf(req.has_page() ? &req.page() : nullptr));
  if (!page.ok()) return page.error();
  names n = namesOf(*s);
  out.set_total(page->Total);
  for (const auto& g : page->Groups) *out.add_groups() = contactGroupWire(*s, g, n);
  return nullptr;
}

namespace {

// The platform group a request describes; root and service are the caller's to set.
quor::ContactGroup groupFromWire(const ::master::EvContactGroupRequest& req) {
  quor::ContactGroup g;
  // A request without a group gives an empty one; an update then stops at its empty id.
  if (!req.has_group()) return g;
  const auto& w = req.group();
  g.ID = w.group_id();
  g.Name = w.name();
  g.To = {w.to().begin(), w.to().end()};
  g.Cc = {w.cc().begin(), w.cc().end()};
  return g;
}

}  // namespace

Err EventHandlers::ContactGroupCreate(const CallContext& ctx, const ::master::EvContactGroupRequest& req,
                                      ::master::EvContactGroup& out) {
  auto s = session(ctx, "notify.write");
  if (!s.ok()) return s.error();
  quor::ContactGroup g = groupFromWire(req);
  auto name = checkObjectName("name", g.Name);
  if (!name.ok()) return name.error();
  g.Name = *name;
  // Root, id and service are overwritten here, so nothing the client sends can choose them.
  g.RootID = s->rootID;
  g.ID.clear();
  g.Service.clear();
  auto stored = platform().CreateContactGroup(g);
  if (!stored.ok()) return stored.error();
  out = contactGroupWire(*s, *stored, namesOf(*s));
  return nullptr;
}

Err EventHandlers::ContactGroupUpdate(const CallContext& ctx, const ::master::EvContactGroupRequest& req,
                                      ::master::EvContactGroup& out) {
  auto s = session(ctx, "notify.write");
  if (!s.ok()) return s.error();
  quor::ContactGroup g = groupFromWire(req);
  // Tested early, since the ownership check may have to read every page of groups.
  if (g.ID.empty()) return NewError("shared.request.required_field_missing", {WithMeta("field", "groupId")});
  auto name = checkObjectName("name", g.Name);
  if (!name.ok()) return name.error();
  g.Name = *name;
  g.RootID = s->rootID;
  g.Service.clear();
  // The group already carries the session's root at this point, which proves nothing about the
  // stored one; only this search shows that the id belongs to that root.
  if (Err e = requireOwnContactGroup(*s, g.ID)) return e;
  auto stored = platform().UpdateContactGroup(g);
  if (!stored.ok()) return stored.error();
  out = contactGroupWire(*s, *stored, namesOf(*s));
  return nullptr;
}

Err EventHandlers::ContactGroupDelete(const CallContext& ctx, const ::master::EvContactGroupID& req,
                                      ::master::Empty&) {
  auto s = session(ctx, "notify.write");
  if (!s.ok()) return s.error();
  // Deleting sends just the id, so without this search a group of another root could be named.
  if (Err e = requireOwnContactGroup(*s, req.group_id())) return e;
  return platform().DeleteContactGroup(req.group_id());
}

}  // namespace torvane::grpcapi
