#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "controller/mirrorgen/mirrorgen.hpp"

namespace torvane::mirrorgen {
namespace {

// appendUnique with a side set, so a device with many ports (or a mirror node
// with many devices) stays linear.
struct UniqueList {
  std::vector<std::string>* list;
  std::unordered_set<std::string> seen;
  void Add(const std::string& s) {
    if (seen.insert(s).second) list->push_back(s);
  }
};

bool Collected(const LinkRecord& l) {
  return l.LinkCollect == 1 && !l.LinkDevName.empty() && (l.LinkPortDir == "rx" || l.LinkPortDir == "tx");
}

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

DeviceTable BuildDeviceConfigs(const std::vector<LinkRecord>& links) {
  std::vector<const LinkRecord*> sorted;
  sorted.reserve(links.size());
  for (const auto& l : links)
    if (Collected(l)) sorted.push_back(&l);
  std::stable_sort(sorted.begin(), sorted.end(), [](const LinkRecord* a, const LinkRecord* b) {
    if (int c = a->LinkDevName.compare(b->LinkDevName)) return c < 0;
    return a->LinkID < b->LinkID;
  });

  DeviceTable table;
  // The sort groups each device's links, so one device is built at a time.
  for (size_t i = 0; i < sorted.size();) {
    const std::string& name = sorted[i]->LinkDevName;
    DeviceConfig& d = table[name];
    UniqueList internal{&d.SlaveConf_.Internal, {}};
    UniqueList external{&d.SlaveConf_.External, {}};
    for (; i < sorted.size() && sorted[i]->LinkDevName == name; ++i) {
      const LinkRecord& l = *sorted[i];
      if (l.MaxPacketCount > 0) d.MaxPacketsPerUnit = WrapMul(l.MaxPacketCount, 10000);
      d.MaxSnapBytes = l.MaxSnapBytes;
      (l.LinkPortDir == "rx" ? internal : external).Add(l.LinkPortName);
      d.RealInterfaces.push_back(l.LinkPortName);
      d.BpsDirections.push_back(l.LinkPortDir);
      d.RealIPs.push_back(l.MirrorSrcIP);
      d.Receivers.push_back(l.MirrorNicName);
      d.LinkBandwidths.push_back(WrapMul(l.LinkPortBW, 1000000000));
      d.MirrorNicIPs.push_back(l.MirrorNicIP);
    }
  }
  return table;
}

std::map<std::string, std::vector<std::string>> GroupByMirrorNode(const std::vector<LinkRecord>& links) {
  std::map<std::string, std::vector<std::string>> groups;
  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
  for (const auto& l : links) {
    if (l.LinkCollect != 1 || l.LinkDevName.empty() || l.MirrorNodeName.empty()) continue;
    if (seen[l.MirrorNodeName].insert(l.LinkDevName).second) groups[l.MirrorNodeName].push_back(l.LinkDevName);
  }
  return groups;
}

ConfigsByMirror BuildConfigsByMirror(const std::vector<LinkRecord>& links) {
  DeviceTable devices = BuildDeviceConfigs(links);
  ConfigsByMirror out;
  for (const auto& [node, names] : GroupByMirrorNode(links)) {
    DeviceTable& t = out[node];
    for (const auto& name : names)
      if (auto it = devices.find(name); it != devices.end()) t.emplace(name, it->second);
  }
  return out;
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
  std::string out = "event:\n  mirror:\n";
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
