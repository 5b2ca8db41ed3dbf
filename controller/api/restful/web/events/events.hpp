// The 39 routes of the event, notification, audit, log, scan and situation
// operations, which carry the wire messages in the protobuf JSON mapping.
// One table holds them; eight loaders register its parts, in table order,
// into their route groups ("/event", "/alert-response", "/log", "/scan",
// "/sa"; a group opened twice behaves as one).
#pragma once

#include <memory>
#include <vector>

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/grpc/bridge.hpp"
#include "controller/api/restful/grpc/passthrough.hpp"
#include "hostapi/error.hpp"

namespace torvane::restful::events {

// The rows, in registration order.
const std::vector<passthrough::RouteSpec>& RouteSpecs();

// The rows resolved against the descriptors, built once and then only read.
quor::Result<const std::vector<passthrough::Route>*> Routes();

quor::Err Load(const engine::RouterGroup& event, const std::shared_ptr<bridge::Gateway>& cli);
quor::Err LoadNotify(const engine::RouterGroup& alert_response, const std::shared_ptr<bridge::Gateway>& cli);
quor::Err LoadAudit(const engine::RouterGroup& log, const std::shared_ptr<bridge::Gateway>& cli);
quor::Err LoadLogs(const engine::RouterGroup& log, const std::shared_ptr<bridge::Gateway>& cli);
quor::Err LoadLogs27_3(const engine::RouterGroup& log, const std::shared_ptr<bridge::Gateway>& cli);
quor::Err LoadEventExport(const engine::RouterGroup& event, const std::shared_ptr<bridge::Gateway>& cli);
quor::Err LoadScan(const engine::RouterGroup& scan, const std::shared_ptr<bridge::Gateway>& cli);
quor::Err LoadSituation(const engine::RouterGroup& sa, const std::shared_ptr<bridge::Gateway>& cli);

// All eight in order, each into a group of its own opened on `eng`.
quor::Err LoadAll(engine::Engine& eng, const std::shared_ptr<bridge::Gateway>& cli);

}  // namespace torvane::restful::events
