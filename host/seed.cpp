/*
 * Turns YAML text into a Seed and refuses entries that contradict each other. ParseSeed drives the
 * helpers, and its order matters: networks come first, because nodes, audit records, events and
 * accounts are checked against them, and audit records also need the nodes. The first broken entry
 * ends the parse with an error, and the half-filled Seed is dropped. Helpers return their own
 * refusals but let the YAML library's exceptions pass up to ParseSeed, so they must run inside its
 * try block. Ages of points and events become times here, while audit records keep theirs as an
 * age.
 */
#include "host/seed.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "host/seed_logs.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using torvane::util::Errorf;
using torvane::util::Sprintf;

namespace {

// A missing key, a null, a list and a mapping all read as empty text, so callers test for empty to
// find a required value that is absent.
std::string Text(const YAML::Node& n, const char* key) {
  auto v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

// Absent means false, but a scalar that isn't a boolean throws in as<bool>, so "maybe" is refused
// and not read as false.
bool Flag(const YAML::Node& n, const char* key) {
  auto v = n[key];
  return v && v.IsScalar() && v.as<bool>();
}

// A value that isn't a list gives an empty result; an element that isn't a scalar throws.
std::vector<std::string> Texts(const YAML::Node& n, const char* key) {
  std::vector<std::string> out;
  if (auto v = n[key]; v && v.IsSequence())
    for (const auto& e : v) out.push_back(e.as<std::string>());
  return out;
}

std::map<std::string, std::string> TextMap(const YAML::Node& n, const char* key) {
  std::map<std::string, std::string> out;
  if (auto v = n[key]; v && v.IsMap())
    for (const auto& e : v) out[e.first.as<std::string>()] = e.second.as<std::string>();
  return out;
}

// The one reader of the seed's ages ("minutes_ago", "ended_minutes_ago") of
// points, audit records, incidents and deliveries: whole minutes before the
// host's start, at most a year. Outside that the entry is refused: a
// negative age would date a record in the future, a huge one would overflow
// the clock. Absent: no age.
constexpr int64_t kMaxSeedMinutes = int64_t{366} * 24 * 60;

// There are three outcomes: an error, an empty optional for a missing key, or the minutes. Callers
// must test the result first and the optional inside it second.
quor::Result<std::optional<std::chrono::minutes>> MinutesAgo(const YAML::Node& n, const char* key,
                                                             const std::string& what) {
  auto v = n[key];
  if (!v) return std::optional<std::chrono::minutes>();
  int64_t minutes = -1;
  // decode reports failure instead of throwing, so a word such as "soon" gets the same message,
  // with the entry's name, as a number out of range. 527040 passes and 527041 doesn't.
  if (!v.IsScalar() || !YAML::convert<int64_t>::decode(v, minutes) || minutes < 0 || minutes > kMaxSeedMinutes)
    return Errorf("seed: %s: %s is 0 to %d", what, key, kMaxSeedMinutes);
  return std::optional<std::chrono::minutes>(minutes);
}

// The time `age` before `now`; the zero time when there is no age.
quor::Time Before(const quor::Time& now, const std::optional<std::chrono::minutes>& age) {
  // Tests whether an age is present, not its value: an age of 0 gives now, and only a missing one
  // gives the zero time.
  return age ? now.Add(-*age) : quor::Time{};
}

// The labels, incidents and deliveries of the file; each names a known root.
quor::Err ParseEvents(const YAML::Node& root, const std::set<std::string>& roots, SeedEvents* out) {
  // Read once, so that entries with equal ages get equal times.
  const quor::Time now = quor::Time::Now();
  // The caller passes the article with the kind ("an incident"), as the text goes into both
  // messages unchanged.
  auto needRoot = [&](const std::string& what, const std::string& id, const std::string& r) -> quor::Err {
    if (id.empty()) return Errorf("seed: %s needs an id", what);
    if (!roots.count(r)) return Errorf("seed: %s %q names an unknown root network %q", what, id, r);
    return nullptr;
  };
  for (const auto& n : root["labels"]) {
    quor::Label l{Text(n, "id"), Text(n, "name"), Text(n, "root")};
    if (l.ID.empty()) return Errorf("seed: a label needs an id");
    // A label, unlike an incident or a delivery, may leave its root empty; only a root that is
    // given must be known.
    if (!l.RootID.empty() && !roots.count(l.RootID))
      return Errorf("seed: label %q names an unknown root network %q", l.ID, l.RootID);
    out->labels.push_back(l);
  }
  for (const auto& n : root["incidents"]) {
    quor::Incident i;
    i.ID = Text(n, "id");
    i.RootID = Text(n, "root");
    if (quor::Err e = needRoot("an incident", i.ID, i.RootID)) return e;
    i.RuleID = Text(n, "rule");
    i.RuleName = Text(n, "rule_name");
    i.Service = Text(n, "service");
    i.NodeID = Text(n, "node");
    i.Item = Text(n, "item");
    i.Level = Text(n, "level");
    i.State = Text(n, "state");
    i.Handling = Text(n, "handling");
    if (auto v = n["value"]; v && v.IsScalar()) i.Value = v.as<double>();
    i.Group = TextMap(n, "group");
    i.Detail = TextMap(n, "detail");
    const std::string what = Sprintf("incident %q", i.ID);
    auto start = MinutesAgo(n, "minutes_ago", what);
    if (!start) return start.error();
    i.StartTime = Before(now, *start);
    // An incident without "ended_minutes_ago" keeps the zero EndTime. With 90 minutes ago as the
    // start and 30 as the end, it lasted an hour.
    auto end = MinutesAgo(n, "ended_minutes_ago", what);
    if (!end) return end.error();
    i.EndTime = Before(now, *end);
    i.CloseReason = Text(n, "close_reason");
    out->incidents.push_back(i);
  }
  for (const auto& n : root["deliveries"]) {
    quor::Dispatch d;
    d.ID = Text(n, "id");
    d.RootID = Text(n, "root");
    if (quor::Err e = needRoot("a delivery", d.ID, d.RootID)) return e;
    d.Service = Text(n, "service");
    d.RuleID = Text(n, "rule");
    d.RuleName = Text(n, "rule_name");
    d.IncidentIDs = Texts(n, "incidents");
    d.Error = Text(n, "error");
    auto age = MinutesAgo(n, "minutes_ago", Sprintf("delivery %q", d.ID));
    if (!age) return age.error();
    d.Time_ = Before(now, *age);
    // Each mail takes over the delivery's time, so Time_ has to be set before this loop.
    for (const auto& m : n["mails"])
      d.Mails.push_back({Texts(m, "to"), Text(m, "status"), Text(m, "error_code"), Text(m, "reason"), d.Time_});
    out->deliveries.push_back(d);
  }
  return nullptr;
}

// The root is required: identifiers of networks are never empty, so an empty root isn't in the set
// and is refused like an unknown one. The value of "password_env" is carried along as text and not
// looked up here.
quor::Err ParseAccounts(const YAML::Node& root, const std::set<std::string>& roots, std::vector<SeedAccount>* out) {
  for (const auto& n : root["accounts"]) {
    SeedAccount a{Text(n, "username"), Text(n, "email"), Text(n, "password"), Text(n, "password_env"),
                  Text(n, "role"), Text(n, "root")};
    if (a.username.empty()) return Errorf("seed: an account needs a username");
    if (a.role != "networkAdmin" && a.role != "viewer")
      return Errorf("seed: account %q: role is networkAdmin or viewer", a.username);
    if (!roots.count(a.root)) return Errorf("seed: account %q names an unknown root network %q", a.username, a.root);
    out->push_back(a);
  }
  return nullptr;
}

quor::Result<SeedPoint> ParsePoint(const YAML::Node& p, const quor::Time& now) {
  SeedPoint sp;
  sp.collection = Text(p, "collection");
  if (sp.collection.empty()) return Errorf("seed: a point needs a collection");
  // A written time wins, and "minutes_ago" is then not read at all.
  if (std::string at = Text(p, "time"); !at.empty()) {
    if (!quor::ParseRFC3339(at, &sp.point.At))
      return Errorf("seed: a point of %q has a time that is not RFC 3339: %q", sp.collection, at);
  } else {
    auto age = MinutesAgo(p, "minutes_ago", Sprintf("a point of %q", sp.collection));
    if (!age) return age.error();
    // A point without any time is dated now, unlike events, where a missing age leaves the zero
    // time.
    sp.point.At = now.Add(-age->value_or(std::chrono::minutes(0)));
  }
  if (auto tags = p["tags"]) {
    // A value of the wrong shape is refused here, where TextMap would quietly give an empty map.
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
      // The library tags a plain scalar "?" and a quoted one "!". So 5 is stored as the number 5,
      // "5" in quotes as text, and a plain word, which doesn't decode as a number, as text too.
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
    // Counted up before use, so messages number the records from 1.
    ++index;
    SeedAudit sa;
    sa.root = Text(a, "root");
    // The set holds only networks without a parent, so a known child network is refused as well.
    if (!roots.count(sa.root)) return Errorf("seed: audit record %d names no root network (%q)", index, sa.root);
    auto& e = sa.event;
    e.Operation = a["operation"] ? a["operation"].as<int64_t>() : 0;
    if (e.Operation <= 0) return Errorf("seed: audit record %d needs an operation code", index);
    e.SubjectType = "account";
    e.SubjectID = Text(a, "subject");
    if (e.SubjectID.empty()) return Errorf("seed: audit record %d needs a subject", index);
    e.EventType = Text(a, "event_type");
    // Operation 27009 has defaults of its own. Code 27003 with nothing else given becomes
    // "torvane.identity", "success" and "info"; 27009 becomes "torvane.audit" and "low" even on
    // success.
    if (e.EventType.empty()) e.EventType = e.Operation == 27009 ? "torvane.audit" : "torvane.identity";
    e.Result = Text(a, "result");
    if (e.Result.empty()) e.Result = "success";
    e.RiskLevel = Text(a, "risk_level");
    // Depends on the default result filled in just above; read earlier, an empty result would not
    // count as success and would give "low".
    if (e.RiskLevel.empty()) e.RiskLevel = e.Result == "success" && e.Operation != 27009 ? "info" : "low";
    e.ObjectType = "torvane.account";
    e.ObjectID = e.SubjectID;
    e.ObjectPart = Text(a, "object_part");
    e.Message = Text(a, "message");
    e.NodeID = Text(a, "node");
    if (!e.NodeID.empty() && !nodes.count(e.NodeID))
      return Errorf("seed: audit record %d names an unknown node %q", index, e.NodeID);
    e.Tags["Role"] = Text(a, "role");
    auto age = MinutesAgo(a, "minutes_ago", Sprintf("audit record %d", index));
    if (!age) return age.error();
    // Stays a length of time and isn't turned into a date here; a missing age counts as 0.
    sa.age = age->value_or(std::chrono::minutes(0));
    seed.audits.push_back(std::move(sa));
  }
  return nullptr;
}

}  // namespace

quor::Result<Seed> ParseSeed(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    Seed seed;
    // Empty text loads as null and is a valid seed with nothing in it.
    if (root.IsNull()) return seed;
    if (!root.IsMap()) return Errorf("seed: the top level must be a mapping");

    // A missing section iterates as empty, so it can be left out.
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

    // Filled completely before parents are checked, so a child may be listed ahead of its parent.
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
      // For a with parent b and b with parent a, the set starts as {a}, takes b, and then meets a
      // again, which ends the walk with the error. A sound chain ends at a network without a
      // parent.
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
      // Starts at the network itself, so a root is its own root, and climbs from there: s2 under
      // s1 under r1 becomes s1, then r1. The guard caps the climb at one step more than there are
      // networks.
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
      // A node is online unless the seed says otherwise, while the other flags are off when
      // absent.
      sn.node.Online = !n["online"] || Flag(n, "online");
      if (sn.node.ID.empty()) return Errorf("seed: a node needs an id");
      if (!node_ids.insert(sn.node.ID).second) return Errorf("seed: node %q is listed twice", sn.node.ID);
      if (!ids.count(sn.node.NetworkID))
        return Errorf("seed: node %q names an unknown network %q", sn.node.ID, sn.node.NetworkID);
      // The platform's node state as its number (0 unregistered ... 3 maintenance).
      if (auto st = n["state"]; st && st.IsScalar()) sn.node.State = static_cast<quor::NodeState>(st.as<int>());
      sn.runs_torvane = Flag(n, "torvane");
      // The version is fixed here and doesn't follow the one in the services section.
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
      // Ends only because parent cycles were refused above; this loop has no guard of its own.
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
      // One reading of the clock serves the whole list, so points with the same age fall on the
      // same instant.
      auto now = quor::Time::Now();
      for (const auto& p : pts) {
        auto point = ParsePoint(p, now);
        if (!point) return point.error();
        seed.points.push_back(std::move(point).value());
      }
    }
    if (quor::Err e = ParseSeedAudits(root["audit"], seed)) return e;

    // Only tops of chains go in. With a as a root and b below it the set is {a}, and an incident
    // naming b is refused although b exists.
    std::set<std::string> roots;
    for (const auto& net : seed.networks)
      if (net.ParentID.empty()) roots.insert(net.ID);
    if (quor::Err e = ParseEvents(root, roots, &seed.events)) return e;
    if (quor::Err e = ParseAccounts(root, roots, &seed.accounts)) return e;
    return seed;
  } catch (const YAML::Exception& e) {
    // Conversions in the helpers throw on a value of the wrong kind; here they become an ordinary
    // error, so callers see no YAML exception.
    return Errorf("seed: %s", e.what());
  }
}

// Reads the whole file before parsing. A file that can't be opened is an error, while an empty one
// gives an empty seed.
quor::Result<Seed> LoadSeedFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("seed: cannot read %q", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseSeed(ss.str());
}

}  // namespace host
