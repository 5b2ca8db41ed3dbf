// The 42 account routes: each one binds its REST request record, makes one
// RPC of master.TorvaneMaster and answers with its REST response record in
// the reply envelope. 38 in "/user", 2 in "/network-scope", 1 in "/auth" and
// "/config" itself.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/grpc/bridge.hpp"

namespace torvane::restful::web {

struct AccountRoute {
  std::string_view group;   // "/user"
  std::string_view method;  // "POST"
  std::string_view path;    // within the group; "" for the group path itself
  std::string_view rpc;     // "AuthFlowInit"
};

// The table, in registration order.
const std::vector<AccountRoute>& AccountRoutes();

// Registers routes 1-38 on the "/user" group and 39-40 on "/network-scope".
void LoadUser(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli);
void LoadNetworkScope(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli);
// POST "/refreshToken" of "/auth" and GET "/config".
void LoadAuth(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli);
void LoadConfig(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli);

}  // namespace torvane::restful::web
