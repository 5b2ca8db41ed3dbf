// Where the Master meets the identity side. The UserManager over the
// platform's identity service is built by controller/user/; until that
// folder exists, this header declares the part the Master uses (the same
// names and shapes), and identity_stub.cpp stands in for it.
#pragma once

#if __has_include("controller/user/user_manager.hpp")
#include "controller/user/user_manager.hpp"
#else

#include <functional>
#include <memory>

#include "hostapi/error.hpp"
#include "hostapi/identity.hpp"
#include "hostapi/logger.hpp"

namespace torvane::user {

using LoggerSource = std::function<std::shared_ptr<quor::QuorLogger>()>;

class UserManager;

struct InitUserManagerResult {
  std::shared_ptr<UserManager> Manager;  // present also with an error
  quor::Err Error;
};

// Builds the manager and prepares the identity service (the group "viewer",
// one access per permission point, the viewer's default grants).
InitUserManagerResult InitUserManager(std::shared_ptr<quor::Instance> instance, const LoggerSource& log = {});

}  // namespace torvane::user

#endif
