// Stand-in (see node_messages.hpp).
#include "controller/server/node_messages.hpp"

#include "utils/format.hpp"

namespace torvane::server {

quor::Err HandleMessageFromNode(quor::QuorController&, IndirectDeviceStore&, quor::QuorLogger* log,
                                const std::string& node_id, const std::string& type, const std::string&) {
  if (log) log->Debug(util::Sprintf("[HandleMessageFromNode] node %s: unhandled message type %s, dropped", node_id, type));
  return nullptr;
}

}  // namespace torvane::server
