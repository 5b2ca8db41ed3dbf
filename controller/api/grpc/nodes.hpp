// The nodes of a root network that run this service, as every operation that
// names or lists nodes sees them: the one listing (direct members of the
// root, service nodes only), in the platform's order.
#pragma once

#include <string>
#include <vector>

#include "hostapi/controller.hpp"

namespace torvane::grpcapi {

quor::Result<std::vector<quor::Node>> serviceNodes(quor::QuorController& platform, const std::string& rootID);

// Their identifiers.
quor::Result<std::vector<std::string>> torvaneNodes(quor::QuorController& platform, const std::string& rootID);

}  // namespace torvane::grpcapi
