// The stand-in platform's event side: labels, event rules, incidents,
// notification rules, contact groups and the deliveries made for them, in
// tables of the host's SQLite file (one connection of its own, so that the
// document store's lock is not held across these queries).
//
// It behaves as a careful platform: every list is confined to the root it is
// given (an empty root never means "every root") and counts its total before
// paging; a create never replaces an existing identifier; an update keeps what
// the caller does not own (the built-in flag, the create time); a built-in
// rule cannot be deleted; an unknown identifier reads as nothing (nullopt) and
// is refused with "shared.resource.not_found" on writes.
//
// Every statement binds its values; no input text becomes SQL.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/events.hpp"
#include "hostapi/records.hpp"

struct sqlite3;

namespace host {

// Error codes of the store, beside "shared.resource.not_found".
inline constexpr const char* kCodeAlreadyExists = "shared.resource.already_exists";
inline constexpr const char* kCodeBuiltinRule = "shared.resource.state_invalid";
// Identifiers of built-in rules; a create may not choose one.
inline constexpr const char* kBuiltinRulePrefix = "builtin-";

class EventStore {
 public:
  // Opens (creating if needed) the tables in the file; ":memory:" keeps them in memory.
  static quor::Result<std::unique_ptr<EventStore>> Open(const std::string& path);
  ~EventStore();
  // Checkpoints and closes the file at the host's exit; later calls fail.
  void Close();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // ---- set-up by the host (seed and catalogue); existing rows are kept ----
  // A label, an incident or a delivery under its identifier, unless one exists.
  quor::Err SeedLabel(const quor::Label& label);
  // Incidents are written in one transaction (a seed may hold thousands).
  quor::Err SeedIncidents(const std::vector<quor::Incident>& incidents);
  quor::Err SeedDispatch(const quor::Dispatch& dispatch);
  // A built-in rule of this service: stored with the flag set unless its identifier exists.
  quor::Err SeedBuiltinRule(quor::EventRule rule);

  // ---- labels ----
  // The root's labels and the platform's (empty root) labels.
  quor::Result<std::vector<quor::Label>> ListLabels(const std::string& root);

  // ---- event rules ----
  // Rules of the filter's root and of no root (platform scope). `node_labels`
  // are the labels of `filter.NodeID`, for the rules that select by label.
  quor::Result<quor::EventRulePage> ListEventRules(const quor::Page& page, const quor::EventRuleFilter& filter,
                                                   const std::vector<std::string>& node_labels);
  quor::Result<std::optional<quor::EventRule>> GetEventRule(const std::string& id);
  // An empty identifier gets a new one; a taken or a built-in one is refused.
  quor::Result<quor::EventRule> CreateEventRule(quor::EventRule rule);
  quor::Result<quor::EventRule> UpdateEventRule(quor::EventRule rule);
  quor::Err DeleteEventRule(const std::string& id);
  quor::Err SetEventRuleEnable(const std::string& id, bool enable);

  // ---- incidents ----
  // `network_nodes`, when given, narrows to those nodes (the filter's network).
  quor::Result<quor::IncidentPage> ListIncidents(const quor::Page& page, const quor::IncidentFilter& filter,
                                                 const std::optional<std::vector<std::string>>& network_nodes);
  quor::Result<std::optional<quor::Incident>> GetIncident(const std::string& id);
  // Closes the incident (state "resolved", end time now) and returns it; an
  // incident already closed is returned unchanged; nullopt for an unknown id.
  quor::Result<std::optional<quor::Incident>> ResolveIncident(const std::string& id, quor::Time now);

  // ---- notification rules ----
  // The root's rules and the "platform" rules; `service` "" for every namespace.
  quor::Result<quor::NotifyRulePage> ListNotifyRules(const std::string& service, const std::string& root,
                                                     const quor::Page& page);
  quor::Result<std::optional<quor::NotifyRule>> GetNotifyRule(const std::string& id);
  quor::Result<quor::NotifyRule> CreateNotifyRule(quor::NotifyRule rule);
  quor::Result<quor::NotifyRule> UpdateNotifyRule(quor::NotifyRule rule);
  quor::Err DeleteNotifyRule(const std::string& id);
  quor::Err SetNotifyRuleEnable(const std::string& id, bool enable);

  // ---- contact groups ----
  quor::Result<quor::ContactGroupPage> ListContactGroups(const std::string& service, const std::string& root,
                                                         const quor::Page& page);
  quor::Result<std::optional<quor::ContactGroup>> GetContactGroup(const std::string& id);
  quor::Result<quor::ContactGroup> CreateContactGroup(quor::ContactGroup group);
  quor::Result<quor::ContactGroup> UpdateContactGroup(quor::ContactGroup group);
  quor::Err DeleteContactGroup(const std::string& id);

  // ---- deliveries ----
  quor::Result<quor::DispatchPage> ListDeliveries(const quor::Page& page, const quor::DeliveryFilter& filter);

 private:
  EventStore() = default;

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace host
