// The host's audit store over SQLite: filters, order and paging, the summary,
// the export's two formats, saved filters with their owners, the limits, and
// records that outlive the process (a file reopened).
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <atomic>
#include <thread>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "host/audit_store.hpp"
#include "host/platform.hpp"

namespace host {
namespace {

using torvane::errors::CodeOf;

// All times here are in milliseconds: 24 * 3600 * 1000.
constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z

// Two values follow from the arguments, and the summary test counts on them: operation 27009 alone
// gives the type "torvane.audit", every other one "torvane.identity", and a result other than
// "success" raises the risk level from "info" to "low".
quor::AuditRecord Rec(const std::string& root, int64_t ms, int64_t op, const std::string& subject,
                      const std::string& result = "success", const std::string& role = "user") {
  quor::AuditRecord r;
  r.Service = "torvane";
  r.RootID = root;
  r.Event.Time_ = quor::Time::UnixMilli(ms);
  r.Event.SubjectType = "account";
  r.Event.SubjectID = subject;
  r.Event.EventType = op == 27009 ? "torvane.audit" : "torvane.identity";
  r.Event.Operation = op;
  r.Event.Result = result;
  r.Event.RiskLevel = result == "success" ? "info" : "low";
  r.Event.ObjectType = "torvane.account";
  r.Event.ObjectID = subject;
  r.Event.Tags["Role"] = role;
  return r;
}

// The store takes both bounds as inclusive, so a test that wants one whole day passes kT0 + kDay -
// 1. With kT0 + kDay the fixture's record "d" would match as well.
quor::AuditFilter Range(int64_t from, int64_t to) {
  quor::AuditFilter f;
  f.Service = "torvane";
  f.Start = quor::Time::UnixMilli(from);
  f.Stop = quor::Time::UnixMilli(to);
  return f;
}

// Keeps the page's order, so one comparison checks both which records matched and how they were
// sorted.
std::vector<std::string> Subjects(const quor::AuditRecordPage& p) {
  std::vector<std::string> out;
  for (const auto& r : p.Records) out.push_back(r.Event.SubjectID);
  return out;
}

class AuditStoreTest : public ::testing::Test {
 protected:
  // ":memory:" gives each test a fresh SQLite database that disappears with the store, so records
  // appended by one test cannot reach another.
  void SetUp() override {
    auto s = AuditStore::Open(":memory:");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store = std::move(s).value();
    // Appended out of time order on purpose: "x" (2500 ms) and "sign-in" (2600 ms) come after "c"
    // (3000 ms), so insertion order cannot pass for time order. "sign-in" has no root, and "d"
    // lies exactly on the start of the next day. Append returns an error value that is true on
    // failure, hence ASSERT_FALSE.
    ASSERT_FALSE(store->Append({
        Rec("r1", kT0 + 1000, 27001, "a"),
        Rec("r1", kT0 + 2000, 27009, "b", "success", "viewer"),
        Rec("r1", kT0 + 3000, 27001, "c", "failed"),
        Rec("r2", kT0 + 2500, 27001, "x"),
        Rec("", kT0 + 2600, 27001, "sign-in"),
        Rec("r1", kT0 + kDay, 27003, "d"),
    }));
  }
  std::unique_ptr<AuditStore> store;
};

TEST_F(AuditStoreTest, FiltersOrderAndPaging) {
  struct Case {
    const char* name;
    // Changes a filter that already holds the service and the first day, so a case names just what
    // it tests.
    std::function<void(quor::AuditFilter&)> edit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one root, newest first", [](auto& f) { f.RootIDs = {"r1"}; }, {"c", "b", "a"}},
      {"two roots", [](auto& f) { f.RootIDs = {"r1", "r2"}; }, {"c", "x", "b", "a"}},
      {"operations", [](auto& f) { f.Operations = {27009}; }, {"b"}},
      {"results", [](auto& f) { f.Results = {"failed"}; }, {"c"}},
      {"tags", [](auto& f) { f.Tags["Role"] = {"viewer"}; }, {"b"}},
      {"a tag no record has", [](auto& f) { f.Tags["Zone"] = {"viewer"}; }, {}},
      {"subject", [](auto& f) { f.SubjectID = "x"; }, {"x"}},
      {"another service", [](auto& f) { f.Service = "quor"; }, {}},
      {"bounds are inclusive", [](auto& f) { f.Start = quor::Time::UnixMilli(kT0 + 2000), f.Stop = quor::Time::UnixMilli(kT0 + 2500); },
       {"x", "b"}},
      {"the next day", [](auto& f) { f.Start = quor::Time::UnixMilli(kT0 + kDay), f.Stop.reset(); }, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, or one case's edit would narrow the next. The range ends one
    // millisecond before "d".
    auto f = Range(kT0, kT0 + kDay - 1);
    c.edit(f);
    auto page = store->List({0, 20}, f);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(Subjects(*page), c.want);
    // Total equals the page's length here because no case matches more than the 20 records a page
    // may hold.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size()));
  }
  auto f = Range(kT0, kT0 + kDay - 1);
  // Skips two and takes two. Newest first, the day reads c, sign-in, x, b, a, so the page holds x
  // and b while Total still counts all five matches.
  auto second = store->List({2, 2}, f);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Subjects(*second), (std::vector<std::string>{"x", "b"}));  // c, sign-in | x, b | a
  EXPECT_EQ(second->Total, 5);
  // The page carries whole records, so the root and the tags must come back with the right
  // subject.
  EXPECT_EQ(second->Records[0].RootID, "r2");
  EXPECT_EQ(second->Records[1].Event.Tags.at("Role"), "viewer");
}

TEST_F(AuditStoreTest, RefusesWhatItCannotAnswer) {
  auto f = Range(kT0, kT0 + kDay);
  // A filter on NetworkID is refused rather than ignored; ignoring it would return records the
  // caller had asked to leave out.
  f.NetworkID = "n1";
  EXPECT_EQ(CodeOf(store->List({0, 20}, f).error()), "shared.request.param_invalid");
  f = Range(kT0, kT0 + kDay);
  // Too many values in one list give the overflow code, which tells the caller to ask for less,
  // unlike the invalid code above.
  for (int i = 0; i < 1001; ++i) f.RootIDs.push_back("r" + std::to_string(i));
  EXPECT_EQ(CodeOf(store->List({0, 20}, f).error()), "shared.request.param_overflow");
  EXPECT_EQ(CodeOf(store->Summarize(std::chrono::seconds(1), 10, Range(kT0, kT0 + 92 * kDay)).error()),
            "shared.request.param_overflow");  // 7.9 million buckets
  // A bucket of zero length can never cover the range, so it counts as an invalid parameter and
  // not as too many buckets.
  EXPECT_EQ(CodeOf(store->Summarize(std::chrono::seconds(0), 10, Range(kT0, kT0 + 1)).error()),
            "shared.request.param_invalid");
  // Bounds at the end of the number range answer instead of overflowing.
  auto far = store->Summarize(std::chrono::hours(1), 10,
                              Range(std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(far.ok()) << far.error().Text();
  // The range starts one below the largest int64, so start plus one hour (3600000 ms) does not fit
  // in that type. Both milliseconds still land in a single bucket.
  EXPECT_EQ(far->Trend.size(), 1u);
}

TEST_F(AuditStoreTest, Summary) {
  // The roots leave out "sign-in", whose root is empty, and the range leaves out "d". Four records
  // remain: a, b, x and c.
  auto f = Range(kT0, kT0 + 3999);
  f.RootIDs = {"r1", "r2"};
  auto s = store->Summarize(std::chrono::seconds(2), 2, f);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // The one "low" record is "c", the failed one.
  EXPECT_EQ(s->ByLevel, (std::map<std::string, int64_t>{{"info", 3}, {"low", 1}}));
  EXPECT_EQ(s->EventsByType, (std::map<std::string, int64_t>{{"torvane.audit", 1}, {"torvane.identity", 3}}));
  // Alarms count "c" alone. A type that has events but no alarm is still listed, with zero, so
  // both maps have the same keys.
  EXPECT_EQ(s->AlarmsByType, (std::map<std::string, int64_t>{{"torvane.audit", 0}, {"torvane.identity", 1}}));
  EXPECT_EQ(s->ByTag["Role"], (std::map<std::string, int64_t>{{"user", 3}, {"viewer", 1}}));
  EXPECT_EQ(s->ByService, (std::map<std::string, int64_t>{{"torvane", 4}}));
  // Four subjects have one record each and the limit is two. Only the size is checked, as the tie
  // leaves open which two are returned.
  ASSERT_EQ(s->TopSubjects.size(), 2u);
  // Two buckets of two seconds: [0, 2000) holds a; [2000, 4000) holds b, x, c.
  ASSERT_EQ(s->Trend.size(), 2u);
  EXPECT_EQ(s->Trend[0].Start.ToUnixMilli(), kT0);
  EXPECT_EQ(s->Trend[0].End.ToUnixMilli(), kT0 + 2000);
  EXPECT_EQ(s->Trend[0].Events, 1);
  EXPECT_EQ(s->Trend[1].Events, 3);
  EXPECT_EQ(s->Trend[1].Alarms, 1);
  // A bucket's end is exclusive, so the last one closes at 4000 although the filter stops at 3999.
  EXPECT_EQ(s->Trend[1].End.ToUnixMilli(), kT0 + 4000);

  // Empty buckets are kept, so a trend has no gaps.
  auto wide = store->Summarize(std::chrono::hours(1), 0, Range(kT0, kT0 + 3 * 3600000 - 1));
  ASSERT_TRUE(wide.ok());
  ASSERT_EQ(wide->Trend.size(), 3u);
  // No root filter this time, so "sign-in" counts too: all five records of the day fall in its
  // first four seconds, hence in the first hour.
  EXPECT_EQ(wide->Trend[0].Events, 5);
  EXPECT_EQ(wide->Trend[1].Events, 0);
  // A limit of zero asks for no subjects at all.
  EXPECT_TRUE(wide->TopSubjects.empty());
}

TEST_F(AuditStoreTest, ExportFormats) {
  // This subject starts with "=", which a spreadsheet would run as a formula, and contains quotes,
  // so one record exercises both the guard and the CSV quoting.
  ASSERT_FALSE(store->Append({Rec("r9", kT0 + 10, 27001, "=HYPERLINK(\"x\")")}));
  auto f = Range(kT0, kT0 + kDay);
  f.RootIDs = {"r9", "r2"};
  std::string csv;
  // The export hands its text over in pieces; the writer appends each and returns an empty error
  // to let it go on.
  auto n = store->Export("csv", [&](std::string_view c) { csv += c; return quor::Err(); }, f);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // Counts the records, not the header line.
  EXPECT_EQ(*n, 2);
  std::istringstream lines(csv);
  std::string header, first, second;
  // Rows come newest first: "x" at 2500 ms fills the first row and the formula at 10 ms the
  // second.
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(header,
            "time,service,root_id,node_id,caller,event_type,operation,subject_type,subject_id,subject_ip,device_id,"
            "object_type,object_id,object_part,result,risk_level,message,tags");
  // The time takes 22 characters and ",torvane" 8, which makes 30. The fraction is written without
  // trailing zeros: 2500 ms becomes 02.5.
  EXPECT_EQ(first.substr(0, 30), "2026-01-01T00:00:02.5Z,torvane");
  EXPECT_NE(second.find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << second;  // guarded, then quoted
  // The tags share one cell as a JSON object, whose quotes are doubled by the CSV rules.
  EXPECT_NE(second.find(",\"{\"\"Role\"\":\"\"user\"\"}\""), std::string::npos) << second;

  std::string jsonl;
  n = store->Export("jsonl", [&](std::string_view c) { jsonl += c; return quor::Err(); }, f);
  ASSERT_TRUE(n.ok());
  std::istringstream jl(jsonl);
  std::string line;
  // JSON lines have no header, so the first line is already the record of "x".
  std::getline(jl, line);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["subject_id"], "x");
  EXPECT_EQ(j["operation"], 27001);
  EXPECT_EQ(j["tags"]["Role"], "user");
  // Each JSON object has as many keys as the CSV has columns, so a column added to one format must
  // appear in the other.
  EXPECT_EQ(j.size(), AuditStore::ExportColumns().size());

  // Format names are case-sensitive.
  EXPECT_EQ(CodeOf(store->Export("CSV", [](std::string_view) { return quor::Err(); }, f).error()),
            "shared.request.param_invalid");
  // The writer's error stops the export and comes back.
  auto stopped = store->Export("csv", [](std::string_view) { return quor::MakeError("disk full"); }, f);
  EXPECT_EQ(stopped.error().Text(), "disk full");
}

TEST(AuditStoreLimitsTest, ExportStopsAtItsRowLimit) {
  AuditStoreLimits limits;
  limits.max_export_rows = 3;
  auto store = AuditStore::Open(":memory:", limits);
  ASSERT_TRUE(store.ok());
  std::vector<quor::AuditRecord> recs;
  // One millisecond apart, so "s9" is the newest and the three rows within the limit are s9, s8
  // and s7.
  for (int i = 0; i < 10; ++i) recs.push_back(Rec("r1", kT0 + i, 27001, "s" + std::to_string(i)));
  ASSERT_FALSE((*store)->Append(recs));
  std::string out;
  auto n = (*store)->Export("jsonl", [&](std::string_view c) { out += c; return quor::Err(); }, Range(kT0, kT0 + 100));
  ASSERT_TRUE(n.ok());
  // Reaching the limit is not an error: the export ends early and reports the rows it wrote.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
  EXPECT_NE(out.find("\"s9\""), std::string::npos);  // newest first
}

TEST_F(AuditStoreTest, SavedFiltersKeepTheirOwners) {
  // The empty identifier asks the store to give one; the scope "root" together with "r1" makes
  // that root the owner.
  quor::SavedAuditFilter mine{"", "failed sign-ins", "root", "r1", Range(kT0, kT0 + kDay), "p"};
  mine.Filter.Operations = {27001};
  mine.Filter.Tags["Role"] = {"user"};
  auto a = store->SaveFilter(mine);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_FALSE(a->ID.empty());
  auto b = store->SaveFilter({"", "theirs", "root", "r2", {}, ""});
  auto shared = store->SaveFilter({"", "everyone", "", "", {}, ""});
  ASSERT_TRUE(b.ok() && shared.ok());
  // A filter saved without a scope becomes one of the service, shared by all roots.
  EXPECT_EQ(shared->Scope, "service");

  auto listed = store->ListFilters("root", "r1");
  ASSERT_TRUE(listed.ok());
  // A root's list holds neither another root's filter nor the shared one.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "failed sign-ins");
  // The stored filter must come back whole: operations, tags and time bounds.
  EXPECT_EQ((*listed)[0].Filter.Operations, std::vector<int64_t>{27001});
  EXPECT_EQ((*listed)[0].Filter.Tags["Role"], std::vector<std::string>{"user"});
  EXPECT_EQ((*listed)[0].Filter.Start->ToUnixMilli(), kT0);
  EXPECT_EQ(store->ListFilters("service", "r1")->size(), 1u);  // the shared one, from any root
  EXPECT_EQ(store->ListFilters("service", "r2")->size(), 1u);

  // Root r1 can neither rewrite nor delete r2's filter; r2 can.
  quor::SavedAuditFilter hijack = *b;
  // The copy keeps the identifier of r2's filter. The store matches identifier, scope and root
  // together, and answers a mismatch just as it answers an unknown identifier, so the caller does
  // not learn that the filter exists.
  hijack.RootID = "r1";
  hijack.Name = "mine now";
  EXPECT_EQ(CodeOf(store->SaveFilter(hijack).error()), "shared.resource.not_found");
  // Even with the right root, a save cannot move the filter into the shared scope.
  hijack.RootID = "r2";
  hijack.Scope = "service";
  EXPECT_EQ(CodeOf(store->SaveFilter(hijack).error()), "shared.resource.not_found");
  EXPECT_EQ(CodeOf(store->DeleteFilter("root", "r1", b->ID)), "shared.resource.not_found");
  EXPECT_EQ(store->ListFilters("root", "r2")->at(0).Name, "theirs");
  quor::SavedAuditFilter renamed = *b;
  renamed.Name = "renamed";
  // A save with a known identifier and the same owner updates in place and keeps the identifier.
  EXPECT_EQ(store->SaveFilter(renamed)->ID, b->ID);
  EXPECT_EQ(store->ListFilters("root", "r2")->at(0).Name, "renamed");
  EXPECT_FALSE(store->DeleteFilter("root", "r2", b->ID));
  EXPECT_TRUE(store->ListFilters("root", "r2")->empty());
  // An identifier that was never given is not created by a save.
  EXPECT_EQ(CodeOf(store->SaveFilter({"made-up", "n", "root", "r1", {}, ""}).error()), "shared.resource.not_found");
  // The shared filter is deleted from any root.
  EXPECT_FALSE(store->DeleteFilter("service", "r2", shared->ID));
}

TEST(AuditStoreFile, RecordsOutliveTheProcessAndSitBesideTheDocuments) {
  // mkdtemp writes the final name over the X's in this buffer, so the string must be writable and
  // the file path is built only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "audit-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string file = tmpl + "/torvane.db";
  auto seed = ParseSeed(
      "networks:\n  - {id: r1, name: One}\n"
      "audit:\n  - {root: r1, operation: 27003, subject: admin, role: serviceAdmin, minutes_ago: 5}\n");
  ASSERT_TRUE(seed.ok()) << seed.error().Text();
  PlatformOptions o;
  o.docdb_path = file;
  o.log_sink = std::make_shared<LogSink>();
  o.log_sink->SetEcho(false);
  {
    // This platform lives in its own block, so it is destroyed before the second Create opens the
    // same file.
    auto p = StandInPlatform::Create(*seed, o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    quor::AuditEvent ev = Rec("r1", quor::Time::Now().ToUnixMilli(), 27001, "alice").Event;
    // Adds a part smaller than a millisecond; a store that kept only milliseconds would fail the
    // comparison below.
    ev.Time_ = ev.Time_.Add(std::chrono::nanoseconds(123456));
    ASSERT_FALSE((*p)->WriteAudit("r1", ev));
    auto coll = (*p)->InitDocDB("");
    ASSERT_TRUE(coll.ok());
    auto c = (*coll)->FindOrCreateCollection("things", {});
    ASSERT_TRUE(c.ok());
    // Puts a document into the same database file, so the audit records are tested next to the
    // document store's own data.
    ASSERT_FALSE((*c)->AddRecord({{"k", 1}}));
    auto all = (*p)->Audits();
    // One record from the seed and one written here; the seed's is five minutes old and so comes
    // first.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].second.Time_, ev.Time_);  // nanoseconds kept
  }
  // Reopened: both records are there, and the seed adds nothing a second time.
  auto p = StandInPlatform::Create(*seed, o);
  ASSERT_TRUE(p.ok());
  auto all = (*p)->Audits();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].second.SubjectID, "admin");
  EXPECT_EQ(all[0].second.Tags.at("Role"), "serviceAdmin");
  EXPECT_EQ(all[1].second.SubjectID, "alice");
  // The extra second keeps "alice", written moments ago, inside the range.
  auto f = Range(0, quor::Time::Now().ToUnixMilli() + 1000);
  f.RootIDs = {"r1"};
  EXPECT_EQ((*p)->ListAuditRecords({0, 20}, f)->Total, 2);
  std::error_code ec;
  // The overload with an error code does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(tmpl, ec);
}

TEST(AuditStoreFile, WritersOfBothStoresShareTheFile) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "audit-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  PlatformOptions o;
  o.docdb_path = tmpl + "/torvane.db";
  o.log_sink = std::make_shared<LogSink>();
  o.log_sink->SetEcho(false);
  auto p = StandInPlatform::Create(Seed{}, o);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto coll = (*(*p)->InitDocDB(""))->FindOrCreateCollection("things", {});
  ASSERT_TRUE(coll.ok());
  constexpr int kWriters = 4, kEach = 50;
  // The threads only count failures; the main thread checks the sum once all have been joined.
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each writer alternates between the two stores, so audit and document writes compete for
        // the one file.
        if ((*p)->WriteAudit("r1", Rec("r1", kT0 + i, 27001, "w" + std::to_string(w)).Event)) ++failures;
        if ((*coll)->AddRecord({{"w", w}, {"i", i}})) ++failures;
      }
    });
  std::thread reader([&] {
    int64_t last = 0;
    while (!done) {
      auto page = (*p)->ListAuditRecords({0, 5}, Range(kT0, kT0 + kDay));
      // Records are only added, so the total may never fall from one read to the next, and a read
      // during the writes must not fail. Total counts all matches, although a page holds five at
      // most.
      if (!page || page->Total < last) ++failures;
      if (page) last = page->Total;
    }
  });
  // The order matters: the reader runs until done is set, so joining it before that would wait
  // forever, and setting done before the writers finish would end the overlap early.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 writers times 50 gives 200 records in each store; a lost write would show here even if no
  // call had reported it.
  EXPECT_EQ((*p)->Audits().size(), static_cast<size_t>(kWriters * kEach));
  quor::DocQuery all;
  all.Op = "all";
  EXPECT_EQ((*coll)->FindRecords(all, nullptr)->size(),
            static_cast<size_t>(kWriters * kEach));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

TEST(SeedAudit, RefusesRecordsItCannotPlace) {
  // Each text breaks one thing: an unknown root, no operation, no subject, an unknown node, a
  // negative age, and a map where a list belongs.
  const char* bad[] = {
      "networks:\n  - {id: r1}\naudit:\n  - {root: nowhere, operation: 27001, subject: a}\n",
      "networks:\n  - {id: r1}\naudit:\n  - {root: r1, subject: a}\n",
      "networks:\n  - {id: r1}\naudit:\n  - {root: r1, operation: 27001}\n",
      "networks:\n  - {id: r1}\naudit:\n  - {root: r1, operation: 27001, subject: a, node: n9}\n",
      "networks:\n  - {id: r1}\naudit:\n  - {root: r1, operation: 27001, subject: a, minutes_ago: -1}\n",
      "networks:\n  - {id: r1}\naudit: {root: r1}\n",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseSeed(text).ok()) << text;
}

}  // namespace
}  // namespace host
