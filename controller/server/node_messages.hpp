// Stand-in for node-message handling until its own change lands (which
// replaces this file and node_messages.cpp with the same names): every
// message is dropped with the Debug line of an unknown type.
#pragma once

#include <string>

#include "controller/server/device_store.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/logger.hpp"

namespace torvane::server {

// Handles one node message. The caller holds the controller's read lock for
// the whole call; `log` may be null.
quor::Err HandleMessageFromNode(quor::QuorController& quorc, IndirectDeviceStore& store, quor::QuorLogger* log,
                                const std::string& node_id, const std::string& type, const std::string& payload);

}  // namespace torvane::server
