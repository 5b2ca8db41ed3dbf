// Messages that the service's nodes send through the platform: event points
// (forwarded to the platform) and SNMP devices registered or unregistered
// on a node's behalf (kept in the device store).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "controller/server/device_store.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/logger.hpp"
#include "hostapi/records.hpp"

namespace torvane::server {

inline constexpr const char* kMsgReportEventPoints = "report_event_points";
inline constexpr const char* kMsgSnmpRegister = "report_snmp_register_data";
inline constexpr const char* kMsgSnmpUnregister = "report_snmp_unregister_data";

// Decodes a JSON array of event points; JSON null is an empty list.
quor::Result<std::vector<quor::EventPoint>> DecodeEventPoints(std::string_view payload);

// Handles one node message. The caller holds the controller's read lock for
// the whole call; `log` may be null.
quor::Err HandleMessageFromNode(quor::QuorController& quorc, IndirectDeviceStore& store, quor::QuorLogger* log,
                                const std::string& node_id, const std::string& type, const std::string& payload);

}  // namespace torvane::server
