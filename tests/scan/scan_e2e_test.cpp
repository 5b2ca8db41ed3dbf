// Security scans end to end through the real host: scan points in the seed
// become rows and export lines, a scan request reaches an online and an
// offline node and answers for both at once, and the points outlive a restart;
// the situation overview's figures follow the seed's nodes, incidents and points.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/kit/real_host.hpp"

namespace {

using namespace torvane::testkit;

constexpr const char* kSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
  - {id: net-branch, name: Branch office}
nodes:
  - {id: node-a, name: Gateway A, network: net-hq, torvane: true, interfaces: {eth0: 10.0.0.1}}
  - {id: node-b, name: gateway-b, network: net-hq, torvane: true, online: false}
  - {id: node-x, name: branch-x, network: net-branch, torvane: true}
admin: {username: admin, email: admin@torvane.local}
points:
  - {collection: security_scan, minutes_ago: 180, tags: {node_id: node-a, check: ssh, item: root_login, risk: high},
     fields: {item_name: Root login, expected: "no", actual: "yes", remediation: "PermitRootLogin no"}}
  - {collection: security_scan, minutes_ago: 60, tags: {node_id: node-a, check: ssh, item: root_login, risk: high},
     fields: {item_name: Root login, expected: "no", actual: " no", remediation: "=1+1"}}
  - {collection: security_scan, minutes_ago: 120, tags: {node_id: node-b, check: pw, item: max_days, risk: low},
     fields: {item_name: Password age, expected: 90, actual: 1000000, remediation: ""}}
  - {collection: security_scan, minutes_ago: 30, tags: {node_id: node-x, check: ssh, item: root_login, risk: high},
     fields: {item_name: Root login, expected: "no", actual: "yes"}}
  - {collection: syslog_watch, minutes_ago: 10, tags: {node_id: node-a}, fields: {file: /etc/passwd}}
)";

class ScanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.Start(kSeed), "");
    token_ = host_.SignInAdmin();
    ASSERT_FALSE(token_.empty());
  }
  ojson Call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    return ExpectSuccess(host_.Send(method, path, body, RealHost::Token(token_)));
  }
  RealHost host_;
  std::string token_;
};

TEST_F(ScanE2E, ResultsExportAndScanNow) {
  // The latest result per node and check of the active root, newest first;
  // the branch's node is another root's.
  ojson list = Call("GET", "/scan/results");
  ASSERT_EQ(list["rows"].size(), 2u) << list.dump();
  EXPECT_EQ(list["total"], "2");
  EXPECT_EQ(list["rows"][0]["nodeId"], "node-a");
  EXPECT_EQ(list["rows"][0]["assetName"], "Gateway A");
  EXPECT_EQ(list["rows"][0]["ip"], "10.0.0.1");
  EXPECT_EQ(list["rows"][0]["actual"], " no");
  EXPECT_EQ(list["rows"][1]["nodeId"], "node-b");
  EXPECT_EQ(list["rows"][1]["actual"], "1e+06");  // a number in Go's plain form
  EXPECT_EQ(list["rows"][1]["expected"], "90");

  // A keyword matches the node's name and address, case folded; the total stays.
  ojson kw = Call("GET", "/scan/results", R"({"keyword":"GATEWAY a"})");
  ASSERT_EQ(kw["rows"].size(), 1u);
  EXPECT_EQ(kw["total"], "2");
  EXPECT_EQ(Call("GET", "/scan/results", R"({"risk":"low"})")["rows"].size(), 1u);

  ojson exp = Call("POST", "/scan/export", R"({"filter":{}})");
  EXPECT_EQ(exp["rows"], "2");
  const std::string csv = exp.value("content", "");
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "asset,ip,check,item,risk,expected,actual,remediation,time");
  // A leading blank is quoted; a formula is guarded; an empty cell stays empty.
  EXPECT_NE(csv.find("Gateway A,10.0.0.1,ssh,root_login,high,no,\" no\",'=1+1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("gateway-b,,pw,max_days,low,90,1e+06,,"), std::string::npos) << csv;

  // Both nodes answer at once: the online one accepts, the offline one cannot.
  ojson now = Call("POST", "/scan/now");
  ASSERT_EQ(now["nodes"].size(), 2u) << now.dump();
  EXPECT_EQ(now["nodes"][0]["nodeId"], "node-a");
  EXPECT_EQ(now["nodes"][0]["accepted"], true);
  EXPECT_EQ(now["nodes"][1]["nodeId"], "node-b");
  EXPECT_FALSE(now["nodes"][1].value("accepted", false));
  EXPECT_NE(now["nodes"][1].value("error", "").find("offline"), std::string::npos);

  // Another root's node is not found and nothing is sent.
  ExpectError(host_.Send("POST", "/scan/now", R"({"nodeIds":["node-x"]})", RealHost::Token(token_)),
              {200, "shared.resource.not_found", {{"nodeId", "node-x"}}, ""});

  // The points are kept across a restart, and the seed adds none twice.
  ASSERT_EQ(host_.Restart(), "");
  token_ = host_.SignInAdmin();
  ojson again = Call("GET", "/scan/results");
  EXPECT_EQ(again["total"], "2");
  EXPECT_EQ(again["rows"], list["rows"]);
}

// The overview is computed from what the platform holds, so a seed with
// another node, more incidents and a tamper point shows in its figures.
constexpr const char* kSituationSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
nodes:
  - {id: node-a, name: Gateway A, network: net-hq, torvane: true}
  - {id: node-b, name: gateway-b, network: net-hq, torvane: true, online: false}
admin: {username: admin, email: admin@torvane.local}
incidents:
  - {id: inc-1, root: net-hq, node: node-a, rule: r-tamper, rule_name: tamper, item: torvane.tamper,
     level: high, state: firing, minutes_ago: 5}
)";

