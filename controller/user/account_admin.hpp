// Account administration and viewer groups: their records and the
// `AccountAdmin` that works them over the UserManager. No API operation
// reaches them; they are the identity side's library, ready for an
// administration interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/user/permission.hpp"
#include "controller/user/user_manager_fwd.hpp"
#include "hostapi/identity_records.hpp"

namespace torvane::user {

struct RoleInRoot {
  std::string RootID;
  Role Role_;  // "networkAdmin" or "viewer"
  friend bool operator==(const RoleInRoot&, const RoleInRoot&) = default;
};

// ("struct": the name is also the permission check RoleInRoot.)
using RootRoles = std::vector<struct RoleInRoot>;

// One administered account as the caller sees it.
struct ManagedUser {
  std::string AccountID;
  std::string Username;
  std::string Email;
  quor::Phone Phone_;
  bool Totp = false;
  bool MfaEnabled = false;
  int64_t CreatedAt = 0;  // seconds since the Unix epoch
  bool Apple = false;
  bool Google = false;
  bool WeChat = false;
  int32_t PasskeyCount = 0;
  bool HasPassword = false;
  bool CanUpdate = false;
  bool CanDelete = false;
  bool CanChangeRole = false;
  bool IsSuperAdmin = false;
  RootRoles Roles;  // in the roots the caller may see
};

// The listing filter; empty members do not filter.
struct ManagedFilter {
  int64_t Page = 0;  // from 1; below 1 means 1
  int64_t PageSize = 0;  // below 1 means 20
  std::string Keyword;
  std::vector<bool> FilterMfaEnabled;
  std::string RootID;
};

// One page of the listing. Page and PageSize are the corrected ones, also
// when the listing fails.
struct ManagedPage {
  std::vector<ManagedUser> Rows;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
};

// The role an administration row starts from; Found is false for none.
struct BusinessRole {
  Role Role_;
  bool Found = false;
};

// The roots whose roles a caller sees: every root, or those of the set.
struct VisibleRootSet {
  std::set<std::string> IDs;
  bool All = false;
};

struct ViewerGroup {
  std::string Name;
  std::vector<std::string> RootIDs;  // from the group's metadata
  int64_t Members = 0;
  friend bool operator==(const ViewerGroup&, const ViewerGroup&) = default;
};

// Whether the account matches a keyword that is already trimmed and
// lower-cased: its user name, e-mail address, phone number or bound
// identities' names and addresses contain it, compared in Unicode lower case.
// An empty keyword matches every account, one with a NUL character none.
bool matchesKeyword(const quor::Account& account, std::string_view keyword);

// "viewer" and "networkAdmin" kept, any other text emptied.
Role namedRole(std::string_view role);

// "viewer-" and 16 lower-case hexadecimal digits of the SHA-256 digest of
// the sorted identifiers joined by ",": the same for any order of one set.
std::string ViewerGroupPrefixFor(const std::vector<std::string>& rootIDs);

// None for a viewer-group name, else "shared.request.param_invalid" naming "name".
quor::Err validateViewerGroupName(std::string_view name);

// Account administration and viewer groups over the UserManager. No API
// operation reaches these; only a service administrator manages accounts.
class AccountAdmin {
 public:
  // `um` must not be null.
  explicit AccountAdmin(std::shared_ptr<UserManager> um);

  // ---- Accounts (account_admin.cpp) -------------------------------------------------------------
  quor::Result<std::vector<quor::Account>> AccountList();
  quor::Err AccountDelete(const std::string& accountID);
  quor::Err AccountPasswordSet(const std::string& accountID, const std::string& newPassword, bool allowOverwrite);
  quor::Err AccountSetMFA(const std::string& accountID, bool enabled);
  // An empty list makes no call.
  quor::Err AccountLeaveGroup(const std::string& groupName, const std::vector<std::string>& accountIDs);
  BusinessRole businessesRole(const quor::Account* account);
  quor::Result<VisibleRootSet> callerVisibleRoots(const AccountPermission* perm);
  // `visible` null: every root the account holds.
  ManagedUser toManagedUserVisible(const AccountPermission* perm, const quor::Account& account,
                                   const VisibleRootSet* visible);
  ManagedUser toManagedUser(const AccountPermission* perm, const quor::Account& account);
  // Fills `out` (the corrected page and size also on an error).
  quor::Err ListAccounts(const AccountPermission* perm, const std::vector<Role>& want, const ManagedFilter& filter,
                         ManagedPage* out);
  quor::Result<ManagedUser> GetManagedAccount(const AccountPermission* perm, const std::string& accountID);
  // `role` is empty or "viewer".
  quor::Result<ManagedUser> CreateAccount(const AccountPermission* perm, const std::string& username,
                                          const std::string& password, const std::string& email, const Role& role);
  quor::Result<ManagedUser> UpdateAccount(const AccountPermission* perm, const std::string& accountID,
                                          const std::optional<Role>& role, const std::optional<bool>& mfaEnabled,
                                          const std::optional<std::string>& password);
  quor::Err DeleteAccount(const AccountPermission* perm, const std::string& accountID);

  // ---- Viewer groups (viewer_groups.cpp) ---------------------------------------------------------
  quor::Result<std::vector<ViewerGroup>> ListViewerGroups();
  // The first 500 members' identifiers.
  quor::Result<std::vector<std::string>> ViewerGroupMembers(const std::string& name);
  // The group whose roots are exactly these, created when there is none.
  quor::Result<std::string> ViewerGroupForRoots(const std::vector<std::string>& rootIDs);
  quor::Result<std::optional<ViewerGroup>> CreateViewerGroup(const AccountPermission* perm, const std::string& name,
                                                             const std::vector<std::string>& rootIDs);
  quor::Result<std::optional<ViewerGroup>> SetViewerGroupRoots(const AccountPermission* perm, const std::string& name,
                                                               const std::vector<std::string>& rootIDs);
  quor::Err AddViewerGroupMembers(const AccountPermission* perm, const std::string& name,
                                  const std::vector<std::string>& accountIDs);
  quor::Err RemoveViewerGroupMembers(const AccountPermission* perm, const std::string& name,
                                     const std::vector<std::string>& accountIDs);
  // Takes the account out of every viewer group that names the root.
  quor::Err LeaveViewerGroupsForRoot(const std::string& accountID, const std::string& rootID);
  // The roots named by the account's viewer groups; the set so far with an error.
  quor::Err viewerGroupRoots(const quor::Account* account, std::set<std::string>* roots);

 private:
  struct Target {
    AccountPermission Perm;  // only the account, its business role and its flag
    BusinessRole Role_;
  };
  quor::Result<Target> loadTarget(const AccountPermission* caller, const std::string& accountID);
  quor::Err changeRole(const AccountPermission& target, const Role& from, const Role& to);
  quor::Result<std::optional<ViewerGroup>> readViewerGroup(const std::string& name);
  // The refusal of every administration call, which names no point.
  static quor::Err denied();

  std::shared_ptr<UserManager> um_;
  std::shared_ptr<quor::Instance> iam_;
};

}  // namespace torvane::user
