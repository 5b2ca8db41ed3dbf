// The controller tests' platform: the host's stand-in platform over
// in-memory SQLite with its call log on, the host's identity service in it,
// and one capturing logger behind all four log channels. Tests switch
// failures on with SetFailure / FailOnce and services with SetServices;
// networks and nodes come from the seed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/identity/service.hpp"
#include "host/platform.hpp"
#include "host/seed.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::testkit {

class StandIn {
 public:
  // This service ("torvane") is the only service and the super service,
  // unless the seed lists services.
  explicit StandIn(host::Seed seed = {});
  ~StandIn();  // removes the identity service's folder
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<host::StandInPlatform> platform;
  std::shared_ptr<host::identity::IdentityService> iam;

 private:
  std::string dir_;
};

// The platform's call log, one line per call: the operation and its
// arguments, an empty one as "-" ("GetNodesOfNetwork r1 direct -").
std::vector<std::string> CallLines(const host::StandInPlatform& platform);

}  // namespace torvane::testkit