constexpr const char* kSituationSeedChanged = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
nodes:
  - {id: node-a, name: Gateway A, network: net-hq, torvane: true}
  - {id: node-b, name: gateway-b, network: net-hq, torvane: true, online: false}
  - {id: node-c, name: gateway-c, network: net-hq, torvane: true, online: false}
admin: {username: admin, email: admin@torvane.local}
incidents:
  - {id: inc-1, root: net-hq, node: node-a, rule: r-tamper, rule_name: tamper, item: torvane.tamper,
     level: high, state: firing, minutes_ago: 5}
  - {id: inc-2, root: net-hq, node: node-a, rule: r-tamper, rule_name: tamper, item: torvane.tamper,
     level: high, state: firing, minutes_ago: 4}
  - {id: inc-3, root: net-hq, node: node-c, rule: r-scan, rule_name: scan, item: torvane.scan,
     level: medium, state: firing, minutes_ago: 3}
points:
  - {collection: syslog_watch, minutes_ago: 2, tags: {node_id: node-a}, fields: {file: /etc/passwd}}
)";

// The count of `rule` on `node` among today's incident counts (0 when absent).
int64_t CountOf(const ojson& overview, const std::string& rule, const std::string& node) {
  for (const auto& c : overview.value("incidentCounts", ojson::array())) {
    if (c.value("ruleId", "") == rule && c.value("nodeId", "") == node) {
      const ojson& n = c["count"];
      return n.is_string() ? std::stoll(n.get<std::string>()) : n.get<int64_t>();
    }
  }
  return 0;
}

// int64 fields travel as JSON strings.
int64_t Int(const ojson& v, const char* key) {
  if (!v.contains(key)) return 0;
  return v[key].is_string() ? std::stoll(v[key].get<std::string>()) : v[key].get<int64_t>();
}

// The last day's tamper detections.
int64_t TodaysTamper(const ojson& overview) {
  for (const auto& d : overview.value("detections", ojson::array())) {
    if (d.value("name", "") != "tamper") continue;
    const ojson& daily = d["daily"];
    if (daily.empty()) return 0;
    const ojson& n = daily.back();
    return n.is_string() ? std::stoll(n.get<std::string>()) : n.get<int64_t>();
  }
  return 0;
}

TEST(SituationE2E, TheOverviewFollowsTheSeed) {
  RealHost host;
  ASSERT_EQ(host.Start(kSituationSeed), "");
  std::string token = host.SignInAdmin();
  ojson before = ExpectSuccess(host.Send("GET", "/sa/overview", "{}", RealHost::Token(token)));
  EXPECT_EQ(Int(before, "nodesTotal"), 2) << before.dump();
  EXPECT_EQ(Int(before, "nodesOffline"), 1);
  EXPECT_EQ(CountOf(before, "r-tamper", "node-a"), 1);
  EXPECT_EQ(TodaysTamper(before), 0);

  std::ofstream(host.dir() / "seed.yaml") << kSituationSeedChanged;
  ASSERT_EQ(host.Restart(), "");
  token = host.SignInAdmin();
  ojson after = ExpectSuccess(host.Send("GET", "/sa/overview", "{}", RealHost::Token(token)));
  EXPECT_EQ(Int(after, "nodesTotal"), 3) << after.dump();
  EXPECT_EQ(Int(after, "nodesOffline"), 2);
  EXPECT_EQ(CountOf(after, "r-tamper", "node-a"), 2);
  EXPECT_EQ(CountOf(after, "r-scan", "node-c"), 1);
  EXPECT_EQ(TodaysTamper(after), 1);
}

}  // namespace
