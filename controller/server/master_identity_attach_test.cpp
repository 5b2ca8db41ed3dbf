// The Master carries the identity side: InitMaster prepares the identity
// service, and the identity operations read the configuration loaded at Start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/config/config.hpp"
#include "controller/logger/logger.hpp"
#include "controller/server/master.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/request_parts.hpp"
#include "errors/status.hpp"
#include "tests/kit/identity_fake.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::server {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::NiceMock;
using ::testing::Return;
using namespace std::chrono_literals;

class MasterIdentityAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mock has to be on the platform before a test calls InitMaster, which takes the identity
    // service from there.
    platform->SetIdentity(iam);
    ASSERT_FALSE(config::NewConfigReader(platform));
    logger::SetLogger(quor::LoggerSet{log, nullptr, nullptr, nullptr});
  }
  void TearDown() override {
    // SetLogger changes state outside the fixture; without this reset later tests would go on
    // writing to this test's log.
    logger::SetLogger({});
    // The configuration record keeps the platform, and with it this service, for
    // the life of the process: verify here instead of at destruction.
    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(iam.get()));
    ::testing::Mock::AllowLeak(iam.get());
  }

  // Declared before platform, whose initializer reads kit.platform; members are initialized in
  // declaration order.
  testkit::StandIn kit;
  std::shared_ptr<host::StandInPlatform> platform = kit.platform;
  std::shared_ptr<NiceMock<testkit::MockInstance>> iam = std::make_shared<NiceMock<testkit::MockInstance>>();
  std::shared_ptr<testkit::MemoryLogger> log = std::make_shared<testkit::MemoryLogger>();
};

TEST_F(MasterIdentityAttach, InitMasterPreparesTheIdentityService) {
  EXPECT_CALL(*iam, GroupExists("viewer")).WillOnce(Return(quor::Result<bool>(true)));
  EXPECT_CALL(*iam, AccessCreate(_)).Times(18);
  // A grant that fails is only logged: status 14 becomes the "currently unavailable" text, and
  // InitMaster still succeeds.
  EXPECT_CALL(*iam, AccessGrantToGroup("viewer", _)).WillOnce(Return(errors::MakeStatusError(14, "x")));
  auto m = Master::InitMaster(platform);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE(log->Has("ERROR Grant default accesses to role <viewer> failed: the service is currently unavailable"))
      << ::testing::PrintToString(log->Lines());

  // gMock tries the newest matching expectation first, so this one answers the second InitMaster.
  // Unlike the failed grant, a failed group look-up makes InitMaster fail.
  EXPECT_CALL(*iam, GroupExists("viewer"))
      .WillOnce(Return(quor::Result<bool>(errors::MakeStatusError(14, "down"))));
  auto failed = Master::InitMaster(platform);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "init user manager failed: the service is currently unavailable");
}

TEST_F(MasterIdentityAttach, OperationsReadTheLoadedConfiguration) {
  ON_CALL(*iam, GroupExists(_)).WillByDefault(Return(quor::Result<bool>(true)));
  auto m = Master::InitMaster(platform);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // Loaded after InitMaster, so these values reach the identity object only if it reads the
  // settings at call time.
  ASSERT_FALSE(config::LoadConfig("user:\n  login:\n    app:\n      access: 45\n    web:\n      access: 30\n"
                                  "      refresh: 90\n  auto_signup: true\n"));
  // The default device counts as web, hence 30 and 90 minutes; email_code is not a password
  // method, so auto_signup carries through as true.
  EXPECT_CALL(*iam, AuthFlowInit(quor::AuthFlowInitRequest{user::defaultDeviceInfo(), "", quor::Duration(30min), quor::Duration(90min), true, "email_code", "", std::optional<quor::Phone>(), "e@x"}))
      .WillOnce(Return(quor::AuthFlowInitAnswer{0, "ft"}));
  auto& id = *(*m)->Identity();
  EXPECT_EQ(id.FlowInit({.Device = user::defaultDeviceInfo(), .Method = "email_code", .Email = "e@x"})->FlowToken, "ft");
  EXPECT_TRUE(id.AutoSignupEnabled());
  EXPECT_FALSE(id.RenameEnabled());

  // The access lifetime here is the app's 45 minutes, not the web's 30 used for the flow above.
  EXPECT_CALL(*iam, TokenRefresh(AllOf(Field(&quor::TokenRefreshRequest::UserClaims, "{}"),
                                       Field(&quor::TokenRefreshRequest::AccessLifetime, quor::Duration(45min))))).WillOnce(Return(quor::TokenSet{"a", "r"}));
  EXPECT_EQ(id.SwitchActiveRoot("at", "rt", "{}")->AccessToken, "a");

  // A platform that refuses the audit record costs one warning; the single recorded call shows
  // that WriteAudit does not retry.
  platform->SetFailure("WriteAudit", quor::MakeError("audit down"));
  id.WriteAudit("", AuditOK(AuditOpSignOut, "alice", "user", "torvane.account", ""));
  EXPECT_EQ(platform->CallsOf("WriteAudit").size(), 1u);
  EXPECT_TRUE(log->Has("WARN [WriteAudit] operation 27002 for alice: audit down"))
      << ::testing::PrintToString(log->Lines());

  id.CreateFlowTokenAudit("pft", "alice", "user", "dev");
  EXPECT_EQ(id.TakeFlowTokenAudit("pft")->DeviceID, "dev");
}

}  // namespace
}  // namespace torvane::server
