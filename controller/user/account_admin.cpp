// Account administration: listing with filters and paging, one account,
// creation (optionally as a viewer), update of role, MFA requirement and
// password, and deletion. Only a service administrator manages accounts, and
// no service administrator is managed through these calls.
#include <algorithm>
#include <limits>

#include "common/errormng/errormng.hpp"
#include "controller/user/account_admin.hpp"
#include "controller/user/user_manager.hpp"
#include "utils/contains.hpp"
#include "utils/text.hpp"
#include "utils/unicode_case.hpp"

namespace torvane::user {
namespace {

constexpr int64_t kDefaultPageSize = 20;

// The account's roles per held root pass the wanted set; a service
// administrator passes as "serviceAdmin", an account without roots as "".
bool matchesRoleFilter(const quor::Account& a, const std::set<Role>& want) {
  // Decided before the held roots are looked at, so a service administrator who also holds a root
  // as viewer is not found by a filter for "viewer".
  if (a.ServiceAdmin) return want.count(RoleServiceAdmin) > 0;
  auto held = rootsHeldByOf(&a);
  if (held.empty()) return want.count("") > 0;
  // One fitting root is enough. Role text that namedRole empties counts as "", so a wanted "" also
  // finds accounts that hold a root under some other role.
  return std::any_of(held.begin(), held.end(),
                     [&](const std::string& root) { return want.count(namedRole(rootRoleOf(&a, root))) > 0; });
}

}  // namespace

bool matchesKeyword(const quor::Account& a, std::string_view keyword) {
  if (keyword.empty()) return true;
  if (keyword.find('\0') != std::string_view::npos) return false;
  // The candidates are pointers into the account, so nothing is copied, and they hold only as long
  // as `a` does.
  std::vector<const std::string*> candidates = {&a.Username, &a.Email, &a.Phone_.Number};
  if (a.WeChat) candidates.push_back(&a.WeChat->Nickname);
  if (a.Google) {
    candidates.push_back(&a.Google->Name);
    candidates.push_back(&a.Google->Email);
  }
  if (a.Apple) candidates.push_back(&a.Apple->Email);
  return std::any_of(candidates.begin(), candidates.end(), [&](const std::string* c) {
    // Only the candidate is lowered here. A keyword with a capital, such as "Ann", would not be
    // found in "ann", which is why ListAccounts lowers it beforehand.
    return !c->empty() && util::UnicodeLower(*c).find(keyword) != std::string::npos;
  });
}

Role namedRole(std::string_view role) {
  // "serviceAdmin" is emptied as well, because that role belongs to the account as a whole and not
  // to one root.
  if (role == RoleViewer || role == RoleNetworkAdmin) return Role(role);
  return {};
}

// `um` has been moved from by the time iam_ is set, so the instance is taken through um_. This
// relies on um_ being declared before iam_ in the class.
AccountAdmin::AccountAdmin(std::shared_ptr<UserManager> um) : um_(std::move(um)), iam_(um_->Instance()) {}

quor::Err AccountAdmin::denied() { return errormng::NewError("shared.auth.permission_denied"); }

quor::Result<std::vector<quor::Account>> AccountAdmin::AccountList() {
  auto r = iam_->AccountList(quor::AccountFilter{}, quor::AccountSort{}, quor::Page{0, 0});
  if (!r) return toUserErr(r.error());
  // The explicit move is needed because Accounts is a member of the answer and not a local
  // variable; without it the whole list would be copied.
  return std::move(r->Accounts);
}

quor::Err AccountAdmin::AccountDelete(const std::string& accountID) {
  // toUserErr turns an empty error into an empty error, so success passes through unchanged here
  // and in the calls below.
  return toUserErr(iam_->AccountDelete(accountID));
}

quor::Err AccountAdmin::AccountPasswordSet(const std::string& accountID, const std::string& newPassword,
                                          bool allowOverwrite) {
  return toUserErr(iam_->AccountPasswordSet(accountID, newPassword, allowOverwrite));
}

quor::Err AccountAdmin::AccountSetMFA(const std::string& accountID, bool enabled) {
  return um_->MFARequirementSet(accountID, enabled);
}

quor::Err AccountAdmin::AccountLeaveGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) {
  if (accountIDs.empty()) return {};
  return toUserErr(iam_->AccountLeaveGroup(groupName, accountIDs));
}

