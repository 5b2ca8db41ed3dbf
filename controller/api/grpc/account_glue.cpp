// The one session backend: token verification and the permission through
// the identity side's UserManager, the active root through the identity side.
// Both the account handlers and the server's other families use it.
#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/account.hpp"
#include "controller/server/master.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/identity_calls.hpp"

namespace torvane::grpcapi {
namespace {

// Shared answer for a null identity side, so VerifyToken, ActiveRoot, PermissionInRoot and the
// account lister refuse with an error where they would otherwise dereference null.
quor::Err unavailable() { return quor::MakeError("the identity service is not available"); }

class IdentityBackend final : public SessionBackend {
 public:
  // Either argument may be empty: a null identity makes the three lookups return unavailable(),
  // and an empty function makes IsSuperService answer false.
  IdentityBackend(std::shared_ptr<server::MasterIdentity> id, std::function<bool()> super)
      : id_(std::move(id)), super_(std::move(super)) {}

  quor::Result<VerifiedToken> VerifyToken(const std::string& accessToken) override {
    if (!id_) return unavailable();
    auto v = id_->Calls()->TokenVerify(accessToken);
    if (!v) return v.error();
    // Filled by position, so the order here must follow the fields of VerifiedToken, with the owed
    // second factor first.
    return VerifiedToken{v->MfaNeeded, v->AccountID, v->Username, v->DeviceID, v->UserClaims};
  }
  quor::Result<std::string> ActiveRoot(const std::string& accountID, const std::string& claims) override {
    if (!id_) return unavailable();
    auto r = id_->ActiveRoot(accountID, claims);
    if (!r) return r.error();
    return r->RootID;
  }
  quor::Result<std::shared_ptr<user::AccountPermission>> PermissionInRoot(const std::string& accountID,
                                                                          const std::string& rootID) override {
    if (!id_) return unavailable();
    return id_->Calls()->GetAccountPermissionInRoot(accountID, rootID);
  }
  // Asked afresh on each call and not kept, so a changed answer shows without building a new
  // backend.
  bool IsSuperService() const override { return super_ && super_(); }

 private:
  std::shared_ptr<server::MasterIdentity> id_;
  std::function<bool()> super_;
};

}  // namespace

std::shared_ptr<SessionBackend> identitySessionSource(
    std::shared_ptr<server::MasterIdentity> identity, std::function<bool()> superService) {
  return std::make_shared<IdentityBackend>(std::move(identity), std::move(superService));
}

// A null master still yields a usable backend, one whose lookups return unavailable(). The lambda
// holds its own shared pointer, so the backend keeps the Master alive as long as it exists.
std::shared_ptr<SessionBackend> masterSessionSource(std::shared_ptr<server::Master> master) {
  auto identity = master ? master->Identity() : nullptr;
  return identitySessionSource(std::move(identity), [master] { return server::IsSuperService(master); });
}

// The returned function shares ownership of the identity side. With a null one it is still
// callable and reports the error per call, so callers need no null check when wiring it.
std::function<quor::Result<std::vector<quor::Account>>(const std::vector<std::string>&)> identityAccountLister(
    std::shared_ptr<server::MasterIdentity> identity) {
  return [identity = std::move(identity)](const std::vector<std::string>& ids)
             -> quor::Result<std::vector<quor::Account>> {
    if (!identity) return unavailable();
    return identity->Calls()->AccountListByIDs(ids);
  };
}

// Null when there is no Master or it has no UserManager, so the caller must be ready for a null
// identity.
std::shared_ptr<server::MasterIdentity> masterIdentityOf(const std::shared_ptr<server::Master>& master) {
  // One identity side per Master, so that every handler shares one reset-flow stash.
  if (!master || !master->UserManager()) return nullptr;
  return master->Identity();
}

}  // namespace torvane::grpcapi
