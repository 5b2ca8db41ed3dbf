#include "host/seed.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "utils/format.hpp"

namespace host {

using torvane::util::Errorf;

namespace {

std::string Text(const YAML::Node& n, const char* key) {
  auto v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

bool Flag(const YAML::Node& n, const char* key) {
  auto v = n[key];
  return v && v.IsScalar() && v.as<bool>();
}

// "90s", "15m", "2h", "3d": how long before the host's start a point lies.
bool ParseAge(const std::string& text, quor::Duration* out) {
  if (text.size() < 2) return false;
  int64_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || n > 100000000) return false;
    n = n * 10 + (text[i] - '0');
  }
  int64_t unit;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return false;
  }
  *out = std::chrono::seconds(n * unit);
  return true;
}

quor::Result<SeedPoint> ParsePoint(const YAML::Node& p, const quor::Time& now) {
  SeedPoint sp;
  sp.collection = Text(p, "collection");
  if (sp.collection.empty()) return Errorf("seed: a point needs a collection");
  std::string age = Text(p, "age"), at = Text(p, "time");
  if (!at.empty()) {
    if (!quor::ParseRFC3339(at, &sp.point.At))
      return Errorf("seed: a point of %q has a time that is not RFC 3339: %q", sp.collection, at);
  } else {
    quor::Duration d{0};
    if (!age.empty() && !ParseAge(age, &d))
      return Errorf("seed: a point of %q has an age that is not like 90s, 15m, 2h or 3d: %q", sp.collection, age);
    sp.point.At = now.Add(-d);
  }
  if (auto tags = p["tags"]) {
    if (!tags.IsMap()) return Errorf("seed: the tags of a point of %q must be a mapping", sp.collection);
    for (const auto& t : tags) sp.point.Tags[t.first.as<std::string>()] = t.second.as<std::string>();
  }
  if (auto fields = p["fields"]) {
    if (!fields.IsMap()) return Errorf("seed: the fields of a point of %q must be a mapping", sp.collection);
    for (const auto& f : fields) {
      std::string key = f.first.as<std::string>();
      if (!f.second.IsScalar()) return Errorf("seed: field %q of a point of %q must be a plain value", key, sp.collection);
      // Plain numbers stay numbers; quoted values and the rest are text.
      double num;
      if (f.second.Tag() == "?" && YAML::convert<double>::decode(f.second, num)) sp.point.Fields[key] = num;
      else sp.point.Fields[key] = f.second.as<std::string>();
    }
  }
  return sp;
}

}  // namespace

quor::Result<Seed> ParseSeed(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    Seed seed;
    if (root.IsNull()) return seed;
    if (!root.IsMap()) return Errorf("seed: the top level must be a mapping");

    for (const auto& s : root["services"]) {
      quor::AvailableService svc;
      svc.Name = Text(s, "name");
      if (svc.Name.empty()) return Errorf("seed: a service needs a name");
      std::string version = Text(s, "version");
      if (!version.empty()) {
        auto v = quor::InitVersion(version);
        if (!v) return Errorf("seed: service %q: %v", svc.Name, v.error());
        svc.Version_ = *v;
      }
      svc.Super = Flag(s, "super");
      seed.services.push_back(svc);
    }

    std::set<std::string> ids;
    for (const auto& n : root["networks"]) {
      quor::Network net;
      net.ID = Text(n, "id");
      net.Name = Text(n, "name");
      net.ParentID = Text(n, "parent");
      net.IsDefault = Flag(n, "default");
      if (net.ID.empty()) return Errorf("seed: a network needs an id");
      if (!ids.insert(net.ID).second) return Errorf("seed: network %q is listed twice", net.ID);
      seed.networks.push_back(net);
    }
    for (const auto& net : seed.networks)
      if (!net.ParentID.empty() && !ids.count(net.ParentID))
        return Errorf("seed: network %q names an unknown parent %q", net.ID, net.ParentID);
    // Walk each parent chain so that a cycle is refused, not followed forever.
    for (const auto& net : seed.networks) {
      std::set<std::string> seen{net.ID};
      std::string cur = net.ParentID;
      while (!cur.empty()) {
        if (!seen.insert(cur).second) return Errorf("seed: network %q is part of a parent cycle", net.ID);
        for (const auto& other : seed.networks)
          if (other.ID == cur) {
            cur = other.ParentID;
            break;
          }
      }
    }

    for (auto& net : seed.networks) {
      net.RootID = net.ID;
      for (size_t guard = 0; guard <= seed.networks.size(); ++guard) {
        auto it = std::find_if(seed.networks.begin(), seed.networks.end(),
                               [&](const quor::Network& n) { return n.ID == net.RootID; });
        if (it == seed.networks.end() || it->ParentID.empty()) break;
        net.RootID = it->ParentID;
      }
    }

    std::set<std::string> node_ids;
    for (const auto& n : root["nodes"]) {
      SeedNode sn;
      sn.node.ID = Text(n, "id");
      sn.node.Name = Text(n, "name");
      sn.node.NetworkID = Text(n, "network");
      sn.node.Online = !n["online"] || Flag(n, "online");
      if (sn.node.ID.empty()) return Errorf("seed: a node needs an id");
      if (!node_ids.insert(sn.node.ID).second) return Errorf("seed: node %q is listed twice", sn.node.ID);
      if (!ids.count(sn.node.NetworkID))
        return Errorf("seed: node %q names an unknown network %q", sn.node.ID, sn.node.NetworkID);
      sn.runs_torvane = Flag(n, "torvane");
      if (sn.runs_torvane) sn.node.ServiceInfo_ = quor::ServiceInfo{"torvane", "v27.3.104", "running"};
      for (const auto& l : n["labels"]) sn.node.Labels.push_back(l.as<std::string>());
      if (auto ifs = n["interfaces"]) {
        if (!ifs.IsMap()) return Errorf("seed: node %q: interfaces must map names to addresses", sn.node.ID);
        for (const auto& i : ifs) sn.node.Info.Interfaces[i.first.as<std::string>()].Address = i.second.as<std::string>();
      }
      seed.nodes.push_back(sn);
    }
    // A node's root is the top of its network's parent chain.
    for (auto& sn : seed.nodes) {
      std::string cur = sn.node.NetworkID;
      while (true) {
        const quor::Network* net = nullptr;
        for (const auto& other : seed.networks)
          if (other.ID == cur) net = &other;
        if (!net || net->ParentID.empty()) break;
        cur = net->ParentID;
      }
      sn.node.RootID = cur;
    }

    if (auto a = root["admin"]) {
      seed.admin.username = Text(a, "username");
      seed.admin.email = Text(a, "email");
      seed.admin.password = Text(a, "password");
    }
    if (auto pts = root["points"]) {
      auto now = quor::Time::Now();
      for (const auto& p : pts) {
        auto point = ParsePoint(p, now);
        if (!point) return point.error();
        seed.points.push_back(std::move(point).value());
      }
    }
    return seed;
  } catch (const YAML::Exception& e) {
    return Errorf("seed: %s", e.what());
  }
}

quor::Result<Seed> LoadSeedFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("seed: cannot read %q", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseSeed(ss.str());
}

}  // namespace host
