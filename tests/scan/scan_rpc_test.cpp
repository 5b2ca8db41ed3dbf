// Security scans and the situation overview: the helpers' rules as tables,
// then the RPCs through a real client over the stand-in platform and the
// host's identity service.
#include "controller/api/grpc/scan.hpp"

#include <gtest/gtest.h>

#include <set>

#include "controller/api/grpc/export.hpp"
#include "controller/config/config.hpp"
#include "tests/kit/served_master.hpp"
#include "utils/csv.hpp"

namespace torvane::grpcapi {
namespace {

// The first block of tables pins exact text, since these strings end up in answers and in the
// export, where a changed spelling would reach users.
TEST(ScanHelpers, WindowsValuesAndCells) {
  // An empty reason marks a row that must be accepted with text; otherwise reason must appear
  // within the error, and text is not looked at.
  struct W {
    std::string in, text, reason;
  };
  // An empty window falls back to 24h. Other input is matched exactly, with no trimming or case
  // folding, so "1H" and " 1h" are refused.
  for (const W& w : std::vector<W>{{"", "24h", ""}, {"1h", "1h", ""}, {"7d", "7d", ""}, {"24h", "24h", ""},
                                   {"1H", "", "window is 1h, 24h or 7d"}, {" 1h", "", "window is 1h, 24h or 7d"}}) {
    auto got = saWindow(w.in);
    if (w.reason.empty()) {
      ASSERT_TRUE(got.ok()) << w.in;
      EXPECT_EQ(got->text, w.text);
    } else {
      ASSERT_FALSE(got.ok()) << w.in;
      EXPECT_NE(got.error().Text().find(w.reason), std::string::npos);
      EXPECT_NE(got.error().Text().find("{field=window}"), std::string::npos) << got.error().Text();
    }
  }
  struct V {
    quor::Value v;
    std::string text;
  };
  // Large and small doubles switch to exponent form with at least two exponent digits, so 1e6
  // gives "1e+06", while 12.5 and the integer 7 stay as they are. Null becomes an empty text, not
  // the word null.
  for (const V& v : std::vector<V>{{"a b", "a b"}, {1e6, "1e+06"}, {1e-5, "1e-05"}, {12.5, "12.5"}, {7, "7"},
                                   {true, "true"}, {nullptr, ""}})
    EXPECT_EQ(valueText(v.v), v.text) << v.v.dump();
  // A tag the map does not hold reads as an empty text.
  EXPECT_EQ(bucketString({{"a", "x"}}, "b"), "");

  struct C {
    std::string in, out;
  };
  // The formula guard goes on first and quoting is decided on the guarded text. "=1+1" gains only
  // the single quote because nothing in it needs quoting, and "-3" is left alone because it is a
  // plain number. The bytes c2 a0 are a no-break space, which counts as leading white space just
  // as a blank does.
  for (const C& c : std::vector<C>{{"", ""},
                                   {"plain", "plain"},
                                   {" lead", "\" lead\""},
                                   {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
                                   {"a,b", "\"a,b\""},
                                   {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                   {"two\nlines", "\"two\nlines\""},
                                   {"\\.", "\"\\.\""},
                                   {"=1+1", "'=1+1"},
                                   {"-3", "-3"}})
    EXPECT_EQ(util::PlainCsvCell(c.in), c.out) << c.in;
  // The empty first cell is written as nothing at all, so the row starts with its comma, and the
  // last row ends with a newline too.
  EXPECT_EQ(plainCsv({"a", "b"}, {{"", "x"}}), "a,b\n,x\n");

  // A default Time is the first day of year 1, not 1970, so an unset time is recognisable in the
  // output.
  EXPECT_EQ(utcDateTime(quor::Time{}), "0001-01-01 00:00:00");
  EXPECT_EQ(utcDateTime(quor::Time::Unix(1714552200)), "2024-05-01 08:30:00");
  // 1714521600 is exactly midnight UTC on 2024-05-01, the edge where a day could be gained or
  // lost; the week must still have seven labels of five characters.
  auto days = detectionDays(quor::Time::Unix(1714521600));
  ASSERT_EQ(days.size(), 7u);
  for (const auto& d : days) EXPECT_EQ(d.size(), 5u);
}

TEST(ScanHelpers, TopsKeepTheFirstTenInOrder) {
  quor::Value list = quor::Value::array();
  // The names are integers on purpose: they must arrive as text, which the check for "0" below
  // relies on.
  for (int i = 0; i < 15; ++i) list.push_back({{"node_id", "n" + std::to_string(i)}, {"name", i}, {"value", 15 - i}});
  // The broken item keeps its slot instead of being dropped. Were it skipped, n10 would move up
  // and the tenth entry would no longer be n9.
  list[1] = "not a map";
  auto tops = saTops({{"top_cpu", list}}, "top_cpu");
  ASSERT_EQ(tops.size(), 10u);
  EXPECT_EQ(tops[0].node_id(), "n0");
  EXPECT_EQ(tops[0].name(), "0");
  EXPECT_EQ(tops[0].value(), 15);
  EXPECT_EQ(tops[1].node_id(), "");  // an item that is no map reads as an empty one
  EXPECT_EQ(tops[9].node_id(), "n9");
  // A value that is no list gives no entries rather than an error.
  EXPECT_TRUE(saTops({{"top_cpu", "x"}}, "top_cpu").empty());
  EXPECT_EQ(quorStr({{"k", nullptr}}, "k"), "");
  EXPECT_EQ(quorStr({{"k", 3}}, "k"), "3");
}

// The seed has two roots, net-hq with net-lab below it, and net-branch, so node-x is foreign to a
// session on net-hq. Incidents i1 to i7 share one rule and node and form a single group, i8 has
// "-" in place of a node, and i9 forms a second group.
constexpr const char* kSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
  - {id: net-lab, name: Lab, parent: net-hq}
  - {id: net-branch, name: Branch office}
nodes:
  - {id: node-a, name: Gateway A, network: net-hq, torvane: true, interfaces: {eth0: 10.0.0.1}}
  - {id: node-b, name: gateway-b, network: net-hq, torvane: true, online: false}
  - {id: node-x, name: branch-x, network: net-branch, torvane: true}
admin: {username: admin, email: admin@torvane.local, password: admin-Pw-1}
incidents:
  - {id: i1, root: net-hq, node: node-a, rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i2, root: net-hq, node: node-a, rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i3, root: net-hq, node: node-a, rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i4, root: net-hq, node: node-a, rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i5, root: net-hq, node: node-a, rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i6, root: net-hq, node: node-a, rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i7, root: net-hq, node: node-a, rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i8, root: net-hq, node: "-", rule: r1, rule_name: R1, level: high, state: firing, minutes_ago: 1}
  - {id: i9, root: net-hq, node: node-b, rule: r2, rule_name: R2, level: low, state: firing, minutes_ago: 1}
)";

class ScanRpc : public testkit::ServedMaster {
 protected:
  void SetUp() override { Serve(kSeed); }
  // Points go straight into the store the RPCs read. The collection is created if absent, so a
  // test can write before any call has touched it.
  std::shared_ptr<quor::TSCollection> Collection(const std::string& name) {
    auto db = config::GetTSDB("torvane");
    EXPECT_TRUE(db.ok());
    auto c = (*db)->FindOrCreateCollection(name, {});
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // One result per check on the node, check "c<i>" the i-th newest, the
  // newest `skip` seconds old.
  void WriteChecks(int n, const std::string& node = "node-a", int skip = 0) {
    std::vector<quor::TSPoint> pts;
    auto now = quor::Time::Now();
    // All ages are taken from one reading of the clock, so check i is exactly skip + i seconds old
    // and the newest-first order is fixed.
    for (int i = 0; i < n; ++i)
      pts.push_back({now.Add(-std::chrono::seconds(skip + i)),
                     {{"node_id", node}, {"check", "c" + std::to_string(i)}, {"item", "i"}, {"risk", "low"}},
                     {{"actual", i}}});
    // Write's result tests true on failure, hence the negated assertion.
    ASSERT_FALSE(Collection("security_scan")->Write(pts));
  }
};

TEST_F(ScanRpc, PagesAreTheStoresPagesAndTheKeywordKeepsTheTotal) {
  WriteChecks(120);
  ::master::ScanListRequest req;
  // With 120 results in pages of 50, page 3 skips 100 and holds the remaining 20, c100 to c119.
  req.mutable_page()->set_page(3);
  req.mutable_page()->set_page_size(50);
  ::master::ScanList out;
  // Call returns the error as text, so an empty string means success.
  ASSERT_EQ(Call(&Stub::ScanResultList, req, &out), "");
  EXPECT_EQ(out.total(), 120);
  ASSERT_EQ(out.rows_size(), 20);
  EXPECT_EQ(out.rows(0).check(), "c100");  // newest first: page 3 starts at the 101st
  EXPECT_EQ(out.rows(0).asset_name(), "Gateway A");
  EXPECT_EQ(out.rows(0).item(), "i");

  // The keyword filters the rows of a page after the store has paged and counted them, which is
  // why the total remains 120 with no row left.
  req.set_keyword("no such node");
  out.Clear();
  ASSERT_EQ(Call(&Stub::ScanResultList, req, &out), "");
  EXPECT_EQ(out.rows_size(), 0);
  EXPECT_EQ(out.total(), 120);

  // The export reads every page; a page that keeps no row ends it.
  ::master::ScanExportRequest ex;
  ::master::ScanExportResult res;
  ASSERT_EQ(Call(&Stub::ScanExport, ex, &res), "");
  EXPECT_EQ(res.rows(), 120);
  ex.mutable_filter()->set_keyword("nothing");
  ASSERT_EQ(Call(&Stub::ScanExport, ex, &res), "");
  EXPECT_EQ(res.rows(), 0);
  // An export without rows still carries its header line.
  EXPECT_EQ(res.content(), "asset,ip,check,item,risk,expected,actual,remediation,time\n");
}

TEST_F(ScanRpc, TheExportGoesPastPagesTheKeywordEmpties) {
  // Ages run from 0 to 599 seconds here and from 3600 to 3606 for node-b, so newest first puts
  // every node-a result ahead. An export that stopped at the first emptied page would return 0
  // rows instead of 7.
  WriteChecks(600);                   // node-a: the newest 600, more than a page of the export
  WriteChecks(7, "node-b", 3600);     // node-b: an hour older
  ::master::ScanExportRequest ex;
  ex.mutable_filter()->set_keyword("gateway-b");
  ::master::ScanExportResult res;
  ASSERT_EQ(Call(&Stub::ScanExport, ex, &res), "");
  EXPECT_EQ(res.rows(), 7);  // the first page keeps none of node-a's results; the second holds node-b's
}

TEST_F(ScanRpc, ARootWithoutServiceNodesListsNothing) {
  // These points belong to node-a under net-hq; a total above 0 after the switch would mean
  // results leak between roots.
  WriteChecks(3);
  ::master::NetworkScopeSetActiveRequest active;
  active.set_root_id("net-branch");
  active.set_access_token(token_);
  active.set_refresh_token(refresh_);
  ::master::NetworkScopeSetActiveResponse switched;
  ASSERT_EQ(Call(&Stub::NetworkScopeSetActive, active, &switched), "");
  // node-x is the branch's service node, and has no points.
  ::master::ScanList out;
  // The switch answers with new tokens, and the list is asked for with the new access token, not
  // the fixture's own.
  ASSERT_EQ(Call(&Stub::ScanResultList, ::master::ScanListRequest{}, &out, switched.tokens().access_token()), "");
  EXPECT_EQ(out.total(), 0);
  EXPECT_EQ(out.rows_size(), 0);
}

TEST_F(ScanRpc, ScanNowAnswersOncePerNodeAndChecksTheTargets) {
  ::master::ScanNowRequest req;
  req.add_node_ids("node-a");
  req.add_node_ids("node-a");  // the platform answers twice; one entry is shown
  req.add_node_ids("node-b");
  ::master::ScanNowResult out;
  ASSERT_EQ(Call(&Stub::ScanNow, req, &out), "");
  ASSERT_EQ(out.nodes_size(), 2);
  EXPECT_TRUE(out.nodes(0).accepted());
  // An offline node is reported in its own entry while the call as a whole succeeds, so one
  // unreachable node does not hide the other's answer.
  EXPECT_FALSE(out.nodes(1).accepted());
  EXPECT_NE(out.nodes(1).error().find("offline"), std::string::npos);

  // The scan above has already sent operations; without clearing them, the check that nothing was
  // sent would see those.
  platform_->ClearCalls();
  ::master::ScanNowRequest foreign;
  foreign.add_node_ids("node-x");
  auto err = Fail(&Stub::ScanNow, foreign);
  EXPECT_EQ(err["code"], "shared.resource.not_found");
  EXPECT_EQ(err["meta"], (nlohmann::json{{"nodeId", "node-x"}}));
  // Targets are checked before anything is sent, so a refused request leaves no node scanning.
  EXPECT_TRUE(platform_->CallsOf("SendServiceOps").empty());
}

TEST_F(ScanRpc, SituationRefusesBadWindowsRangesAndForeignNetworks) {
  ::master::SaOverviewRequest bad;
  bad.set_window("24H");
  auto err = Fail(&Stub::SituationOverview, bad);
  EXPECT_EQ(err["code"], "shared.request.param_invalid");
  EXPECT_EQ(err["reason"], "window is 1h, 24h or 7d");
  // The window is checked first, so a bad one costs the platform no metrics query.
  EXPECT_TRUE(platform_->CallsOf("GetServiceMetrics").empty());

  ::master::SaOverviewRequest foreign;
  foreign.set_network_id("net-branch");
  err = Fail(&Stub::SituationOverview, foreign);
  EXPECT_EQ(err["code"], "shared.resource.not_found");
  EXPECT_EQ(err["meta"], (nlohmann::json{{"networkId", "net-branch"}}));

  ::master::SaExportRequest ex;
  err = Fail(&Stub::SituationExport, ex);
  EXPECT_EQ(err["code"], "shared.request.required_field_missing");
  // Both missing times are reported together under one field name.
  EXPECT_EQ(err["meta"], (nlohmann::json{{"field", "startTime/endTime"}}));
  ex.set_start_time(1'700'000'000'000);
  // Times are in milliseconds. 93 days is one past the limit, and the product of 8,035,200,000
  // needs int64_t because it does not fit in 32 bits.
  ex.set_end_time(1'700'000'000'000 + int64_t{93} * 86400 * 1000);
  err = Fail(&Stub::SituationExport, ex);
  EXPECT_EQ(err["reason"], "at most 92 days");
}

TEST_F(ScanRpc, SituationCountsTodaysIncidentsAndReadsMetricsOfAnyShape) {
  // Both figures count entries and do not add up their open values. The level count for high is 2,
  // including the entry with nothing open. The alert figure is also 2, from high with 1 open and
  // odd with 2, leaving out none and the high entry with 0.
  quor::Value risk = quor::Value::array();
  risk.push_back({{"level", "none"}, {"open", 1}});
  risk.push_back({{"level", "high"}, {"open", 1}});
  risk.push_back({{"level", "odd"}, {"open", 2}});  // counted as an alert, not listed
  risk.push_back({{"level", "high"}, {"open", 0}});
  quor::Value tops = quor::Value::array();
  // The values rise with the index, so sorting by value would put n5 last among ten; finding n9
  // there shows the given order is kept.
  for (int i = 0; i < 15; ++i) tops.push_back({{"node_id", "n" + std::to_string(i)}, {"value", i}});
  // The total 12.9 is cut to 12, not rounded to 13.
  platform_->SetServiceMetrics(quor::MetricValues{{"nodes.total", 12.9},
                                                  {"nodes.offline", 2},
                                                  {"risk", risk},
                                                  {"incidents.by_level", quor::Value::array({1, 2})},
                                                  {"top_cpu", tops}});
  // A tamper point at the first day's midnight counts for that day.
  const int64_t today = quor::Time::Now().sec / 86400 * 86400;
  // Six days before today's UTC midnight is the first instant of the seven-day window, so the
  // point must land in daily(0) and not fall outside.
  ASSERT_FALSE(Collection("syslog_watch")->Write({{quor::Time::Unix(today - 6 * 86400), {{"node_id", "node-a"}}, {}}}));

  ::master::SaOverview out;
  ASSERT_EQ(Call(&Stub::SituationOverview, ::master::SaOverviewRequest{}, &out), "");
  EXPECT_EQ(out.nodes_total(), 12);
  EXPECT_EQ(out.nodes_offline(), 2);
  EXPECT_EQ(out.assets_alert(), 2);
  ASSERT_EQ(out.risk_by_level_size(), 1);
  EXPECT_EQ(out.risk_by_level(0).name(), "high");
  EXPECT_EQ(out.risk_by_level(0).count(), 2);
  EXPECT_EQ(out.incidents_by_level_size(), 0);  // a list, not a map
  ASSERT_EQ(out.top_cpu_size(), 10);
  EXPECT_EQ(out.top_cpu(9).node_id(), "n9");
  // Seven incidents of one rule on one node: one count of 7 and one listed; "-" is not counted.
  ASSERT_EQ(out.incident_counts_size(), 2);
  EXPECT_EQ(out.incident_counts(0).rule_id(), "r1");
  EXPECT_EQ(out.incident_counts(0).count(), 7);
  EXPECT_EQ(out.incident_counts(1).count(), 1);
  ASSERT_EQ(out.incidents_size(), 2);
  // All incidents are seeded at the same age, so the two listed ones are compared as a set,
  // without relying on their order.
  std::set<std::string> listed = {out.incidents(0).node_name(), out.incidents(1).node_name()};
  EXPECT_EQ(listed, (std::set<std::string>{"Gateway A", "gateway-b"}));
  ASSERT_EQ(out.detections_size(), 2);
  EXPECT_EQ(out.detections(1).name(), "tamper");
  EXPECT_EQ(out.detections(1).daily(0), 1);
  EXPECT_EQ(out.detection_days_size(), 7);
}

}  // namespace
}  // namespace torvane::grpcapi
