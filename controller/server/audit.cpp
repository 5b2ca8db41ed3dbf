/*
 * Builds audit entries for account operations and hands them to the host's audit log. AuditOK and
 * AuditFailed set the outcome and share build for the rest; WriteAudit converts the finished entry
 * into the host's event and sends it. Writing is best effort: a failure is at most logged and
 * never reaches the caller.
 */
#include "controller/server/audit.hpp"

#include "utils/format.hpp"

namespace torvane::server {
namespace {

// Keeps the result and risk level already set in e. The subject also becomes the object ID, so
// these entries describe an account acting on itself.
AuditEntry build(AuditEntry e, int64_t op, const std::string& subject, const std::string& role,
                 const std::string& object, const std::string& part) {
  e.Operation = op;
  e.Subject = subject;
  e.SubjectRole = role;
  e.ObjectType = object;
  e.ObjectID = subject;
  e.ObjectPart = part;
  e.At = quor::Time::Now();
  return e;
}

}  // namespace

AuditEntry AuditOK(int64_t op, const std::string& subject, const std::string& role, const std::string& object,
                   const std::string& part) {
  AuditEntry t;
  t.Result = AuditResultSuccess;
  t.RiskLevel = AuditRiskInfo;
  return build(std::move(t), op, subject, role, object, part);
}

AuditEntry AuditFailed(int64_t op, const std::string& subject, const std::string& role, const std::string& object,
                       const std::string& part, const quor::Err& callErr) {
  AuditEntry t;
  t.Result = AuditResultFailed;
  t.RiskLevel = AuditRiskLow;
  auto e = build(std::move(t), op, subject, role, object, part);
  e.Message = callErr.Text();
  return e;
}

std::string eventType(int64_t op) { return op == AuditOpExport ? AuditEventTypeAudit : AuditEventTypeIdentity; }

quor::AuditEvent auditEvent(const AuditEntry& entry) {
  quor::AuditEvent ev;
  ev.Time_ = entry.At;
  ev.SubjectType = AuditSubjectAccount;
  ev.SubjectID = entry.Subject;
  // AuditOK and AuditFailed do not fill in the device or the IP, so a caller that wants them
  // recorded sets them on the entry before WriteAudit.
  ev.DeviceID = entry.DeviceID;
  ev.SubjectIP = entry.SubjectIP;
  ev.EventType = eventType(entry.Operation);
  ev.Operation = entry.Operation;
  ev.Result = entry.Result;
  ev.RiskLevel = entry.RiskLevel;
  ev.ObjectType = entry.ObjectType;
  ev.ObjectID = entry.ObjectID;
  ev.ObjectPart = entry.ObjectPart;
  ev.Message = entry.Message;
  ev.Tags["Role"] = entry.SubjectRole;
  return ev;
}

void WriteAudit(quor::QuorController* quorc, const user::LoggerSource& log, const std::string& rootID,
                const AuditEntry& entry) {
  // Without a controller the entry is dropped silently.
  if (!quorc) return;
  auto err = quorc->WriteAudit(rootID, auditEvent(entry));
  if (!err) return;
  if (auto logger = log ? log() : nullptr)
    logger->Warn(util::Sprintf("[WriteAudit] operation %d for %s: %v", entry.Operation, entry.Subject, err));
}

}  // namespace torvane::server
