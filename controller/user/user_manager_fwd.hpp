// The UserManager as its holders see it: the type by name, the two ways to
// build one, and the manager as the management API calls it. Code that only
// passes a manager on, builds one for its parts, or makes only the API's calls
// (identity_calls.hpp) includes this and not user_manager.hpp, so that a
// change in the manager's class recompiles only the code that uses the rest.
#pragma once

#include <memory>

#include "controller/user/logger_source.hpp"
#include "hostapi/error.hpp"

namespace quor {
class Instance;
}

namespace torvane::user {

class UserManager;
class IdentityCalls;

// A manager over the identity service, with no set-up; `iam` must not be null.
std::shared_ptr<UserManager> NewUserManager(std::shared_ptr<quor::Instance> iam);

struct InitUserManagerResult {
  std::shared_ptr<UserManager> Manager;  // present also with an error
  quor::Err Error;
};

// Builds the manager and prepares the identity service. A null instance fails
// with no manager.
InitUserManagerResult InitUserManager(std::shared_ptr<quor::Instance> instance, const LoggerSource& log = {});

// The manager's calls, sharing its ownership; null for none. Code that sees the
// manager by name only cannot convert the pointer itself.
std::shared_ptr<IdentityCalls> CallsOf(std::shared_ptr<UserManager> um);

}  // namespace torvane::user
