/*
 * Runs the device store against a fake document database whose documents can be read, replaced and
 * made to fail. A test typically changes the store, compares its list with the raw documents, then
 * opens a second store on the same database to see what a restart would bring back. Log lines are
 * compared word for word, because a database failure shows up there and not in the returned error.
 * The last two tests cover a store without a database and one used by several threads.
 */
#include "controller/server/device_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "controller/server/server_fakes_test.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::server {
namespace {

using quor::LogLevel;
using testing::FakeDocDB;
using testkit::MemoryLogger;

SnmpDeviceInfo Device(std::string id, std::string ip, std::vector<std::string> ipv4 = {}) {
  SnmpDeviceInfo d;
  d.DeviceId = std::move(id);
  d.IP = std::move(ip);
  d.IPv4 = std::move(ipv4);
  d.HostName = "host-" + d.DeviceId;
  // This is 2 to the 33rd power, so a total squeezed into 32 bits anywhere on the way would show;
  // the -1 below does the same for a lost sign.
  d.MemoryTotal = 8589934592;
  d.DiskTotal = -1;
  d.UpTime = 12.5;
  // A quarter of a second past the whole second, so that a round trip which drops fractions fails.
  d.Time = quor::Time::Unix(1700000000, 250000000);
  return d;
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDocDB> db = std::make_shared<FakeDocDB>();
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  // Gives the fake's own vector by reference, so tests can both inspect the documents and plant
  // new ones.
  std::vector<quor::Document>& Docs() { return db->Coll(kIndirectDeviceCollection)->docs; }
  // Opens a further store on the same database and log; it knows only what was persisted, like a
  // controller after a restart.
  std::shared_ptr<IndirectDeviceStore> Reopen() { return NewIndirectDeviceStore(db, log); }
};

// Four registrations cover three node and address pairs, since the second one hits the same pair
// as the first.
TEST_F(DeviceStoreTest, RegisterReplacesPerAddressAndPersists) {
  auto store = Reopen();
  ASSERT_FALSE(store->Register("node-1", Device("sw-1", "10.0.0.1")));
  SnmpDeviceInfo again = Device("sw-1b", "10.0.0.1");
  again.Location = "rack 4";
  ASSERT_FALSE(store->Register("node-1", again));
  ASSERT_FALSE(store->Register("node-1", Device("sw-1b", "10.0.0.2")));  // same id, other address: kept beside
  ASSERT_FALSE(store->Register("node-2", Device("sw-9", "10.0.0.1")));

  auto list = store->List("node-1");
  // List promises no order, so the records are sorted before being picked by index.
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.IP < b.IP; });
  ASSERT_EQ(list.size(), 2u);
  // The entire record must equal the second registration, which shows that replacing does not
  // merge with the old fields.
  EXPECT_EQ(list[0], again);
  EXPECT_EQ(store->List("node-2").size(), 1u);
  EXPECT_TRUE(store->List("node-3").empty());

  ASSERT_EQ(Docs().size(), 3u);
  const quor::Document& doc = Docs()[0];
  // Comparing the document as a whole also catches a surplus or missing key. The 250000000
  // nanoseconds appear as ".25", without trailing zeros.
  EXPECT_EQ(doc, (quor::Document{{"hostnodeid", "node-1"},
                                 {"ip", "10.0.0.1"},
                                 {"deviceid", "sw-1b"},
                                 {"hostname", "host-sw-1b"},
                                 {"type", ""},
                                 {"property", ""},
                                 {"location", "rack 4"},
                                 {"platform", ""},
                                 {"cputype", ""},
                                 {"memorytotal", 8589934592},
                                 {"disktotal", -1},
                                 {"ipv4", quor::Document::array()},
                                 {"time", "2023-11-14T22:13:20.25Z"},
                                 {"uptime", 12.5}}));
  ASSERT_FALSE(db->opened_with.empty());
  const auto& opts = db->opened_with.back();
  ASSERT_EQ(opts.Indexes.size(), 1u);
  EXPECT_EQ(opts.Indexes[0].Name, "hostnodeid;ip");
  EXPECT_TRUE(opts.Indexes[0].Options.Unique);
  EXPECT_FALSE(opts.Indexes[0].Options.Sparse);
  EXPECT_FALSE(opts.RebuildIndex);
  // The first debug line belongs to the first registration and so still names sw-1, although that
  // record has since been replaced.
  EXPECT_EQ(log->At(LogLevel::kDebug).front(), "[indirectDeviceStore] node node-1: device sw-1 registered");
}

