// The host's log store and syslog receiver under load: ListLogs of one node
// over one day, page 1 of 20, in a store of 1,000,000 records (10 nodes, 7
// days); and syslog ingest through the listener's queue into the store (one
// writer thread), with the count of lost messages below the queue's bound;
// and the log-parser listing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "host/log_store.hpp"
#include "host/syslog_listener.hpp"

namespace {

constexpr int64_t kRecords = 1'000'000;
constexpr int kNodes = 10;
constexpr int64_t kSpan = 7 * 86400;
constexpr int64_t kEnd = 1772359200;  // 2026-03-01T10:00:00Z

void RemoveDb(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

std::string TempDb(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".db"))
      .string();
}

const std::string& FilledPath() {
  static const std::string path = TempDb("logs-bench");
  return path;
}

std::shared_ptr<host::LogStore> FilledStore() {
  static std::shared_ptr<host::LogStore> store = [] {
    const std::string& path = FilledPath();
    RemoveDb(path);
    host::LogStoreOptions options;
    options.max_records = 2 * kRecords;
    auto s = host::LogStore::Open(path, options);
    std::vector<host::StoredLogRecord> batch;
    for (int64_t i = 0; i < kRecords; ++i) {
      host::StoredLogRecord r;
      r.root_id = "r1";
      r.item = "syslog";
      r.record.NodeID = "n" + std::to_string(i % kNodes);
      r.record.Time_ = quor::Time::Unix(kEnd - kSpan + (i * kSpan) / kRecords);
      r.record.Tags = {{"Severity", i % 7 ? "info" : "err"}, {"Facility", "daemon"}, {"AppName", "sshd"}};
      r.record.Fields["message"] = "Accepted publickey for user" + std::to_string(i % 97) + " from 10.0.0." +
                                   std::to_string(i % 250) + " port 22";
      batch.push_back(std::move(r));
      if (batch.size() == 10000) {
        (void)(*s)->Append(batch);
        batch.clear();
      }
    }
    return *s;
  }();
  return store;
}

void BM_ListLogsOneNodeOneDayFirstPage(benchmark::State& state) {
  auto store = FilledStore();
  quor::LogQuery q;
  q.RootID = "r1";
  q.NodeIDs = {"n3"};
  q.Start = quor::Time::Unix(kEnd - 86400);
  q.Stop = quor::Time::Unix(kEnd);
  int64_t total = 0;
  for (auto _ : state) {
    auto page = store->List({0, 20}, q);
    if (!page.ok() || page->Records.size() != 20) state.SkipWithError("query failed");
    total = page.ok() ? page->Total : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["matching"] = static_cast<double>(total);
  state.counters["stored"] = static_cast<double>(store->Count());
}
BENCHMARK(BM_ListLogsOneNodeOneDayFirstPage)->Unit(benchmark::kMillisecond);

// The same over the root's ten nodes (the query without a node list).
void BM_ListLogsTenNodesOneDayFirstPage(benchmark::State& state) {
  auto store = FilledStore();
  quor::LogQuery q;
  q.RootID = "r1";
  for (int n = 0; n < kNodes; ++n) q.NodeIDs.push_back("n" + std::to_string(n));
  q.Start = quor::Time::Unix(kEnd - 86400);
  q.Stop = quor::Time::Unix(kEnd);
  for (auto _ : state) {
    auto page = store->List({0, 20}, q);
    if (!page.ok() || page->Records.size() != 20) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListLogsTenNodesOneDayFirstPage)->Unit(benchmark::kMillisecond);

// The widest query a keyword allows: every node, seven days, a keyword.
void BM_ListLogsTenNodesSevenDaysKeyword(benchmark::State& state) {
  auto store = FilledStore();
  quor::LogQuery q;
  q.RootID = "r1";
  for (int n = 0; n < kNodes; ++n) q.NodeIDs.push_back("n" + std::to_string(n));
  q.Start = quor::Time::Unix(kEnd - kSpan);
  q.Stop = quor::Time::Unix(kEnd);
  q.Keyword = "user42 ";
  int64_t total = 0;
  for (auto _ : state) {
    auto page = store->List({0, 20}, q);
    if (!page.ok()) state.SkipWithError("query failed");
    total = page.ok() ? page->Total : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["matching"] = static_cast<double>(total);
}
BENCHMARK(BM_ListLogsTenNodesSevenDaysKeyword)->Unit(benchmark::kMillisecond);

// 50,000 lines offered as fast as one sender can, below the queue's bound;
// the time until the writer has stored the last. Nothing may be lost.
void BM_SyslogIngest(benchmark::State& state) {
  const int64_t lines = state.range(0);
  std::string path = TempDb("syslog-bench");
  uint64_t lost = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveDb(path);
    auto store = host::LogStore::Open(path);
    host::SyslogOptions o;
    o.queue_capacity = static_cast<size_t>(lines);
    o.resolve = [](const std::string&) { return host::SyslogSender{"n1", "r1"}; };
    auto l = host::SyslogListener::Start(*store, o);
    state.ResumeTiming();
    for (int64_t i = 0; i < lines; ++i)
      (*l)->Offer("127.0.0.1", "<38>1 2026-03-01T10:00:00.123Z gw sshd 4321 - - Accepted publickey for root from "
                               "10.0.0.7 port 52113 ssh2");
    (*l)->Flush();
    state.PauseTiming();
    auto stats = (*l)->Stats();
    lost += stats.received - stats.stored;
    l->reset();
    state.ResumeTiming();
  }
  RemoveDb(path);
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_SyslogIngest)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The log-parser listing (GET /log/parsers): the built-in parsers and the
// saved ones, over a store of its own with `range(0)` saved parsers; on
// several threads too, as the REST handlers call it.
void BM_ListParsers(benchmark::State& state) {
  static std::shared_ptr<host::LogStore> store;
  static const std::string path = TempDb("parsers-bench");
  const auto saved = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) {
    RemoveDb(path);
    store = *host::LogStore::Open(path);
    for (size_t i = 0; i < saved; ++i) {
      quor::LogParser p;
      p.Name = "parser " + std::to_string(i);
      p.Path = "/var/log/app" + std::to_string(i) + ".log";
      p.Patterns = {R"(^(?P<time>\S+) (?P<message>.*)$)"};
      (void)store->SaveParser(p);
    }
  }
  size_t listed = 0;
  for (auto _ : state) {
    auto parsers = store->ListParsers();
    if (!parsers.ok()) state.SkipWithError("listing failed");
    listed = parsers.ok() ? parsers->size() : 0;
    benchmark::DoNotOptimize(parsers);
  }
  state.counters["listed"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    store.reset();
    RemoveDb(path);
  }
}
BENCHMARK(BM_ListParsers)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListParsers)->Arg(10)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveDb(FilledPath());
  return 0;
}
