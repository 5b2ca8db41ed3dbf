/*
 * Turns each entry of the YAML list into a log record tied to a node the seed already holds. Field
 * values take their type from how they are written, while tags stay text. The first bad entry ends
 * the reading with its position, counted from 1; records read before it remain in `seed->logs`.
 */
#include "host/seed_logs.hpp"

#include "utils/format.hpp"

namespace host {

using torvane::util::Errorf;

namespace {

// A YAML scalar as a platform value: true/false, whole numbers, reals, else text.
quor::Value ScalarValue(const YAML::Node& n) {
  const std::string& text = n.Scalar();
  if (n.Tag() == "!") return text;  // quoted in the file: always text
  bool b;
  // The decoder also takes words such as "yes" and "on"; comparing the text keeps those as text.
  if (YAML::convert<bool>::decode(n, b) && (text == "true" || text == "false")) return b;
  // A number counts only if the parse uses the whole text. "42" is a whole number; "1.5" stops
  // stoll after 1 character, then stod takes all 3; "10.0.0" leaves both with a rest and stays
  // text. A parse that throws falls through to the checks below.
  try {
    size_t used = 0;
    long long i = std::stoll(text, &used);
    if (used == text.size()) return i;
    double d = std::stod(text, &used);
    if (used == text.size()) return d;
  } catch (const std::exception&) {
  }
  if (text == "~" || text == "null") return nullptr;
  return text;
}

}  // namespace

quor::Err ParseSeedLogs(const YAML::Node& section, Seed* seed) {
  if (!section) return nullptr;
  if (!section.IsSequence()) return Errorf("seed: logs must be a list");
  size_t index = 0;
  for (const auto& l : section) {
    ++index;
    if (!l.IsMap()) return Errorf("seed: log record %d must be a mapping", index);
    SeedLogRecord r;
    std::string node = l["node"] && l["node"].IsScalar() ? l["node"].as<std::string>() : "";
    const SeedNode* sn = nullptr;
    for (const auto& n : seed->nodes)
      if (n.node.ID == node) sn = &n;
    if (!sn) return Errorf("seed: log record %d names an unknown node %q", index, node);
    r.record.NodeID = node;
    r.root_id = sn->node.RootID;
    if (l["item"] && l["item"].IsScalar()) r.item = l["item"].as<std::string>();
    std::string time = l["time"] && l["time"].IsScalar() ? l["time"].as<std::string>() : "";
    if (!quor::ParseRFC3339(time, &r.record.Time_))
      return Errorf("seed: log record %d: time %q is not RFC 3339", index, time);
    for (const auto& kv : l["tags"]) {
      if (!kv.second.IsScalar()) return Errorf("seed: log record %d: tag values are texts", index);
      r.record.Tags[kv.first.as<std::string>()] = kv.second.as<std::string>();
    }
    for (const auto& kv : l["fields"]) {
      if (!kv.second.IsScalar() && !kv.second.IsNull())
        return Errorf("seed: log record %d: field values are texts, numbers or flags", index);
      r.record.Fields[kv.first.as<std::string>()] = kv.second.IsNull() ? quor::Value() : ScalarValue(kv.second);
    }
    // Set after the file's own tags, so the checked node and its root replace entries of the same
    // names.
    r.record.Tags["nodeid"] = node;
    r.record.Tags["rootid"] = r.root_id;
    seed->logs.push_back(std::move(r));
  }
  return nullptr;
}

}  // namespace host
