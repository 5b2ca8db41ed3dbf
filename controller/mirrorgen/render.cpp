#include <algorithm>
#include <cstdint>
#include <charconv>
#include <deque>
#include <memory>
#include <memory_resource>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <unordered_set>

#include "controller/mirrorgen/mirrorgen.hpp"

namespace torvane::mirrorgen {
namespace {

// appendUnique: a short list is scanned, a long one (a device with many
// ports) gets a side set so that building stays linear.
class UniqueList {
 public:
  explicit UniqueList(std::vector<std::string>* list) : list_(list) {}
  void Add(const std::string& s) {
    if (seen_.empty()) {
      if (std::find(list_->begin(), list_->end(), s) != list_->end()) return;
      list_->push_back(s);
      if (list_->size() > kScanLimit) seen_.insert(list_->begin(), list_->end());
      return;
    }
    if (seen_.insert(s).second) list_->push_back(s);
  }

 private:
  static constexpr size_t kScanLimit = 16;
  std::vector<std::string>* list_;
  std::unordered_set<std::string> seen_;
};

// Products wrap as signed 64-bit arithmetic does on the platform, without undefined behaviour.
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void JoinQ(std::string& out, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
}

void JoinInts(std::string& out, const std::vector<int64_t>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    AppendInt(out, items[i]);
  }
}

void Line(std::string& out, std::string_view head, const std::vector<std::string>& items) {
  out += head;
  out += '[';
  JoinQ(out, items);
  out += "]\n";
}

void IntLine(std::string& out, std::string_view head, int64_t v) {
  out += head;
  AppendInt(out, v);
  out += '\n';
}

void RenderDeviceBodies(std::string& out, const DeviceTable& devices) {
  for (const auto& [name, d] : devices) {
    out += "      ";
    out += name;
    out += ":\n";
    out += "        slaveconf:\n";
    Line(out, "          internal: ", d.SlaveConf_.Internal);
    Line(out, "          external: ", d.SlaveConf_.External);
    IntLine(out, "          factor: ", d.SlaveConf_.Factor);
    IntLine(out, "          portstat_interval: ", d.SlaveConf_.PortStatInterval);
    Line(out, "        realips: ", d.RealIPs);
    Line(out, "        realinterfaces: ", d.RealInterfaces);
    out += "        linkbandwidths: [";
    JoinInts(out, d.LinkBandwidths);
    out += "]\n";
    Line(out, "        receivers: ", d.Receivers);
    Line(out, "        bpsdirections: ", d.BpsDirections);
    if (!d.MirrorNicIPs.empty()) Line(out, "        mirror_nic_ip: ", d.MirrorNicIPs);
    if (d.MaxPacketsPerUnit > 0) IntLine(out, "        maxpacketsperunit: ", d.MaxPacketsPerUnit);
    if (d.MaxSnapBytes > 0) IntLine(out, "        maxsnapbytes: ", d.MaxSnapBytes);
    if (d.MaxPcapBuffer > 0) IntLine(out, "        maxpcapbuffer: ", d.MaxPcapBuffer);
  }
}

}  // namespace

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// A device's configuration while its links come in: the six parallel lists
// in file order, with each link's identifier and limits beside them; the
// identifier order is applied once all links are in.
struct Partial {
  // What the order and the limits need of each link.
  struct Side {
    std::string id;
    int64_t packets = 0, snaps = 0;
  };
  DeviceConfig cfg;
  std::pmr::vector<Side> side;

  explicit Partial(std::pmr::memory_resource* arena) : side(arena) {}
  bool Empty() const { return side.empty(); }
  void Reserve(size_t n) {
    side.reserve(n);
    cfg.RealInterfaces.reserve(n);
    cfg.BpsDirections.reserve(n);
    cfg.RealIPs.reserve(n);
    cfg.Receivers.reserve(n);
    cfg.LinkBandwidths.reserve(n);
    cfg.MirrorNicIPs.reserve(n);
  }
  void Add(LinkRecord& l) {
    if (side.empty()) Reserve(8);  // devices usually have a few ports; saves the first regrowths
    side.push_back(Side{std::move(l.LinkID), l.MaxPacketCount, l.MaxSnapBytes});
    cfg.RealInterfaces.push_back(std::move(l.LinkPortName));
    cfg.BpsDirections.push_back(std::move(l.LinkPortDir));
    cfg.RealIPs.push_back(std::move(l.MirrorSrcIP));
    cfg.Receivers.push_back(std::move(l.MirrorNicName));
    cfg.LinkBandwidths.push_back(WrapMul(l.LinkPortBW, 1000000000));
    cfg.MirrorNicIPs.push_back(std::move(l.MirrorNicIP));
  }
};

