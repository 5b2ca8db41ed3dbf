// Stand-in for the identity side until controller/user/ exists: a UserManager
// with no operations and an Apple sign-in redirect that answers 404. Built
// only when there is no torvane_user library; delete this file with it.
#include "controller/server/master.hpp"
#include "controller/server/user_manager_seam.hpp"

namespace torvane::user {

class UserManager {};

quor::Result<std::shared_ptr<UserManager>> InitUserManager(std::shared_ptr<quor::Instance>) {
  return std::make_shared<UserManager>();
}

}  // namespace torvane::user

namespace torvane::server {

quor::HttpHandlerFunc Master::AppleRedirect() {
  return [](const quor::HttpRequest&, quor::HttpResponse& resp) {
    resp.status = 404;
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.body = "404 page not found\n";
  };
}

}  // namespace torvane::server
