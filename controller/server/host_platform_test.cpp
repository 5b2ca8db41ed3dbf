// The device store, node messages and the reconcile loop against the host's
// stand-in platform: its SQLite document file and its configuration operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "controller/server/device_store.hpp"
#include "controller/server/mirror_reconcile.hpp"
#include "controller/server/node_messages.hpp"
#include "controller/server/server_fakes_test.hpp"
#include "tests/kit/memory_logger.hpp"
#include "host/docdb_sqlite.hpp"
#include "host/platform.hpp"

namespace torvane::server {
namespace {

using namespace std::chrono_literals;
using testkit::MemoryLogger;

// Directory of one test, deleted with its contents at scope end. The tests declare it first, so
// databases and files opened later in the scope are released before it is removed, as locals are
// destroyed in reverse order.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique suffix over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/mirrorhostXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Orders by DeviceId so that lists from two stores can be compared without relying on the order in
// which List returns them.
std::vector<SnmpDeviceInfo> Sorted(std::vector<SnmpDeviceInfo> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.DeviceId < b.DeviceId; });
  return v;
}

TEST(DeviceStoreSqlite, NothingIsLostAcrossAReopen) {
  TempDir dir;
  const std::string file = dir.File("docs.sqlite");
  auto log = std::make_shared<MemoryLogger>();
  std::vector<SnmpDeviceInfo> want_n1, want_n2;
  {
    auto db = host::SqliteDocDB::Open(file, "torvane");
    ASSERT_TRUE(db.ok()) << db.error().Text();
    auto store = NewIndirectDeviceStore(*db, log);
    // An ASSERT that fails in this lambda leaves only the lambda, so the test itself goes on with
    // the next registration.
    auto reg = [&](const std::string& node, const std::string& json) {
      auto d = DecodeSnmpDeviceInfo(json);
      ASSERT_TRUE(d.ok()) << d.error().Text();
      ASSERT_FALSE(store->Register(node, *d));
    };
    reg("n1", R"({"DeviceId":"sw-1","IP":"10.0.0.1","MemoryTotal":-5,"UpTime":0.25,"Time":"2024-02-29T23:59:59.123456789Z"})");
    reg("n1", R"({"DeviceId":"sw-1-new","IP":"10.0.0.1","HostName":"core","Time":"2024-03-01T01:59:59.5+02:00"})");  // replaces
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a detour through
    // floating point would turn it into 9007199254740992.
    reg("n1", R"({"DeviceId":"ap-7","IPv4":["10.0.0.7","10.0.0.8"],"DiskTotal":9007199254740993})");
    reg("n2", R"({"DeviceId":"gone","IP":"10.9.9.9"})");
    reg("n2", R"({"DeviceId":"fw","IP":"10.9.9.1","Location":"edge"})");
    ASSERT_FALSE(store->Unregister("n2", "gone"));
    // Sorting puts ap-7 at index 0 and sw-1-new at index 1, and the checks by index below depend
    // on that.
    want_n1 = Sorted(store->List("n1"));
    want_n2 = store->List("n2");
    ASSERT_EQ(want_n1.size(), 2u);
    want_n1[0].IP = "10.0.0.7";  // the stored address fills IP on load
  }
  // The block above has released the first store and its database, so the devices listed from here
  // on come from the file.
  auto db = host::SqliteDocDB::Open(file, "torvane");
  ASSERT_TRUE(db.ok());
  auto store = NewIndirectDeviceStore(*db, log);
  EXPECT_EQ(Sorted(store->List("n1")), want_n1);
  EXPECT_EQ(store->List("n2"), want_n2);
  EXPECT_EQ(want_n1[1].DeviceId, "sw-1-new");
  EXPECT_EQ(want_n1[0].DiskTotal, 9007199254740993);
  // The replacement is complete: the -5 reported earlier for sw-1 at the same address is not
  // merged into the new record.
  EXPECT_EQ(want_n1[1].MemoryTotal, 0);
  // 01:59:59.5 at +02:00 is 23:59:59.5 UTC on 29 February 2024, which is second 1709251199 plus
  // 500000000 nanoseconds.
  EXPECT_EQ(want_n1[1].Time, quor::Time::Unix(1709251199, 500000000));
  EXPECT_TRUE(log->At(quor::LogLevel::kWarn).empty());

  // One document per (node, address): the unique index holds in the file.
  auto coll = (*db)->FindOrCreateCollection(kIndirectDeviceCollection, {});
  ASSERT_TRUE(coll.ok());
  auto docs = (*coll)->FindRecords(quor::DocAll());
  ASSERT_TRUE(docs.ok());
  // The three are sw-1-new and ap-7 under n1 and fw under n2. ap-7 counts once despite its two
  // addresses, sw-1 was replaced and gone was unregistered.
  EXPECT_EQ(docs->size(), 3u);
}

