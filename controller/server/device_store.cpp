// Stand-in (see device_store.hpp): no devices, node messages accepted and
// dropped.
#include "controller/server/device_store.hpp"

#include "controller/logger/logger.hpp"
#include "controller/server/master.hpp"

namespace torvane::server {

void indirectDeviceStore::load() {}

std::shared_ptr<indirectDeviceStore> newIndirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db) {
  return std::make_shared<indirectDeviceStore>(std::move(db));
}

quor::Err Master::HandleMessageFromNode(const std::string& node_id, const std::string& type, const std::string&) {
  logger::Debugf("[HandleMessageFromNode] node %s: unhandled message type %s, dropped", node_id, type);
  return nullptr;
}

}  // namespace torvane::server
