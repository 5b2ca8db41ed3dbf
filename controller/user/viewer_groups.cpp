// Viewer groups: the group "viewer" and the groups named "viewer-...", each
// tied in its metadata to a set of root networks. Membership makes an account
// a viewer account-wide; the roots limit which root roles a caller who is no
// service administrator sees in account administration.
#include <openssl/evp.h>

#include <algorithm>

#include "common/errormng/errormng.hpp"
#include "controller/user/account_admin.hpp"
#include "controller/user/user_manager.hpp"
#include "utils/contains.hpp"
#include "utils/text.hpp"

namespace torvane::user {
namespace {

// Members of a group beyond this many are not seen.
constexpr int64_t kMemberListLimit = 500;

// Reports a bad root list under the same code that validateViewerGroupName uses for a bad name;
// the field entry tells the two apart.
quor::Err rootIDsInvalid(const char* reason) {
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", "rootIds"), errormng::WithReason(reason)});
}

// The roots are decoded from the metadata at the time of the conversion, so a ViewerGroup is a
// snapshot and shows no later change to the group.
ViewerGroup toViewerGroup(const quor::Group& g) { return {g.GroupName, ViewerGroupRootIDs(g.Metadata), g.GroupMembers}; }

// As many entries, and every wanted one among them.
bool rootIDsEqual(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  return have.size() == want.size() &&
         std::all_of(want.begin(), want.end(), [&](const std::string& id) { return util::Contains(have, id); });
}

}  // namespace

// Derives a repeatable name from the root ids. They are sorted first, so {"b", "a"} and {"a", "b"}
// are both hashed as "a,b" and yield the same name; repeated ids are not removed and change the
// hashed text. Changing the separator or the sorting would give the same roots another name.
std::string ViewerGroupPrefixFor(const std::vector<std::string>& rootIDs) {
  std::vector<std::string> sorted = rootIDs;
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) joined += ',';
    joined += sorted[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string name = "viewer-";
  // Eight digest bytes give 16 hex characters, high half first: a byte 0xA3 adds "a3". With the
  // prefix the name is 23 characters long.
  for (int i = 0; i < 8; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 0x0F];
  }
  return name;
}

// An empty error means that the name passed, so callers can return the result as it is when it
// tests true.
quor::Err validateViewerGroupName(std::string_view name) {
  if (IsViewerGroup(name)) return {};
  return errormng::NewError(
      "shared.request.param_invalid",
      {errormng::WithMeta("field", "name"),
       errormng::WithReason("a viewer group name must be \"viewer\" or start with \"viewer-\"")});
}

quor::Result<std::vector<ViewerGroup>> AccountAdmin::ListViewerGroups() {
  quor::GroupFilter filter;
  filter.Prefixes = {RoleViewer};
  auto listed = iam_->GroupList(filter, quor::GroupSort{}, quor::Page{0, 0});
  if (!listed) return toUserErr(listed.error());
  std::vector<ViewerGroup> out;
  // The prefix also finds names such as "viewers", which are no viewer groups.
  for (const auto& g : *listed)
    if (IsViewerGroup(g.GroupName)) out.push_back(toViewerGroup(g));
  return out;
}

// The name is checked before the lookup, so a group that is no viewer group cannot be listed
// through this method.
quor::Result<std::vector<std::string>> AccountAdmin::ViewerGroupMembers(const std::string& name) {
  if (auto e = validateViewerGroupName(name)) return e;
  quor::AccountFilter filter;
  filter.Groups = {name};
  auto listed = iam_->AccountList(filter, quor::AccountSort{}, quor::Page{0, kMemberListLimit});
  if (!listed) return toUserErr(listed.error());
  std::vector<std::string> ids;
  for (auto& a : listed->Accounts) ids.push_back(std::move(a.ID));
  return ids;
}

// Finds or creates: returns the name of the first listed group whose stored roots match, otherwise
// creates a group under a derived name. The match goes by stored roots and not by name, so a group
// that was given some other "viewer-" name is reused too.
quor::Result<std::string> AccountAdmin::ViewerGroupForRoots(const std::vector<std::string>& rootIDs) {
  if (rootIDs.empty()) return rootIDsInvalid("a viewer group needs at least one root id");
  std::vector<std::string> trimmed;
  for (const auto& id : rootIDs) {
    // The trimmed ids are the ones compared, hashed and stored below, so " r1" finds the group
    // made for "r1". A single blank id refuses the whole list.
    trimmed.emplace_back(util::TrimSpace(id));
    if (trimmed.back().empty()) return rootIDsInvalid("a viewer group needs at least one non-empty root id");
  }
  auto groups = ListViewerGroups();
  if (!groups) return groups.error();
  for (const auto& g : *groups)
    if (rootIDsEqual(g.RootIDs, trimmed)) return g.Name;
  std::string name = ViewerGroupPrefixFor(trimmed);
  // CreateViewerGroup refuses a permission without IsSuperAdmin, and this method receives none
  // from its caller, so it passes one of its own.
  AccountPermission asServiceAdmin;
  asServiceAdmin.IsSuperAdmin = true;
  auto created = CreateViewerGroup(&asServiceAdmin, name, trimmed);
  if (!created) return created.error();
  return name;
}