// The first match wins: service administrator, then a managed root, then a viewer group. An
// account that manages one root and views another is therefore a network administrator, and
// changeRole receives that as its starting role.
BusinessRole AccountAdmin::businessesRole(const quor::Account* account) {
  if (!account) return {};
  if (account->ServiceAdmin) return {RoleServiceAdmin, true};
  if (!managedRoots(account).empty()) return {RoleNetworkAdmin, true};
  std::vector<std::string> names;
  if (!um_->viewerGroupNamesOf(account, &names) && !names.empty()) return {RoleViewer, true};
  return {};
}

// A missing permission or account gives an empty set and no error, so the rows built from it carry
// no roles.
quor::Result<VisibleRootSet> AccountAdmin::callerVisibleRoots(const AccountPermission* perm) {
  VisibleRootSet out;
  if (!perm || !perm->Account) return out;
  if (perm->Account->ServiceAdmin) {
    out.All = true;
    return out;
  }
  // Afresh: the permission's copy may predate a change of the caller's groups.
  auto caller = um_->AccountByID(perm->Account->ID);
  if (!caller) return caller.error();
  // The set is filled in place and may be partly filled on an error; returning the error drops it,
  // so no caller works with half a set.
  if (auto e = viewerGroupRoots(&*caller, &out.IDs)) return e;
  return out;
}

ManagedUser AccountAdmin::toManagedUserVisible(const AccountPermission* perm, const quor::Account& a,
                                              const VisibleRootSet* visible) {
  ManagedUser u;
  u.AccountID = a.ID;
  u.Username = a.Username;
  u.Email = a.Email;
  u.Phone_ = a.Phone_;
  u.Totp = a.Totp;
  u.MfaEnabled = a.MfaEnabled;
  u.CreatedAt = a.CreatedAt.sec;
  u.Apple = a.Apple.has_value();
  u.Google = a.Google.has_value();
  u.WeChat = a.WeChat.has_value();
  // Capped before the narrowing cast, so a size beyond 2147483647 gives that maximum instead of
  // wrapping to a negative count.
  u.PasskeyCount = static_cast<int32_t>(std::min<size_t>(a.Passkeys.size(), std::numeric_limits<int32_t>::max()));
  u.HasPassword = a.Password;
  // Stands in for the target in the two checks below. Only the flag is set, so they see neither
  // the target's account nor its role.
  AccountPermission target;
  target.IsSuperAdmin = a.ServiceAdmin;
  u.CanUpdate = u.CanDelete = CanManageTarget(perm, &target);
  u.CanChangeRole = CanChangeRole(perm, &target);
  u.IsSuperAdmin = a.ServiceAdmin;
  // Leaves before the roots are read: a service administrator's row has no Roles, even when the
  // account holds some.
  if (a.ServiceAdmin) return u;
  for (const auto& root : rootsHeldByOf(&a)) {
    // With r1 and r2 held and only r1 visible, the row shows r1 alone. A null `visible` or All set
    // keeps both.
    if (visible && !visible->All && !visible->IDs.count(root)) continue;
    auto role = rootRoleOf(&a, root);
    // The test is on the raw role, so a root held under a role other than the two named ones stays
    // in the row with an empty role.
    if (!role.empty()) u.Roles.push_back({root, namedRole(role)});
  }
  return u;
}

ManagedUser AccountAdmin::toManagedUser(const AccountPermission* perm, const quor::Account& account) {
  // Without a visible set the roles are not narrowed; creation and update answer with this form.
  return toManagedUserVisible(perm, account, nullptr);
}

