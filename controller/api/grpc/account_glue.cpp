// Where the account handlers meet the Master: its identity side, and the
// session backend over that side.
#include "controller/api/grpc/account.hpp"
#include "controller/server/master.hpp"

namespace torvane::grpcapi {
namespace {

class IdentityBackend final : public SessionBackend<user::AccountPermission> {
 public:
  IdentityBackend(std::shared_ptr<server::MasterIdentity> id, std::function<bool()> super)
      : id_(std::move(id)), super_(std::move(super)) {}

  quor::Result<VerifiedToken> VerifyToken(const std::string& accessToken) override {
    auto v = id_->TokenVerify(accessToken);
    if (!v) return v.error();
    return VerifiedToken{v->MfaNeeded, v->AccountID, v->Username, v->DeviceID, v->UserClaims};
  }
  quor::Result<std::string> ActiveRoot(const std::string& accountID, const std::string& claims) override {
    auto r = id_->ActiveRoot(accountID, claims);
    if (!r) return r.error();
    return r->RootID;
  }
  quor::Result<std::shared_ptr<user::AccountPermission>> PermissionInRoot(const std::string& accountID,
                                                                          const std::string& rootID) override {
    return id_->GetAccountPermissionInRoot(accountID, rootID);
  }
  bool IsSuperService() const override { return super_ && super_(); }

 private:
  std::shared_ptr<server::MasterIdentity> id_;
  std::function<bool()> super_;
};

}  // namespace

std::shared_ptr<SessionBackend<user::AccountPermission>> identitySessionSource(
    std::shared_ptr<server::MasterIdentity> identity, std::function<bool()> superService) {
  return std::make_shared<IdentityBackend>(std::move(identity), std::move(superService));
}

std::shared_ptr<server::MasterIdentity> masterIdentityOf(const std::shared_ptr<server::Master>& master) {
  // The Master is its own identity side; sharing it keeps one reset-flow stash.
  if (!master || !master->UserManager()) return nullptr;
  return master;
}

}  // namespace torvane::grpcapi
