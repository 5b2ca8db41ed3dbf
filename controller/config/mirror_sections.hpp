// The mirror text that each node should carry, from the link list and the
// platform's nodes. The platform controller and the link-list path are
// passed in, so the caller decides where both come from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hostapi/controller.hpp"
#include "hostapi/logger.hpp"

namespace torvane::config {

// Node identifier to its mirror text; only non-empty texts. A node that is
// absent carries no mirror text.
using MirrorSections = std::map<std::string, std::string>;

// An empty table without error when the link list does not exist or holds
// no row. Errors: "parse mirror csv: %v", "list nodes: %v". `quorc` may be
// null ("config reader not initialized"); `log` may be null.
quor::Result<MirrorSections> MirrorSectionsByNodeID(quor::QuorController* quorc, const std::string& path,
                                                    quor::QuorLogger* log);

// Every node of every network, depth first from the root networks. A
// network listed twice (a cycle, a repeated page) is walked once, and a node
// listed under several networks is kept once, where it was first listed.
quor::Result<std::vector<quor::Node>> ListAllNodes(quor::QuorController* quorc, quor::QuorLogger* log);

inline constexpr int64_t kNetworkPageSize = 200;

}  // namespace torvane::config
