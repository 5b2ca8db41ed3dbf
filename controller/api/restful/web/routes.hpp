// The API routes of the web handler, one table for all 81: the account
// routes, which carry REST records ("/user", "/network-scope", "/auth",
// "/config"), and the routes that carry the wire messages in the protobuf
// JSON mapping ("/event", "/alert-response", "/log", "/scan", "/sa"). Each
// row names its verb, path, RPC and codec; each group is spelled once.
#pragma once

#include <memory>
#include <span>

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/grpc/bridge.hpp"
#include "controller/api/restful/grpc/route_table.hpp"
#include "hostapi/error.hpp"

namespace torvane::restful::web {

// The groups in registration order, the account groups first.
std::span<const bridge::RouteGroup> ApiRouteGroups();

// The table resolved from them; an error only for a row that does not fit its RPC.
quor::Result<std::shared_ptr<const bridge::RouteTable>> BuildApiRoutes();

// Registers every route of `table` on `eng`, each answered by bridge::Call
// over `gateway`; both live as long as the engine's handlers.
void LoadApiRoutes(engine::Engine& eng, const std::shared_ptr<const bridge::RouteTable>& table,
                   const std::shared_ptr<const bridge::Gateway>& gateway);

}  // namespace torvane::restful::web
