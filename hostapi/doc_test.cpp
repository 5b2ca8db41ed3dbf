/*
 * Checks the document builders and catalogue lookups as plain in-memory code, with no database.
 * The update test keeps the original beside the extended copy to show that chaining leaves the
 * original alone. The catalogue test uses duplicate names with different contents, so the entry
 * returned tells which one was picked.
 */
#include "hostapi/doc.hpp"

#include <gtest/gtest.h>

#include "hostapi/catalog.hpp"

namespace quor {
namespace {

TEST(DocBuilders, UpdatesAreImmutable) {
  DocUpdate two = DocUpdates({DocSet("a", 1), DocUnset("b")});
  DocUpdate three = two.Inc("c", 2.5);
  // Checked after Inc has run: two must still hold its own two changes.
  ASSERT_EQ(two.Changes.size(), 2u);
  ASSERT_EQ(three.Changes.size(), 3u);
  EXPECT_EQ(three.Changes[0].Op, "set");
  EXPECT_EQ(three.Changes[0].Value_, 1);
  EXPECT_EQ(three.Changes[1].Op, "unset");
  EXPECT_EQ(three.Changes[1].Field, "b");
  EXPECT_EQ(three.Changes[2].Op, "inc");
  EXPECT_EQ(three.Changes[2].Value_, 2.5);
  // Chained calls build on each other's result: 2 changes, then 3, then 4.
  EXPECT_EQ(two.Set("d", "x").Unset("e").Changes.size(), 4u);
}

TEST(DocBuilders, QueriesKeepOrder) {
  DocQuery q = DocAnd({DocEq("hostnodeid", "n1"), DocEq("ip", "10.0.0.1")});
  EXPECT_EQ(q.Op, "and");
  ASSERT_EQ(q.Subs.size(), 2u);
  EXPECT_EQ(q.Subs[0].Op, "eq");
  EXPECT_EQ(q.Subs[0].Field, "hostnodeid");
  EXPECT_EQ(q.Subs[1].Value_, "10.0.0.1");
  EXPECT_EQ(DocAll().Op, "all");
}

TEST(DocBuilders, ProjectionLastMentionWins) {
  DocFindOptions o;
  // Unset must stay distinguishable from an empty projection.
  EXPECT_FALSE(o.Fields.has_value());
  o.project({"a", "b"}, true);
  o.project({"a"}, false);
  ASSERT_TRUE(o.Fields.has_value());
  EXPECT_FALSE(o.Fields->at("a"));
  EXPECT_TRUE(o.Fields->at("b"));
}

TEST(Catalog, LooksUpFirstOfName) {
  ServiceCatalog cat;
  CatalogItem a;
  a.Name = "x";
  // Both fields are named f, and only the type tells them apart.
  a.Fields = {{"f", "int", "", {}, {}}, {"f", "string", "", {}, {}}};
  a.Tags = {{"t", "string", "", {}, {}}};
  // The copy shares the name x, so an empty Demand below proves that the first item was returned.
  CatalogItem b = a;
  b.Demand = "second";
  cat.Items = {a, b};
  ASSERT_NE(cat.Item("x"), nullptr);
  EXPECT_EQ(cat.Item("x")->Demand, "");
  EXPECT_EQ(cat.Item("x")->Field("f")->Type, "int");
  EXPECT_EQ(cat.Item("x")->Field("g"), nullptr);
  EXPECT_NE(cat.Item("x")->Tag("t"), nullptr);
  EXPECT_EQ(cat.Item("y"), nullptr);
  EXPECT_EQ(CatalogItemOf(nullptr, "x"), nullptr);
}

TEST(Catalog, NamePatterns) {
  EXPECT_TRUE(IsAuditTagKey("Role"));
  EXPECT_FALSE(IsAuditTagKey("role"));
  EXPECT_FALSE(IsAuditTagKey("Ro-le"));
  EXPECT_TRUE(IsMetricsName("scan_failed"));
  EXPECT_FALSE(IsMetricsName("Scan"));
  EXPECT_FALSE(IsMetricsName(""));
}

}  // namespace
}  // namespace quor
