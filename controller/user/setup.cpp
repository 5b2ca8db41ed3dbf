// Identity-service set-up, roles and permissions, and the root look-ups of
// the manager.
#include <algorithm>

#include "controller/user/user_manager.hpp"
#include "utils/format.hpp"

namespace torvane::user {
namespace {

// Viewer groups beyond this many of an account's groups are not seen.
constexpr int64_t kGroupListLimit = 500;

// Keeps first-seen order, so a group found both on the account and in the service's listing
// appears once, at its earlier place.
void appendOnce(std::vector<std::string>* names, const std::string& name) {
  if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
}

}  // namespace

// Groups and accesses come first because the grants name both. An error in either step ends
// set-up, while a failed grant does not, since `applyDefaultGrants` returns nothing.
quor::Err UserManager::InitIamEnvironment(const LoggerSource& log) {
  if (auto e = initRoleGroups()) return e;
  if (auto e = initPermissionPoints()) return e;
  applyDefaultGrants(log);
  return {};
}

quor::Err UserManager::initRoleGroups() {
  for (const auto& name : DefaultGroups()) {
    auto exists = GroupExists(name);
    if (!exists) return exists.error();
    // On a repeated run an existing group is left alone, including the root list in its metadata.
    if (*exists) continue;
    std::string metadata = IsViewerGroup(name) ? encodeViewerGroupMeta(nullptr) : std::string();
    if (auto e = AccountGroupCreate(name, metadata)) return e;
  }
  return {};
}

quor::Err UserManager::initPermissionPoints() {
  for (const auto& p : AllPermissionPoints()) {
    // The first failure stops the loop and leaves the earlier points created; a later run gets
    // past them because `AccessCreate` accepts an existing name.
    if (auto e = AccessCreate(p.Name, p.Scope, p.Operation)) return e;
  }
  return {};
}

void UserManager::applyDefaultGrants(const LoggerSource& log) {
  for (const auto& g : defaultRoleGrants()) {
    // The defaults also list "admin", but set-up creates only the group "viewer", so only that
    // entry leads to a call.
    if (!grantableGroup(g.Group)) continue;
    if (auto e = AccessGrantToGroup(g.Group, g.Grants)) {
      // Both the source and the logger it returns may be missing. Either way the loop goes on to
      // the next role.
      auto logger = log ? log() : nullptr;
      if (logger) logger->Error(util::Sprintf("Grant default accesses to role <%s> failed: %v", g.Group, e));
    }
  }
}

quor::Err UserManager::AccessCreate(const std::string& name, const std::string& scope,
                                    const std::string& operation) {
  auto e = toUserErr(iam_->AccessCreate({name, scope, operation, permanentTimeControl()}));
  // Treating an existing name as success lets set-up run at each start; the existing access is not
  // updated.
  if (!e || IsAccessNameAlreadyExists(e)) return {};
  return e;
}

quor::Err UserManager::AccessGrantToGroup(const std::string& groupName, const std::vector<std::string>& accesses) {
  if (accesses.empty()) return {};
  return toUserErr(iam_->AccessGrantToGroup(groupName, accesses));
}

quor::Result<std::set<std::string>> UserManager::AccountAccessList(const std::string& accountID) {
  auto r = iam_->AccountAccessList(accountID);
  if (!r) return toUserErr(r.error());
  std::set<std::string> out;
  // The map's keys are ignored and its lists merged, so an access listed under several keys counts
  // once. Entries are built from scope and operation, for example "event.read", not from the
  // access's own name.
  for (const auto& [key, list] : *r)
    for (const auto& a : list) out.insert(AccessKey(a.Scope, a.Operation));
  return out;
}

quor::Result<std::vector<quor::Access>> UserManager::GroupAccessList(const std::string& groupName) {
  auto r = iam_->GroupAccessList(groupName);
  if (!r) return toUserErr(r.error());
  return std::move(r).value();
}

quor::Result<std::vector<quor::Access>> UserManager::AccessList() {
  auto r = iam_->AccessList();
  if (!r) return toUserErr(r.error());
  return std::move(r).value();
}

quor::Err UserManager::viewerGroupNamesOf(const quor::Account* account, std::vector<std::string>* names) {
  names->clear();
  if (!account) return {};
  for (const auto& g : account->Groups)
    if (IsViewerGroup(g)) appendOnce(names, g);
  // The account's own list needs no call. Without a service handle or an account ID there is
  // nobody to ask about, so that list stands as the answer and no error is raised.
  if (!iam_ || account->ID.empty()) return {};
  quor::GroupFilter filter;
  filter.Members = {account->ID};
  auto listed = iam_->GroupList(filter, quor::GroupSort{}, quor::Page{0, kGroupListLimit});
  if (!listed) return toUserErr(listed.error());
  for (const auto& g : *listed)
    if (IsViewerGroup(g.GroupName)) appendOnce(names, g.GroupName);
  return {};
}

Role UserManager::RoleOf(const quor::Account* account) {
  // A service administrator gets no account-wide role, and no listing is requested; its rights
  // come from the flag.
  if (!account || account->ServiceAdmin) return {};
  std::vector<std::string> names;
  // A failed listing yields no role, even if the account's own list already named a viewer group.
  // The caller sees an empty role, not the error.
  if (auto e = viewerGroupNamesOf(account, &names)) return {};
  return names.empty() ? Role() : Role(RoleViewer);
}

AccountPermission UserManager::newAccountPermission(std::shared_ptr<const quor::Account> account) {
  // Kept as a separate step because the next line moves `account` away; within one call the order
  // of evaluating the arguments would not be fixed.
  Role role = RoleOf(account.get());
  return newAccountPermissionFor(std::move(account), std::move(role));
}

quor::Result<PermissionPtr> UserManager::GetAccountPermission(const std::string& accountID) {
  auto account = AccountByID(accountID);
  if (!account) return account.error();
  auto perm = std::make_shared<AccountPermission>(
      newAccountPermission(std::make_shared<const quor::Account>(std::move(account).value())));
  // The flag stands for every point, so the access listing is skipped and `accesses_` stays empty.
  if (perm->IsSuperAdmin) {
    perm->superAdminAll_ = true;
    return perm;
  }
  auto accesses = AccountAccessList(accountID);
  // A failed listing fails the whole request; no permission with missing points is handed out.
  if (!accesses) return accesses.error();
  perm->accesses_ = std::move(accesses).value();
  return perm;
}

// Unlike `GetAccountPermission`, this does not read the account's access list: the points follow
// from the role in the root. An account without a role there still gets a permission, with an
// empty `RootRole`, not an error.
quor::Result<PermissionPtr> UserManager::GetAccountPermissionInRoot(const std::string& accountID,
                                                                    const std::string& rootID) {
  auto account = AccountByID(accountID);
  if (!account) return account.error();
  auto perm = std::make_shared<AccountPermission>(
      newAccountPermission(std::make_shared<const quor::Account>(std::move(account).value())));
  // Reads the account through `perm`, because the fetched one has been moved into it.
  auto role = RootRole(perm->Account.get(), rootID);
  if (!role) return role.error();
  perm->ScopeToRoot(rootID, std::move(role).value());
  return perm;
}

quor::Result<std::string> UserManager::RootRole(const quor::Account* account, const std::string& rootID) {
  return rootRoleOf(account, rootID);
}

quor::Result<std::string> UserManager::RootRoleName(const quor::Account* account, const std::string& rootID) {
  auto role = RootRole(account, rootID);
  if (!role) return role;
  // "member" is only a display name: `RootRole` stays empty for the same account, and
  // `grantsForRole` gives "member" no points.
  return role->empty() ? std::string(RoleMember) : *role;
}

bool UserManager::CanRootWrite(const quor::Account* account, const std::string& rootID) {
  return canRootWriteOf(account, rootID);
}

quor::Result<std::vector<RootInfo>> UserManager::VisibleRootInfo(const quor::Account* account,
                                                                 const std::vector<RootInfo>& roots) {
  return visibleRootInfoOf(account, roots);
}

quor::Result<std::vector<std::string>> UserManager::VisibleRootIDs(const quor::Account* account,
                                                                   const std::vector<RootInfo>& roots) {
  std::vector<std::string> ids;
  // Identifiers keep the order of `visibleRootInfoOf`, default root first, and are moved out of
  // its temporary result.
  for (auto& r : visibleRootInfoOf(account, roots)) ids.push_back(std::move(r.ID));
  return ids;
}

// Makes no service call; groups, accesses and grants are set up only through `InitUserManager` or
// `InitIamEnvironment`.
std::shared_ptr<UserManager> NewUserManager(std::shared_ptr<quor::Instance> iam) {
  return std::make_shared<UserManager>(std::move(iam));
}

InitUserManagerResult InitUserManager(std::shared_ptr<quor::Instance> instance, const LoggerSource& log) {
  // Tested here because set-up calls the service through this handle at once.
  if (!instance) return {nullptr, quor::MakeError("the identity service is missing")};
  auto um = std::make_shared<UserManager>(std::move(instance));
  auto err = um->InitIamEnvironment(log);
  // The manager is returned even when set-up failed, so a non-null pointer does not show that
  // set-up finished; the error has to be checked as well.
  return {std::move(um), std::move(err)};
}

// The result shares ownership with `um`, and a null manager gives a null result.
std::shared_ptr<IdentityCalls> CallsOf(std::shared_ptr<UserManager> um) { return um; }

}  // namespace torvane::user
