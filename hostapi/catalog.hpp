// The platform's service-catalogue records and the event-rule record that the
// catalogue's default rules and the event API use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/time.hpp"

namespace quor {

using Labels = std::map<std::string, std::string>;  // language tag to text

struct CatalogDisplay {
  Labels Name;
  std::string Icon;
  int64_t Order = 0;
  std::string URL;
};

struct CatalogField {
  std::string Name, Type;
  bool Required = false;
  std::optional<double> Min, Max;
  std::vector<std::string> Values;
  std::vector<CatalogField> Elem;  // zero or one element: the element of a list
  std::vector<CatalogField> Fields;
  bool RestartRequired = false;
  Labels Label;
};

struct CatalogSchema {
  bool Raw = false;
  std::vector<CatalogField> Fields;
};

struct CatalogItemField {
  std::string Name, Type, Unit;
  std::vector<std::string> Values;
  Labels Label;
};

struct CatalogItem {
  std::string Name, Demand;
  bool Node = false;
  std::vector<CatalogItemField> Fields, Tags;
  Labels Label;

  // The first field / tag of that name, or null.
  const CatalogItemField* Field(const std::string& name) const;
  const CatalogItemField* Tag(const std::string& name) const;
};

struct AuditEventTypeEntry {
  std::string Type;
  Labels Names;
};
struct AuditOperationEntry {
  int64_t Code = 0;
  std::string EventType;
  Labels Names;
};
struct AuditObjectTypeEntry {
  std::string Type;
  Labels Names;
};
struct AuditTagValueEntry {
  std::string Value;
  Labels Names;
};
struct AuditTagKeyEntry {
  std::string Key;
  Labels Names;
  std::vector<AuditTagValueEntry> Values;
};
struct AuditCatalog {
  std::vector<AuditEventTypeEntry> EventTypes;
  std::vector<AuditOperationEntry> Operations;
  std::vector<AuditObjectTypeEntry> ObjectTypes;
  std::vector<AuditTagKeyEntry> TagKeys;
};

struct EventFilter {
  std::string Tag;
  std::vector<std::string> Values;
  bool Exclude = false;
};

struct EventCondition {
  std::string Item;
  std::map<std::string, std::vector<std::string>> Tags;
  std::string Mode, Field, Tag, Op;
  double Value = 0;
  std::vector<std::string> Values;
  Duration Window{0};
  std::string Aggregate;
  int64_t Count = 0;
  double Percent = 0;
  std::string Change;
  Duration MaxGap{0};
};

struct EventLevelFrom {
  std::string Tag, Field;
  std::map<std::string, std::string> Map;
  std::string Default;
};

struct EventRule {
  std::string ID, Name;
  bool Enable = false;
  std::string Service, Scope, RootID, Devices, LabelID;
  std::vector<std::string> NodeIDs;
  std::string Item;
  std::vector<EventFilter> Filters;
  std::vector<EventCondition> Conditions;
  std::vector<std::string> GroupBy;
  std::string Level;
  std::optional<EventLevelFrom> LevelFrom;
  std::string Handling;
  Duration ResolveAfter{0};
  std::vector<std::string> Capture;
  std::string Bound;
  bool Builtin = false;
  Time CreateTime, UpdateTime;
};

struct ServiceCatalog {
  std::string Service;
  CatalogDisplay Display;
  std::string Grouping;
  std::optional<CatalogSchema> Config;
  std::vector<CatalogItem> Items;
  bool PacketCapture = false;
  std::optional<AuditCatalog> Audit;
  std::vector<EventRule> DefaultRules;

  const CatalogItem* Item(const std::string& name) const;
};

// The catalogue's first item of that name; null also for a missing catalogue.
const CatalogItem* CatalogItemOf(const ServiceCatalog* catalog, const std::string& name);

// Name patterns of the catalogue package: audit tag keys and metric names.
bool IsAuditTagKey(const std::string& key);    // ^[A-Z][A-Za-z0-9_]*$
bool IsMetricsName(const std::string& name);   // ^[a-z][a-z0-9_]*$

}  // namespace quor
