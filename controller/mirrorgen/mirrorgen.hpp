// The link list (one CSV row per mirrored device port) and the mirror
// configuration text rendered from it for one mirror node. Nothing here
// talks to the platform: it reads a file and builds text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/logger.hpp"

namespace torvane::mirrorgen {

// One row of the link list; the columns are taken by position.
struct LinkRecord {
  std::string LinkID;
  std::string LinkSign;
  int64_t LinkCollect = 0;  // 1 collected, 0 to be removed, else ignored
  int64_t MaxPacketCount = 0;
  int64_t MaxSnapBytes = 0;
  std::string LinkDevName;
  std::string LinkPortName;
  int64_t LinkPortBW = 0;
  std::string LinkPortDir;  // "rx" or "tx"
  std::string MirrorNodeName;
  std::string MirrorNicName;
  std::string MirrorNicIP;
  std::string MirrorSrcIP;
  std::string LinkPortTag;
  std::string PreviousLinkID;
  std::string NextLinkID;
};

inline constexpr size_t kLinkListColumns = 16;
// A link list is an operator's file, yet a wrong path (a device, a huge log)
// must not exhaust memory.
inline constexpr size_t kMaxLinkListBytes = size_t{256} << 20;

struct SlaveConf {
  std::vector<std::string> Internal;  // distinct ports of the "rx" links
  std::vector<std::string> External;  // distinct ports of the "tx" links
  int64_t Factor = 3;
  int64_t PortStatInterval = 1;
};

inline constexpr int64_t kMaxPcapBuffer = 536870912;

// The mirror settings of one device. The six lists run in parallel, one
// entry per collected link in link-identifier order.
struct DeviceConfig {
  SlaveConf SlaveConf_;
  std::vector<std::string> RealIPs;
  std::vector<std::string> RealInterfaces;
  std::vector<int64_t> LinkBandwidths;
  std::vector<std::string> Receivers;
  std::vector<std::string> BpsDirections;
  std::vector<std::string> MirrorNicIPs;
  int64_t MaxPacketsPerUnit = 0;
  int64_t MaxSnapBytes = 0;
  int64_t MaxPcapBuffer = kMaxPcapBuffer;
};

struct Removal {
  std::string DevName;
  std::string Port;
  std::string Dir;
};

// Keys are compared as byte strings, which is also the rendering order.
using DeviceTable = std::map<std::string, DeviceConfig>;
using RemovalTable = std::map<std::string, std::vector<Removal>>;
using ConfigsByMirror = std::map<std::string, DeviceTable>;
using RemovalsByMirror = std::map<std::string, RemovalTable>;

// Reads the link list at `path`. Rows whose fields hold control characters
// would inject lines into the text pushed to nodes; they are skipped with a
// Warn line on `log` (which may be null).
quor::Result<std::vector<LinkRecord>> ParseCSV(const std::string& path, quor::QuorLogger* log = nullptr);
quor::Result<std::vector<LinkRecord>> ParseCSVFrom(std::istream& in, quor::QuorLogger* log = nullptr);
quor::Result<std::vector<LinkRecord>> ParseCSVText(std::string_view text, quor::QuorLogger* log = nullptr);

// Every row of the link list text, in file order; stops at the first read error.
quor::Err ForEachLink(std::string_view text, quor::QuorLogger* log, const std::function<void(LinkRecord&&)>& sink);
// The file's bytes; open and read errors as "open %s: %s" / "read %s: %s".
quor::Result<std::string> ReadLinkListFile(const std::string& path);

struct MirrorTables {
  ConfigsByMirror configs;
  RemovalsByMirror removals;
  size_t links = 0;  // rows read
};

// Collects, one link at a time, what the tables need, so that a large link
// list is never held as records: each link's fields are moved into the
// configuration they end up in.
class MirrorDigest {
 public:
  MirrorDigest();
  ~MirrorDigest();
  MirrorDigest(const MirrorDigest&) = delete;
  MirrorDigest& operator=(const MirrorDigest&) = delete;

  void Add(LinkRecord&& link);
  void Add(const LinkRecord& link) { Add(LinkRecord(link)); }
  // Each of these consumes the digest; call one of them once, after the last Add.
  MirrorTables Finish();
  DeviceTable FinishDevices();
  std::map<std::string, std::vector<std::string>> FinishGroups();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The link list at `path` read straight into the tables (ParseCSV followed by
// both builders, without keeping the records).
quor::Result<MirrorTables> ReadMirrorTables(const std::string& path, quor::QuorLogger* log = nullptr);

DeviceTable BuildDeviceConfigs(const std::vector<LinkRecord>& links);
ConfigsByMirror BuildConfigsByMirror(const std::vector<LinkRecord>& links);
RemovalsByMirror BuildRemovalsByMirror(const std::vector<LinkRecord>& links);
// Mirror node name to its distinct collected device names, in file order.
std::map<std::string, std::vector<std::string>> GroupByMirrorNode(const std::vector<LinkRecord>& links);

// The text for one mirror node; either table may be null. Empty when both are empty.
std::string RenderMirrorConfig(const DeviceTable* devices, const RemovalTable* removals);

// Field helpers: a leading byte-order mark and surrounding white space go;
// a number that does not read is 0, one out of range the nearest limit.
std::string_view TrimLen(std::string_view s);
int64_t Atoi(std::string_view s);

}  // namespace torvane::mirrorgen
