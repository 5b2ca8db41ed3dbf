#include "controller/config/mirror_sections.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "controller/mirrorgen/mirrorgen.hpp"
#include "utils/format.hpp"

namespace torvane::config {
namespace {

struct ContentByMirror {
  const mirrorgen::DeviceTable* devs = nullptr;       // null: no collected links
  const mirrorgen::RemovalTable* removals = nullptr;  // null: no removals
};

// One level of the walk: the networks under one filter, page by page.
struct Level {
  quor::NetworkFilter filter;
  int64_t offset = 0;
  std::vector<quor::Network> page;
  size_t next = 0;  // next network of the page to visit
  bool loaded = false;
};

}  // namespace

quor::Result<std::vector<quor::Node>> ListAllNodes(quor::QuorController* quorc, quor::QuorLogger* log) {
  if (!quorc) return quor::MakeError("config reader not initialized");

  std::vector<quor::Node> nodes;
  std::unordered_set<std::string> seen_nodes;
  std::unordered_set<std::string> seen_networks;
  // An explicit stack instead of recursion: the platform's answers decide the depth.
  std::vector<Level> stack;
  Level roots;
  roots.filter.RootOnly = true;
  stack.push_back(std::move(roots));
  while (!stack.empty()) {
    Level& lv = stack.back();
    if (!lv.loaded) {
      auto page = quorc->ListNetworks(lv.filter, quor::Page{lv.offset, kNetworkPageSize});
      if (!page.ok()) return page.error();
      // A page with no network not seen before is a repeat; walking on would not end.
      bool fresh = false;
      for (const auto& n : page->Networks) fresh = fresh || !seen_networks.count(n.ID);
      lv.loaded = true;
      lv.next = 0;
      lv.page = std::move(page->Networks);
      if (!fresh) lv.page.clear();
      // Remember whether another page follows; an empty page ends the level.
      bool more = !lv.page.empty() && lv.offset + static_cast<int64_t>(lv.page.size()) < page->Total;
      if (!more) lv.offset = -1;
    }
    if (lv.next >= lv.page.size()) {
      if (lv.offset < 0) {
        stack.pop_back();
      } else {
        lv.offset += kNetworkPageSize;
        lv.loaded = false;
      }
      continue;
    }
    quor::Network net = lv.page[lv.next++];
    if (!seen_networks.insert(net.ID).second) continue;
    auto got = quorc->GetNodesOfNetwork(net.ID, true, false);
    if (!got.ok()) {
      if (log) log->Warn(util::Sprintf("get nodes of network %s failed: %v", net.ID, got.error()));
      continue;
    }
    for (auto& n : got->Nodes)
      if (seen_nodes.insert(n.ID).second) nodes.push_back(std::move(n));
    Level sub;
    sub.filter.ParentID = net.ID;
    stack.push_back(std::move(sub));  // `lv` is not used past this point
  }
  return nodes;
}

quor::Result<MirrorSections> MirrorSectionsByNodeID(quor::QuorController* quorc, const std::string& path,
                                                    quor::QuorLogger* log) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return MirrorSections{};

  // The link list goes straight into the tables; its records are not kept.
  auto tables = mirrorgen::ReadMirrorTables(path, log);
  if (!tables.ok()) return util::Errorf("parse mirror csv: %v", tables.error());
  if (tables->links == 0) return MirrorSections{};

  std::map<std::string, ContentByMirror> content;
  for (const auto& [name, t] : tables->configs) content[name].devs = &t;
  for (const auto& [name, t] : tables->removals) content[name].removals = &t;

  auto nodes = ListAllNodes(quorc, log);
  if (!nodes.ok()) return util::Errorf("list nodes: %v", nodes.error());
  std::unordered_map<std::string, const quor::Node*> by_name;
  for (const auto& n : *nodes)
    if (!n.Name.empty()) by_name[n.Name] = &n;  // the one listed last wins

  MirrorSections out;
  for (const auto& [name, c] : content) {
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      if (log) log->Warn(util::Sprintf("mirror host %s not found among nodes, skip", name));
      continue;
    }
    if (!it->second->ServiceInfo_) {
      if (log) log->Warn(util::Sprintf("mirror host %s has no torvane service loaded, skip", name));
      continue;
    }
    std::string text = mirrorgen::RenderMirrorConfig(c.devs, c.removals);
    if (!text.empty()) out[it->second->ID] = std::move(text);
  }
  return out;
}

}  // namespace torvane::config
