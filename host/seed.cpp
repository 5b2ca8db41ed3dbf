#include "host/seed.hpp"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <set>
#include <sstream>

#include "host/seed_logs.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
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
      for (const auto& a : n["addresses"]) sn.addresses.push_back(a.as<std::string>());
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

    if (Err e = ParseSeedLogs(root["logs"], &seed)) return e;

    if (auto a = root["admin"]) {
      seed.admin.username = Text(a, "username");
      seed.admin.email = Text(a, "email");
      seed.admin.password = Text(a, "password");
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