// Puts the parallel lists into `order` (order[k] is the old index of the
// entry that goes to k) in place, following each cycle once for all lists:
// no list is copied, which matters when many devices are built in a row.
// `order` is used up: a placed entry is marked by pointing at itself.
template <class... V>
void PermuteAll(uint32_t* order, size_t n, V&... lists) {
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    auto held = std::make_tuple(std::move(lists[i])...);
    size_t j = i;
    for (;;) {
      size_t k = order[j];
      order[j] = static_cast<uint32_t>(j);
      if (k == i) {
        std::apply([&](auto&... h) { ((lists[j] = std::move(h)), ...); }, held);
        break;
      }
      ((lists[j] = std::move(lists[k])), ...);
      j = k;
    }
  }
}

DeviceConfig BuildDevice(Partial& p) {
  const size_t n = p.side.size();
  auto by_id = [](const Partial::Side& a, const Partial::Side& b) { return a.id < b.id; };
  if (!std::is_sorted(p.side.begin(), p.side.end(), by_id)) {
    // A stable sort by identifier (insertion sort for the usual handful of links).
    constexpr size_t kSmall = 32;
    uint32_t small_order[kSmall];
    std::vector<uint32_t> big_order(n > kSmall ? n : 0);
    uint32_t* order = n > kSmall ? big_order.data() : small_order;
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    auto less = [&](uint32_t a, uint32_t b) { return p.side[a].id < p.side[b].id; };
    if (n > kSmall) {
      std::stable_sort(order, order + n, less);
    } else {
      for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && less(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    }
    PermuteAll(order, n, p.side, p.cfg.RealInterfaces, p.cfg.BpsDirections, p.cfg.RealIPs,
               p.cfg.Receivers, p.cfg.LinkBandwidths, p.cfg.MirrorNicIPs);
  }
  DeviceConfig d = std::move(p.cfg);
  const auto rx = static_cast<size_t>(std::count(d.BpsDirections.begin(), d.BpsDirections.end(), "rx"));
  d.SlaveConf_.Internal.reserve(rx);
  d.SlaveConf_.External.reserve(n - rx);
  UniqueList internal(&d.SlaveConf_.Internal);
  UniqueList external(&d.SlaveConf_.External);
  for (size_t i = 0; i < n; ++i) {
    (d.BpsDirections[i] == "rx" ? internal : external).Add(d.RealInterfaces[i]);
    if (p.side[i].packets > 0) d.MaxPacketsPerUnit = WrapMul(p.side[i].packets, 10000);
  }
  if (n) d.MaxSnapBytes = p.side[n - 1].snaps;
  p.cfg = DeviceConfig{};
  p.side.clear();
  return d;
}

}  // namespace

// Names to dense identifiers: open addressing over (hash, identifier)
// pairs, so that a look-up touches one short array, and a name only when
// its hash matches. A node-based map costs a cache miss or two per new
// name, which a large link list feels.
class NameIndex {
 public:
  // The identifier of `name` and false, or `fresh` and true once `name`
  // is recorded under it; `name_of(id)` gives the name of a recorded one.
  template <class NameOf>
  std::pair<uint32_t, bool> Find(std::string_view name, uint32_t fresh, const NameOf& name_of) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    const uint64_t h = std::hash<std::string_view>{}(name);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == kNone) {
        s = Slot{h, fresh};
        ++used_;
        return {fresh, true};
      }
      if (s.hash == h && name_of(s.id) == name) return {s.id, false};
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t id = kNone;
  };
  void Grow() {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      size_t i = s.hash & mask;
      while (slots_[i].id != kNone) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;  // a power of two long, at most half full
  size_t used_ = 0;
};

