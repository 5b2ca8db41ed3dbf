// Security scans end to end through the real host: scan points in the seed
// become rows and export lines, a scan request reaches an online and an
// offline node and answers for both at once, and the points outlive a restart.
#include <gtest/gtest.h>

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

}  // namespace
