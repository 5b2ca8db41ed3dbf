// The log store through the stand-in platform: the query filters, newest
// first with the total before paging, the root and node rules, the bound on
// records, parsers with their built-ins, and node collection with the
// platform's own refusal codes; state survives reopening the file.
#include "host/log_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "errors/error.hpp"
#include "host/platform.hpp"

namespace host {
namespace {

// One small world that the platform tests share: r1 with its child r1-sub, and r2 as a separate
// root. Nodes n1 and n2 both fall under root r1, while n9 belongs to r2. Each root gets one seeded
// record, both older than the records the tests append at 2000000000 and later, so a seeded record
// sorts last on any page it appears in. Changing a node or a record here shifts the totals
// expected below.
const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: r1, name: One, default: true}
  - {id: r1-sub, name: Sub, parent: r1}
  - {id: r2, name: Two}
nodes:
  - {id: n1, network: r1, torvane: true, addresses: [127.0.0.1]}
  - {id: n2, network: r1-sub, torvane: true, interfaces: {eth0: 10.0.0.2}}
  - {id: n9, network: r2, torvane: true}
logs:
  - {node: n1, time: "2026-03-01T10:00:00Z", tags: {Severity: err, Facility: daemon}, fields: {message: seeded one, count: 3}}
  - {node: n9, time: "2026-03-01T11:00:00Z", fields: {message: "seeded elsewhere"}}
)";

// Builds a record ready for Append. The item is fixed to syslog, so the filter on another item
// must find nothing, and the text goes under the field "message", where Messages() looks for it.
StoredLogRecord Rec(const std::string& root, const std::string& node, int64_t sec, const std::string& message,
                    std::map<std::string, std::string> tags = {}) {
  StoredLogRecord r;
  r.root_id = root;
  r.item = "syslog";
  r.record.NodeID = node;
  r.record.Time_ = quor::Time::Unix(sec);
  r.record.Tags = std::move(tags);
  r.record.Fields["message"] = message;
  return r;
}

std::string CodeOf(const quor::Err& e) { return torvane::errors::CodeOf(e); }

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "logstore-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    Open();
  }
  void TearDown() override {
    // The platform holds the database file open, so it goes before its directory is removed.
    platform_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Starts the platform on the test's directory; calling it again acts as a restart on the same
  // file. The old platform is released first, otherwise both would have the database open while
  // the new one is created. Options can differ from one call to the next, which is how the record
  // bound is tested. A failed ASSERT leaves only this function, with platform_ still null.
  void Open(LogStoreOptions o = {}) {
    platform_.reset();
    auto seed = ParseSeed(kSeed);
    ASSERT_TRUE(seed.ok()) << seed.error().Text();
    PlatformOptions po;
    po.docdb_path = dir_ + "/torvane.db";
    po.logs = o;
    auto p = StandInPlatform::Create(*seed, po);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    platform_ = *p;
  }
  // The base query sets only the root and the nodes; every other filter stays at its default and
  // so restricts nothing.
  quor::LogQuery Query(std::vector<std::string> nodes, std::string root = "r1") {
    quor::LogQuery q;
    q.RootID = std::move(root);
    q.NodeIDs = std::move(nodes);
    return q;
  }
  // Takes the texts in page order, so a comparison checks the sorting too. at() throws for a
  // record without a "message" field, so each record a test lists needs one.
  std::vector<std::string> Messages(const quor::LogRecordPage& p) {
    std::vector<std::string> out;
    for (const auto& r : p.Records) out.push_back(r.Fields.at("message").get<std::string>());
    return out;
  }

  std::string dir_;
  std::shared_ptr<StandInPlatform> platform_;
};

