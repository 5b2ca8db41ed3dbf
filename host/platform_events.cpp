// The stand-in platform's event side: each operation is logged and may be
// made to fail like every other, then answered by the event store. What the
// store cannot know (a node's labels, a network's nodes) comes from the seed.
#include <algorithm>

#include "host/platform.hpp"

namespace host {

using quor::Err;
using quor::Result;

// Writes straight to the store without Enter, so seeding is not logged as an operation. The first
// error stops it, and entries seeded before that are not undone here.
Err StandInPlatform::SeedEvents() {
  for (const auto& l : seed_.events.labels)
    if (Err e = events_->SeedLabel(l)) return e;
  if (Err e = events_->SeedIncidents(seed_.events.incidents)) return e;
  for (const auto& d : seed_.events.deliveries)
    if (Err e = events_->SeedDispatch(d)) return e;
  return nullptr;
}

// Gives the store one copy of each rule per root network: 2 roots and 3 rules make 6 calls. With
// no root network it seeds nothing and succeeds; the first store error ends the loops with the
// remaining copies not seeded.
Err StandInPlatform::InstallBuiltinRules(const std::vector<quor::EventRule>& rules) {
  if (Err e = Enter("InstallBuiltinRules", {std::to_string(rules.size())})) return e;
  // Root IDs are copied out under mu_ so that the store is called after the lock is released.
  std::vector<std::string> roots;
  {
    std::lock_guard lock(mu_);
    for (const auto& n : seed_.networks)
      if (n.ParentID.empty()) roots.push_back(n.ID);
  }
  // One copy per root network, so that each root's administrators enable and
  // tune their own; the identifier is stable, so a restart keeps their changes.
  for (const auto& root : roots)
    for (size_t i = 0; i < rules.size(); ++i) {
      // Works on a copy because the identifier, service, scope and root are overwritten for each
      // root, whatever the caller set.
      quor::EventRule r = rules[i];
      // The number is the rule's place in the list, counted from 1: for root "net" the second rule
      // ends in "net-2". Inserting or reordering rules therefore moves existing identifiers to
      // other rules, so a new rule belongs at the end.
      r.ID = kBuiltinRulePrefix + root + "-" + std::to_string(i + 1);
      r.Service.clear();
      r.Scope = "root";
      r.RootID = root;
      if (Err e = events_->SeedBuiltinRule(r)) return e;
    }
  return nullptr;
}

// Shows the pattern the methods below share: Enter gets the operation's name and its main
// arguments as text, and an error from it is returned before the store is asked.
Result<std::vector<quor::Label>> StandInPlatform::ListLabels(const std::string& root) {
  if (Err e = Enter("ListLabels", {root})) return e;
  return events_->ListLabels(root);
}

Result<quor::EventRulePage> StandInPlatform::ListEventRules(const quor::Page& page, const quor::EventRuleFilter& f) {
  // Enable has three states, so it is tested for being set before it is dereferenced; the
  // conditional tells unset, enabled and disabled apart.
  if (Err e = Enter("ListEventRules", {f.RootID, f.Service, f.Enable ? (*f.Enable ? "enabled" : "disabled") : "",
                                       std::to_string(page.Offset), std::to_string(page.Limit)}))
    return e;
  // Stays empty when no node is asked for, when the seed lacks the node and when the node has no
  // labels; the store can tell the first case from the others by f.NodeID.
  std::vector<std::string> labels;
  if (!f.NodeID.empty()) {
    std::lock_guard lock(mu_);
    for (const auto& sn : seed_.nodes)
      if (sn.node.ID == f.NodeID) labels = sn.node.Labels;
  }
  return events_->ListEventRules(page, f, labels);
}

Result<std::optional<quor::EventRule>> StandInPlatform::GetEventRule(const std::string& id) {
  if (Err e = Enter("GetEventRule", {id})) return e;
  return events_->GetEventRule(id);
}

Result<quor::EventRule> StandInPlatform::CreateEventRule(const quor::EventRule& rule) {
  if (Err e = Enter("CreateEventRule", {rule.ID, rule.RootID, rule.Service, rule.Scope})) return e;
  return events_->CreateEventRule(rule);
}

Result<quor::EventRule> StandInPlatform::UpdateEventRule(const quor::EventRule& rule) {
  if (Err e = Enter("UpdateEventRule", {rule.ID, rule.RootID, rule.Service, rule.Scope})) return e;
  return events_->UpdateEventRule(rule);
}

Err StandInPlatform::DeleteEventRule(const std::string& id) {
  if (Err e = Enter("DeleteEventRule", {id})) return e;
  return events_->DeleteEventRule(id);
}

Err StandInPlatform::SetEventRuleEnable(const std::string& id, bool enable) {
  // Enter takes text, so the flag is spelled out for it; the store gets the bool itself.
  if (Err e = Enter("SetEventRuleEnable", {id, enable ? "true" : "false"})) return e;
  return events_->SetEventRuleEnable(id, enable);
}

// GetServiceMetrics also calls this, with NetworkID unset, so that path does not take mu_ here.
Result<quor::IncidentPage> StandInPlatform::ListIncidents(const quor::Page& page, const quor::IncidentFilter& f) {
  if (Err e = Enter("ListIncidents", {f.RootID, f.Service, std::to_string(page.Offset), std::to_string(page.Limit)}))
    return e;
  // Unset means no network was asked for; set but empty means the network has no nodes. The two
  // must stay apart, or a filter on an empty network would look like no filter.
  std::optional<std::vector<std::string>> network_nodes;
  if (!f.NetworkID.empty()) {
    std::lock_guard lock(mu_);
    network_nodes.emplace();
    // The third argument of InNetwork limits the match to the network itself, so it is the
    // negation of Subnetworks.
    for (const auto& sn : seed_.nodes)
      if (InNetwork(sn.node.NetworkID, f.NetworkID, !f.Subnetworks)) network_nodes->push_back(sn.node.ID);
  }
  return events_->ListIncidents(page, f, network_nodes);
}

Result<std::optional<quor::Incident>> StandInPlatform::GetIncident(const std::string& id) {
  if (Err e = Enter("GetIncident", {id})) return e;
  return events_->GetIncident(id);
}

// The time of resolving is read here, once Enter has let the call through, and handed to the
// store.
Result<std::optional<quor::Incident>> StandInPlatform::ResolveIncident(const std::string& id) {
  if (Err e = Enter("ResolveIncident", {id})) return e;
  return events_->ResolveIncident(id, quor::Time::Now());
}

Result<quor::NotifyRulePage> StandInPlatform::ListNotifyRules(const std::string& service, const std::string& root,
                                                              const quor::Page& page) {
  if (Err e = Enter("ListNotifyRules", {service, root, std::to_string(page.Offset), std::to_string(page.Limit)}))
    return e;
  return events_->ListNotifyRules(service, root, page);
}

Result<std::optional<quor::NotifyRule>> StandInPlatform::GetNotifyRule(const std::string& id) {
  if (Err e = Enter("GetNotifyRule", {id})) return e;
  return events_->GetNotifyRule(id);
}

Result<quor::NotifyRule> StandInPlatform::CreateNotifyRule(const quor::NotifyRule& rule) {
  if (Err e = Enter("CreateNotifyRule", {rule.ID, rule.RootID})) return e;
  return events_->CreateNotifyRule(rule);
}

Result<quor::NotifyRule> StandInPlatform::UpdateNotifyRule(const quor::NotifyRule& rule) {
  if (Err e = Enter("UpdateNotifyRule", {rule.ID, rule.RootID})) return e;
  return events_->UpdateNotifyRule(rule);
}

Err StandInPlatform::DeleteNotifyRule(const std::string& id) {
  if (Err e = Enter("DeleteNotifyRule", {id})) return e;
  return events_->DeleteNotifyRule(id);
}

Err StandInPlatform::SetNotifyRuleEnable(const std::string& id, bool enable) {
  if (Err e = Enter("SetNotifyRuleEnable", {id, enable ? "true" : "false"})) return e;
  return events_->SetNotifyRuleEnable(id, enable);
}

Result<quor::ContactGroupPage> StandInPlatform::ListContactGroups(const std::string& service, const std::string& root,
                                                                  const quor::Page& page) {
  if (Err e = Enter("ListContactGroups", {service, root, std::to_string(page.Offset), std::to_string(page.Limit)}))
    return e;
  return events_->ListContactGroups(service, root, page);
}

Result<std::optional<quor::ContactGroup>> StandInPlatform::GetContactGroup(const std::string& id) {
  if (Err e = Enter("GetContactGroup", {id})) return e;
  return events_->GetContactGroup(id);
}

Result<quor::ContactGroup> StandInPlatform::CreateContactGroup(const quor::ContactGroup& group) {
  if (Err e = Enter("CreateContactGroup", {group.ID, group.RootID})) return e;
  return events_->CreateContactGroup(group);
}

Result<quor::ContactGroup> StandInPlatform::UpdateContactGroup(const quor::ContactGroup& group) {
  if (Err e = Enter("UpdateContactGroup", {group.ID, group.RootID})) return e;
  return events_->UpdateContactGroup(group);
}

Err StandInPlatform::DeleteContactGroup(const std::string& id) {
  if (Err e = Enter("DeleteContactGroup", {id})) return e;
  return events_->DeleteContactGroup(id);
}

// Offset and limit go to the store untouched; no range is checked here.
Result<quor::DispatchPage> StandInPlatform::ListDeliveries(const quor::Page& page, const quor::DeliveryFilter& f) {
  if (Err e = Enter("ListDeliveries", {f.RootID, f.RuleID, std::to_string(page.Offset), std::to_string(page.Limit)}))
    return e;
  return events_->ListDeliveries(page, f);
}

}  // namespace host