TEST_F(DeviceStoreTest, AddressFallsBackToFirstIPv4AndReloadsIntoIP) {
  auto store = Reopen();
  ASSERT_FALSE(store->Register("n", Device("d", "", {"192.0.2.7", "192.0.2.8"})));
  ASSERT_EQ(Docs().size(), 1u);
  EXPECT_EQ(Docs()[0]["ip"], "192.0.2.7");

  auto reloaded = Reopen()->List("n");
  ASSERT_EQ(reloaded.size(), 1u);
  // The device was registered without an IP, yet one is expected now: its first IPv4 address was
  // written as "ip", and the decoder reads that key into IP.
  SnmpDeviceInfo want = Device("d", "192.0.2.7", {"192.0.2.7", "192.0.2.8"});
  EXPECT_EQ(reloaded[0], want);
}

TEST_F(DeviceStoreTest, NoAddressIsRefusedAndNothingWritten) {
  auto store = Reopen();
  quor::Err err = store->Register("n", Device("d", ""));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid snmp device register data: the device has no IP or IPv4 address");
  EXPECT_TRUE(store->List("n").empty());
  EXPECT_TRUE(Docs().empty());
  // A refusal is reported through the returned error alone and leaves no log line.
  EXPECT_EQ(log->Size(), 0u);
}

TEST_F(DeviceStoreTest, UnregisterByExactDeviceId) {
  auto store = Reopen();
  ASSERT_FALSE(store->Register("n", Device("dup", "10.0.0.1")));
  ASSERT_FALSE(store->Register("n", Device("dup", "10.0.0.2")));
  ASSERT_FALSE(store->Register("n", Device("pad ", "10.0.0.3")));
  // Drops the three registration lines so that the log checks below count from zero.
  log->Clear();

  EXPECT_FALSE(store->Unregister("other", "dup"));  // a node with nothing registered
  EXPECT_FALSE(store->Unregister("n", "missing"));
  EXPECT_FALSE(store->Unregister("n", "pad"));  // the stored id ends in a blank
  EXPECT_EQ(store->List("n").size(), 3u);
  EXPECT_EQ(log->Size(), 0u);

  EXPECT_FALSE(store->Unregister("n", "dup"));  // removes one of the two
  EXPECT_EQ(store->List("n").size(), 2u);
  EXPECT_EQ(Docs().size(), 2u);
  EXPECT_EQ(log->At(LogLevel::kDebug), (std::vector<std::string>{"[indirectDeviceStore] node n: device dup unregistered"}));
  EXPECT_FALSE(store->Unregister("n", "pad "));
  EXPECT_EQ(store->List("n").size(), 1u);
  EXPECT_EQ(Reopen()->List("n").size(), 1u);
}

TEST_F(DeviceStoreTest, FailingWritesStayInMemoryUntilReload) {
  auto store = Reopen();
  auto coll = db->Coll(kIndirectDeviceCollection);
  coll->fail_replace = true;
  // The write fails, but registering still succeeds and the device is listed from memory.
  ASSERT_FALSE(store->Register("n", Device("d", "10.0.0.1")));
  EXPECT_EQ(store->List("n").size(), 1u);
  EXPECT_EQ(log->At(LogLevel::kWarn),
            (std::vector<std::string>{"[indirectDeviceStore] persist n/10.0.0.1 failed: disk full"}));
  // A fresh store finds nothing, because the document was never written.
  EXPECT_TRUE(Reopen()->List("n").empty());

  coll->fail_replace = false;
  // Registered again with writes working, so that there is a document for the failing delete to
  // leave behind.
  ASSERT_FALSE(store->Register("n", Device("d", "10.0.0.1")));
  coll->fail_delete = true;
  log->Clear();
  ASSERT_FALSE(store->Unregister("n", "d"));
  EXPECT_TRUE(store->List("n").empty());
  EXPECT_EQ(log->At(LogLevel::kWarn),
            (std::vector<std::string>{"[indirectDeviceStore] delete n/10.0.0.1 failed: locked"}));
  EXPECT_EQ(Reopen()->List("n").size(), 1u);  // the document came back

  db->fail_open = true;
  log->Clear();
  // The single warning expected below comes from this call, whose write cannot open the
  // collection.
  ASSERT_FALSE(store->Register("n", Device("e", "10.0.0.5")));
  ASSERT_FALSE(store->Unregister("n", "d"));  // silent when the collection cannot be opened
  EXPECT_EQ(log->At(LogLevel::kWarn),
            (std::vector<std::string>{"[indirectDeviceStore] open collection failed: database is closed"}));
}

