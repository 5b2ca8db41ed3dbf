/*
 * Checks the values an audit record carries from the two entry builders, through the conversion to
 * the platform's event, into the controller's write call. Codes, event types and results are
 * mostly compared with literals instead of the header's constants, so a changed constant fails
 * here. The write test pairs a strict mock controller with an in-memory logger, so both what was
 * sent and what was logged can be counted.
 */
#include "controller/server/audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errormng/errormng.hpp"
#include "tests/kit/identity_fake.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::server {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;

TEST(AuditEntry, Templates) {
  // The builder stamps the entry itself, so the clock is read on both sides of the call and the
  // stamp must lie between, ends included.
  auto before = quor::Time::Now();
  auto ok = AuditOK(AuditOpSignIn, "alice", "viewer", "torvane.account", "flow_mfa_verify");
  auto after = quor::Time::Now();
  EXPECT_EQ(ok.Operation, 27001);
  EXPECT_EQ(ok.Subject, "alice");
  EXPECT_EQ(ok.SubjectRole, "viewer");
  EXPECT_EQ(ok.ObjectType, "torvane.account");
  EXPECT_EQ(ok.ObjectID, "alice");
  EXPECT_EQ(ok.ObjectPart, "flow_mfa_verify");
  EXPECT_EQ(ok.Result, "success");
  EXPECT_EQ(ok.RiskLevel, "info");
  EXPECT_TRUE(ok.DeviceID.empty() && ok.SubjectIP.empty() && ok.Message.empty());
  EXPECT_LE(before, ok.At);
  EXPECT_LE(ok.At, after);

  auto failed = AuditFailed(AuditOpPasswordChange, "bob", "user", "torvane.account", "totp",
                            errormng::NewError("shared.auth.permission_denied"));
  EXPECT_EQ(failed.Operation, 27004);
  EXPECT_EQ(failed.ObjectID, "bob");
  EXPECT_EQ(failed.Result, "failed");
  EXPECT_EQ(failed.RiskLevel, "low");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check; text after the error code is allowed.
  EXPECT_EQ(failed.Message.rfind("shared.auth.permission_denied", 0), 0u) << failed.Message;
  EXPECT_TRUE(AuditFailed(AuditOpSignOut, "bob", "user", "x", "", quor::Err()).Message.empty());
}

TEST(AuditEntry, EventTypes) {
  const int64_t codes[] = {AuditOpSignIn,  AuditOpSignOut,  AuditOpIdentityVerify, AuditOpPasswordChange,
                           AuditOpMFABind, AuditOpMFAUnbind, AuditOpMFAVerify,     AuditOpSwitchRoot};
  // The array lists eight codes in ascending order, so `want` runs from 27001 to 27008 and a gap,
  // swap or renumbering fails.
  int64_t want = 27001;
  for (int64_t c : codes) {
    EXPECT_EQ(c, want++);
    EXPECT_EQ(eventType(c), "torvane.identity") << c;
  }
  EXPECT_EQ(AuditOpExport, 27009);
  EXPECT_EQ(eventType(AuditOpExport), "torvane.audit");
}

TEST(AuditEntry, PlatformEventFields) {
  AuditEntry e;
  e.Operation = AuditOpExport;
  e.Subject = "carol";
  e.SubjectRole = "";
  e.ObjectType = "torvane.incident";
  e.ObjectID = "obj";
  e.ObjectPart = "csv";
  e.DeviceID = "dev";
  e.SubjectIP = "10.0.0.1";
  // Neither builder pairs "success" with "low", so the event can show this pair only if both
  // values are copied and not derived from each other.
  e.Result = "success";
  e.RiskLevel = "low";
  e.Message = "m";
  e.At = quor::Time::Unix(1700000000);
  auto ev = auditEvent(e);
  EXPECT_EQ(ev.Time_, e.At);
  EXPECT_EQ(ev.SubjectType, "account");
  EXPECT_EQ(ev.SubjectID, "carol");
  EXPECT_EQ(ev.DeviceID, "dev");
  EXPECT_EQ(ev.SubjectIP, "10.0.0.1");
  EXPECT_EQ(ev.EventType, "torvane.audit");
  EXPECT_EQ(ev.Operation, 27009);
  EXPECT_EQ(ev.Result, "success");
  EXPECT_EQ(ev.RiskLevel, "low");
  EXPECT_EQ(ev.ObjectType, "torvane.incident");
  EXPECT_EQ(ev.ObjectID, "obj");
  EXPECT_EQ(ev.ObjectPart, "csv");
  EXPECT_EQ(ev.NodeID, "");
  EXPECT_EQ(ev.Message, "m");
  // The role tag is there even when the role is empty.
  EXPECT_EQ(ev.Tags, (std::map<std::string, std::string>{{"Role", ""}}));
  EXPECT_TRUE(ev.Fields.empty());
}

TEST(WriteAudit, FailureIsLoggedAndDropped) {
  // A strict mock fails on a call that no expectation covers, so an extra write would not go
  // unnoticed.
  auto quorc = std::make_shared<StrictMock<testkit::MockQuorController>>();
  auto logger = std::make_shared<testkit::MemoryLogger>();
  user::LoggerSource log = [&] { return logger; };
  auto entry = AuditOK(AuditOpIdentityVerify, "dave", "user", "torvane.account", "root-7");

  quor::AuditEvent seen;
  // SaveArg counts from zero, so index 1 is the event; it is copied out for the checks after the
  // call.
  EXPECT_CALL(*quorc, WriteAudit("root-7", _)).WillOnce(::testing::DoAll(SaveArg<1>(&seen), Return(quor::Err())));
  WriteAudit(quorc.get(), log, "root-7", entry);
  EXPECT_EQ(seen.Operation, 27003);
  EXPECT_EQ(seen.Tags.at("Role"), "user");
  EXPECT_TRUE(logger->Entries().empty());

  EXPECT_CALL(*quorc, WriteAudit("", _)).WillOnce(Return(quor::MakeError("audit store is full")));
  WriteAudit(quorc.get(), log, "", entry);
  auto lines = logger->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, quor::LogLevel::kWarn);
  EXPECT_EQ(lines[0].text, "[WriteAudit] operation 27003 for dave: audit store is full");

  // No controller: nothing written, nothing logged.
  WriteAudit(nullptr, log, "", entry);
  // The count is still the one warning from the failed write above.
  EXPECT_EQ(logger->Entries().size(), 1u);
}

}  // namespace
}  // namespace torvane::server
