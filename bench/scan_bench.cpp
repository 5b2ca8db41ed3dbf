// One page of scan results: the latest result of each check on each of 100
// nodes, 200 checks each, with a result per check per day for 30 days
// (600,000 points in the host's time-series store), newest groups first.
// This is the store's share of ScanResultList; the rest is the node list.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "host/tsdb_sqlite.hpp"

namespace {

struct Store {
  std::string dir;
  std::shared_ptr<host::SqliteTSDB> db;
  std::shared_ptr<quor::TSCollection> coll;
  std::vector<std::string> nodes;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "scan-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db = *host::SqliteTSDB::Open(dir + "/ts.db", "torvane");
    coll = *db->FindOrCreateCollection("security_scan", {});
    const auto now = quor::Time::Now();
    for (int n = 0; n < 100; ++n) nodes.push_back("node-" + std::to_string(1000 + n));
    for (int d = 0; d < 30; ++d) {
      std::vector<quor::TSPoint> day;
      for (const auto& node : nodes)
        for (int c = 0; c < 200; ++c)
          day.push_back({now.Add(-std::chrono::hours(24 * d) - std::chrono::seconds(c)),
                         {{"node_id", node}, {"check", "check-" + std::to_string(c)}, {"item", "item"}, {"risk", "low"}},
                         {{"item_name", "Item"}, {"expected", "no"}, {"actual", d}, {"remediation", "fix it"}}});
      (void)coll->Write(day);
    }
  }
  ~Store() {
    coll.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Store& TheStore() {
  static Store s;
  return s;
}

void BM_ScanPage(benchmark::State& state) {
  Store& s = TheStore();
  quor::TSQuery q;
  q.TagsIn["node_id"] = s.nodes;
  q.Limit = 20;
  q.Page = state.range(0);
  quor::TSAggregation agg{{"item_name", "expected", "actual", "remediation"}, "last", {"node_id", "check"},
                          quor::Duration{0}, "lastTime", true};
  for (auto _ : state) {
    auto r = s.coll->Aggregate(q, agg);
    if (!r.ok() || r->Total != 20000) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScanPage)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

// With a time range the latest point per series comes from the points' index.
void BM_ScanPageInRange(benchmark::State& state) {
  Store& s = TheStore();
  quor::TSQuery q;
  q.TagsIn["node_id"] = s.nodes;
  q.Start = quor::Time::Now().Add(-std::chrono::hours(24 * 7));
  q.Limit = 20;
  quor::TSAggregation agg{{"item_name", "expected", "actual", "remediation"}, "last", {"node_id", "check"},
                          quor::Duration{0}, "lastTime", true};
  for (auto _ : state) {
    auto r = s.coll->Aggregate(q, agg);
    if (!r.ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScanPageInRange)->Unit(benchmark::kMillisecond);

// Seven days of detections per day, as the situation overview counts them.
void BM_DetectionCounts(benchmark::State& state) {
  Store& s = TheStore();
  quor::TSQuery q;
  q.Start = quor::Time::Now().Add(-std::chrono::hours(24 * 7));
  q.Stop = quor::Time::Now();
  quor::TSAggregation agg;
  agg.Function = "count";
  agg.Window = std::chrono::hours(24);
  for (auto _ : state) {
    auto r = s.coll->Aggregate(q, agg);
    if (!r.ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DetectionCounts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
