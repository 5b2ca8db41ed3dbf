#include <algorithm>
#include <cstdint>
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>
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

// What a collected link gives its device's configuration.
struct Pending {
  std::string id, port, dir, src_ip, nic, nic_ip;
  int64_t bw = 0, max_packets = 0, snap = 0;
};

// A device has a handful of links: insertion sort (stable) needs no buffer.
void StableSortByID(std::vector<Pending>& v) {
  auto less = [](const Pending& a, const Pending& b) { return a.id < b.id; };
  if (v.size() > 32) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (size_t i = 1; i < v.size(); ++i)
    for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
}

DeviceConfig BuildDevice(std::vector<Pending>& links) {
  StableSortByID(links);
  DeviceConfig d;
  UniqueList internal(&d.SlaveConf_.Internal);
  UniqueList external(&d.SlaveConf_.External);
  const size_t n = links.size();
  d.RealInterfaces.reserve(n);
  d.BpsDirections.reserve(n);
  d.RealIPs.reserve(n);
  d.Receivers.reserve(n);
  d.LinkBandwidths.reserve(n);
  d.MirrorNicIPs.reserve(n);
  for (auto& l : links) {
    if (l.max_packets > 0) d.MaxPacketsPerUnit = WrapMul(l.max_packets, 10000);
    d.MaxSnapBytes = l.snap;
    (l.dir == "rx" ? internal : external).Add(l.port);
    d.RealInterfaces.push_back(std::move(l.port));
    d.BpsDirections.push_back(std::move(l.dir));
    d.RealIPs.push_back(std::move(l.src_ip));
    d.Receivers.push_back(std::move(l.nic));
    d.LinkBandwidths.push_back(WrapMul(l.bw, 1000000000));
    d.MirrorNicIPs.push_back(std::move(l.nic_ip));
  }
  links.clear();
  links.shrink_to_fit();
  return d;
}

}  // namespace

// Devices and mirror nodes get an index in order of first appearance, so the
// work stays linear in the links: sorting happens only within a device (its
// links by identifier) and within each output table.
struct MirrorDigest::State {
  struct Device {
    std::string name;
    std::vector<Pending> links;  // collected "rx" and "tx" links, file order
    uint32_t first_node = kNone;
    std::vector<uint32_t> more_nodes;  // rare: a device that feeds several mirror nodes
    int uses = 0;                      // mirror nodes that name it
  };
  std::deque<Device> devices;  // stable addresses: the index keys are views of the names
  std::unordered_map<std::string_view, uint32_t> device_ids;
  std::deque<std::string> node_names;
  std::unordered_map<std::string_view, uint32_t> node_ids;
  std::vector<std::vector<uint32_t>> node_devices;  // distinct devices per mirror node, file order
  RemovalsByMirror removals;
  size_t links = 0;

  // The configuration of every device that has collected links.
  std::vector<std::optional<DeviceConfig>> Build();

  uint32_t DeviceID(const std::string& name) {
    auto it = device_ids.find(name);
    if (it != device_ids.end()) return it->second;
    devices.emplace_back().name = name;
    auto id = static_cast<uint32_t>(devices.size() - 1);
    device_ids.emplace(devices.back().name, id);
    return id;
  }
  uint32_t NodeID(const std::string& name) {
    auto it = node_ids.find(name);
    if (it != node_ids.end()) return it->second;
    node_names.push_back(name);
    node_devices.emplace_back();
    auto id = static_cast<uint32_t>(node_names.size() - 1);
    node_ids.emplace(node_names.back(), id);
    return id;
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
      s_->devices[dev].links.push_back(Pending{std::move(l.LinkID), std::move(l.LinkPortName), std::move(l.LinkPortDir),
                                               std::move(l.MirrorSrcIP), std::move(l.MirrorNicName),
                                               std::move(l.MirrorNicIP), l.LinkPortBW, l.MaxPacketCount,
                                               l.MaxSnapBytes});
  } else if (l.LinkCollect == 0 && !l.LinkDevName.empty() && !l.LinkPortName.empty() && !l.MirrorNodeName.empty()) {
    auto& list = s_->removals[l.MirrorNodeName][l.LinkDevName];
    list.push_back(Removal{std::move(l.LinkDevName), std::move(l.LinkPortName), std::move(l.LinkPortDir)});
  }
}

std::vector<std::optional<DeviceConfig>> MirrorDigest::State::Build() {
  std::vector<std::optional<DeviceConfig>> built(devices.size());
  for (size_t dev = 0; dev < devices.size(); ++dev)
    if (!devices[dev].links.empty()) built[dev] = BuildDevice(devices[dev].links);
  return built;
}

MirrorTables MirrorDigest::Finish() {
  MirrorTables out;
  out.links = s_->links;
  auto built = s_->Build();
  for (size_t node = 0; node < s_->node_names.size(); ++node) {
    DeviceTable& t = out.configs[s_->node_names[node]];
    for (uint32_t dev : s_->node_devices[node]) {
      State::Device& d = s_->devices[dev];
      if (!built[dev]) continue;  // no collected "rx" or "tx" link: not in the devices table
      // A device that only one mirror node names is moved there instead of copied.
      if (--d.uses == 0)
        t.emplace(d.name, std::move(*built[dev]));
      else
        t.emplace(d.name, *built[dev]);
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