// Filters, converts, sorts and cuts the page in memory over the full AccountList answer, so Total
// counts the matches before paging.
quor::Err AccountAdmin::ListAccounts(const AccountPermission* perm, const std::vector<Role>& want,
                                    const ManagedFilter& filter, ManagedPage* out) {
  *out = ManagedPage{};
  std::set<Role> wanted(want.begin(), want.end());
  auto accounts = AccountList();
  // Set before the listing's error is examined; below that return, a failed listing would answer 0
  // for both.
  out->Page = filter.Page < 1 ? 1 : filter.Page;
  out->PageSize = filter.PageSize < 1 ? kDefaultPageSize : filter.PageSize;
  if (!accounts) return accounts.error();
  std::string root(util::TrimSpace(filter.RootID));
  // Read once for all rows, since it can cost calls to the identity service.
  auto visible = callerVisibleRoots(perm);
  if (!visible) return visible.error();
  // Brings the keyword into the form matchesKeyword expects: " Ann " becomes "ann", and one of
  // blanks only becomes empty and matches every account.
  std::string keyword = util::UnicodeLower(util::TrimSpace(filter.Keyword));

  std::vector<ManagedUser> rows;
  for (const auto& a : *accounts) {
    // No wanted roles means no filter, which differs from a wanted "", which asks for accounts
    // without a named role.
    if (!wanted.empty() && !matchesRoleFilter(a, wanted)) continue;
    if (!matchesKeyword(a, keyword)) continue;
    if (!root.empty() && !util::Contains(rootsHeldByOf(&a), root)) continue;
    if (!filter.FilterMfaEnabled.empty() && !util::Contains(filter.FilterMfaEnabled, a.MfaEnabled)) continue;
    rows.push_back(toManagedUserVisible(perm, a, &*visible));
  }
  // The account ID breaks ties between equal user names. std::sort does not keep the order of
  // equals, so without it a row could change pages between two calls.
  std::sort(rows.begin(), rows.end(), [](const ManagedUser& x, const ManagedUser& y) {
    return x.Username != y.Username ? x.Username < y.Username : x.AccountID < y.AccountID;
  });

  out->Total = static_cast<int64_t>(rows.size());
  // (page - 1) * size, when it is representable.
  if (out->Page - 1 > std::numeric_limits<int64_t>::max() / out->PageSize) return {};
  int64_t start = (out->Page - 1) * out->PageSize;
  if (start >= out->Total) return {};
  // Page 3 of 45 rows at size 20 starts at 40 and takes min(20, 5) = 5 rows. Page 4 would start at
  // 60 and has already returned empty.
  int64_t count = std::min(out->PageSize, out->Total - start);
  out->Rows.assign(std::make_move_iterator(rows.begin() + start), std::make_move_iterator(rows.begin() + start + count));
  return {};
}

quor::Result<ManagedUser> AccountAdmin::GetManagedAccount(const AccountPermission* perm, const std::string& accountID) {
  auto account = um_->AccountByID(accountID);
  if (!account) return account.error();
  auto visible = callerVisibleRoots(perm);
  if (!visible) return visible.error();
  return toManagedUserVisible(perm, *account, &*visible);
}

quor::Result<ManagedUser> AccountAdmin::CreateAccount(const AccountPermission* perm, const std::string& username,
                                                     const std::string& password, const std::string& email,
                                                     const Role& role) {
  if (!CanManageUsers(perm)) return denied();
  if (!role.empty() && role != RoleViewer)
    return errormng::NewError("shared.request.param_invalid",
                              {errormng::WithMeta("field", "role"),
                               errormng::WithReason("role must be viewer here; networkAdmin is granted through the "
                                                    "root admin group")});
  std::string mail(util::TrimSpace(email));
  if (!mail.empty()) {
    // Finding an account is the failure here, and not-found is the one error that lets the
    // creation go on. Any other error leaves open whether the address is taken, so it ends the
    // call.
    auto holder = um_->AccountGet({.Email = mail});
    if (holder) return errormng::NewError("torvane.account.email_already_used");
    if (!IsAccountNotFound(holder.error())) return holder.error();
  }
  auto id = um_->AccountCreate(
      {.Username = username, .Password = password, .Email = mail, .SkipEmailVerification = true, .Enabled = true});
  if (!id) return id.error();
  if (!role.empty()) {
    // Creation and join are separate calls, so the account already exists when the join fails and
    // has to be deleted again. The caller gets the join's error if that works, otherwise an
    // internal error with the deletion's text.
    if (auto joinErr = um_->AccountJoinGroup(RoleViewer, {*id})) {
      auto rollbackErr = AccountDelete(*id);
      if (!rollbackErr) return joinErr;
      return errormng::NewError("shared.system.internal",
                                {errormng::WithReason("join role group failed and rollback failed: " +
                                                      rollbackErr.Text())});
    }
  }
  // Read back so that the row shows what the service now holds. The account stays if this read
  // fails.
  auto account = um_->AccountByID(*id);
  if (!account) return account.error();
  return toManagedUser(perm, *account);
}