TEST_F(LogStoreTest, SeedRecordsArriveOnceAndKeepTheirValues) {
  auto page = platform_->ListLogs({0, 20}, Query({"n1"}));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->Total, 1);
  const auto& r = page->Records[0];
  // 2026-03-01T10:00:00Z is 1772359200 seconds after the epoch, which shows the seed's time was
  // read as UTC.
  EXPECT_EQ(r.Time_, quor::Time::Unix(1772359200));
  EXPECT_EQ(r.Tags.at("Severity"), "err");
  // The seed gives only Severity and Facility; nodeid and rootid are added from the node that the
  // record names.
  EXPECT_EQ(r.Tags.at("nodeid"), "n1");
  EXPECT_EQ(r.Tags.at("rootid"), "r1");
  EXPECT_EQ(r.Fields.at("count"), 3);
  Open();  // a restart does not add the seed's records again
  // Two is the seed's own count, one record for n1 and one for n9. Had the restart added them
  // again it would be four.
  EXPECT_EQ(platform_->log_store()->Count(), 2);
}

TEST_F(LogStoreTest, FiltersPageNewestFirstWithTheTotalBeforePaging) {
  std::vector<StoredLogRecord> recs;
  for (int i = 0; i < 30; ++i)
    recs.push_back(Rec("r1", i % 2 ? "n2" : "n1", 2000000000 + i, "line " + std::to_string(i),
                       {{"Severity", i % 3 ? "info" : "err"}, {"Facility", "auth"}, {"AppName", "sshd"}}));
  // Its time falls among the others, so only the root and node filters can keep it out of the
  // results.
  recs.push_back(Rec("r2", "n9", 2000000005, "line other root"));
  ASSERT_FALSE(platform_->log_store()->Append(recs));

  // Each case edits a fresh query for n1 and n2 under r1. The total counts all matches, while
  // first holds only the start of the expected page.
  struct Case {
    const char* name;
    std::function<void(quor::LogQuery&)> edit;
    int64_t total;
    std::vector<std::string> first;  // the page's first messages
  };
  const Case cases[] = {
      {"both nodes (and the seeded record)", [](quor::LogQuery&) {}, 31, {"line 29", "line 28"}},
      {"one node", [](quor::LogQuery& q) { q.NodeIDs = {"n1"}; }, 16, {"line 28", "line 26"}},
      {"time range inclusive",
       [](quor::LogQuery& q) {
         // Both ends belong to the range: seconds 10 to 12 give three records, where a half-open
         // range would give two.
         q.Start = quor::Time::Unix(2000000010);
         q.Stop = quor::Time::Unix(2000000012);
       },
       3,
       {"line 12", "line 11", "line 10"}},
      {"severity", [](quor::LogQuery& q) { q.Severities = {"err"}; }, 11, {"line 27", "line 24"}},
      {"facility miss", [](quor::LogQuery& q) { q.Facilities = {"kern"}; }, 0, {}},
      {"application", [](quor::LogQuery& q) { q.AppName = "sshd"; }, 30, {"line 29"}},
      {"keyword, case and blanks ignored", [](quor::LogQuery& q) { q.Keyword = "  LINE 2 "; }, 11, {"line 29"}},
      {"keyword wildcards are literal", [](quor::LogQuery& q) { q.Keyword = "lin_"; }, 0, {}},
      {"blank keyword is none", [](quor::LogQuery& q) { q.Keyword = "   "; }, 31, {"line 29"}},
      {"item", [](quor::LogQuery& q) { q.Item = "audit"; }, 0, {}},
      {"parser", [](quor::LogQuery& q) { q.ParserID = "p1"; }, 0, {}},
      {"subnetwork only", [](quor::LogQuery& q) { q.NetworkID = "r1-sub"; }, 15, {"line 29"}},
      {"network without subnetworks", [](quor::LogQuery& q) { q.NetworkID = "r1"; }, 16, {"line 28"}},
      {"another root's node", [](quor::LogQuery& q) { q.NodeIDs = {"n9"}; }, 0, {}},
  };
  for (const auto& c : cases) {
    auto q = Query({"n1", "n2"});
    c.edit(q);
    auto page = platform_->ListLogs({0, 20}, q);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().Text();
    EXPECT_EQ(page->Total, c.total) << c.name;
    auto got = Messages(*page);
    // Checked before the resize, which would pad a short page with empty strings and blur the
    // failure.
    ASSERT_GE(got.size(), c.first.size()) << c.name;
    got.resize(c.first.size());
    EXPECT_EQ(got, c.first) << c.name;
  }

  auto second = platform_->ListLogs({20, 20}, Query({"n1", "n2"}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Total, 31);
  EXPECT_EQ(Messages(*second).size(), 11u);
  EXPECT_EQ(Messages(*second).front(), "line 9");
}

TEST_F(LogStoreTest, TheRootIsRequiredAndNoNodeMeansNoRecord) {
  auto none = platform_->ListLogs({0, 20}, Query({}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Records.empty());
  // An empty root is an error, unlike the empty node list above, which is a valid query with an
  // empty answer.
  auto rootless = platform_->ListLogs({0, 20}, Query({"n1"}, ""));
  ASSERT_FALSE(rootless.ok());
  EXPECT_EQ(CodeOf(rootless.error()), "quor.request.param_invalid");
}

TEST_F(LogStoreTest, OldestRecordsGoPastTheBound) {
  LogStoreOptions o;
  o.max_records = 5;
  // Reopens the file that SetUp already seeded, so two old records are there before the append.
  Open(o);
  std::vector<StoredLogRecord> recs;
  for (int i = 0; i < 8; ++i) recs.push_back(Rec("r1", "n1", 2000000000 + i, "b" + std::to_string(i)));
  ASSERT_FALSE(platform_->log_store()->Append(recs));
  // Two seeded records and eight new ones make ten, so the five oldest go: both seeded ones, then
  // b0, b1 and b2. The bound covers the whole table, not each root or node.
  EXPECT_EQ(platform_->log_store()->Count(), 5);
  auto page = platform_->ListLogs({0, 20}, Query({"n1"}));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(Messages(*page), (std::vector<std::string>{"b7", "b6", "b5", "b4", "b3"}));
}

TEST_F(LogStoreTest, ParsersSaveUpdateDeleteAndBuiltinsStay) {
  auto list = platform_->ListLogParsers();
  ASSERT_TRUE(list.ok());
  // The expected sizes are counted from the built-ins, so adding a built-in parser does not break
  // this test.
  const size_t builtins = LogStore::BuiltinParsers().size();
  ASSERT_EQ(list->size(), builtins);
  EXPECT_TRUE(list->front().Builtin);

  quor::LogParser p;
  p.Name = "nginx";
  p.Path = "/var/log/nginx/access.log";
  p.Patterns = {"^(?P<ip>\\S+)"};
  p.Fields = {{"ip", {{"en-US", "Client"}}, "ip"}};
  auto made = platform_->SaveLogParser(p);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_FALSE(made->ID.empty());
  EXPECT_FALSE(made->Builtin);

  // The copy returned by the save carries the new identifier, so saving it again updates that
  // parser. The list therefore grows by one and not by two.
  made->Enable = true;
  made->Name = "nginx access";
  auto updated = platform_->SaveLogParser(*made);
  ASSERT_TRUE(updated.ok());
  Open();  // survives a restart
  list = platform_->ListLogParsers();
  ASSERT_EQ(list->size(), builtins + 1);
  EXPECT_EQ(list->back().Name, "nginx access");
  EXPECT_TRUE(list->back().Enable);
  ASSERT_EQ(list->back().Fields.size(), 1u);
  EXPECT_EQ(list->back().Fields[0].Label.at("en-US"), "Client");

  // The refusals are gathered while the array is built, so all five calls have run before the
  // first comparison.
  struct Refusal {
    const char* name;
    quor::Err err;
    const char* code;
  };
  quor::LogParser builtin = LogStore::BuiltinParsers().front();
  quor::LogParser unknown = p;
  unknown.ID = "lp-none";
  quor::LogParser nameless = p;
  // A name of blanks counts as no name.
  nameless.Name = "  ";
  const Refusal refusals[] = {
      {"change a built-in", platform_->SaveLogParser(builtin).error(), "quor.logparser.builtin"},
      {"delete a built-in", platform_->DeleteLogParser(builtin.ID), "quor.logparser.builtin"},
      {"update an unknown id (no upsert)", platform_->SaveLogParser(unknown).error(), "quor.logparser.not_found"},
      {"delete an unknown id", platform_->DeleteLogParser("lp-none"), "quor.logparser.not_found"},
      {"no name", platform_->SaveLogParser(nameless).error(), "quor.logparser.invalid"},
  };
  for (const auto& r : refusals) EXPECT_EQ(CodeOf(r.err), r.code) << r.name;

  EXPECT_FALSE(platform_->DeleteLogParser(made->ID));
  EXPECT_EQ(platform_->ListLogParsers()->size(), builtins);

  // The seed made torvane a super service and this takes that standing away. The parser p is the
  // one that was saved without trouble above, so the refusal can only come from the service's
  // standing.
  platform_->SetServices({{"torvane", {}, false}});
  EXPECT_EQ(CodeOf(platform_->SaveLogParser(p).error()), "quor.service.not_super");
}

TEST_F(LogStoreTest, CollectionPerNodeWithUnknownNodesRefused) {
  auto empty = platform_->GetNodeLogCollection("n1");
  ASSERT_TRUE(empty.ok());
  // Local has three states: unset, on and off. A node without a setting must read as unset, and
  // the explicit false stored below must come back as false, not as unset.
  EXPECT_FALSE(empty->Local.has_value());
  EXPECT_FALSE(empty->RemoteEnable);

  quor::LogCollection c;
  c.Local = false;
  c.RemoteEnable = true;
  c.RemoteProtocol = "udp";
  c.RemotePort = 5514;
  ASSERT_FALSE(platform_->SetNodeLogCollection("n1", c));
  Open();
  auto got = platform_->GetNodeLogCollection("n1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Local, std::optional<bool>(false));
  EXPECT_TRUE(got->RemoteEnable);
  EXPECT_EQ(got->RemoteProtocol, "udp");
  EXPECT_EQ(got->RemotePort, 5514);

  EXPECT_EQ(CodeOf(platform_->GetNodeLogCollection("ghost").error()), "quor.node.not_found");
  EXPECT_EQ(CodeOf(platform_->SetNodeLogCollection("ghost", c)), "quor.node.not_found");
  // One value is wrong at a time. The port is still the valid 5514 here, and the protocol goes
  // back to tcp before the port is set to 70000, which is above 65535, so each refusal has a
  // single cause.
  c.RemoteProtocol = "sctp";
  EXPECT_EQ(CodeOf(platform_->SetNodeLogCollection("n1", c)), "quor.request.param_invalid");
  c.RemoteProtocol = "tcp";
  c.RemotePort = 70000;
  EXPECT_EQ(CodeOf(platform_->SetNodeLogCollection("n1", c)), "quor.request.param_invalid");
}

// An address leads to a node and its root, whether the seed lists it under addresses, as for n1,
// or under interfaces, as for n2. An unknown address gives no value rather than a default node.
TEST_F(LogStoreTest, SendersAreKnownByTheSeedsAddresses) {
  auto n = platform_->NodeOfAddress("127.0.0.1");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->first, "n1");
  EXPECT_EQ(n->second, "r1");
  auto by_interface = platform_->NodeOfAddress("10.0.0.2");
  ASSERT_TRUE(by_interface.has_value());
  EXPECT_EQ(by_interface->first, "n2");
  EXPECT_FALSE(platform_->NodeOfAddress("10.9.9.9").has_value());
}

// The parser listing keeps its statement between calls; closing the store
// still lets the connection go, leaving no log beside the file, and a
// listing after that fails saying why.
TEST(LogStoreFile, ClosingLetsTheConnectionGoAfterListings) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "logstore-close-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string path = dir + "/torvane.db";
  auto store = LogStore::Open(path);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  quor::LogParser p;
  p.Name = "app";
  p.Path = "/var/log/app.log";
  p.Patterns = {"^(?P<message>.*)$"};
  // p keeps its empty identifier, so each round creates another parser. The second listing reuses
  // the kept statement after a further save and must show the new row, giving built-ins + 2.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*store)->SaveParser(p).ok());
    auto list = (*store)->ListParsers();
    ASSERT_TRUE(list.ok()) << list.error().Text();
    EXPECT_EQ(list->size(), LogStore::BuiltinParsers().size() + i + 1);
  }
  (*store)->Close();
  // SQLite removes the -wal and -shm files when the last connection closes, and a statement that
  // is not finalized holds the connection open. Their absence shows that Close let go of the kept
  // statement as well.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
  auto after = (*store)->ListParsers();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), "log store: select: the database is closed");
  std::filesystem::remove_all(dir);
}