// Node a sits in s1, a child of root r1, while node b sits directly in root r2, so the two nodes
// the tests use belong to different roots.
const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: r1, name: Root one, default: true}
  - {id: s1, name: Sub, parent: r1}
  - {id: r2, name: Root two}
nodes:
  - {id: a, name: probe-a, network: s1, torvane: true}
  - {id: b, name: probe-b, network: r2, torvane: true}
  - {id: c, name: plain, network: r1}
admin: {username: admin, email: admin@x}
)";

std::shared_ptr<host::StandInPlatform> Platform(const std::string& docdb = ":memory:") {
  auto seed = host::ParseSeed(kSeed);
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that has a result.
  EXPECT_TRUE(seed.ok()) << seed.error().Text();
  host::PlatformOptions o;
  o.docdb_path = docdb;
  o.log_sink = std::make_shared<host::LogSink>();
  o.log_sink->SetEcho(false);
  // The reconcile tests count platform calls through CallsOf, so the calls have to be recorded.
  o.record_calls = true;
  auto p = host::StandInPlatform::Create(*seed, o);
  EXPECT_TRUE(p.ok());
  return *p;
}

TEST(NodeMessagesHost, EventPointsReachThePlatformAndDevicesItsDatabase) {
  TempDir dir;
  auto p = Platform(dir.File("p.sqlite"));
  auto db = p->InitDocDB("");
  ASSERT_TRUE(db.ok());
  auto store = NewIndirectDeviceStore(*db, nullptr);
  ASSERT_FALSE(HandleMessageFromNode(*p, *store, nullptr, "a", "report_event_points",
                                     R"([{"Item":"cpu","Fields":{"usage":12}}])"));
  // The keys are lower case here, yet they must fill DeviceId, which the last check of this test
  // reads back as sw.
  ASSERT_FALSE(HandleMessageFromNode(*p, *store, nullptr, "a", "report_snmp_register_data",
                                     R"({"deviceid":"sw","ip":"10.1.1.1"})"));
  auto points = p->EventPoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].first, "");
  EXPECT_EQ(points[0].second.Fields.at("usage"), 12.0);

  // The platform's error must come back with its text unchanged, and the empty list shows that the
  // write is attempted even with no points in it.
  p->SetFailure("WriteEventPoints", quor::MakeError("tsdb full"));
  EXPECT_EQ(HandleMessageFromNode(*p, *store, nullptr, "a", "report_event_points", "[]").Text(), "tsdb full");

  // A new store over the same file, as after a new Init, finds the device.
  auto again = NewIndirectDeviceStore(*p->InitDocDB(""), nullptr);
  ASSERT_EQ(again->List("a").size(), 1u);
  EXPECT_EQ(again->List("a")[0].DeviceId, "sw");
}

const std::string kHeader =
    "link_id,link_sign,link_collect,max_packet_count,max_snap_bytes,link_dev_name,link_port_name,"
    "link_port_bw,link_port_dir,mirror_node_name,mirror_nic_name,mirror_nic_ip,mirror_src_ip,"
    "link_port_tag,previous_link_id,next_link_id\n";

// Gives the text of the node's last mirror operation, or an empty string when it has none. The map
// is copied first, so indexing it with a node that has no operations adds an entry only to the
// copy.
std::string MirrorOfNode(host::StandInPlatform& p, const std::string& node) {
  std::string text;
  auto all = p.ConfigOps();
  for (const auto& op : all[node])
    if (IsMirrorOp(op.ConfigParams)) text = op.ConfigParams;
  return text;
}

