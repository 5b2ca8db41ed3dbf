#include "host/seed.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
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

quor::Result<SeedPoint> ParsePoint(const YAML::Node& p, const quor::Time& now) {
  SeedPoint sp;
  sp.collection = Text(p, "collection");
  if (sp.collection.empty()) return Errorf("seed: a point needs a collection");
  if (std::string at = Text(p, "time"); !at.empty()) {
    if (!quor::ParseRFC3339(at, &sp.point.At))
      return Errorf("seed: a point of %q has a time that is not RFC 3339: %q", sp.collection, at);
  } else {
    int64_t minutes = p["minutes_ago"] ? p["minutes_ago"].as<int64_t>() : 0;
    if (minutes < 0 || minutes > int64_t{366} * 24 * 60)
      return Errorf("seed: a point of %q: minutes_ago is 0 to %d", sp.collection, int64_t{366} * 24 * 60);
    sp.point.At = now.Add(-std::chrono::minutes(minutes));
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

// ---- audit records -----------------------------------------------------------------

// Each entry has the shape of the records the controller writes: an account
// acting on itself, its role as the tag "Role".
quor::Err ParseSeedAudits(const YAML::Node& list, Seed& seed) {
  if (!list) return nullptr;
  if (!list.IsSequence()) return Errorf("seed: audit must be a list");
  std::set<std::string> roots, nodes;
  for (const auto& n : seed.networks)
    if (n.ParentID.empty()) roots.insert(n.ID);
  for (const auto& n : seed.nodes) nodes.insert(n.node.ID);
  size_t index = 0;
  for (const auto& a : list) {
    ++index;
    SeedAudit sa;
    sa.root = Text(a, "root");
    if (!roots.count(sa.root)) return Errorf("seed: audit record %d names no root network (%q)", index, sa.root);
    auto& e = sa.event;
    e.Operation = a["operation"] ? a["operation"].as<int64_t>() : 0;
    if (e.Operation <= 0) return Errorf("seed: audit record %d needs an operation code", index);
    e.SubjectType = "account";
    e.SubjectID = Text(a, "subject");
    if (e.SubjectID.empty()) return Errorf("seed: audit record %d needs a subject", index);
    e.EventType = Text(a, "event_type");
    if (e.EventType.empty()) e.EventType = e.Operation == 27009 ? "torvane.audit" : "torvane.identity";
    e.Result = Text(a, "result");
    if (e.Result.empty()) e.Result = "success";
    e.RiskLevel = Text(a, "risk_level");
    if (e.RiskLevel.empty()) e.RiskLevel = e.Result == "success" && e.Operation != 27009 ? "info" : "low";
    e.ObjectType = "torvane.account";
    e.ObjectID = e.SubjectID;
    e.ObjectPart = Text(a, "object_part");
    e.Message = Text(a, "message");
    e.NodeID = Text(a, "node");
    if (!e.NodeID.empty() && !nodes.count(e.NodeID))
      return Errorf("seed: audit record %d names an unknown node %q", index, e.NodeID);
    e.Tags["Role"] = Text(a, "role");
    int64_t minutes = a["minutes_ago"] ? a["minutes_ago"].as<int64_t>() : 0;
    if (minutes < 0 || minutes > 92 * 24 * 60)
      return Errorf("seed: audit record %d: minutes_ago is 0 to %d", index, 92 * 24 * 60);
    sa.age = std::chrono::minutes(minutes);
    seed.audits.push_back(std::move(sa));
  }
  return nullptr;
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
    if (auto pts = root["points"]) {
      auto now = quor::Time::Now();
      for (const auto& p : pts) {
        auto point = ParsePoint(p, now);
        if (!point) return point.error();
        seed.points.push_back(std::move(point).value());
      }
    }
    if (quor::Err e = ParseSeedAudits(root["audit"], seed)) return e;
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