// Handlers on many threads list the parsers while one saves more: the kept
// statement serves one call at a time, and each listing is whole.
TEST(LogStoreFile, ListingsOnManyThreadsBesideSaves) {
  auto store = LogStore::Open(":memory:");
  ASSERT_TRUE(store.ok()) << store.error().Text();
  const size_t builtins = LogStore::BuiltinParsers().size();
  constexpr int kSaves = 20;
  // The readers only count their failures; the main thread compares the sum once they have all
  // been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Each thread remembers its own last count. Nothing deletes parsers here, so a smaller count
      // later would mean a listing that was cut short.
      size_t seen = builtins;
      for (int i = 0; i < 50; ++i) {
        auto list = (*store)->ListParsers();
        // Never an error, never fewer than before, never more than were saved.
        if (!list.ok() || list->size() < seen || list->size() > builtins + kSaves) ++failures;
        else seen = list->size();
      }
    });
  quor::LogParser p;
  p.Name = "app";
  p.Path = "/var/log/app.log";
  p.Patterns = {"^(?P<message>.*)$"};
  // Every save has an empty identifier and creates a parser, so exactly kSaves of them must stand
  // at the end.
  for (int i = 0; i < kSaves; ++i) EXPECT_TRUE((*store)->SaveParser(p).ok());
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ((*store)->ListParsers()->size(), builtins + kSaves);
}

