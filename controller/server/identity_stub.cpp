// Stand-in for the identity side until controller/user/ exists: a UserManager
// with no operations. Built only when there is no torvane_user library;
// delete this file with it.
#include "controller/server/user_manager_seam.hpp"

namespace torvane::user {

class UserManager {};

InitUserManagerResult InitUserManager(std::shared_ptr<quor::Instance> instance, const LoggerSource&) {
  if (!instance) return {nullptr, quor::MakeError("no identity service")};
  return {std::make_shared<UserManager>(), nullptr};
}

}  // namespace torvane::user
