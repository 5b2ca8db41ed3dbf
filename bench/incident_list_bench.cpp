// The host's event store under incident lists: 200,000 incidents in two
// roots (a file in a temporary folder, as the host keeps it). A list page
// counts its total first, so the root's index carries both; an incident
// export reads 20 pages of 500 for its 10,000 rows.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "host/event_store.hpp"

namespace {

// Must stay a multiple of the fill loop's batch of 20,000, since that loop stores only full
// batches: 200,000 makes ten and leaves no remainder behind.
constexpr int kIncidents = 200000;

struct World {
  std::filesystem::path dir;
  std::unique_ptr<host::EventStore> store;

  World() {
    // A mutable string, because mkdtemp writes the generated name over the six X's in place.
    std::string tmpl = (std::filesystem::temp_directory_path() / "incident-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto s = host::EventStore::Open((dir / "torvane.db").string());
    if (!s) std::abort();
    store = std::move(s).value();
    const quor::Time base = quor::Time::Now();
    std::vector<quor::Incident> batch;
    for (int i = 0; i < kIncidents; ++i) {
      quor::Incident inc;
      inc.ID = "inc-" + std::to_string(i);
      inc.RootID = i % 2 ? "r2" : "r1";
      // Every tenth incident is a scan, and multiples of ten are even, so all 20,000 scans fall in
      // r1. Those with level low are the multiples of 30: 6,667 rows for the keyword benchmark.
      inc.RuleName = i % 10 ? "config tamper alert" : "security scan alert";
      inc.NodeID = "node-" + std::to_string(i % 50);
      inc.Item = i % 10 ? "torvane.tamper" : "torvane.scan";
      inc.Level = i % 3 ? "high" : "low";
      inc.State = "firing";
      // Each incident starts one second before the previous one, so i = 0 is the newest and the
      // set spans about 2.3 days.
      inc.StartTime = base.Add(-std::chrono::seconds(i));
      batch.push_back(std::move(inc));
      if (batch.size() == 20000) {
        if (store->SeedIncidents(batch)) std::abort();
        batch.clear();
      }
    }
  }
  ~World() {
    // The store goes first, so its file is no longer in use when the folder is deleted; the
    // error_code overload keeps a failed removal from throwing out of the destructor.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& TheWorld() {
  // Filled once, on the first call, which each benchmark makes before its timed loop.
  static World w;
  return w;
}

void BM_IncidentListFirstPage(benchmark::State& state) {
  auto& w = TheWorld();
  quor::IncidentFilter f;
  f.RootID = "r1";
  for (auto _ : state) {
    auto page = w.store->ListIncidents({0, 20}, f, std::nullopt);
    if (!page || page->Incidents.size() != 20) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_IncidentListFirstPage)->Unit(benchmark::kMillisecond);

void BM_IncidentListKeywordAndLevel(benchmark::State& state) {
  auto& w = TheWorld();
  quor::IncidentFilter f;
  f.RootID = "r1";
  f.Keyword = "SCAN";
  f.Levels = {"low"};
  for (auto _ : state) {
    auto page = w.store->ListIncidents({0, 20}, f, std::nullopt);
    if (!page) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_IncidentListKeywordAndLevel)->Unit(benchmark::kMillisecond);

// What an export of 10,000 rows asks of the store.
void BM_IncidentExportPages(benchmark::State& state) {
  auto& w = TheWorld();
  quor::IncidentFilter f;
  f.RootID = "r1";
  for (auto _ : state) {
    size_t rows = 0;
    // Ends on rows read, not on offset: full pages take offsets 0 to 9,500. The root must hold at
    // least 10,000 incidents, or empty pages would repeat without end; r1 has 100,000.
    for (int64_t offset = 0; rows < 10000; offset += 500) {
      auto page = w.store->ListIncidents({offset, 500}, f, std::nullopt);
      if (!page) {
        state.SkipWithError("list failed");
        break;
      }
      rows += page->Incidents.size();
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_IncidentExportPages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