quor::Result<AccountAdmin::Target> AccountAdmin::loadTarget(const AccountPermission* caller,
                                                          const std::string& accountID) {
  auto account = um_->AccountByID(accountID);
  if (!account) return account.error();
  // Refuses another service administrator for update and deletion alike; the caller's own account
  // passes and is judged by the calling method.
  if (account->ServiceAdmin && !IsSelf(caller, account->ID)) return denied();
  Target t;
  t.Role_ = businessesRole(&*account);
  t.Perm.IsSuperAdmin = account->ServiceAdmin;
  t.Perm.Role_ = t.Role_.Role_;
  // Has to come after the lines above, which still read the account that is moved away here.
  t.Perm.Account = std::make_shared<const quor::Account>(std::move(account).value());
  return t;
}

quor::Result<ManagedUser> AccountAdmin::UpdateAccount(const AccountPermission* perm, const std::string& accountID,
                                                     const std::optional<Role>& role,
                                                     const std::optional<bool>& mfaEnabled,
                                                     const std::optional<std::string>& password) {
  auto target = loadTarget(perm, accountID);
  if (!target) return target.error();
  if (target->Perm.IsSuperAdmin && IsSelf(perm, accountID)) {
    // A service administrator keeps its role, but may change its own MFA
    // requirement and password.
    if (role) return denied();
  } else if (!CanManageTarget(perm, &target->Perm)) {
    return denied();
  }
  if (role) {
    // A second condition on top of CanManageTarget. The service administrator's own account does
    // not get here, as its role change was refused above.
    if (!CanChangeRole(perm, &target->Perm)) return denied();
    if (auto e = changeRole(target->Perm, target->Role_.Role_, *role)) return e;
  }
  // Not undone when a later step fails.
  if (mfaEnabled)
    if (auto e = AccountSetMFA(accountID, *mfaEnabled)) return e;
  if (password)
    if (auto e = AccountPasswordSet(accountID, *password, true)) return e;
  auto account = um_->AccountByID(accountID);
  if (!account) return account.error();
  return toManagedUser(perm, *account);
}

// From "" to "viewer" joins the group and from "viewer" to "" leaves it. Since equal roles return
// at once, one call never does both.
quor::Err AccountAdmin::changeRole(const AccountPermission& target, const Role& from, const Role& to) {
  if (from == to) return {};
  const std::vector<std::string> ids = {target.Account->ID};
  if (to == RoleViewer)
    if (auto e = um_->AccountJoinGroup(RoleViewer, ids)) return e;
  // Network administration comes from the platform's root administrator
  // groups, not from here.
  if (from == RoleViewer) return AccountLeaveGroup(RoleViewer, ids);
  return {};
}

quor::Err AccountAdmin::DeleteAccount(const AccountPermission* perm, const std::string& accountID) {
  auto target = loadTarget(perm, accountID);
  if (!target) return target.error();
  // IsSelf is needed because loadTarget lets a service administrator's own account through; nobody
  // deletes their own account here.
  if (IsSelf(perm, accountID) || !CanManageTarget(perm, &target->Perm)) return denied();
  return AccountDelete(accountID);
}

}  // namespace torvane::user
