/*
 * Fetches the nodes of one root network from the platform and, where names suffice, reduces them
 * to their IDs; a platform error ends either step and is returned as it is.
 */
#include "controller/api/grpc/nodes.hpp"

namespace torvane::grpcapi {

quor::Result<std::vector<quor::Node>> serviceNodes(quor::QuorController& platform, const std::string& rootID) {
  auto nodes = platform.GetNodesOfNetwork(rootID, true, true);
  if (!nodes.ok()) return nodes.error();
  // Moves the vector out of the local result, which saves copying the records.
  return std::move(nodes->Nodes);
}

quor::Result<std::vector<std::string>> torvaneNodes(quor::QuorController& platform, const std::string& rootID) {
  auto nodes = serviceNodes(platform, rootID);
  if (!nodes.ok()) return nodes.error();
  std::vector<std::string> ids;
  ids.reserve(nodes->size());
  for (const auto& n : *nodes) ids.push_back(n.ID);
  return ids;
}

}  // namespace torvane::grpcapi
