// Records of account administration and viewer groups. No API operation
// reaches them; they are the `UserManager`'s library side, ready for an
// administration interface.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/user/permission.hpp"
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

}  // namespace torvane::user
