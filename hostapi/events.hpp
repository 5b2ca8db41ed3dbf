// Records of the platform's event side as the management API passes and
// reads them: rule filters, labels, incidents, notification rules, contact
// groups and the deliveries made for them. Event rules themselves live in
// catalog.hpp beside the catalogue's default rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/catalog.hpp"
#include "hostapi/time.hpp"

namespace quor {

struct EventRuleFilter {
  std::string Service;  // "" this service, "quor" the platform's namespace
  std::string RootID;
  std::string Keyword;
  std::vector<std::string> Items;
  std::string Scope, Devices, NodeID;
  std::optional<bool> Enable;  // absent: either state
};

struct EventRulePage {
  std::vector<EventRule> Rules;
  int64_t Total = 0;
};

struct Label {
  std::string ID, Name;
  std::string RootID;  // empty for a platform label
};

struct Incident {
  std::string ID, RuleID, RuleName, Service, RootID, NodeID;
  std::map<std::string, std::string> Group;
  std::string Item, Level, State, Handling;
  double Value = 0;
  std::map<std::string, std::string> Detail;
  Time StartTime, ClearTime, EndTime;  // zero when unset
  std::string CloseReason;
};

struct IncidentFilter {
  std::string Service, RootID, NetworkID;
  bool Subnetworks = false;
  std::string RuleID;
  std::vector<std::string> Levels;
  std::string State;
  std::optional<Time> Start, Stop;
  std::vector<std::string> NodeIDs, Items;
  std::string Keyword;
};

struct IncidentPage {
  std::vector<Incident> Incidents;
  int64_t Total = 0;
};

struct NotifyRule {
  std::string ID, Name;
  bool Enable = false;
  std::string Service;
  std::string RootID;  // a root network, or "platform"
  std::string LevelOp, Level;
  std::vector<std::string> EventRuleIDs, NodeIDs, SendOn;
  Duration Cooldown{0}, MinInterval{0};
  std::vector<std::string> ContactGroupIDs;
  Time CreateTime, UpdateTime;
};

struct NotifyRulePage {
  std::vector<NotifyRule> Rules;
  int64_t Total = 0;
};

struct ContactGroup {
  std::string ID, Name;
  std::map<std::string, std::string> To, Cc;
  std::string Service, RootID;
  Time CreateTime, UpdateTime;
};

struct ContactGroupPage {
  std::vector<ContactGroup> Groups;
  int64_t Total = 0;
};

struct DeliveryMail {
  std::vector<std::string> Addresses;
  std::string Status, ErrorCode, Reason;
  Time Time_;
};

// One sending of a notification rule.
struct Dispatch {
  std::string ID, Service, RootID, RuleID, RuleName;
  std::vector<std::string> IncidentIDs;
  int64_t Omitted = 0;
  std::string Error;
  Time Time_;
  std::vector<DeliveryMail> Mails;
};

struct DeliveryFilter {
  std::string Service, RootID, RuleID;
  std::optional<Time> Start, Stop;
};

struct DispatchPage {
  std::vector<Dispatch> Dispatches;
  int64_t Total = 0;
};

}  // namespace quor
