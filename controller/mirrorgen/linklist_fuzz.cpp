/*
 * Feeds arbitrary bytes through the parser and both table builders, renders each mirror node found
 * in either table, and traps if the text's line count differs from the one worked out from the
 * tables. A field that brought its own newline into the text would show up that way.
 */
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "controller/mirrorgen/mirrorgen.hpp"

namespace {

using namespace torvane::mirrorgen;

// The number of lines the text must have: a field never adds one.
size_t ExpectedLines(const DeviceTable* devs, const RemovalTable* removals) {
  size_t n = 0;
  if (devs && !devs->empty()) {
    n += 1;
    for (const auto& [name, d] : *devs)
      n += 11 + !d.MirrorNicIPs.empty() + (d.MaxPacketsPerUnit > 0) + (d.MaxSnapBytes > 0) + (d.MaxPcapBuffer > 0);
  }
  if (removals && !removals->empty()) {
    n += 1;
    // One line for the device and two for each removal. A single removal alone comes to 1 + 1 + 2
    // = 4, and the two opening lines make 6.
    for (const auto& [name, list] : *removals) n += 1 + 2 * list.size();
  }
  return n ? n + 2 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto links = ParseCSVText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!links.ok()) return 0;
  auto configs = BuildConfigsByMirror(*links);
  auto removals = BuildRemovalsByMirror(*links);
  std::set<std::string> nodes;
  for (const auto& [n, t] : configs) nodes.insert(n);
  for (const auto& [n, t] : removals) nodes.insert(n);
  for (const auto& node : nodes) {
    auto c = configs.find(node);
    auto r = removals.find(node);
    const DeviceTable* devs = c == configs.end() ? nullptr : &c->second;
    const RemovalTable* rem = r == removals.end() ? nullptr : &r->second;
    std::string text = RenderMirrorConfig(devs, rem);
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    if (lines != ExpectedLines(devs, rem)) __builtin_trap();
  }
  return 0;
}
