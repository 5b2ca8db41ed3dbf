// Audit records of identity actions and exports, and how one becomes the
// platform's audit event. A failed write never fails the action that is
// recorded: it is logged and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/user/logger_source.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/error.hpp"
#include "hostapi/records.hpp"
#include "hostapi/time.hpp"

namespace torvane::server {

inline constexpr int64_t AuditOpSignIn = 27001;
inline constexpr int64_t AuditOpSignOut = 27002;
inline constexpr int64_t AuditOpIdentityVerify = 27003;
inline constexpr int64_t AuditOpPasswordChange = 27004;
inline constexpr int64_t AuditOpMFABind = 27005;
inline constexpr int64_t AuditOpMFAUnbind = 27006;
inline constexpr int64_t AuditOpMFAVerify = 27007;
inline constexpr int64_t AuditOpSwitchRoot = 27008;
inline constexpr int64_t AuditOpExport = 27009;

using AuditResult = std::string;
inline constexpr const char* AuditResultSuccess = "success";
inline constexpr const char* AuditResultFailed = "failed";

using AuditRiskLevel = std::string;
inline constexpr const char* AuditRiskInfo = "info";
inline constexpr const char* AuditRiskLow = "low";

inline constexpr const char* AuditSubjectAccount = "account";
inline constexpr const char* AuditEventTypeAudit = "torvane.audit";
inline constexpr const char* AuditEventTypeIdentity = "torvane.identity";

struct AuditEntry {
  int64_t Operation = 0;
  std::string Subject;      // a user name, or for a failed sign-in the identity tried
  std::string SubjectRole;  // "serviceAdmin", "viewer" or "user"
  std::string ObjectType;
  std::string ObjectID;
  std::string ObjectPart;
  std::string DeviceID;
  std::string SubjectIP;
  AuditResult Result;
  AuditRiskLevel RiskLevel;
  std::string Message;  // the error text of a failed action
  quor::Time At;
};

// A success record of now: result "success", risk "info", ObjectID = subject.
AuditEntry AuditOK(int64_t op, const std::string& subject, const std::string& role, const std::string& object,
                   const std::string& part);
// A failure record of now: result "failed", risk "low", the error's text as message.
AuditEntry AuditFailed(int64_t op, const std::string& subject, const std::string& role, const std::string& object,
                       const std::string& part, const quor::Err& callErr);

// "torvane.audit" for exports, "torvane.identity" for everything else.
std::string eventType(int64_t op);
quor::AuditEvent auditEvent(const AuditEntry& entry);

// Files the entry under rootID (empty for none). Without a controller nothing
// happens; a failed write is logged at Warn through `log`.
void WriteAudit(quor::QuorController* quorc, const user::LoggerSource& log, const std::string& rootID,
                const AuditEntry& entry);

}  // namespace torvane::server