// Devices and mirror nodes get an index in order of first appearance, so the
// work stays linear in the links: sorting happens only within a device (its
// links by identifier) and within each output table.
struct MirrorDigest::State {
  // The digest's own bookkeeping lives in one arena, given back whole when
  // the digest goes: a large link list leaves no trail of small blocks for
  // the allocator to sort out. Declared first, so it goes last.
  std::pmr::monotonic_buffer_resource arena;

  struct Device {
    explicit Device(std::pmr::memory_resource* arena) : links(arena) {}
    std::string name;
    Partial links;  // collected "rx" and "tx" links
    uint32_t first_node = kNone;
    std::vector<uint32_t> more_nodes;  // rare: a device that feeds several mirror nodes
    int uses = 0;                      // mirror nodes that name it
  };
  std::pmr::deque<Device> devices{&arena};
  NameIndex device_ids;
  std::vector<std::string> node_names;
  NameIndex node_ids;
  std::vector<std::vector<uint32_t>> node_devices;  // distinct devices per mirror node, file order
  RemovalsByMirror removals;
  size_t links = 0;

  // The configuration of every device that has collected links.
  std::vector<std::optional<DeviceConfig>> Build();

  // A link list names a device's ports on consecutive rows, so the device
  // (and mirror node) of the row before is checked first: in a large list
  // that spares a cache miss in the index for most rows.
  uint32_t last_device = kNone, last_node = kNone;

  uint32_t DeviceID(const std::string& name) {
    if (last_device != kNone && devices[last_device].name == name) return last_device;
    auto [id, added] = device_ids.Find(name, static_cast<uint32_t>(devices.size()),
                                       [&](uint32_t i) -> std::string_view { return devices[i].name; });
    if (added) devices.emplace_back(&arena).name = name;
    return last_device = id;
  }
  // The removal list of a device of a mirror node; the node of the removal
  // before is checked first, as with the devices (map entries never move).
  RemovalTable* last_removal_table = nullptr;
  const std::string* last_removal_node = nullptr;
  std::vector<Removal>& RemovalList(const std::string& node, const std::string& device) {
    if (!last_removal_table || *last_removal_node != node) {
      auto n = removals.try_emplace(node).first;
      last_removal_node = &n->first;
      last_removal_table = &n->second;
    }
    return (*last_removal_table)[device];
  }

  uint32_t NodeID(const std::string& name) {
    if (last_node != kNone && node_names[last_node] == name) return last_node;
    auto [id, added] = node_ids.Find(name, static_cast<uint32_t>(node_names.size()),
                                     [&](uint32_t i) -> std::string_view { return node_names[i]; });
    if (added) {
      node_names.push_back(name);
      node_devices.emplace_back();
    }
    return last_node = id;
  }
  // appendUnique of the device to the mirror node's list.
  void Group(uint32_t dev, uint32_t node) {
    Device& d = devices[dev];
    if (d.first_node == node) return;
    if (d.first_node == kNone) {
      d.first_node = node;
    } else {
      if (std::find(d.more_nodes.begin(), d.more_nodes.end(), node) != d.more_nodes.end()) return;
      d.more_nodes.push_back(node);
    }
    node_devices[node].push_back(dev);
    ++d.uses;
  }
};

MirrorDigest::MirrorDigest() : s_(std::make_unique<State>()) {}
MirrorDigest::~MirrorDigest() = default;

void MirrorDigest::Add(LinkRecord&& l) {
  ++s_->links;
  if (l.LinkCollect == 1 && !l.LinkDevName.empty()) {
    uint32_t dev = s_->DeviceID(l.LinkDevName);
    if (!l.MirrorNodeName.empty()) s_->Group(dev, s_->NodeID(l.MirrorNodeName));
    if (l.LinkPortDir == "rx" || l.LinkPortDir == "tx")
      s_->devices[dev].links.Add(l);
  } else if (l.LinkCollect == 0 && !l.LinkDevName.empty() && !l.LinkPortName.empty() && !l.MirrorNodeName.empty()) {
    auto& list = s_->RemovalList(l.MirrorNodeName, l.LinkDevName);
    list.push_back(Removal{std::move(l.LinkDevName), std::move(l.LinkPortName), std::move(l.LinkPortDir)});
  }
}

std::vector<std::optional<DeviceConfig>> MirrorDigest::State::Build() {
  std::vector<std::optional<DeviceConfig>> built(devices.size());
  for (size_t dev = 0; dev < devices.size(); ++dev)
    if (!devices[dev].links.Empty()) built[dev] = BuildDevice(devices[dev].links);
  return built;
}

