// The controller tests' platform: the host's stand-in platform over
// in-memory SQLite with its call log on, the host's identity service in it,
// and one capturing logger behind all four log channels. Tests switch
// failures on with SetFailure / FailOnce and services with SetServices;
// networks and nodes come from the seed; accounts, sign-ins and the codes
// sent come from the helpers below.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/identity/service.hpp"
#include "host/platform.hpp"
#include "host/seed.hpp"
#include "tests/kit/memory_logger.hpp"
#include "tests/kit/outbox.hpp"

namespace torvane::testkit {

class StandIn {
 public:
  // Options of the identity service beyond the kit's own (data folder,
  // cheapest password hashing), e.g. its clock or its log.
  using IdentityTweak = std::function<void(host::identity::IdentityOptions&)>;

  // This service ("torvane") is the only service and the super service,
  // unless the seed lists services.
  explicit StandIn(host::Seed seed = {}, IdentityTweak tweak = {});
  ~StandIn();  // removes the identity service's folder
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<host::StandInPlatform> platform;
  std::shared_ptr<host::identity::IdentityService> iam;

  // An enabled account with this password and e-mail address ("" for none)
  // and these network scopes; its identifier.
  std::string AddAccount(const std::string& username, const std::string& password, const std::string& email,
                         const std::vector<quor::NetworkScope>& scopes = {});
  // The sign-in of `access_token` becomes one whose second factor is still
  // owed, as another service sharing the store leaves it. The identity
  // service reads sessions when it opens, so it opens again (a new `iam`;
  // open flows end): do this before handing `iam` out.
  void OweSecondFactor(const std::string& access_token);
  // Opens the identity service again on the same store and key file, as a
  // restart does: a new `iam`, the sign-ins kept, the open flows ended.
  void ReopenIdentity();

 private:
  std::string dir_;
  IdentityTweak tweak_;
};

// A password sign-in; with `claims`, the pair refreshed so that its access
// token carries them (e.g. an active root). Empty tokens when it fails.
quor::TokenSet SignIn(quor::Instance& iam, const std::string& username, const std::string& password,
                      const std::string& claims = "");

// The outbox's codes, oldest first.
std::vector<SentCode> SentCodes(const host::identity::IdentityService& iam);

// The platform's call log, one line per call: the operation and its
// arguments, an empty one as "-" ("GetNodesOfNetwork r1 direct -").
std::vector<std::string> CallLines(const host::StandInPlatform& platform);

}  // namespace torvane::testkit
