// The service's permission model: the 18 permission points that guard the
// management API, the points each role receives, viewer-group names, and
// `AccountPermission`, what one caller may do account-wide or in one root.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/identity_records.hpp"

namespace torvane::user {

struct permissionPoint {
  std::string Name;  // Scope "." Operation
  std::string Scope;
  std::string Operation;
};

// A new copy of the fixed table, in table order.
std::vector<permissionPoint> AllPermissionPoints();

// The key of an access granted under (scope, operation).
std::string AccessKey(std::string_view scope, std::string_view operation);

// All 18 points, in table order.
std::vector<std::string> networkAdminGrants();
// The 8 read points.
std::vector<std::string> viewerGrants();

struct RoleGrant {
  std::string Group;
  std::vector<std::string> Grants;
};
// "admin" -> networkAdminGrants, "viewer" -> viewerGrants.
std::vector<RoleGrant> defaultRoleGrants();

// The groups set-up creates: ["viewer"].
std::vector<std::string> DefaultGroups();
bool grantableGroup(std::string_view name);

// "viewer" exactly, or at least 7 characters beginning "viewer-".
bool IsViewerGroup(std::string_view name);

// {"rootIDs":[...]} or {"rootIDs":null} without a list.
std::string encodeViewerGroupMeta(const std::vector<std::string>* rootIDs);
// The root identifiers of a viewer group's metadata; none when unreadable.
std::vector<std::string> ViewerGroupRootIDs(std::string_view metadata);

using Role = std::string;
inline constexpr const char* RoleServiceAdmin = "serviceAdmin";
inline constexpr const char* RoleNetworkAdmin = "networkAdmin";
inline constexpr const char* RoleViewer = "viewer";
inline constexpr const char* RoleMember = "member";  // shown for no role
inline constexpr const char* SubjectRoleUser = "user";

// A new list each call: "viewer" and "networkAdmin" get their points, any other role none.
std::vector<std::string> grantsForRole(std::string_view role);

// The window of every access set-up creates: the Unix epoch to 9999-12-31 23:59:59 UTC, once.
quor::TimeControl permanentTimeControl();

// What a caller may do. Built fresh for each request and owned by it.
class AccountPermission {
 public:
  std::shared_ptr<const quor::Account> Account;
  Role Role_;                // account-wide: "viewer" or empty
  bool IsSuperAdmin = false;  // the account's service-administrator flag
  std::string SubjectRole;   // as an audit subject: "serviceAdmin", "viewer" or "user"
  std::string RootRole;      // role in RootID; empty account-wide or without a role
  std::string RootID;        // empty account-wide

  bool HasAccess(std::string_view point) const;
  bool HasAnyAccess(const std::vector<std::string>& points) const;
  quor::Err RequireAccess(std::string_view point) const;
  const std::string& ActiveRoot() const { return RootID; }
  const std::string& RoleInRoot() const { return RootRole; }
  bool HasRoot() const { return !RootRole.empty(); }
  bool CanRootWrite() const { return canRootWrite_; }
  void SetSuperService(bool super) { superService_ = super; }
  bool IsSuperService() const { return superService_; }
  // The granted names in no fixed order; a service administrator's every-point
  // grant is not expanded.
  std::vector<std::string> Accesses() const;
  bool CanListUsers() const { return IsSuperAdmin; }
  bool CanManageUsers() const { return IsSuperAdmin; }
  bool CanManageTarget(const AccountPermission* target) const;
  bool CanChangeRole(const AccountPermission* target) const { return CanManageTarget(target); }
  bool IsSelf(std::string_view accountID) const;
  bool CanSelfService(std::string_view accountID) const { return IsSelf(accountID); }

  // Scopes the permission to `rootID`, where the account holds `rootRole`
  // ("" for none): the role's points there, every point for a service administrator.
  void ScopeToRoot(std::string rootID, Role rootRole);

  bool RootScoped() const { return rootScoped_; }
  bool SuperAdminAll() const { return superAdminAll_; }

 private:
  friend class UserManager;

  std::set<std::string> accesses_;
  bool rootScoped_ = false;
  bool canRootWrite_ = false;
  bool superService_ = false;
  bool superAdminAll_ = false;
};

using PermissionPtr = std::shared_ptr<AccountPermission>;

// The checks on a permission that may be missing: false or empty then, and
// SetSuperService does nothing.
bool HasAccess(const AccountPermission* p, std::string_view point);
bool HasAnyAccess(const AccountPermission* p, const std::vector<std::string>& points);
quor::Err RequireAccess(const AccountPermission* p, std::string_view point);
std::string ActiveRoot(const AccountPermission* p);
std::string RoleInRoot(const AccountPermission* p);
bool HasRoot(const AccountPermission* p);
bool CanRootWrite(const AccountPermission* p);
void SetSuperService(AccountPermission* p, bool super);
bool IsSuperService(const AccountPermission* p);
std::vector<std::string> Accesses(const AccountPermission* p);
bool CanListUsers(const AccountPermission* p);
bool CanManageUsers(const AccountPermission* p);
bool CanManageTarget(const AccountPermission* p, const AccountPermission* target);
bool CanChangeRole(const AccountPermission* p, const AccountPermission* target);
bool IsSelf(const AccountPermission* p, std::string_view accountID);
bool CanSelfService(const AccountPermission* p, std::string_view accountID);

// A permission with the account-wide fields: the account, `role` (from
// RoleOf), its service-administrator flag and its audit-subject role.
AccountPermission newAccountPermissionFor(std::shared_ptr<const quor::Account> account, Role role);

}  // namespace torvane::user
