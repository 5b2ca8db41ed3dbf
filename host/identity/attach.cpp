#include "host/identity/attach.hpp"

#include "utils/format.hpp"

namespace host::identity {

quor::Result<std::shared_ptr<IdentityService>> AttachIdentity(StandInPlatform& platform, IdentityOptions options) {
  auto db = platform.InitDocDB("iam");
  if (!db) return torvane::util::Errorf("identity: %w", db.error());
  auto iam = IdentityService::Create(*db, std::move(options));
  if (!iam) return iam.error();
  const Seed& seed = platform.seed();
  (*iam)->SetNetworks(seed.networks);
  // A seed without an administrator (some tests) seeds none; the host program refuses such a seed itself.
  if (!seed.admin.username.empty())
    if (quor::Err e = (*iam)->SeedAdministrator(seed.admin.username, seed.admin.email, seed.admin.password)) return e;
  platform.SetIdentity(*iam);
  return iam;
}

}  // namespace host::identity
