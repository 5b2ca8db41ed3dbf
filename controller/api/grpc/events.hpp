// The event and notification operations of the management API: event rules
// and the two pickers, incidents and deliveries, notification rules and
// contact groups. Every handler resolves the caller's session, then its
// permission point, then its own checks in a fixed order, and only then asks
// the platform; a failed check writes nothing. Objects of another root
// network answer as missing ("shared.resource.not_found" with the request
// field's name as meta key). Handlers keep no state between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/grpc/handler_family.hpp"
#include "controller/api/grpc/names.hpp"
#include "controller/api/grpc/session.hpp"
#include "controller/api/grpc/wire_time.hpp"
#include "controller/user/permission.hpp"
#include "hostapi/controller.hpp"
#include "proto/master/methods.hpp"

namespace torvane::grpcapi {

// Every RPC these handlers serve, as X(name); the server routes these here.
#define TORVANE_EVENT_METHODS(X)                                                                                    \
  X(NodeChooser) X(LabelChooser) X(EventRuleList) X(EventRuleGet) X(EventRuleCreate) X(EventRuleUpdate)            \
  X(EventRuleDelete) X(EventRuleEnable) X(EventIncidentList) X(EventIncidentGet) X(EventIncidentResolve)           \
  X(EventIncidentExport) X(DeliveryList) X(NotifyRuleList) X(NotifyRuleCreate) X(NotifyRuleUpdate)                 \
  X(NotifyRuleDelete) X(NotifyRuleEnable) X(ContactGroupList) X(ContactGroupCreate) X(ContactGroupUpdate)          \
  X(ContactGroupDelete)

using Session = EventSession;

// ---- Conversions between the wire and the platform -------------------------------------
quor::EventRule evRuleToCapi(const ::master::EvRule* rule);
std::optional<::master::EvRule> evRuleFromCapi(const quor::EventRule* rule);
quor::NotifyRule evNotifyRuleToCapi(const ::master::EvNotifyRule* rule);
std::optional<::master::EvNotifyRule> evNotifyRuleFromCapi(const quor::NotifyRule* rule);
std::optional<::master::EvIncident> evIncidentFromCapi(const quor::Incident* incident);
::master::EvDelivery deliveryWire(const quor::Dispatch& d);
// Whole seconds of a duration (the fraction dropped), and back.
int64_t wireSeconds(quor::Duration d);
quor::Duration durationFromWire(int64_t seconds);
// 0 "unregistered", 1 "offline", 2 "online", 3 "maintenance", else "unknown".
std::string nodeStateText(quor::NodeState state);

// "shared.resource.not_found" with the identifier under the request field's name.
quor::Err missingObject(const std::string& key, const std::string& id);
template <class T>
std::vector<std::string> stringsOf(const google::protobuf::RepeatedPtrField<T>& v) {
  return {v.begin(), v.end()};
}

// ---- Rights of the session ---------------------------------------------------------------
// A service administrator on the platform's super service may write the platform scope.
quor::Err platformScopeAllowed(const Session& s, std::string_view point);
// The caller may resolve the incident (the reply's can_delete).
bool canResolveIncident(const Session& s, const quor::Incident& incident);

struct EventDeps {
  std::shared_ptr<SessionBackend> sessions;  // required
  std::shared_ptr<quor::QuorController> platform;                     // null: refused after the session
  // Writes the export's audit record; null writes none.
  std::function<void(const Session&, std::string_view kind, int64_t rows)> auditExport;
};

class EventHandlers {
 public:
  explicit EventHandlers(EventDeps deps);

  TORVANE_HANDLER_FAMILY(TORVANE_EVENT_METHODS)

  // ---- Pickers and event rules ---------------------------------------------------------
  quor::Err NodeChooser(const CallContext&, const ::master::Empty&, ::master::User_ChooserNodes&);
  quor::Err LabelChooser(const CallContext&, const ::master::Empty&, ::master::User_ChooserLabels&);
  quor::Err EventRuleList(const CallContext&, const ::master::EvRuleListRequest&, ::master::EvRuleList&);
  quor::Err EventRuleGet(const CallContext&, const ::master::EvRuleID&, ::master::EvRule&);
  quor::Err EventRuleCreate(const CallContext&, const ::master::EvRuleRequest&, ::master::EvRule&);
  quor::Err EventRuleUpdate(const CallContext&, const ::master::EvRuleRequest&, ::master::EvRule&);
  quor::Err EventRuleDelete(const CallContext&, const ::master::EvRuleID&, ::master::Empty&);
  quor::Err EventRuleEnable(const CallContext&, const ::master::EvRuleEnable&, ::master::Empty&);

