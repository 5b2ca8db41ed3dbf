// Built while the identity side (controller/user/) is not part of the build:
// no caller can be verified, so every operation that needs one is refused.
#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/config/config.hpp"

namespace torvane::grpcapi {

std::shared_ptr<SessionSource> masterSessionSource(std::shared_ptr<server::Master>) { return nullptr; }

bool renameEnabled(const std::shared_ptr<server::Master>&) { return false; }

bool autoSignupEnabled(const std::shared_ptr<server::Master>&) { return config::GetAutoSignup(); }

}  // namespace torvane::grpcapi