TEST(ReconcileHost, PassesFollowTheLinkList) {
  TempDir dir;
  const std::string csv = dir.File("links.csv");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the pass reads it.
  std::ofstream(csv) << kHeader << "1,s,1,0,0,sw,p1,1,rx,probe-a,eth1,,,,,\n";
  auto p = Platform();
  ReconcileMirror(p.get(), nullptr, csv);
  std::string first = MirrorOfNode(*p, "a");
  EXPECT_EQ(first.rfind("event:\n  mirror:\n    devices:\n      sw:\n", 0), 0u) << first;
  EXPECT_EQ(MirrorOfNode(*p, "b"), "");
  EXPECT_EQ(p->CallsOf("AddConfigOps").size(), 1u);

  // Calls are cleared once, here, so the counts below start from the second pass: it adds and
  // updates nothing for an unchanged file.
  p->ClearCalls();
  ReconcileMirror(p.get(), nullptr, csv);
  EXPECT_TRUE(p->CallsOf("AddConfigOps").empty());
  EXPECT_TRUE(p->CallsOf("UpdateConfigOp").empty());

  std::ofstream(csv) << kHeader << "1,s,1,0,0,sw,p2,1,tx,probe-a,eth1,,,,,\n";
  ReconcileMirror(p.get(), nullptr, csv);
  // The single update belongs to the third pass, as the second made none. The changed port
  // rewrites the node's operation in place, which is why node a still has just one.
  EXPECT_EQ(p->CallsOf("UpdateConfigOp").size(), 1u);
  EXPECT_NE(MirrorOfNode(*p, "a").find("external: [\"p2\"]"), std::string::npos);
  EXPECT_EQ(p->ConfigOps()["a"].size(), 1u);

  // A link file that no longer exists counts as an empty link list, so the pass deletes the
  // operation it had made.
  std::filesystem::remove(csv);
  ReconcileMirror(p.get(), nullptr, csv);
  EXPECT_EQ(p->CallsOf("DeleteConfigOps").size(), 1u);
  EXPECT_EQ(MirrorOfNode(*p, "a"), "");
}

TEST(ReconcileHost, StopDoesNotWaitForHeldReplies) {
  TempDir dir;
  const std::string csv = dir.File("links.csv");
  std::ofstream(csv) << kHeader << "1,s,1,0,0,sw,p1,1,rx,probe-a,eth1,,,,,\n"
                     << "2,s,1,0,0,sw,p1,1,rx,probe-b,eth1,,,,,\n";
  auto p = Platform();
  // With replies for node a held, the pass blocks inside its first AddConfigOps and cannot reach
  // node b.
  p->HoldReplies("a", true);
  // Watches the platform without keeping it alive, so the end of the test can tell when the last
  // owner has let go.
  std::weak_ptr<host::StandInPlatform> alive = p;
  MirrorReconcileOptions o;
  o.csv_path = [csv] { return csv; };
  {
    MirrorReconciler r(p, nullptr, o);
    r.Start();
    auto end = std::chrono::steady_clock::now() + 10s;
    // Stop must come while a pass is under way, so the test polls until the first call is on
    // record, for at most ten seconds.
    while (p->CallsOf("AddConfigOps").empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(p->CallsOf("AddConfigOps").size(), 1u);
    r.Stop();
  }  // the reconciler is gone while its pass still waits for node a
  EXPECT_EQ(MirrorOfNode(*p, "b"), "");
  // The call is logged before its queue is held, so release until the pass moves on.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (MirrorOfNode(*p, "b").empty() && std::chrono::steady_clock::now() < end) {
    p->ReleaseHeldReplies();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(MirrorOfNode(*p, "b"), "");  // the pass ran to its end
  // With the test's own reference dropped, only the loop can still hold the platform, so expiry of
  // the weak pointer shows that it has finished.
  p.reset();
  while (!alive.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(alive.expired());  // and the loop let go of the platform
}

}  // namespace
}  // namespace torvane::server