  // ---- Incidents and deliveries ---------------------------------------------------------
  quor::Err EventIncidentList(const CallContext&, const ::master::EvIncidentListRequest&, ::master::EvIncidentList&);
  quor::Err EventIncidentGet(const CallContext&, const ::master::EvIncidentID&, ::master::EvIncident&);
  quor::Err EventIncidentResolve(const CallContext&, const ::master::EvIncidentID&, ::master::EvIncident&);
  quor::Err EventIncidentExport(const CallContext&, const ::master::EvIncidentExportRequest&,
                                ::master::EvIncidentExportResult&);
  quor::Err DeliveryList(const CallContext&, const ::master::EvDeliveryListRequest&, ::master::EvDeliveryList&);

  // ---- Notification rules and contact groups ----------------------------------------------
  quor::Err NotifyRuleList(const CallContext&, const ::master::EvNotifyRuleListRequest&, ::master::EvNotifyRuleList&);
  quor::Err NotifyRuleCreate(const CallContext&, const ::master::EvNotifyRuleRequest&, ::master::EvNotifyRule&);
  quor::Err NotifyRuleUpdate(const CallContext&, const ::master::EvNotifyRuleRequest&, ::master::EvNotifyRule&);
  quor::Err NotifyRuleDelete(const CallContext&, const ::master::EvNotifyRuleID&, ::master::Empty&);
  quor::Err NotifyRuleEnable(const CallContext&, const ::master::EvNotifyRuleEnable&, ::master::Empty&);
  quor::Err ContactGroupList(const CallContext&, const ::master::EvContactGroupListRequest&,
                             ::master::EvContactGroupList&);
  quor::Err ContactGroupCreate(const CallContext&, const ::master::EvContactGroupRequest&, ::master::EvContactGroup&);
  quor::Err ContactGroupUpdate(const CallContext&, const ::master::EvContactGroupRequest&, ::master::EvContactGroup&);
  quor::Err ContactGroupDelete(const CallContext&, const ::master::EvContactGroupID&, ::master::Empty&);

 private:
  // The session with the point held, or the first refusal.
  quor::Result<Session> session(const CallContext& ctx, std::string_view point);
  quor::QuorController& platform() const { return *d_.platform; }
  names namesOf(const Session& s) const { return resolveNames(*d_.platform, s.rootID); }

  // Event rules.
  quor::EventRule normalizeRule(const Session& s, const ::master::EvRule* wire, bool creating) const;
  ::master::EvRule ruleWire(const Session& s, const quor::EventRule& rule, const names& n) const;
  quor::Err requireRuleDevices(const Session& s, const quor::EventRule& rule);
  quor::Err requireChooserNode(const std::string& root, const std::string& node);
  quor::Err requireOwnRule(const Session& s, const std::string& id);

  // Incidents.
  quor::IncidentFilter incidentFilter(const Session& s, const ::master::EvIncidentListRequest& req) const;
  ::master::EvIncident incidentWire(const Session& s, const quor::Incident& incident, const names& n) const;

  // Notification rules and contact groups.
  ::master::EvNotifyRule notifyRuleWire(const Session& s, const quor::NotifyRule& rule, const names& n) const;
  ::master::EvContactGroup contactGroupWire(const Session& s, const quor::ContactGroup& group, const names& n) const;
  quor::Err notifyPlatformChecks(const Session& s, const quor::NotifyRule& rule);
  quor::Err requireOwnNotifyRule(const Session& s, const std::string& id);
  quor::Err requireNoForeignReferences(const Session& s, const quor::NotifyRule& rule);
  quor::Err requireOwnContactGroup(const Session& s, const std::string& id);

  EventDeps d_;
};

}  // namespace torvane::grpcapi
