#include <gtest/gtest.h>

#include "controller/service_controller.hpp"
#include "hostapi/catalog.hpp"

namespace torvane::controller {
namespace {

void ExpectBothLanguages(const quor::Labels& l, const std::string& where) {
  EXPECT_EQ(l.size(), 2u) << where;
  EXPECT_TRUE(l.count("zh-CN")) << where;
  EXPECT_TRUE(l.count("en-US")) << where;
}

TEST(Catalog, EveryLabelTableHasBothLanguages) {
  const auto& c = TorvaneCatalog();
  ExpectBothLanguages(c.Display.Name, "display");
  ASSERT_TRUE(c.Config.has_value());
  for (const auto& f : c.Config->Fields) {
    ExpectBothLanguages(f.Label, f.Name);
    for (const auto& e : f.Elem) EXPECT_TRUE(e.Label.empty()) << "element of " << f.Name;
  }
  for (const auto& item : c.Items) {
    ExpectBothLanguages(item.Label, item.Name);
    for (const auto& f : item.Fields) ExpectBothLanguages(f.Label, item.Name + "." + f.Name);
    for (const auto& t : item.Tags) {
      ExpectBothLanguages(t.Label, item.Name + "." + t.Name);
      EXPECT_TRUE(quor::IsAuditTagKey(t.Name)) << t.Name;
    }
  }
  ASSERT_TRUE(c.Audit.has_value());
  for (const auto& e : c.Audit->EventTypes) ExpectBothLanguages(e.Names, e.Type);
  for (const auto& o : c.Audit->Operations) ExpectBothLanguages(o.Names, std::to_string(o.Code));
  for (const auto& o : c.Audit->ObjectTypes) ExpectBothLanguages(o.Names, o.Type);
  for (const auto& k : c.Audit->TagKeys) {
    ExpectBothLanguages(k.Names, k.Key);
    EXPECT_TRUE(quor::IsAuditTagKey(k.Key));
    for (const auto& v : k.Values) ExpectBothLanguages(v.Names, v.Value);
  }
}

TEST(Catalog, Contents) {
  const auto& c = TorvaneCatalog();
  EXPECT_EQ(c.Service, "torvane");
  EXPECT_EQ(c.Grouping, "none");
  EXPECT_TRUE(c.PacketCapture);
  EXPECT_FALSE(c.Config->Raw);
  ASSERT_EQ(c.Config->Fields.size(), 4u);
  const auto& targets = c.Config->Fields[2];
  EXPECT_EQ(targets.Name, "scan_targets");
  EXPECT_EQ(targets.Type, "list");
  ASSERT_EQ(targets.Elem.size(), 1u);
  EXPECT_EQ(targets.Elem[0].Type, "string");
  EXPECT_EQ(targets.Min, 0.0);
  EXPECT_EQ(targets.Max, 256.0);
  EXPECT_EQ(c.Config->Fields[3].Label.at("zh-CN"), "高级配置（镜像、身份）");

  const auto* scan = c.Item("torvane.scan");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->Demand, "always");
  EXPECT_TRUE(scan->Node);
  ASSERT_NE(scan->Field("failed"), nullptr);
  EXPECT_EQ(scan->Field("failed")->Unit, "count");
  EXPECT_EQ(scan->Tag("Check")->Values.size(), 5u);
  const auto* tamper = c.Item("torvane.tamper");
  ASSERT_NE(tamper, nullptr);
  EXPECT_EQ(tamper->Tag("Operation")->Values, (std::vector<std::string>{"write", "remove", "rename", "create"}));
  EXPECT_EQ(tamper->Field("exceed")->Label.at("en-US"), "Content truncated");

  ASSERT_EQ(c.Audit->Operations.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(c.Audit->Operations[i].Code, int64_t(27001 + i));
  EXPECT_EQ(c.Audit->Operations[8].EventType, "torvane.audit");
  EXPECT_EQ(c.Audit->Operations[4].Names.at("zh-CN"), "MFA 绑定");
  ASSERT_EQ(c.Audit->TagKeys.size(), 1u);
  EXPECT_EQ(c.Audit->TagKeys[0].Values.size(), 4u);
  EXPECT_EQ(c.Audit->TagKeys[0].Values[3].Value, "member");

  ASSERT_EQ(c.DefaultRules.size(), 2u);
  const auto& r0 = c.DefaultRules[0];
  EXPECT_EQ(r0.Name, "security scan alert");
  EXPECT_FALSE(r0.Enable);
  ASSERT_EQ(r0.Conditions.size(), 1u);
  EXPECT_EQ(r0.Conditions[0].Mode, "threshold");
  EXPECT_EQ(r0.Conditions[0].Op, "gt");
  EXPECT_EQ(r0.Level, "medium");
  EXPECT_EQ(r0.Handling, "auto");
  const auto& r1 = c.DefaultRules[1];
  EXPECT_EQ(r1.Item, "torvane.tamper");
  EXPECT_EQ(r1.Conditions[0].Mode, "instant");
  EXPECT_TRUE(r1.Conditions[0].Field.empty());
  EXPECT_EQ(r1.Level, "high");
  EXPECT_EQ(r1.Handling, "manual");
}

}  // namespace
}  // namespace torvane::controller
