// Puts the identity service into the stand-in platform: its collections in
// the platform's document file (database "iam"), the seed's networks and
// first administrator, and `GetIAM` answering it. The host program and the
// end-to-end tests start it the same way.
#pragma once

#include <memory>

#include "host/identity/service.hpp"
#include "host/platform.hpp"

namespace host::identity {

// The environment variable that may hold the token-signing key setting.
inline constexpr const char* kKeyVariable = "TORVANE_IDENTITY_KEY";

quor::Result<std::shared_ptr<IdentityService>> AttachIdentity(StandInPlatform& platform, IdentityOptions options);

}  // namespace host::identity