MirrorTables MirrorDigest::Finish() {
  MirrorTables out;
  out.links = s_->links;
  // Built where it is inserted, while its links are still in cache; a device
  // that several mirror nodes name is built once and copied to all but the last.
  std::unordered_map<uint32_t, DeviceConfig> shared;
  for (size_t node = 0; node < s_->node_names.size(); ++node) {
    DeviceTable& t = out.configs[s_->node_names[node]];
    for (uint32_t dev : s_->node_devices[node]) {
      State::Device& d = s_->devices[dev];
      const bool last_use = --d.uses == 0;
      if (auto it = shared.find(dev); it != shared.end()) {
        if (last_use) {
          t.emplace(d.name, std::move(it->second));
          shared.erase(it);
        } else {
          t.emplace(d.name, it->second);
        }
        continue;
      }
      if (d.links.Empty()) continue;  // no collected "rx" or "tx" link: not in the devices table
      if (last_use)
        t.emplace(d.name, BuildDevice(d.links));
      else
        t.emplace(d.name, shared.emplace(dev, BuildDevice(d.links)).first->second);
    }
  }
  out.removals = std::move(s_->removals);
  return out;
}

DeviceTable MirrorDigest::FinishDevices() {
  DeviceTable table;
  auto built = s_->Build();
  for (size_t dev = 0; dev < built.size(); ++dev)
    if (built[dev]) table.emplace(s_->devices[dev].name, std::move(*built[dev]));
  return table;
}

std::map<std::string, std::vector<std::string>> MirrorDigest::FinishGroups() {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t node = 0; node < s_->node_names.size(); ++node) {
    auto& names = out[s_->node_names[node]];
    for (uint32_t dev : s_->node_devices[node]) names.push_back(s_->devices[dev].name);
  }
  return out;
}

DeviceTable BuildDeviceConfigs(const std::vector<LinkRecord>& links) {
  MirrorDigest digest;
  for (const auto& l : links) digest.Add(l);
  return digest.FinishDevices();
}

std::map<std::string, std::vector<std::string>> GroupByMirrorNode(const std::vector<LinkRecord>& links) {
  MirrorDigest digest;
  for (const auto& l : links) digest.Add(l);
  return digest.FinishGroups();
}

ConfigsByMirror BuildConfigsByMirror(const std::vector<LinkRecord>& links) {
  MirrorDigest digest;
  for (const auto& l : links) digest.Add(l);
  return digest.Finish().configs;
}

RemovalsByMirror BuildRemovalsByMirror(const std::vector<LinkRecord>& links) {
  RemovalsByMirror out;
  for (const auto& l : links) {
    if (l.LinkCollect != 0 || l.LinkDevName.empty() || l.LinkPortName.empty() || l.MirrorNodeName.empty()) continue;
    out[l.MirrorNodeName][l.LinkDevName].push_back(Removal{l.LinkDevName, l.LinkPortName, l.LinkPortDir});
  }
  return out;
}

std::string RenderMirrorConfig(const DeviceTable* devices, const RemovalTable* removals) {
  bool has_devices = devices && !devices->empty();
  bool has_removals = removals && !removals->empty();
  if (!has_devices && !has_removals) return {};
  // Roughly the text's size, so that it is not copied while it grows.
  size_t estimate = 64;
  if (has_devices)
    for (const auto& [name, d] : *devices) estimate += 480 + name.size() + 96 * d.RealIPs.size();
  if (has_removals)
    for (const auto& [name, list] : *removals) estimate += 16 + name.size() + 64 * list.size();
  std::string out;
  out.reserve(estimate);
  out += "event:\n  mirror:\n";
  if (has_devices) {
    out += "    devices:\n";
    RenderDeviceBodies(out, *devices);
  }
  if (has_removals) {
    out += "    removals:\n";
    for (const auto& [name, list] : *removals) {
      out += "      ";
      out += name;
      out += ":\n";
      for (const auto& r : list) {
        out += "        - port: \"";
        out += r.Port;
        out += "\"\n          direction: \"";
        out += r.Dir;
        out += "\"\n";
      }
    }
  }
  return out;
}

}  // namespace torvane::mirrorgen
