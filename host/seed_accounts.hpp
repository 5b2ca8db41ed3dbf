// The seed's accounts beside the first administrator: a network
// administrator or a viewer of one root network each. An account is created
// once with its password (kept when changed later) and given its role at
// every start; an account without a password is left out with a warning.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/identity/service.hpp"
#include "host/seed.hpp"
#include "hostapi/logger.hpp"

namespace host {

// The user names created or updated; the first failure ends the seeding.
quor::Result<std::vector<std::string>> SeedAccounts(identity::IdentityService& iam, const std::vector<SeedAccount>& accounts,
                                                    const std::shared_ptr<quor::QuorLogger>& log);

}  // namespace host
