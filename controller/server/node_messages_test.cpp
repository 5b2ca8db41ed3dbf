#include "controller/server/node_messages.hpp"

#include <gtest/gtest.h>

#include "controller/server/server_fakes_test.hpp"
#include "tests/kit/memory_logger.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::server {
namespace {

using quor::LogLevel;
using testing::FakeDocDB;
using testkit::MemoryLogger;

class NodeMessagesTest : public ::testing::Test {
 protected:
  quor::Err Handle(const std::string& type, const std::string& payload) {
    return HandleMessageFromNode(*kit.platform, store, &log, "node-7", type, payload);
  }
  // The points of each call of WriteEventPoints, in order, and the node each named.
  std::vector<std::vector<quor::EventPoint>> Written() const {
    std::vector<std::vector<quor::EventPoint>> out;
    const auto points = kit.platform->EventPoints();
    size_t at = 0;
    for (const auto& call : kit.platform->CallsOf("WriteEventPoints")) {
      auto& pts = out.emplace_back();
      for (size_t n = std::stoul(call.args.at(1)); n > 0 && at < points.size(); --n) pts.push_back(points[at++].second);
    }
    return out;
  }
  std::vector<std::string> WrittenNodes() const {
    std::vector<std::string> out;
    for (const auto& call : kit.platform->CallsOf("WriteEventPoints")) out.push_back(call.args.at(0));
    return out;
  }
  testkit::StandIn kit;
  std::shared_ptr<FakeDocDB> db = std::make_shared<FakeDocDB>();
  IndirectDeviceStore store{db, nullptr};
  MemoryLogger log;
};

TEST_F(NodeMessagesTest, RegisterDecodesKeysInAnyCase) {
  ASSERT_FALSE(Handle("report_snmp_register_data",
                      R"({"deviceid":"sw-1","HOSTNAME":"core","ip":"10.0.0.1","MemoryTotal":1024,"DiskTotal":null,
                          "ipv4":["10.0.0.1"],"time":"2024-05-01T10:00:00+02:00","uptime":3.5,"unknown":{"x":[1]},
                          "CPUType":"arm","Platform":"linux","Type":"switch","Property":"p","Location":"l"})"));
  auto list = store.List("node-7");
  ASSERT_EQ(list.size(), 1u);
  const SnmpDeviceInfo& d = list[0];
  EXPECT_EQ(d.DeviceId, "sw-1");
  EXPECT_EQ(d.HostName, "core");
  EXPECT_EQ(d.MemoryTotal, 1024);
  EXPECT_EQ(d.DiskTotal, 0);
  EXPECT_EQ(d.IPv4, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(d.Time, quor::Time::Unix(1714550400));
  EXPECT_EQ(d.UpTime, 3.5);
  EXPECT_EQ(d.CPUType, "arm");
  // A later key for the same field wins.
  ASSERT_FALSE(Handle("report_snmp_register_data", R"({"IP":"10.0.0.9","DeviceId":"a","deviceId":"b"})"));
  bool found = false;
  for (const auto& e : store.List("node-7")) found = found || (e.IP == "10.0.0.9" && e.DeviceId == "b");
  EXPECT_TRUE(found);
}

TEST_F(NodeMessagesTest, BadRegisterPayloadsChangeNothing) {
  struct Case {
    const char* payload;
    const char* want;  // the whole error text, or a prefix when it ends in "*"
  } cases[] = {
      {R"({"IP":"1.1.1.1","MemoryTotal":"1024"})",
       "invalid snmp device register data: json: cannot unmarshal string into field MemoryTotal of type int64"},
      {R"({"IP":"1.1.1.1","IPv4":"1.1.1.1"})",
       "invalid snmp device register data: json: cannot unmarshal string into field IPv4 of type []string"},
      {R"({"IP":"1.1.1.1","DiskTotal":1.5})",
       "invalid snmp device register data: json: cannot unmarshal number 1.5 into field DiskTotal of type int64"},
      {R"({"IP":"1.1.1.1","DiskTotal":9223372036854775808})",
       "invalid snmp device register data: json: cannot unmarshal number 9223372036854775808 into field DiskTotal "
       "of type int64"},
      {R"({"IP":5})", "invalid snmp device register data: json: cannot unmarshal number 5 into field IP of type string"},
      {R"({"IP":"1.1.1.1","Time":"2024-13-01T00:00:00Z"})",
       "invalid snmp device register data: parsing time \"2024-13-01T00:00:00Z\" as RFC 3339 failed"},
      {R"(["IP"])", "invalid snmp device register data: json: cannot unmarshal array into a device record"},
      {R"({"IP":"1.1.1.1")", "invalid snmp device register data: [json.exception.parse_error*"},
      {"", "invalid snmp device register data: [json.exception.parse_error*"},
      {"null", "invalid snmp device register data: the device has no IP or IPv4 address"},
      {R"({"IPv4":[]})", "invalid snmp device register data: the device has no IP or IPv4 address"},
  };
  for (const auto& c : cases) {
    quor::Err err = Handle("report_snmp_register_data", c.payload);
    ASSERT_TRUE(err) << c.payload;
    std::string want = c.want;
    if (want.back() == '*')
      EXPECT_EQ(err.Text().rfind(want.substr(0, want.size() - 1), 0), 0u) << err.Text();
    else
      EXPECT_EQ(err.Text(), want) << c.payload;
  }
  EXPECT_TRUE(store.List("node-7").empty());
  EXPECT_TRUE(db->Coll(kIndirectDeviceCollection)->docs.empty());
}

TEST_F(NodeMessagesTest, UnregisterTakesThePayloadAsItIs) {
  ASSERT_FALSE(Handle("report_snmp_register_data", R"({"DeviceId":"sw 1 ","IP":"10.0.0.1"})"));
  ASSERT_FALSE(Handle("report_snmp_unregister_data", "sw 1"));
  ASSERT_FALSE(Handle("report_snmp_unregister_data", "\"sw 1 \""));
  EXPECT_EQ(store.List("node-7").size(), 1u);
  ASSERT_FALSE(Handle("report_snmp_unregister_data", "sw 1 "));
  EXPECT_TRUE(store.List("node-7").empty());
}

TEST_F(NodeMessagesTest, EventPointsAreForwarded) {
  ASSERT_FALSE(Handle("report_event_points",
                      R"([{"item":"cpu","TAGS":{"host":"a","z":null},"fields":{"n":3,"big":18446744073709551615,
                           "nested":{"l":[1,"x",true,null]}},"Time":"2024-01-02T03:04:05.5Z"}, null])"));
  ASSERT_EQ(Written().size(), 1u);
  EXPECT_EQ(WrittenNodes()[0], "");
  const auto pts = Written()[0];
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].Item, "cpu");
  EXPECT_EQ(pts[0].Tags, (std::map<std::string, std::string>{{"host", "a"}, {"z", ""}}));
  EXPECT_TRUE(pts[0].Fields.at("n").is_number_float());
  EXPECT_EQ(pts[0].Fields.at("n").get<double>(), 3.0);
  EXPECT_TRUE(pts[0].Fields.at("big").is_number_float());
  EXPECT_EQ(pts[0].Fields.at("nested"), (quor::Value{{"l", {1.0, "x", true, nullptr}}}));
  EXPECT_TRUE(pts[0].Fields.at("nested")["l"][0].is_number_float());
  EXPECT_EQ(pts[0].Time_, quor::Time::Unix(1704164645, 500000000));
  EXPECT_EQ(pts[1].Item, "");  // a null entry is an empty point

  for (const char* empty : {"[]", "null", " null "}) {
    ASSERT_FALSE(Handle("report_event_points", empty)) << empty;
    EXPECT_TRUE(Written().back().empty());
  }
  EXPECT_EQ(Written().size(), 4u);
}