TEST_F(DeviceStoreTest, LoadSkipsUnusableDocuments) {
  // Only the first row is usable; its "_id" names no field and is ignored. Each other row breaks
  // one requirement, and the fourth shows that loading does not fall back to the IPv4 list when
  // "ip" is absent.
  Docs() = {
      {{"hostnodeid", "n"}, {"ip", "1.1.1.1"}, {"deviceid", "good"}, {"memorytotal", 5}, {"_id", 17}},
      {{"hostnodeid", "n"}, {"ip", "1.1.1.2"}, {"deviceid", "bad"}, {"memorytotal", "5"}},  // wrong kind
      {{"hostnodeid", 7}, {"ip", "1.1.1.3"}, {"deviceid", "x"}},                          // host not text
      {{"hostnodeid", "n"}, {"deviceid", "no-ip"}, {"IPv4", {"1.1.1.4"}}},                // no "ip" key
      {{"hostnodeid", ""}, {"ip", "1.1.1.5"}},
      {{"hostnodeid", "n"}, {"ip", "1.1.1.6"}, {"time", "yesterday"}},
  };
  auto list = Reopen()->List("n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].DeviceId, "good");
  EXPECT_EQ(list[0].IP, "1.1.1.1");
  EXPECT_EQ(list[0].MemoryTotal, 5);
  // Five documents were skipped and not one was logged.
  EXPECT_EQ(log->Size(), 0u);

  db->Coll(kIndirectDeviceCollection)->fail_find = true;
  EXPECT_TRUE(Reopen()->List("n").empty());
  // The find failure is still switched on, but opening comes first, so this reload reports the
  // open error instead.
  db->fail_open = true;
  EXPECT_TRUE(Reopen()->List("n").empty());
  EXPECT_EQ(log->At(LogLevel::kWarn),
            (std::vector<std::string>{"[indirectDeviceStore] load failed: find failed",
                                      "[indirectDeviceStore] open collection failed: database is closed"}));
}

TEST(DeviceStore, WithoutDatabaseKeepsMemoryOnly) {
  // Built without the factory, so Load is called by hand; with no database it returns at once, and
  // the null logger must be tolerated throughout.
  IndirectDeviceStore store(nullptr, nullptr);
  store.Load();
  ASSERT_FALSE(store.Register("n", Device("d", "10.0.0.1")));
  EXPECT_EQ(store.List("n").size(), 1u);
  ASSERT_FALSE(store.Unregister("n", "d"));
  EXPECT_TRUE(store.List("n").empty());
}

TEST(DeviceStore, ConcurrentRegistrationsAndLists) {
  auto db = std::make_shared<FakeDocDB>();
  IndirectDeviceStore store(db, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 2 share node n0 while 1 and 3 share n1, so two threads always compete for
        // the same inner table.
        std::string node = "n" + std::to_string(t % 2);
        // Thread number and counter make each id, and the address built from it, unique, so no
        // registration replaces another.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_FALSE(store.Register(node, Device(id, "10." + id)));
        (void)store.List(node);
        // Odd counters are removed again, leaving 100 of 200 per thread and 400 over the four
        // threads.
        if (i % 2) {
          ASSERT_FALSE(store.Unregister(node, id));
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.List("n0").size() + store.List("n1").size(), 400u);
  // The documents must match the table in number, which relies on each database write happening
  // under the same lock as the change in memory.
  EXPECT_EQ(db->Coll(kIndirectDeviceCollection)->docs.size(), 400u);
}

}  // namespace
}  // namespace torvane::server
