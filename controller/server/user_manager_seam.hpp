// Where the Master meets the identity side: the UserManager over the
// platform's identity service is built by controller/user/. The Master only
// needs its name and its factory.
#pragma once

#include <memory>

#include "hostapi/error.hpp"
#include "hostapi/identity.hpp"

namespace torvane::user {

class UserManager;

// Creates the UserManager and prepares the identity service (the group
// "viewer", one access per permission point, the viewer's default grants).
quor::Result<std::shared_ptr<UserManager>> InitUserManager(std::shared_ptr<quor::Instance> iam);

}  // namespace torvane::user
