// Lenient decoding of YAML values into the configuration's records: keys are
// matched without regard to letter case (the last of equal keys wins), a
// number or boolean may be written as text, and a list of texts may be one
// text with comma-separated items. Every failure names the full key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "hostapi/error.hpp"

namespace torvane::config::yamldec {

// The child under `key`, or an undefined node when absent (or when `node` is
// no map). Never inserts.
YAML::Node Child(const YAML::Node& node, const std::string& key);
// Follows a dotted path of keys.
YAML::Node Path(const YAML::Node& node, const std::string& dotted);

// Whether the node exists and holds a value (not null).
bool HasValue(const YAML::Node& node);

// Nodes reachable from the root with aliases followed, counted up to `limit`
// (so at most `limit` + 1).
size_t CountNodes(const YAML::Node& root, size_t limit);

// yaml-cpp keeps every entry of a mapping that names a key twice, and looks
// up the first; a conforming reader refuses such a document. The first key
// written again in any mapping reachable from the root gives
// `yaml: line N: mapping key "k" already defined at line M`. Scalar keys are
// compared by their text. The walk visits at most `limit` nodes (aliases
// followed), as CountNodes bounds them.
quor::Err CheckDuplicateKeys(const YAML::Node& root, size_t limit);

// A key's map entries in document order, keys as written; non-scalar keys skipped.
std::vector<std::pair<std::string, YAML::Node>> Entries(const YAML::Node& map);

// Each decoder leaves `out` unchanged for an absent or null node.
quor::Err DecodeInt(const YAML::Node& n, const std::string& key, int64_t* out);
quor::Err DecodeBool(const YAML::Node& n, const std::string& key, bool* out);
quor::Err DecodeString(const YAML::Node& n, const std::string& key, std::string* out);
// A list, or one text split at commas.
quor::Err DecodeStrings(const YAML::Node& n, const std::string& key, std::vector<std::string>* out);
quor::Err DecodeStringLists(const YAML::Node& n, const std::string& key,
                            std::map<std::string, std::vector<std::string>>* out);
// Fails unless the node is absent, null or a map.
quor::Err ExpectMap(const YAML::Node& n, const std::string& key);

// The looser reads of the outputs' own keys: an integer that is 0 when it
// cannot be read, and a list of texts (a YAML list, or one text split at
// white space) that is empty when it cannot be read.
int64_t LooseInt(const YAML::Node& n);
std::vector<std::string> LooseStrings(const YAML::Node& n);

}  // namespace torvane::config::yamldec
