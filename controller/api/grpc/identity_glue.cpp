// Built with the identity side (controller/user/): callers are verified
// through the Master's identity service.
#include "controller/api/grpc/account.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/config/config.hpp"

namespace torvane::grpcapi {

std::shared_ptr<SessionSource> masterSessionSource(std::shared_ptr<server::Master> master) {
  auto identity = masterIdentityOf(master);
  if (!identity) return nullptr;
  return identitySessionSource(std::move(identity), [master] { return server::IsSuperService(master); });
}

bool renameEnabled(const std::shared_ptr<server::Master>& master) {
  auto iam = server::IAMInstance(master);
  return config::GetRenameEnabled() && iam && iam->RenameEnabled();
}

bool autoSignupEnabled(const std::shared_ptr<server::Master>&) { return config::GetAutoSignup(); }

}  // namespace torvane::grpcapi
