#include <gtest/gtest.h>

#include "controller/config/config.hpp"
#include "controller/server/master.hpp"
#include "hostapi/catalog.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::server {
namespace {

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config::NewConfigReader(platform)); }
  // Records a failure and returns null when InitMaster fails. gtest's ASSERT macros need a void
  // function, so a caller that wants to stop has to check the pointer itself.
  std::shared_ptr<Master> Make() {
    auto m = Master::InitMaster(platform);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : nullptr;
  }
  testkit::StandIn kit;
  std::shared_ptr<host::StandInPlatform> platform = kit.platform;
};

TEST_F(MasterTest, InitMasterErrors) {
  platform->SetFailure("GetIAM", quor::MakeError("iam down"));
  auto m = Master::InitMaster(platform);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "get iam instance failed: iam down");

  // Clears the first failure; otherwise InitMaster would stop at the identity service again and
  // not reach the database.
  platform->SetFailure("GetIAM", nullptr);
  ASSERT_FALSE(config::NewConfigReader(nullptr));  // no default document database
  m = Master::InitMaster(platform);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "init docdb failed: the document database was not opened");
}

TEST_F(MasterTest, InitMasterKeepsPlatformAndIdentity) {
  auto m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->QuorController(), platform);
  EXPECT_EQ(m->IAMInstance(), kit.iam);
  EXPECT_NE(m->UserManager(), nullptr);
  EXPECT_FALSE(m->IsSuperService());
  EXPECT_FALSE(m->MirrorLoopRunning());
}

// The first entry whose name is exactly "torvane" decides through its last field, and later
// duplicates are ignored. No match means false.
TEST_F(MasterTest, RefreshSuperServiceMatchesFirstExactName) {
  struct Case {
    const char* name;
    std::vector<quor::AvailableService> list;
    bool want;
  } cases[] = {
      {"absent", {{"other", {}, true}}, false},
      {"first of two wins", {{"torvane", {}, true}, {"torvane", {}, false}}, true},
      {"first of two wins, false", {{"torvane", {}, false}, {"torvane", {}, true}}, false},
      {"other case does not match", {{"Torvane", {}, true}}, false},
      {"empty list", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make();
    // The flag is raised first, so a false result must come from the case's own list and not from
    // the initial value.
    platform->SetServices({{"torvane", {}, true}});
    ASSERT_FALSE(m->RefreshSuperService());
    ASSERT_TRUE(m->IsSuperService());
    platform->SetServices(c.list);
    ASSERT_FALSE(m->RefreshSuperService());
    EXPECT_EQ(m->IsSuperService(), c.want);
  }
}

TEST_F(MasterTest, FailingServiceListKeepsTheFlag) {
  auto m = Make();
  platform->SetFailure("ListAvailableServices", quor::MakeError("list down"));
  EXPECT_FALSE(m->Start());  // the error is ignored
  EXPECT_FALSE(m->IsSuperService());
  platform->SetFailure("ListAvailableServices", nullptr);
  // Once the failure is cleared, another Start on the same Master reads the list and raises the
  // flag.
  ASSERT_FALSE(m->Start());
  EXPECT_TRUE(m->IsSuperService());
  platform->SetFailure("ListAvailableServices", quor::MakeError("list down"));
  // Called directly, the refresh returns the error that Start ignores; in both cases the flag
  // keeps its last known value.
  auto err = m->RefreshSuperService();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "list down");
  EXPECT_TRUE(m->IsSuperService());
}

TEST_F(MasterTest, StartAndFinishManageOneLoop) {
  auto m = Make();
  m->Finish();  // before Start: nothing
  EXPECT_FALSE(m->MirrorLoopRunning());
  ASSERT_FALSE(m->Start());
  EXPECT_TRUE(m->MirrorLoopRunning());
  // Calling Start twice still needs only one Finish, and an extra Finish does nothing.
  ASSERT_FALSE(m->Start());
  EXPECT_TRUE(m->MirrorLoopRunning());
  m->Finish();
  EXPECT_FALSE(m->MirrorLoopRunning());
  m->Finish();
  EXPECT_FALSE(m->MirrorLoopRunning());
}

TEST_F(MasterTest, MetricsOnlyForNetworkTargets) {
  auto m = Make();
  // An empty second field makes this a network target. The window text is not checked here, so
  // even "whatever" gets values.
  auto values = m->GetMetrics({"net1", ""}, "whatever");
  ASSERT_TRUE(values.ok());
  ASSERT_TRUE(values->has_value());
  EXPECT_EQ(**values, (quor::MetricValues{{"scan_failed", 0}, {"tamper_events", 0}}));
  // For a node the call succeeds with an empty optional: having no metrics is not an error.
  auto none = m->GetMetrics({"net1", "node1"}, "24h");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto tpl = m->GetMetricsTemplate({"", ""});
  ASSERT_TRUE(tpl.ok());
  EXPECT_EQ(*tpl, TorvaneMetricsTemplate());
  auto no_tpl = m->GetMetricsTemplate({"", "node"});
  ASSERT_TRUE(no_tpl.ok());
  EXPECT_EQ(*no_tpl, nullptr);
}

TEST(MetricsTemplate, Constants) {
  auto t = TorvaneMetricsTemplate();
  EXPECT_EQ(t->Title, "title");
  ASSERT_EQ(t->Fields.size(), 2u);
  EXPECT_EQ(t->Fields.at("scan_failed").Name, "f_scan_failed");
  EXPECT_EQ(t->Fields.at("tamper_events").Type, "int");
  EXPECT_EQ(t->Fields.at("tamper_events").Unit, "count");
  ASSERT_EQ(t->Layout.size(), 1u);
  EXPECT_EQ(t->Layout[0].Title, "detections");
  ASSERT_EQ(t->Layout[0].Widgets.size(), 2u);
  EXPECT_EQ(t->Layout[0].Widgets[0].Widget, "stat");
  EXPECT_EQ(t->Layout[0].Widgets[1].Field, "tamper_events");
  EXPECT_EQ(t->Windows, (std::vector<std::string>{"1h", "24h", "7d"}));
  EXPECT_EQ(t->DefaultWindow, "24h");
  EXPECT_EQ(t->Dict.at("zh-CN").at("detections"), "安全检测统计");
  EXPECT_EQ(t->Dict.at("en-US").at("scan_failed"), "Failed security checks");
  // The field names must also satisfy the platform's own rule for metric names.
  for (const auto& [name, field] : t->Fields) EXPECT_TRUE(quor::IsMetricsName(name)) << name;
}

// The text and the parsed form must agree: "v27.3.104" splits into major 27, minor 3 and build 104
// with suffix 0. A version change has to update both sets of expectations.
TEST(MasterVersion, ThisBuild) {
  EXPECT_STREQ(GetVersion(), "v27.3.104");
  auto v = GetMasterVersion();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Major, 27u);
  EXPECT_EQ(v->Minor, 3u);
  ASSERT_TRUE(v->Build_.has_value());
  EXPECT_EQ(v->Build_->Number, 104u);
  EXPECT_EQ(v->Build_->Suffix, 0u);
  EXPECT_EQ(v->ToString(), "v27.3.104");
}

// Both accessors accept a null Master and answer false or null.
TEST(MasterAccessors, MissingMaster) {
  EXPECT_FALSE(IsSuperService(nullptr));
  EXPECT_EQ(IAMInstance(nullptr), nullptr);
}

}  // namespace
}  // namespace torvane::server