// There are three outcomes: an error when the lookup fails, an empty optional when there is no
// such group, and the converted group otherwise. Callers have to test both layers.
quor::Result<std::optional<ViewerGroup>> AccountAdmin::readViewerGroup(const std::string& name) {
  auto g = iam_->GroupGet(name);
  if (!g) return toUserErr(g.error());
  if (!*g) return std::optional<ViewerGroup>();
  return std::optional<ViewerGroup>(toViewerGroup(**g));
}

quor::Result<std::optional<ViewerGroup>> AccountAdmin::CreateViewerGroup(const AccountPermission* perm,
                                                                        const std::string& name,
                                                                        const std::vector<std::string>& rootIDs) {
  if (!perm || !perm->IsSuperAdmin) return denied();
  // Trimming comes before the check, so " viewer-x " is accepted and created as "viewer-x". The
  // same trimmed name must be used for reading the group back.
  std::string trimmed(util::TrimSpace(name));
  if (auto e = validateViewerGroupName(trimmed)) return e;
  if (auto e = um_->AccountGroupCreate(trimmed, encodeViewerGroupMeta(&rootIDs))) return e;
  return readViewerGroup(trimmed);
}

quor::Result<std::optional<ViewerGroup>> AccountAdmin::SetViewerGroupRoots(const AccountPermission* perm,
                                                                          const std::string& name,
                                                                          const std::vector<std::string>& rootIDs) {
  if (!perm) return denied();
  if (auto e = validateViewerGroupName(name)) return e;
  if (!perm->IsSuperAdmin) {
    auto managed = managedRoots(perm->Account.get());
    for (const auto& id : rootIDs)
      if (!util::Contains(managed, id)) return denied();
  }
  // The new metadata is encoded from rootIDs alone, without reading the old roots, so callers pass
  // the complete list and not just additions.
  if (auto e = toUserErr(iam_->GroupMetadataUpdate(name, encodeViewerGroupMeta(&rootIDs)))) return e;
  return readViewerGroup(name);
}

// Membership makes an account a viewer, so changing it is account
// administration: a service administrator's right.
quor::Err AccountAdmin::AddViewerGroupMembers(const AccountPermission* perm, const std::string& name,
                                             const std::vector<std::string>& accountIDs) {
  // The right is tested before the name, so a caller without it gets the same refusal for a good
  // name and a bad one.
  if (!CanManageUsers(perm)) return denied();
  if (auto e = validateViewerGroupName(name)) return e;
  return um_->AccountJoinGroup(name, accountIDs);
}

quor::Err AccountAdmin::RemoveViewerGroupMembers(const AccountPermission* perm, const std::string& name,
                                                const std::vector<std::string>& accountIDs) {
  if (!CanManageUsers(perm)) return denied();
  // Keeps this call to viewer groups: a name such as "editors" is turned down here and does not
  // reach AccountLeaveGroup.
  if (auto e = validateViewerGroupName(name)) return e;
  return AccountLeaveGroup(name, accountIDs);
}

// Membership covers a whole group, so leaving a group tied to r1 and r2 on account of r1 gives up
// r2 through that group as well. The first error ends the loop, and groups left before it stay
// left.
quor::Err AccountAdmin::LeaveViewerGroupsForRoot(const std::string& accountID, const std::string& rootID) {
  auto groups = ListViewerGroups();
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    if (!util::Contains(g.RootIDs, rootID)) continue;
    auto members = ViewerGroupMembers(g.Name);
    if (!members) return members.error();
    if (!util::Contains(*members, accountID)) continue;
    if (auto e = AccountLeaveGroup(g.Name, {accountID})) return e;
  }
  return {};
}

// Collects the union of the roots of the account's viewer groups: groups with {r1, r2} and {r2,
// r3} give r1, r2 and r3. The set is cleared first, so a null account or a failed name lookup
// leaves it empty instead of holding old entries.
quor::Err AccountAdmin::viewerGroupRoots(const quor::Account* account, std::set<std::string>* roots) {
  roots->clear();
  if (!account) return {};
  std::vector<std::string> names;
  if (auto e = um_->viewerGroupNamesOf(account, &names)) return e;
  for (const auto& name : names) {
    auto g = iam_->GroupGet(name);
    if (!g || !*g) continue;  // a group that cannot be read adds nothing
    for (auto& id : ViewerGroupRootIDs((*g)->Metadata)) roots->insert(std::move(id));
  }
  return {};
}

}  // namespace torvane::user
