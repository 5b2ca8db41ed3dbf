// Reading a link list from its file and rendering every mirror node's text.
// The list keeps its shape as it grows (about 1000 rows per mirror node, 8
// ports per device, one row in ten a removal), so the cost should grow
// linearly with the number of rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "controller/mirrorgen/mirrorgen.hpp"

namespace {

using namespace torvane::mirrorgen;

std::string LinkList(int rows) {
  std::string out =
      "link_id,link_sign,link_collect,max_packet_count,max_snap_bytes,link_dev_name,link_port_name,"
      "link_port_bw,link_port_dir,mirror_node_name,mirror_nic_name,mirror_nic_ip,mirror_src_ip,"
      "link_port_tag,previous_link_id,next_link_id\n";
  for (int i = 0; i < rows; ++i) {
    int device = i / 8, node = i / 1000;
    bool removal = i % 10 == 9;
    out += std::to_string(i) + ",sign," + (removal ? "0" : "1") + "," + std::to_string(i % 3) + ",1514,dev-" +
           std::to_string(device) + ",ge0/" + std::to_string(i % 8) + ",10," + (i % 2 ? "tx" : "rx") +
           ",probe-" + std::to_string(node) + ",eth" + std::to_string(i % 4) + ",10.1." + std::to_string(node % 250) +
           ".1,192.168." + std::to_string(device % 250) + "." + std::to_string(i % 250) + ",tag," +
           std::to_string(i - 1) + "," + std::to_string(i + 1) + "\n";
  }
  return out;
}

void BM_ReadAndRender(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  char path[] = "/tmp/linklist_benchXXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << LinkList(rows);

  size_t bytes = 0;
  for (auto _ : state) {
    // The reconcile pass's path: file to tables to one text per mirror node.
    auto tables = ReadMirrorTables(path);
    if (!tables.ok()) {
      state.SkipWithError(tables.error().Text().c_str());
      break;
    }
    const ConfigsByMirror& configs = tables->configs;
    const RemovalsByMirror& removals = tables->removals;
    bytes = 0;
    for (const auto& [node, devs] : configs) {
      auto r = removals.find(node);
      std::string text = RenderMirrorConfig(&devs, r == removals.end() ? nullptr : &r->second);
      bytes += text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  std::remove(path);
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ReadAndRender)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
