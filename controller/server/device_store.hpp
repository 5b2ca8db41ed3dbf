// The SNMP devices that nodes register on the controller's behalf, kept in
// memory per reporting node and address, and mirrored as documents of the
// collection "indirect_device". Database failures are logged, never
// returned: memory stays authoritative until the next load.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/docdb.hpp"
#include "hostapi/error.hpp"
#include "hostapi/logger.hpp"
#include "hostapi/time.hpp"
#include "utils/mutex.hpp"

namespace torvane::server {

// One device as a node reports it.
struct SnmpDeviceInfo {
  std::string DeviceId;
  std::string HostName;
  std::string Type;
  std::string Property;
  std::string Location;
  std::string IP;
  std::string Platform;
  std::string CPUType;
  int64_t MemoryTotal = 0;
  int64_t DiskTotal = 0;
  std::vector<std::string> IPv4;
  quor::Time Time;
  double UpTime = 0;

  // `IP`, else the first `IPv4` entry; empty when the device has neither.
  std::string Address() const;
  friend bool operator==(const SnmpDeviceInfo&, const SnmpDeviceInfo&) = default;
};

// Decodes a device record from its JSON text (keys are the field names in any letter case).
quor::Result<SnmpDeviceInfo> DecodeSnmpDeviceInfo(std::string_view json);

inline constexpr const char* kIndirectDeviceCollection = "indirect_device";

class IndirectDeviceStore {
 public:
  // `db` and `log` may be null: no persistence, no log lines.
  IndirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db, std::shared_ptr<quor::QuorLogger> log);

  // Fills the table from the collection; call once, before the store is shared.
  void Load();

  // Stores the record under (host node, its address), replacing what was there.
  // Fails, storing nothing, when the host node or the device's address is empty.
  quor::Err Register(const std::string& host_node, const SnmpDeviceInfo& device);
  // Removes one record of the host node whose DeviceId equals `device_id` exactly; succeeds when none does.
  quor::Err Unregister(const std::string& host_node, const std::string& device_id);
  // Copies of the host node's records, in no defined order.
  std::vector<SnmpDeviceInfo> List(const std::string& host_node) const;

 private:
  quor::Result<std::shared_ptr<quor::DocCollection>> Collection() const;
  void Persist(const std::string& host_node, const std::string& address, const SnmpDeviceInfo& device)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Remove(const std::string& host_node, const std::string& address) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Warn(const std::string& line) const {
    if (log_) log_->Warn(line);
  }

  mutable util::SharedMutex mu_;  // guards devices_ and every write to the collection
  // host node to address to device
  std::map<std::string, std::map<std::string, SnmpDeviceInfo>> devices_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<quor::DocDBHandler> db_;
  std::shared_ptr<quor::QuorLogger> log_;
};

// A new store, loaded from the collection.
std::shared_ptr<IndirectDeviceStore> NewIndirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db,
                                                            std::shared_ptr<quor::QuorLogger> log);

}  // namespace torvane::server