TEST(SeedLogs, RefusesBrokenRecordsAndReadsTheExample) {
  // A valid seed of one network and one node. Each case adds only a logs key, so the error can
  // come from nowhere else. Records are numbered from 1 in the messages.
  const std::string world = "networks: [{id: a}]\nnodes: [{id: n, network: a}]\n";
  struct Case {
    std::string yaml, error;
  };
  const Case cases[] = {
      {world + "logs: {node: n}", "seed: logs must be a list"},
      {world + "logs: [[1]]", "seed: log record 1 must be a mapping"},
      {world + "logs: [{node: ghost, time: \"2026-01-01T00:00:00Z\"}]", "seed: log record 1 names an unknown node \"ghost\""},
      {world + "logs: [{node: n, time: yesterday}]", "seed: log record 1: time \"yesterday\" is not RFC 3339"},
      {world + "logs: [{node: n, time: \"2026-01-01T00:00:00Z\", fields: {m: [1]}}]",
       "seed: log record 1: field values are texts, numbers or flags"},
  };
  for (const auto& c : cases) {
    auto seed = ParseSeed(c.yaml);
    ASSERT_FALSE(seed.ok()) << c.yaml;
    EXPECT_EQ(seed.error().Text(), c.error);
  }
  // Plain YAML values get their natural type while a quoted one stays text: 3 is a number but "3"
  // is a string, and ~ is null.
  auto typed = ParseSeed(world + "logs: [{node: n, time: \"2026-01-01T00:00:00Z\", fields: {i: 3, r: 0.5, b: true, "
                                 "t: \"3\", s: word, z: ~}}]");
  ASSERT_TRUE(typed.ok()) << typed.error().Text();
  const auto& f = typed->logs.at(0).record.Fields;
  EXPECT_EQ(f.at("i"), 3);
  EXPECT_EQ(f.at("r"), 0.5);
  EXPECT_EQ(f.at("b"), true);
  EXPECT_EQ(f.at("t"), "3");
  EXPECT_EQ(f.at("s"), "word");
  EXPECT_TRUE(f.at("z").is_null());
  // The record names neither item nor root: the item defaults to syslog, and the root comes from
  // the node's network, which has no parent and so is its own root.
  EXPECT_EQ(typed->logs.at(0).item, "syslog");
  EXPECT_EQ(typed->logs.at(0).root_id, "a");

  // The macro is a string literal that joins the path at compile time, so the test does not depend
  // on the working directory.
  auto example = LoadSeedFile(TORVANE_SOURCE_DIR "/examples/seed.yaml");
  ASSERT_TRUE(example.ok()) << example.error().Text();
  EXPECT_FALSE(example->logs.empty());
}

}  // namespace
}  // namespace host
