// Records of the platform's audit store as the management API queries,
// summarises, exports and filters it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/records.hpp"
#include "hostapi/time.hpp"

namespace quor {

struct AuditFilter {
  std::string Service, Caller;
  std::vector<std::string> RootIDs;
  std::string NetworkID;
  bool Subnetworks = false;
  std::vector<std::string> NodeIDs;
  std::string SubjectID, DeviceID;
  std::vector<std::string> SubjectTypes, EventTypes;
  std::vector<int64_t> Operations;
  std::vector<std::string> Results, RiskLevels, ObjectTypes, ObjectIDs, Origins;
  std::map<std::string, std::vector<std::string>> Tags;
  std::optional<Time> Start, Stop;
};

// A stored audit event with where it came from.
struct AuditRecord {
  AuditEvent Event;
  std::string Service, Caller, RootID, NodeID;
};

struct AuditRecordPage {
  std::vector<AuditRecord> Records;
  int64_t Total = 0;
};

struct AuditBucket {
  Time Start, End;
  int64_t Events = 0, Alarms = 0;
};

struct AuditSubjectCount {
  std::string SubjectType, SubjectID;
  int64_t Count = 0;
};

struct AuditSummary {
  std::map<std::string, int64_t> ByLevel, EventsByType, AlarmsByType;
  std::map<std::string, std::map<std::string, int64_t>> ByTag;
  std::vector<AuditBucket> Trend;
  std::map<std::string, int64_t> BySubjectType, ByService, ByCaller;
  std::vector<AuditSubjectCount> TopSubjects;
};

struct SavedAuditFilter {
  std::string ID, Name;
  std::string Scope;  // "service", "root" or "platform"
  std::string RootID;
  AuditFilter Filter;
  std::string Preset;
};

// Receives an export's content piece by piece; an error stops the export.
using ContentWriter = std::function<Err(std::string_view chunk)>;

}  // namespace quor
