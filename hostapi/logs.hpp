// Records of the platform's collected logs, log parsers and the system-log
// collection setting of a node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/doc.hpp"
#include "hostapi/time.hpp"

namespace quor {

struct LogQuery {
  std::string Item, RootID, NetworkID;
  bool Subnetworks = false;
  std::vector<std::string> NodeIDs;
  // Both bounds are optional because a default Time is year 1, a value like any other, so absence
  // is what marks a bound as not given.
  std::optional<Time> Start, Stop;
  std::vector<std::string> Severities, Facilities;
  std::string AppName, Keyword, ParserID;
};

struct LogRecord {
  Time Time_;
  std::string NodeID;
  std::map<std::string, std::string> Tags;
  std::map<std::string, Value> Fields;
};

struct LogRecordPage {
  std::vector<LogRecord> Records;
  // Held apart from Records, so a caller must not take it for Records.size().
  int64_t Total = 0;
};

struct LogParserField {
  std::string Name;
  std::map<std::string, std::string> Label;
  std::string Type;
};

struct LogParser {
  std::string ID, Name, Path;
  std::vector<std::string> Patterns, LabelIDs;
  bool Enable = false, Builtin = false;
  std::vector<LogParserField> Fields;
  Time CreateTime, UpdateTime;
};

struct LogCollection {
  // Three states: absent, false and true. A present false still makes the optional itself true in
  // a condition, so read the value inside.
  std::optional<bool> Local;
  bool RemoteEnable = false;
  std::string RemoteProtocol;  // "tcp" or "udp"
  int64_t RemotePort = 0;
};

}  // namespace quor
