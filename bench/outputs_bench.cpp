// The realtime outputs' hot paths: the packet store's Write into its queue,
// and its flush of 10,000 rows per device measured against writing the same
// number of bytes with plain write(2), the physical limit of the disk path.
// Files go to a fresh folder under TMPDIR (default /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/outputs/pbstore/pbstore.hpp"
#include "controller/outputs/pbstore/test_meta.hpp"

namespace {

namespace fs = std::filesystem;
using namespace torvane::outputs;
using pbstore::PktRecord;

constexpr int kRowsPerDevice = 10000;

const fs::path& BenchDir() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-outputs.XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    return fs::path(templ);
  }();
  return dir;
}

RealtimeModel Model(int device, size_t payload) {
  return pbstore::testmeta::ModelWithMeta(pbstore::testmeta::EncodeMeta(
      {"sw" + std::to_string(device) + "_port_eth0-in_1700000000", 1e6, 1e3, 1e9, 2e3, {10, 0, 0, 1}, 12,
       std::vector<uint8_t>(payload, 0x5A)}));
}

// Write of 1,000,000 records (four devices, 128-byte payloads) into a queue
// large enough to hold them; the flush at Close is not measured.
void BM_PBStoreWrite(benchmark::State& state) {
  pbstore::PBStore store;
  store.Dir = (BenchDir() / "write").string();
  store.Interval = 3600;
  store.QueueLen = 2000000;
  if (store.Connect()) std::abort();
  std::vector<RealtimeModel> models;
  for (int d = 0; d < 4; ++d) models.push_back(Model(d, 128));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.Write(models[i++ & 3]));
  state.SetItemsProcessed(state.iterations());
  (void)store.Close();  // after the timed loop
  fs::remove_all(store.Dir);
}
BENCHMARK(BM_PBStoreWrite)->Iterations(1000000)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::vector<PktRecord> Rows(size_t payload) {
  std::vector<PktRecord> rows(kRowsPerDevice);
  for (int i = 0; i < kRowsPerDevice; ++i) {
    auto& r = rows[i];
    r.Ts = std::to_string(1700000000 + i);
    r.Device = "sw1";
    r.Interface = "eth" + std::to_string(i % 48);
    r.Direction = i % 2 ? "out" : "in";
    r.Bps = i * 1000.5;
    r.Pps = i;
    r.Bw = 1e9;
    r.MaxInpps = 2e3;
    r.SrcIP = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    r.PktCount = i;
    r.Payload.resize(payload);
    // Packet-like bytes: mostly varied, as captured payloads are.
    uint32_t x = 2463534242u + i;
    for (auto& b : r.Payload) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
  }
  return rows;
}

// One device's flush: a file of 10,000 rows through the store's writer
// (Snappy pages), for a payload size per row.
void BM_FlushDevice(benchmark::State& state) {
  const auto rows = Rows(static_cast<size_t>(state.range(0)));
  std::atomic<uint64_t> n{0};
  const std::string dir = (BenchDir() / "flush").string();
  int64_t bytes = 0;
  for (auto _ : state) {
    auto path = pbstore::PBStore::WriteParquet(dir, "sw1", rows, n);
    if (!path) std::abort();
    state.PauseTiming();
    bytes += static_cast<int64_t>(fs::file_size(*path));
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["file_MB"] = double(bytes) / state.iterations() / 1e6;
}

// The same rows uncompressed, to show what the compression costs.
void BM_FlushDeviceUncompressed(benchmark::State& state) {
  const auto rows = Rows(static_cast<size_t>(state.range(0)));
  const std::string path = (BenchDir() / "plain.parquet").string();
  parquet::WriterOptions options;
  options.codec = parquet::Codec::kUncompressed;
  int64_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || pbstore::WritePktFile(fd, rows, options) || ::close(fd) != 0) std::abort();
    state.PauseTiming();
    bytes += static_cast<int64_t>(fs::file_size(path));
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}

// The physical limit: as many bytes as the flush's file, written with plain
// write(2) in 1 MiB calls to a new file.
void BM_PlainWrite(benchmark::State& state) {
  const auto rows = Rows(static_cast<size_t>(state.range(0)));
  std::atomic<uint64_t> n{0};
  auto sample = pbstore::PBStore::WriteParquet((BenchDir() / "sample").string(), "sw1", rows, n);
  if (!sample) std::abort();
  const size_t total = fs::file_size(*sample);
  fs::remove(*sample);
  const std::vector<char> chunk(1 << 20, 'x');
  const std::string path = (BenchDir() / "plain.bin").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    for (size_t left = total; left > 0;) {
      const ssize_t w = ::write(fd, chunk.data(), std::min(left, chunk.size()));
      if (w <= 0) std::abort();
      left -= static_cast<size_t>(w);
    }
    if (::close(fd) != 0) std::abort();
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
}

// Payload bytes per row: small packets, full frames, jumbo, and the 300 KiB
// samples of the largest batches (a 3 GB file, so measured once). Rates are
// per wall-clock second, as a disk's are.
void FlushSizes(benchmark::internal::Benchmark* b) {
  b->Arg(128)->Arg(1500)->Arg(9000)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_FlushDevice)->Apply(FlushSizes);
BENCHMARK(BM_FlushDeviceUncompressed)->Apply(FlushSizes);
BENCHMARK(BM_PlainWrite)->Apply(FlushSizes);
BENCHMARK(BM_FlushDevice)->Arg(300 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlushDeviceUncompressed)->Arg(300 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Arg(300 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(BenchDir());
  return 0;
}
