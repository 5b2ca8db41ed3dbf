// The UserManager as its holders see it: the type by name and the two ways to
// build one. Code that only passes a manager on, or builds one for its parts,
// includes this and not user_manager.hpp, so that a change in the manager's
// members recompiles only the code that calls them.
#pragma once

#include <memory>

#include "controller/user/logger_source.hpp"
#include "hostapi/error.hpp"

namespace quor {
class Instance;
}

namespace torvane::user {

class UserManager;

// A manager over the identity service, with no set-up; `iam` must not be null.
std::shared_ptr<UserManager> NewUserManager(std::shared_ptr<quor::Instance> iam);

struct InitUserManagerResult {
  std::shared_ptr<UserManager> Manager;  // present also with an error
  quor::Err Error;
};

// Builds the manager and prepares the identity service. A null instance fails
// with no manager.
InitUserManagerResult InitUserManager(std::shared_ptr<quor::Instance> instance, const LoggerSource& log = {});

}  // namespace torvane::user
