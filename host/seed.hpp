// The host's seed file: networks, nodes, the platform's services and the
// first service administrator.
#pragma once

#include <string>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/logs.hpp"
#include "hostapi/records.hpp"
#include "hostapi/tsdb.hpp"

namespace host {

struct SeedNode {
  quor::Node node;
  bool runs_torvane = false;
  std::vector<std::string> addresses;  // further addresses its system log comes from ("127.0.0.1", "::1")
};

struct SeedAdmin {
  std::string username;
  std::string email;
  std::string password;  // from the file or TORVANE_ADMIN_PASSWORD; never logged
};

// A time-series point that a fresh host writes into the service's database.
struct SeedPoint {
  std::string collection;
  quor::TSPoint point;
};

// An audit record of a root network, written when the audit store is empty.
struct SeedAudit {
  std::string root;
  quor::AuditEvent event;  // its time is set at start: `age` before then
  quor::Duration age{0};
};

// A collected log record that the store starts with.
struct SeedLogRecord {
  std::string item = "syslog";
  std::string root_id;  // the node's root
  quor::LogRecord record;
};

struct Seed {
  std::vector<quor::AvailableService> services;
  std::vector<quor::Network> networks;
  std::vector<SeedNode> nodes;
  SeedAdmin admin;
  std::vector<SeedPoint> points;
  std::vector<SeedAudit> audits;
  std::vector<SeedLogRecord> logs;
};

// Reads the YAML text; every error names the entry it is about.
quor::Result<Seed> ParseSeed(const std::string& yaml_text);
quor::Result<Seed> LoadSeedFile(const std::string& path);

}  // namespace host
