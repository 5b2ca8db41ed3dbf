// The host's time-series database: reads, the two aggregate functions with
// their groups, windows, order and pages, and points kept across a reopen.
#include "host/tsdb_sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace host {
namespace {

quor::TSPoint P(int64_t sec, std::map<std::string, std::string> tags, std::map<std::string, quor::Value> fields = {}) {
  return {quor::Time::Unix(sec), std::move(tags), std::move(fields)};
}

// Each test gets a database file in its own temporary directory, so points from one test can't
// show up in another. Open fills the two handles, and a test may call it again to read the same
// file through new ones.
class TSDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tsdb-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the path is built in a mutable string; dir_
    // takes it only after that.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Open();
  }
  void TearDown() override {
    // Both handles are dropped before remove_all, so the fixture no longer holds the database when
    // its directory goes.
    coll_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Open() {
    coll_.reset();
    auto db = SqliteTSDB::Open(dir_ + "/ts.db", "torvane");
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    auto c = db_->FindOrCreateCollection("security_scan", {});
    ASSERT_TRUE(c.ok());
    coll_ = *c;
  }
  std::string dir_;
  std::shared_ptr<SqliteTSDB> db_;
  std::shared_ptr<quor::TSCollection> coll_;
};

TEST_F(TSDBTest, LastPerGroupNewestFirstWithPagesAndSharedTags) {
  // Write returns an Err, which is true on failure, so ASSERT_FALSE means the write succeeded.
  // Node a's two points share all their tags, while node b's differ in risk and so form two series
  // inside one node_id and check group.
  ASSERT_FALSE(coll_->Write({P(100, {{"node_id", "a"}, {"check", "ssh"}, {"risk", "high"}}, {{"actual", "yes"}}),
                             P(300, {{"node_id", "a"}, {"check", "ssh"}, {"risk", "high"}}, {{"actual", "no"}}),
                             P(200, {{"node_id", "b"}, {"check", "ssh"}, {"risk", "low"}}, {{"actual", 1}}),
                             P(250, {{"node_id", "b"}, {"check", "ssh"}, {"risk", "high"}}, {{"actual", 2}}),
                             P(400, {{"node_id", "c"}, {"check", "ssh"}}, {{"actual", 3}})}));
  quor::TSQuery q;
  // Leaves out node c, whose point at 400 would otherwise come first and make the total 3.
  q.TagsIn["node_id"] = {"a", "b"};
  quor::TSAggregation agg{{"actual"}, "last", {"node_id", "check"}, quor::Duration{0}, "lastTime", true};
  auto got = coll_->Aggregate(q, agg);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Total, 2);
  ASSERT_EQ(got->Buckets.size(), 2u);
  EXPECT_EQ(got->Buckets[0].Group.at("node_id"), "a");
  EXPECT_EQ(got->Buckets[0].Values.at("actual"), "no");
  EXPECT_EQ(got->Buckets[0].LastTime, quor::Time::Unix(300));
  EXPECT_EQ(got->Buckets[0].Group.at("risk"), "high");  // shared by its series
  // The group takes its newest point across both series: 2 at 250 wins over 1 at 200.
  EXPECT_EQ(got->Buckets[1].Values.at("actual"), 2);
  EXPECT_EQ(got->Buckets[1].Group.count("risk"), 0u);  // "low" and "high": not shared

  // A time range reads from the points, not the latest ones kept in memory.
  q.Stop = quor::Time::Unix(250);
  got = coll_->Aggregate(q, agg);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Buckets.size(), 2u);
  // The point at 300 is now out of range, so a falls back to "yes" at 100 and b moves ahead of it.
  EXPECT_EQ(got->Buckets[0].Group.at("node_id"), "b");
  EXPECT_EQ(got->Buckets[1].Values.at("actual"), "yes");

  // Page 1 of size 1 is the second bucket; a page past the end is empty, with the total.
  q = {};
  // All three groups match again, ordered c (400), a (300), b (250). Pages count from 0, so page 1
  // is a.
  q.TagsEqual["check"] = "ssh";
  q.Limit = 1;
  q.Page = 1;
  got = coll_->Aggregate(q, agg);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Total, 3);
  ASSERT_EQ(got->Buckets.size(), 1u);
  EXPECT_EQ(got->Buckets[0].Group.at("node_id"), "a");
  // With a limit of 1 the offset is INT64_MAX itself, and adding the limit to it would overflow.
  q.Page = INT64_MAX;
  got = coll_->Aggregate(q, agg);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Buckets.empty());
  EXPECT_EQ(got->Total, 3);
}

TEST_F(TSDBTest, CountsPerDayFromTheRangeStartAndKeepsPointsAcrossAReopen) {
  const int64_t day = 86400, first = 1714521600;  // a midnight UTC
  // Two points fall on the first day, the second of them in its last second, and one falls on the
  // fourth day. The other two lie just outside the range queried below: one second before its
  // start and exactly at its stop.
  ASSERT_FALSE(coll_->Write({P(first, {{"n", "a"}}), P(first + day - 1, {{"n", "b"}}), P(first + 3 * day, {{"n", "a"}}),
                             P(first - 1, {{"n", "a"}}), P(first + 7 * day, {{"n", "a"}})}));
  Open();
  quor::TSQuery q;
  q.Start = quor::Time::Unix(first);
  // Start is inclusive and Stop exclusive: the point at first is counted, the one at first + 7 *
  // day is not.
  q.Stop = quor::Time::Unix(first + 7 * day);
  quor::TSAggregation agg;
  agg.Function = "count";
  agg.Window = std::chrono::hours(24);
  auto got = coll_->Aggregate(q, agg);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Days without points give no bucket, so seven days yield two buckets. Tags a and b are counted
  // together because no grouping is set.
  ASSERT_EQ(got->Buckets.size(), 2u);
  EXPECT_EQ(got->Buckets[0].Start, quor::Time::Unix(first));
  EXPECT_EQ(got->Buckets[0].Count, 2);
  EXPECT_EQ(got->Buckets[1].Start, quor::Time::Unix(first + 3 * day));
  EXPECT_EQ(got->Buckets[1].Count, 1);

  // An empty query has no time bounds, so it also counts the two points outside the week.
  auto all = coll_->Count({});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 5);
  quor::TSQuery newest;
  newest.Desc = true;
  newest.Limit = 2;
  auto pts = coll_->Query(newest);
  ASSERT_TRUE(pts.ok());
  ASSERT_EQ(pts->size(), 2u);
  EXPECT_EQ((*pts)[0].At, quor::Time::Unix(first + 7 * day));
  // An unsupported function name must give a failed Result, not an empty one.
  EXPECT_EQ(coll_->Aggregate({}, {{}, "median", {}, quor::Duration{0}, "", false}).ok(), false);
}

}  // namespace
}  // namespace host
