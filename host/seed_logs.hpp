// The seed file's collected log records (section "logs"), so that a new host
// has records to query before any node has sent one.
#pragma once

#include <yaml-cpp/yaml.h>

#include "host/seed.hpp"

namespace host {

// Reads the section into `seed->logs`; runs after the nodes are read, since
// each record names its node (and so its root). Every error names its entry.
quor::Err ParseSeedLogs(const YAML::Node& section, Seed* seed);

}  // namespace host
