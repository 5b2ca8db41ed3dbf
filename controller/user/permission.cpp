/*
 * Decides what an account may do, starting from one table of permission points from which the role
 * grants are taken. A permission is built by `newAccountPermissionFor` with its subject role, and
 * `ScopeToRoot` then adds what the role held in one root allows. `HasAccess` is the test that the
 * other access questions rest on. The free functions at the end take a pointer and treat null as
 * an account without rights. The viewer group's list of roots is also written to and read from
 * JSON here.
 */
#include "controller/user/permission.hpp"

#include <nlohmann/json.hpp>

#include "common/errormng/errormng.hpp"

namespace torvane::user {
namespace {

// Name, scope, operation; the order is the published one.
constexpr const char* kPoints[][3] = {
    {"situation.read", "situation", "read"},   {"situation.export", "situation", "export"},
    {"scan.read", "scan", "read"},             {"scan.export", "scan", "export"},
    {"scan.run", "scan", "run"},               {"event.read", "event", "read"},
    {"event.write", "event", "write"},         {"event.export", "event", "export"},
    {"notify.read", "notify", "read"},         {"notify.write", "notify", "write"},
    {"audit.read", "audit", "read"},           {"audit.export", "audit", "export"},
    {"log.read", "log", "read"},               {"log.export", "log", "export"},
    {"log.write", "log", "write"},             {"logparser.read", "logparser", "read"},
    {"logparser.write", "logparser", "write"}, {"node.read", "node", "read"},
};

// Holds the read point of every scope in `kPoints`. It is a separate list, so a new scope reaches
// viewers only when its read point is added here, spelled as in the table.
constexpr const char* kViewerPoints[] = {"situation.read", "scan.read",  "event.read",     "notify.read",
                                         "audit.read",     "log.read",   "logparser.read", "node.read"};

// 9999-12-31T23:59:59Z.
constexpr int64_t kEndOfTime = 253402300799;

}  // namespace

std::vector<permissionPoint> AllPermissionPoints() {
  std::vector<permissionPoint> out;
  out.reserve(std::size(kPoints));
  for (const auto& p : kPoints) out.push_back({p[0], p[1], p[2]});
  return out;
}

// Builds the form used in the table's first column: "scan" and "run" give "scan.run".
std::string AccessKey(std::string_view scope, std::string_view operation) {
  std::string key(scope);
  key += '.';
  key += operation;
  return key;
}

// Takes the whole table, so a row added to `kPoints` is granted to network admins without further
// change.
std::vector<std::string> networkAdminGrants() {
  std::vector<std::string> out;
  for (const auto& p : kPoints) out.emplace_back(p[0]);
  return out;
}

std::vector<std::string> viewerGrants() { return {std::begin(kViewerPoints), std::end(kViewerPoints)}; }

// The keys are group names and not role values; `grantsForRole` translates between the two.
std::vector<RoleGrant> defaultRoleGrants() { return {{"admin", networkAdminGrants()}, {"viewer", viewerGrants()}}; }

std::vector<std::string> DefaultGroups() { return {"viewer"}; }

// Narrower than the neighbouring lists: "admin" has default grants but is not grantable, and
// "viewer-x" is refused although `IsViewerGroup` accepts it.
bool grantableGroup(std::string_view name) {
  for (const auto& g : DefaultGroups())
    if (g == name) return true;
  return false;
}

// Matches "viewer" itself or the seven-character prefix "viewer-", so "viewer-a" passes and
// "viewers" does not.
bool IsViewerGroup(std::string_view name) {
  return name == "viewer" || (name.size() >= 7 && name.substr(0, 7) == "viewer-");
}

std::string encodeViewerGroupMeta(const std::vector<std::string>* rootIDs) {
  nlohmann::json j;
  // A null pointer is written as null and an empty list as []. `ViewerGroupRootIDs` reads both
  // back as an empty list.
  j["rootIDs"] = rootIDs ? nlohmann::json(*rootIDs) : nlohmann::json(nullptr);
  // Compact output. With `replace`, bytes that are not valid UTF-8 become the replacement
  // character, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Never reports a failure: empty, malformed or differently shaped metadata gives an empty list,
// which a caller cannot tell from a group without roots.
std::vector<std::string> ViewerGroupRootIDs(std::string_view metadata) {
  if (metadata.empty()) return {};
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value, tested
  // next.
  auto j = nlohmann::json::parse(metadata, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("rootIDs");
  if (it == j.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // A null member reads as an empty text; any other kind makes the record unreadable.
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    // One wrong member voids the whole list: ["a", 5] gives nothing, not "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A service admin gets an empty list here, as does an unknown role; `ScopeToRoot` gives the
// service admin its access by a flag instead.
std::vector<std::string> grantsForRole(std::string_view role) {
  std::string_view group;
  if (role == RoleViewer)
    group = "viewer";
  else if (role == RoleNetworkAdmin)
    group = "admin";
  else
    return {};
  // The loop keeps the returned temporary alive, so its grants can be moved out without touching
  // shared data.
  for (auto& g : defaultRoleGrants())
    if (g.Group == group) return std::move(g.Grants);
  return {};
}

// One range from the Unix epoch to the end of the year 9999, occurring once, stands for a grant
// without a time limit.
quor::TimeControl permanentTimeControl() {
  quor::TimeControl tc;
  tc.TimeRanges.push_back({quor::Time::Unix(0), quor::Time::Unix(kEndOfTime)});
  tc.Frequency = quor::RepeatFrequencyOnlyOnce;
  return tc;
}

bool AccountPermission::HasAccess(std::string_view point) const {
  // The flag answers yes to any text, even one that is not in `kPoints`, and without the point
  // being stored.
  return superAdminAll_ || accesses_.count(std::string(point)) > 0;
}

// One held point is enough. An empty list gives false, even for an account that has every access.
bool AccountPermission::HasAnyAccess(const std::vector<std::string>& points) const {
  for (const auto& p : points)
    if (HasAccess(p)) return true;
  return false;
}

quor::Err AccountPermission::RequireAccess(std::string_view point) const {
  if (HasAccess(point)) return {};
  return errormng::NewError("shared.auth.permission_denied");
}

// Lists stored points only. Access that comes from the `superAdminAll_` flag does not show here,
// so use `HasAccess` to decide.
std::vector<std::string> AccountPermission::Accesses() const { return {accesses_.begin(), accesses_.end()}; }

void AccountPermission::ScopeToRoot(std::string rootID, Role rootRole) {
  RootID = std::move(rootID);
  RootRole = std::move(rootRole);
  rootScoped_ = true;
  // With no role the permission still counts as scoped to the root but gains no points, and the
  // write flag keeps its former value.
  if (RootRole.empty()) return;
  canRootWrite_ = RootRole == RoleNetworkAdmin;
  if (RootRole == RoleServiceAdmin) {
    superAdminAll_ = true;
  } else {
    // Adds to the points already held and removes none, so scoping a second time leaves the points
    // of both roles.
    for (auto& p : grantsForRole(RootRole)) accesses_.insert(std::move(p));
  }
}

bool AccountPermission::CanManageTarget(const AccountPermission* target) const {
  // Only a super admin may manage others, and a super admin is never a valid target, not even for
  // itself. A null target is refused.
  return target && !target->IsSuperAdmin && IsSuperAdmin;
}

bool AccountPermission::IsSelf(std::string_view accountID) const { return Account && Account->ID == accountID; }

bool HasAccess(const AccountPermission* p, std::string_view point) { return p && p->HasAccess(point); }
bool HasAnyAccess(const AccountPermission* p, const std::vector<std::string>& points) {
  return p && p->HasAnyAccess(points);
}
quor::Err RequireAccess(const AccountPermission* p, std::string_view point) {
  // A null permission gives the same error code as a missing point, so the code does not tell the
  // two apart.
  return p ? p->RequireAccess(point) : errormng::NewError("shared.auth.permission_denied");
}
std::string ActiveRoot(const AccountPermission* p) { return p ? p->ActiveRoot() : std::string(); }
std::string RoleInRoot(const AccountPermission* p) { return p ? p->RoleInRoot() : std::string(); }
bool HasRoot(const AccountPermission* p) { return p && p->HasRoot(); }
bool CanRootWrite(const AccountPermission* p) { return p && p->CanRootWrite(); }
void SetSuperService(AccountPermission* p, bool super) {
  if (p) p->SetSuperService(super);
}
bool IsSuperService(const AccountPermission* p) { return p && p->IsSuperService(); }
std::vector<std::string> Accesses(const AccountPermission* p) { return p ? p->Accesses() : std::vector<std::string>{}; }
bool CanListUsers(const AccountPermission* p) { return p && p->CanListUsers(); }
bool CanManageUsers(const AccountPermission* p) { return p && p->CanManageUsers(); }
bool CanManageTarget(const AccountPermission* p, const AccountPermission* target) {
  return p && p->CanManageTarget(target);
}
bool CanChangeRole(const AccountPermission* p, const AccountPermission* target) {
  return p && p->CanChangeRole(target);
}
bool IsSelf(const AccountPermission* p, std::string_view accountID) { return p && p->IsSelf(accountID); }
bool CanSelfService(const AccountPermission* p, std::string_view accountID) {
  return p && p->CanSelfService(accountID);
}

// Sets identity and role only. No points are loaded here, so the role alone does not make
// `HasAccess` true.
AccountPermission newAccountPermissionFor(std::shared_ptr<const quor::Account> account, Role role) {
  AccountPermission p;
  p.IsSuperAdmin = account && account->ServiceAdmin;
  p.Role_ = std::move(role);
  // The service-admin flag goes before the given role, and an empty role falls back to the plain
  // user. A service admin passed in as viewer gets SubjectRole RoleServiceAdmin while `Role_`
  // stays viewer.
  p.SubjectRole = p.IsSuperAdmin ? RoleServiceAdmin : !p.Role_.empty() ? p.Role_ : SubjectRoleUser;
  // Moved last, because the flag above is read through `account`. A null account is accepted and
  // is simply no super admin.
  p.Account = std::move(account);
  return p;
}

}  // namespace torvane::user