TEST_F(NodeMessagesTest, BadEventPointsAreNotForwarded) {
  const char* bad[] = {
      R"({"item":"cpu"})",         R"([{"Tags":{"a":1}}])", R"([{"Fields":[1]}])", R"([{"Time":5}])",
      R"([{"Item":"x"},)",         R"([1])",                "",
  };
  for (const char* p : bad) {
    quor::Err err = Handle("report_event_points", p);
    ASSERT_TRUE(err) << p;
    EXPECT_EQ(err.Text().rfind("invalid event points: ", 0), 0u) << err.Text();
  }
  EXPECT_EQ(Handle("report_event_points", R"({"item":"cpu"})").Text(),
            "invalid event points: json: cannot unmarshal object into a list of event points");
  EXPECT_TRUE(Written().empty());
}

TEST_F(NodeMessagesTest, DeepNestingIsRefusedBeforeBuilding) {
  std::string deep = "[{\"Fields\":{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}}]";
  quor::Err err = Handle("report_event_points", deep);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid event points: json: exceeded max depth");
  // Brackets inside strings do not count.
  ASSERT_FALSE(Handle("report_event_points", "[{\"Item\":\"" + std::string(5000, '[') + "\\\"\"}]"));
  EXPECT_EQ(Written().back()[0].Item, std::string(5000, '[') + "\"");
}

TEST_F(NodeMessagesTest, PlatformErrorIsReturnedUnchanged) {
  const quor::Err down = quor::MakeError("tsdb down");
  kit.platform->SetFailure("WriteEventPoints", down);
  quor::Err err = Handle("report_event_points", "[]");
  EXPECT_TRUE(err.Is(down));
  EXPECT_EQ(err.Text(), "tsdb down");
}

TEST_F(NodeMessagesTest, OtherTypesAreDroppedWithADebugLine) {
  ASSERT_FALSE(Handle("Report_Event_Points", "[]"));
  ASSERT_FALSE(Handle("", "x"));
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(log.At(LogLevel::kDebug),
            (std::vector<std::string>{"[HandleMessageFromNode] node node-7: unhandled message type Report_Event_Points, dropped",
                                      "[HandleMessageFromNode] node node-7: unhandled message type , dropped"}));
}

}  // namespace
}  // namespace torvane::server
