// The controller's account administration and viewer groups (`AccountAdmin`
// over the `UserManager`), run against the host's identity service: listing, rights per
// caller, creation, update, deletion and what deletion leaves usable, and
// the viewer groups with their roots and members.
#include <atomic>
#include <climits>
#include <filesystem>
#include <gtest/gtest.h>

#include "controller/user/account_admin.hpp"
#include "controller/user/user_manager.hpp"
#include "errors/error.hpp"
#include "host/docdb_sqlite.hpp"
#include "host/identity/service.hpp"
#include "tests/kit/outbox.hpp"

namespace host::identity {
namespace {

using torvane::errors::CodeOf;
using torvane::user::ManagedFilter;
using torvane::user::ManagedPage;
using torvane::user::ManagedUser;
using torvane::user::PermissionPtr;
using torvane::user::Role;
using torvane::user::RootRoles;
using torvane::user::ViewerGroup;

// Every account here starts with this password: the seeded administrators, those made by `Make`,
// and the ones the creation test adds. `SignIn` takes it as its default, so only a test that
// changes a password has to pass another.
constexpr const char* kPassword = "pass-word-1";

}  // namespace
}  // namespace host::identity

namespace torvane::user {
// GoogleTest finds `PrintTo` through the namespace of the argument's type, so it has to stand in
// `torvane::user`; inside the anonymous namespace of the tests it would not be found, and a failed
// comparison would print less readably. That is why the test namespaces close above and open again
// below.
void PrintTo(const ViewerGroup& g, std::ostream* os) {
  *os << g.Name << " roots=" << ::testing::PrintToString(g.RootIDs) << " members=" << g.Members;
}
void PrintTo(const struct RoleInRoot& r, std::ostream* os) { *os << r.RootID << ":" << r.Role_; }
}  // namespace torvane::user

namespace host::identity {
namespace {

// Keeps the order of the rows, so comparing the result with a literal list checks the sorting as
// well as the selection.
std::vector<std::string> Names(const std::vector<ManagedUser>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Username);
  return out;
}

// The pointer points into `rows` and lasts only as long as that vector does. It is null when no
// row has the name; the callers dereference it at once, so they may only ask for accounts they
// know to be listed.
const ManagedUser* Row(const std::vector<ManagedUser>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.Username == name) return &r;
  return nullptr;
}

// Runs the controller's classes over a real identity service on an SQLite file in a directory of
// the test's own. `accounts_` works through `um_`, and `um_` through `svc_`; tests act through
// `accounts_` and check the effect through `svc_` or a fresh permission. The fixture shares its
// name with the class under test, so that class has to be written with its full namespace in here.
class AccountAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "iam-admin-XXXXXX").string();
    // `mkdtemp` overwrites the six X in place, so it needs the writable buffer of `tmpl` and not a
    // temporary or a constant.
    dir_ = ::mkdtemp(tmpl.data());
    Open();
    // An error value converts to true when there is an error, so ASSERT_FALSE and EXPECT_FALSE
    // around a call that returns one mean that the call succeeded. The same reading holds
    // throughout these tests.
    ASSERT_FALSE(svc_->SeedAdministrator("admin", "admin@torvane.local", kPassword));
    ASSERT_FALSE(um_->InitIamEnvironment());
    admin_ = Id("admin");
  }
  void TearDown() override {
    // Lets go in the reverse order of construction, and of the service before its directory is
    // removed. The overload with an error code keeps a failed removal from throwing out of the
    // tear-down.
    accounts_.reset();
    um_.reset();
    svc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // (Re)opens the service on the same file, as a restart does.
  void Open() {
    // The old service has to go before the same file is opened again, or two services would work
    // on one database. On the first call, from `SetUp`, all three pointers are still null and the
    // resets do nothing.
    accounts_.reset();
    um_.reset();
    svc_.reset();
    auto db = SqliteDocDB::Open(dir_ + "/torvane.db", "iam");
    ASSERT_TRUE(db.ok());
    IdentityOptions o;
    o.data_dir = dir_;
    o.password_cost = PasswordCost::Minimum();
    // The service reads its time from `now_`, which stands still until a test adds to it. The
    // lambda holds `this`, so the service must not outlive the fixture.
    o.clock = [this] { return quor::Time::Unix(now_.load()); };
    auto s = IdentityService::Create(*db, o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc_ = *s;
    // Two roots, and `a-lab` below `root-a`. The difference matters to the tests: rights on
    // `a-lab` are no role in a root. Each newly opened service is given the networks again.
    svc_->SetNetworks({{"root-a", "Root A", "", true, {}, "root-a"},
                       {"a-lab", "Lab", "root-a", false, {}, "root-a"},
                       {"root-b", "Root B", "", false, {}, "root-b"}});
    um_ = std::make_shared<torvane::user::UserManager>(svc_);
    accounts_ = std::make_shared<torvane::user::AccountAdmin>(um_);
  }

  // An empty string stands for an account that cannot be found, which lets tests use this as a
  // check of existence too.
  std::string Id(const std::string& username) {
    auto a = svc_->AccountGet({"", username, {"", ""}, ""});
    return a ? a->ID : std::string();
  }

  // An account with its scopes ({network, operation}) and groups.
  std::string Make(const std::string& username, const std::string& email = "",
                   const std::vector<std::pair<std::string, std::string>>& scopes = {},
                   const std::vector<std::string>& groups = {}) {
    auto id = svc_->AccountCreate({username, "", kPassword, email, "", true, std::nullopt, "", true});
    EXPECT_TRUE(id.ok()) << id.error().Text();
    std::vector<quor::NetworkScope> s;
    for (const auto& [net, op] : scopes) s.push_back({net, "", {op}, false});
    if (!s.empty()) {
      EXPECT_FALSE(svc_->SetNetworkScopes(*id, s));
    }
    for (const auto& g : groups) {
      // A group that is missing is made with no data, so it names no roots. A test that needs
      // roots must create the group before it calls `Make`, as the tests with `viewer-a` do; it is
      // then joined as it stands.
      if (!*svc_->GroupExists(g)) {
        EXPECT_TRUE(svc_->GroupCreate({g, "", "", ""}).ok());
      }
      EXPECT_FALSE(svc_->AccountJoinGroup(g, {*id}));
    }
    return *id;
  }

  // A failed lookup is recorded as a test failure and returns null, which the account calls take
  // as "no caller". Tests fetch the permission again after a change of role instead of relying on
  // one they got earlier.
  PermissionPtr Perm(const std::string& id) {
    auto p = um_->GetAccountPermission(id);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p ? *p : nullptr;
  }

  quor::TokenSet SignIn(const std::string& username, const std::string& password = kPassword) {
    // Starting the flow must succeed even for a wrong password or a name that no longer exists;
    // the refusal is expected only at the verify step. An empty token set means that verification
    // failed or gave no tokens, so callers check whether `AccessToken` is empty.
    auto flow = svc_->AuthFlowInit({{}, "", std::chrono::minutes(60), std::chrono::minutes(600), false, quor::CredentialUsernamePassword, username, std::nullopt, ""});
    EXPECT_TRUE(flow.ok());
    auto v = svc_->AuthFlowVerify({flow ? flow->FlowToken : "", password, "", "", "", "", "", ""});
    if (!v || !v->Step.Tokens) return {};
    return *v->Step.Tokens;
  }

  // The code of the newest message in the outbox.
  std::string LastCode() { return torvane::testkit::LastOutboxCode(dir_ + "/outbox"); }

  // Returns -1 when the group is missing or the lookup fails, so that an expected 0 proves the
  // group still exists and is empty.
  int64_t Members(const std::string& group) {
    auto g = svc_->GroupGet(group);
    return g && *g ? (*g)->GroupMembers : -1;
  }

  ManagedPage List(const PermissionPtr& caller, const std::vector<Role>& want, const ManagedFilter& f) {
    ManagedPage page;
    quor::Err e = accounts_->ListAccounts(caller.get(), want, f, &page);
    EXPECT_FALSE(e) << e.Text();
    return page;
  }

  std::string dir_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::shared_ptr<IdentityService> svc_;
  std::shared_ptr<torvane::user::UserManager> um_;
  std::shared_ptr<torvane::user::AccountAdmin> accounts_;
  std::string admin_;
};

TEST_F(AccountAdmin, ListingPagesOverTheFilteredAccountsSortedByName) {
  // Made from 24 down to 0, so rows in creation order would fail the check of the sorting. The
  // padding makes text order equal number order: unpadded, `user9` would sort after `user24`.
  for (int i = 24; i >= 0; --i) Make("user" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  auto admin = Perm(admin_);
  // With 25 matches, page 3 of 10 starts at row 20 and holds `user20` to `user24`. A page or size
  // of zero or less becomes page 1 or size 20; any other value is reported back as given, even
  // past the end. In the last case the start, (LLONG_MAX - 1) * 2, does not fit into 64 bits and
  // must give an empty page, not a wrapped offset.
  struct Case {
    int64_t page, size;
    int64_t wantPage, wantSize;
    size_t rows;
    std::string first;
  } cases[] = {
      {0, 0, 1, 20, 20, "user00"},         // unset paging: page 1 of 20
      {-3, -1, 1, 20, 20, "user00"},
      {3, 10, 3, 10, 5, "user20"},         // the last five
      {4, 10, 4, 10, 0, ""},               // past the end
      {1, LLONG_MAX, 1, LLONG_MAX, 25, "user00"},
      {LLONG_MAX, 2, LLONG_MAX, 2, 0, ""},  // a start that cannot be represented
  };
  for (const auto& c : cases) {
    ManagedFilter f;
    f.Page = c.page;
    f.PageSize = c.size;
    // Neither the name nor the address of the seeded administrator contains this word, so the
    // total is 25 and not 26. It stays 25 on pages without rows, as it counts matches and not the
    // rows returned.
    f.Keyword = "user";
    auto page = List(admin, {}, f);
    EXPECT_EQ(page.Total, 25) << c.page << "/" << c.size;
    EXPECT_EQ(page.Page, c.wantPage);
    EXPECT_EQ(page.PageSize, c.wantSize);
    ASSERT_EQ(page.Rows.size(), c.rows) << c.page << "/" << c.size;
    if (c.rows) {
      EXPECT_EQ(page.Rows[0].Username, c.first);
    }
    for (size_t i = 1; i < page.Rows.size(); ++i) EXPECT_LT(page.Rows[i - 1].Username, page.Rows[i].Username);
  }
}

TEST_F(AccountAdmin, ListingFilters) {
  Make("net-alice", "Alice.Oelund@Example.com", {{"root-a", "manage"}});
  // The scope and the address stay with the account under its new name: the cases below find it by
  // its role, its root and its old address.
  ASSERT_FALSE(svc_->AccountRename(Id("net-alice"), "net-\xC3\xA5lice"));  // net-ålice
  std::string bob = Make("view-bob", "bob@example.com", {{"root-b", "view"}});
  ASSERT_FALSE(svc_->AccountEnableMFA(bob));
  Make("lab-carol", "", {{"a-lab", "manage"}});  // below its root: holds no root
  Make("grp-dave", "", {}, {"viewer"});
  auto admin = Perm(admin_);
  const std::string alice = "net-\xC3\xA5lice";
  // The role filter goes by roles held in roots. `grp-dave` is in a viewer group that names no
  // roots, and `lab-carol` manages only a network below a root, so both are listed under the empty
  // role and not as viewer or network administrator. An empty list of roles filters nothing, which
  // differs from a list holding the empty role.
  struct Case {
    const char* name;
    std::vector<Role> want;
    std::string keyword, root;
    std::vector<bool> mfa;
    std::vector<std::string> rows;
  } cases[] = {
      {"everything", {}, "", "", {}, {"admin", "grp-dave", "lab-carol", alice, "view-bob"}},
      {"service administrators", {"serviceAdmin"}, "", "", {}, {"admin"}},
      {"no role: no root and no service administrator", {""}, "", "", {}, {"grp-dave", "lab-carol"}},
      {"network administrators", {"networkAdmin"}, "", "", {}, {alice}},
      {"viewers in a root", {"viewer"}, "", "", {}, {"view-bob"}},
      {"two roles", {"viewer", "serviceAdmin"}, "", "", {}, {"admin", "view-bob"}},
      {"keyword in an address, blanks and capitals", {}, "  OELUND ", "", {}, {alice}},
      {"keyword in Unicode capitals", {}, "NET-\xC3\x85L", "", {}, {alice}},  // NET-ÅL
      {"keyword in the e-mail domain", {}, "example.COM", "", {}, {alice, "view-bob"}},
      {"keyword with a NUL matches nothing", {}, std::string("b\0b", 3), "", {}, {}},
      {"root filter", {}, "", " root-a ", {}, {alice}},
      {"root filter below a root", {}, "", "a-lab", {}, {}},
      {"MFA on", {}, "", "", {true}, {"view-bob"}},
      {"MFA off", {}, "", "", {false}, {"admin", "grp-dave", "lab-carol", alice}},
      {"every filter at once", {"viewer"}, "bob", "root-b", {true}, {"view-bob"}},
  };
  for (const auto& c : cases) {
    ManagedFilter f;
    // The keyword with a NUL is built with an explicit length. Cut at the NUL it would be just "b"
    // and would match `view-bob`, where no row is expected.
    f.Keyword = c.keyword;
    f.RootID = c.root;
    f.FilterMfaEnabled = c.mfa;
    auto page = List(admin, c.want, f);
    EXPECT_EQ(Names(page.Rows), c.rows) << c.name;
    // Paging is left unset and the five accounts fit on one page, so the total must equal the
    // number of rows.
    EXPECT_EQ(page.Total, static_cast<int64_t>(c.rows.size())) << c.name;
  }
}

TEST_F(AccountAdmin, RowsCarryTheCallersRightsAndTheRolesItMaySee) {
  std::string alice = Make("alice", "alice@example.com", {{"root-a", "manage"}, {"root-b", "view"}});
  std::string bob = Make("bob", "", {{"root-b", "manage"}});
  // A viewer whose group names root-a only.
  ASSERT_TRUE(svc_->GroupCreate({"viewer-a", "", "", R"({"rootIDs":["root-a"]})"}).ok());
  std::string vera = Make("vera", "", {}, {"viewer-a"});
  std::string plain = Make("plain");

  const RootRoles aliceAll = {{"root-a", "networkAdmin"}, {"root-b", "viewer"}};
  const RootRoles bobAll = {{"root-b", "networkAdmin"}};
  // Which roles a caller sees is separate from what it manages. `bob` manages `root-b` but is in
  // no viewer group, so he does not even see his own role there. `vera` sees through her group's
  // root only: of the two roles of `alice` she gets the one in `root-a`, and none of `bob`.
  struct Case {
    const char* caller;
    PermissionPtr perm;
    bool rights;  // update, delete, role change over accounts other than service administrators
    RootRoles aliceRoles, bobRoles;
  } cases[] = {
      {"service administrator", Perm(admin_), true, aliceAll, bobAll},
      {"network administrator in no viewer group", Perm(bob), false, {}, {}},
      {"viewer of root-a", Perm(vera), false, {{"root-a", "networkAdmin"}}, {}},
      {"account without a role", Perm(plain), false, {}, {}},
      {"no caller", nullptr, false, {}, {}},
  };
  for (const auto& c : cases) {
    auto page = List(c.perm, {}, ManagedFilter{});
    // Every caller, even none at all, is given all five accounts; the caller decides only the
    // roles and the rights shown in each row.
    ASSERT_EQ(page.Total, 5) << c.caller;
    for (const auto& r : page.Rows) {
      // The row of a service administrator shows no rights to anyone, itself included. Yet
      // `UpdateAccount` lets it change its own MFA setting and password, as a later test shows, so
      // these flags do not cover that case.
      bool want = c.rights && !r.IsSuperAdmin;
      EXPECT_EQ(r.CanUpdate, want) << c.caller << " over " << r.Username;
      EXPECT_EQ(r.CanDelete, want) << c.caller << " over " << r.Username;
      EXPECT_EQ(r.CanChangeRole, want) << c.caller << " over " << r.Username;
    }
    EXPECT_EQ(Row(page.Rows, "alice")->Roles, c.aliceRoles) << c.caller;
    EXPECT_EQ(Row(page.Rows, "bob")->Roles, c.bobRoles) << c.caller;
    EXPECT_TRUE(Row(page.Rows, "admin")->IsSuperAdmin);
    EXPECT_TRUE(Row(page.Rows, "admin")->Roles.empty());
    // One account: the same row as in the listing.
    auto one = accounts_->GetManagedAccount(c.perm.get(), alice);
    ASSERT_TRUE(one.ok()) << c.caller;
    EXPECT_EQ(one->Roles, c.aliceRoles) << c.caller;
    EXPECT_EQ(one->CanDelete, c.rights) << c.caller;
  }
  // The row's copy of the account.
  auto row = accounts_->GetManagedAccount(Perm(admin_).get(), alice);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Email, "alice@example.com");
  EXPECT_TRUE(row->HasPassword);
  EXPECT_EQ(row->CreatedAt, now_.load());
  EXPECT_FALSE(row->Totp || row->MfaEnabled || row->Apple || row->Google || row->WeChat);
  EXPECT_EQ(CodeOf(accounts_->GetManagedAccount(Perm(admin_).get(), "no-such-account").error()), "shared.account.not_found");
}

TEST_F(AccountAdmin, CreateChecksTheCallerTheRoleAndTheAddress) {
  Make("holder", "taken@example.com");
  std::string plain = Make("plain");
  auto admin = Perm(admin_);
  struct Case {
    const char* name;
    PermissionPtr caller;
    std::string username, email;
    Role role;
    std::string code, field;
  } cases[] = {
      {"no service administrator", Perm(plain), "new1", "", "", "shared.auth.permission_denied", ""},
      {"no caller", nullptr, "new2", "", "", "shared.auth.permission_denied", ""},
      {"network administrator role", admin, "new3", "", "networkAdmin", "shared.request.param_invalid", "role"},
      {"address of another account", admin, "new4", "  TAKEN@example.com ", "", "torvane.account.email_already_used",
       ""},
      {"user name taken", admin, "holder", "", "", "shared.account.already_exists", ""},
  };
  for (const auto& c : cases) {
    auto r = accounts_->CreateAccount(c.caller.get(), c.username, kPassword, c.email, c.role);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name;
    if (!c.field.empty()) {
      EXPECT_NE(r.error().Text().find(c.field), std::string::npos) << c.name;
    }
    // `holder` existed before the call, so its presence says nothing; for the other names an empty
    // id shows that the refusal came before anything was stored.
    if (c.username != "holder") {
      EXPECT_EQ(Id(c.username), "") << c.name << ": nothing is created";
    }
  }

  auto viewer = accounts_->CreateAccount(admin.get(), "vic", kPassword, " vic@example.com ", "viewer");
  ASSERT_TRUE(viewer.ok()) << viewer.error().Text();
  EXPECT_EQ(viewer->Username, "vic");
  EXPECT_EQ(viewer->Email, "vic@example.com");
  EXPECT_TRUE(viewer->CanDelete);
  EXPECT_EQ(Perm(viewer->AccountID)->Role_, "viewer");
  EXPECT_FALSE(SignIn("vic").AccessToken.empty());

  auto none = accounts_->CreateAccount(admin.get(), "nora", kPassword, "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(Perm(none->AccountID)->Role_, "");
}

TEST_F(AccountAdmin, UpdateChangesEachGivenFieldAndTheViewerMembership) {
  std::string target = Make("target");
  auto admin = Perm(admin_);
  // The steps run on one account and build on each other, so their order matters: MFA switched on
  // in the fourth is still on in the fifth, which changes only the role. An absent value leaves a
  // field alone, whereas `Role("")` is a given value and takes the account out of the viewer
  // group.
  struct Step {
    const char* name;
    std::optional<Role> role;
    std::optional<bool> mfa;
    std::optional<std::string> password;
    Role wantRole;
    bool wantMfa;
    int64_t viewerMembers;
  } steps[] = {
      {"nothing given", {}, {}, {}, "", false, 0},
      {"none to viewer joins", Role("viewer"), {}, {}, "viewer", false, 1},
      {"viewer to viewer changes nothing", Role("viewer"), {}, {}, "viewer", false, 1},
      {"MFA on", {}, true, {}, "viewer", true, 1},
      {"viewer to none leaves", Role(""), {}, {}, "", true, 0},
      {"MFA off and a password", {}, false, std::string("new-pass-word"), "", false, 0},
  };
  for (const auto& s : steps) {
    auto r = accounts_->UpdateAccount(admin.get(), target, s.role, s.mfa, s.password);
    ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().Text();
    EXPECT_EQ(r->MfaEnabled, s.wantMfa) << s.name;
    EXPECT_EQ(Perm(target)->Role_, s.wantRole) << s.name;
    EXPECT_EQ(Members("viewer"), s.viewerMembers) << s.name;
  }
  // The refusal of the old password alone could come from any broken sign-in; the success with the
  // new one on the next line rules that out.
  EXPECT_TRUE(SignIn("target", kPassword).AccessToken.empty());
  EXPECT_FALSE(SignIn("target", "new-pass-word").AccessToken.empty());
}

TEST_F(AccountAdmin, NoServiceAdministratorIsManagedAndNobodyDeletesItself) {
  ASSERT_FALSE(svc_->SeedAdministrator("admin2", "", kPassword));
  std::string admin2 = Id("admin2");
  std::string user = Make("user");
  std::string other = Make("other");
  auto admin = Perm(admin_);
  const std::string denied = "shared.auth.permission_denied";

  // Another service administrator: neither updated, demoted nor deleted.
  EXPECT_EQ(CodeOf(accounts_->UpdateAccount(admin.get(), admin2, {}, true, {}).error()), denied);
  EXPECT_EQ(CodeOf(accounts_->UpdateAccount(admin.get(), admin2, Role("viewer"), {}, {}).error()), denied);
  EXPECT_EQ(CodeOf(accounts_->DeleteAccount(admin.get(), admin2)), denied);
  // Itself: its MFA requirement and password, not its role, never deletion.
  EXPECT_EQ(CodeOf(accounts_->UpdateAccount(admin.get(), admin_, Role(""), {}, {}).error()), denied);
  auto self = accounts_->UpdateAccount(admin.get(), admin_, {}, true, std::string("admin-new-pw"));
  ASSERT_TRUE(self.ok()) << self.error().Text();
  EXPECT_TRUE(self->MfaEnabled);
  EXPECT_FALSE(self->CanDelete);
  EXPECT_EQ(CodeOf(accounts_->DeleteAccount(admin.get(), admin_)), denied);
  // An account that is no service administrator manages nobody, itself included.
  auto u = Perm(user);
  EXPECT_EQ(CodeOf(accounts_->UpdateAccount(u.get(), other, {}, true, {}).error()), denied);
  EXPECT_EQ(CodeOf(accounts_->UpdateAccount(u.get(), user, {}, true, {}).error()), denied);
  EXPECT_EQ(CodeOf(accounts_->DeleteAccount(u.get(), other)), denied);
  EXPECT_EQ(CodeOf(accounts_->DeleteAccount(u.get(), user)), denied);
  EXPECT_EQ(CodeOf(accounts_->DeleteAccount(nullptr, user)), denied);
  // The error codes above show only that the calls were refused. Reading the accounts from the
  // service shows that nothing was written before the refusal.
  EXPECT_FALSE(svc_->AccountGet({admin2, "", {"", ""}, ""})->MfaEnabled);
  EXPECT_FALSE(svc_->AccountGet({other, "", {"", ""}, ""})->MfaEnabled);
  EXPECT_FALSE(Id("user").empty());

  EXPECT_FALSE(accounts_->DeleteAccount(admin.get(), user));
  EXPECT_EQ(Id("user"), "");
  EXPECT_EQ(CodeOf(accounts_->DeleteAccount(admin.get(), user)), "shared.account.not_found");
}

TEST_F(AccountAdmin, NothingOfADeletedAccountStaysUsable) {
  std::string gone = Make("gone", "gone@example.com", {{"root-a", "view"}}, {"viewer"});
  auto tokens = SignIn("gone");
  ASSERT_FALSE(tokens.AccessToken.empty());
  // A password reset waiting for its e-mail code.
  auto reset = svc_->AccountPasswordFlowInit({"", "gone", {"", ""}, ""});
  ASSERT_TRUE(reset.ok());
  ASSERT_TRUE(svc_->AccountPasswordFlowSendCode(reset->FlowToken, quor::PasswordVerifyEmail).ok());
  // Read before the next code goes out, because `LastCode` knows only the newest message. The same
  // holds for `mailCode` below.
  std::string resetCode = LastCode();
  // A code sent to its address.
  now_ += 120;  // past the address's cool-down
  ASSERT_TRUE(svc_->AccountEmailCodeSend("gone@example.com", true).ok());
  std::string mailCode = LastCode();
  ASSERT_EQ(Members("viewer"), 1);

  ASSERT_FALSE(accounts_->DeleteAccount(Perm(admin_).get(), gone));

  EXPECT_EQ(CodeOf(svc_->TokenVerify(tokens.AccessToken).error()), "shared.auth.access_token_invalid");
  EXPECT_FALSE(svc_->TokenRefresh({"", tokens, std::chrono::minutes(5)}).ok());
  EXPECT_EQ(CodeOf(svc_->AccountPasswordFlowVerify({reset->FlowToken, resetCode, ""})), "shared.auth.flow_invalid");
  EXPECT_EQ(CodeOf(svc_->AccountPasswordFlowComplete(reset->FlowToken, "another-pw-1")), "shared.auth.flow_invalid");
  // The address's code is void: another account cannot bind the address with it.
  std::string heir = Make("heir");
  // The code is the right one for this address, and the address is free again by now. The refusal
  // therefore shows that the deletion voided the code itself.
  EXPECT_EQ(CodeOf(svc_->AccountEmailUpdate({heir, "gone@example.com", mailCode, false})), "shared.auth.code_invalid");
  EXPECT_TRUE(SignIn("gone").AccessToken.empty());
  EXPECT_EQ(Members("viewer"), 0);
  auto listed = svc_->AccountList({}, {}, {0, 0});
  ASSERT_TRUE(listed.ok());
  for (const auto& a : listed->Accounts) EXPECT_NE(a.ID, gone);

  // The database agrees after a restart.
  Open();
  EXPECT_EQ(Id("gone"), "");
  EXPECT_EQ(CodeOf(svc_->TokenVerify(tokens.AccessToken).error()), "shared.auth.access_token_invalid");
  EXPECT_FALSE(svc_->TokenRefresh({"", tokens, std::chrono::minutes(5)}).ok());
}

// ---- viewer groups ---------------------------------------------------------------

TEST(ViewerGroupNames, PrefixAndValidation) {
  using torvane::user::ViewerGroupPrefixFor;
  // The name does not depend on the order of the ids, but a repeated id changes it. The literal
  // pins the derivation: with another one, the same roots would lead to a different name than the
  // groups already stored carry. The length is fixed at 23, 7 characters for "viewer-" and 16
  // digits.
  EXPECT_EQ(ViewerGroupPrefixFor({"root-b", "root-a"}), "viewer-363b30627d3d1d34");
  EXPECT_EQ(ViewerGroupPrefixFor({"root-a", "root-b"}), ViewerGroupPrefixFor({"root-b", "root-a"}));
  EXPECT_NE(ViewerGroupPrefixFor({"root-a", "root-a", "root-b"}), ViewerGroupPrefixFor({"root-a", "root-b"}));
  EXPECT_EQ(ViewerGroupPrefixFor({}), "viewer-e3b0c44298fc1c14");
  EXPECT_EQ(ViewerGroupPrefixFor({"x"}).size(), 23u);

  // After "viewer" only a hyphen may follow, and nothing need come after it. The check is exact:
  // it neither folds case nor trims blanks.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"viewer", true}, {"viewer-", true}, {"viewer-ops", true}, {"viewers", false},
               {"Viewer", false}, {"viewer_x", false}, {"", false}, {" viewer", false}};
  for (const auto& c : cases) {
    quor::Err e = torvane::user::validateViewerGroupName(c.name);
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) {
      EXPECT_EQ(CodeOf(e), "shared.request.param_invalid");
      EXPECT_NE(e.Text().find("field=name"), std::string::npos) << e.Text();
      EXPECT_NE(e.Text().find(R"(a viewer group name must be "viewer" or start with "viewer-")"), std::string::npos)
          << e.Text();
    }
  }
}

TEST_F(AccountAdmin, ViewerGroupsForRootsAreFoundOrMadeOnce) {
  // Has valid roots but a name without the hyphen, so the listing must leave it out. The next
  // group has a proper name but data that cannot be parsed; it is listed without roots instead of
  // failing the whole listing.
  ASSERT_TRUE(svc_->GroupCreate({"viewers", "", "", R"({"rootIDs":["root-a","root-b"]})"}).ok());
  ASSERT_TRUE(svc_->GroupCreate({"viewer-old", "", "", "not json"}).ok());

  auto listed = accounts_->ListViewerGroups();
  ASSERT_TRUE(listed.ok());
  // The plain `viewer` group is there without this test making it; it already exists after the
  // fixture's set-up.
  EXPECT_EQ(*listed, (std::vector<ViewerGroup>{{"viewer", {}, 0}, {"viewer-old", {}, 0}}));

  auto name = accounts_->ViewerGroupForRoots({" root-b ", "root-a"});
  ASSERT_TRUE(name.ok()) << name.error().Text();
  // The ids are trimmed before the name is derived, so " root-b " leads to the same name as
  // `root-b`. The second call, with the roots in the other order, finds this group and does not
  // rewrite its roots, which keep the order of the first call.
  EXPECT_EQ(*name, "viewer-363b30627d3d1d34");
  auto again = accounts_->ViewerGroupForRoots({"root-a", "root-b"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *name);
  ASSERT_EQ(accounts_->ListViewerGroups()->size(), 3u);
  // The roots as given, trimmed.
  EXPECT_EQ(accounts_->ListViewerGroups()->at(1), (ViewerGroup{*name, {"root-b", "root-a"}, 0}));

  // A blank id among good ones refuses the whole list; it is not skipped, which would give a group
  // for fewer roots than asked for.
  struct Bad {
    std::vector<std::string> roots;
    std::string reason;
  } bad[] = {{{}, "a viewer group needs at least one root id"},
             {{"root-a", " "}, "a viewer group needs at least one non-empty root id"}};
  for (const auto& b : bad) {
    auto r = accounts_->ViewerGroupForRoots(b.roots);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), "shared.request.param_invalid");
    EXPECT_NE(r.error().Text().find(b.reason), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("rootIds"), std::string::npos);
  }
  EXPECT_EQ(accounts_->ListViewerGroups()->size(), 3u);
}

TEST_F(AccountAdmin, ViewerGroupWritesCheckTheCaller) {
  std::string netAdmin = Make("net-admin", "", {{"root-a", "manage"}});
  std::string member = Make("member");
  auto admin = Perm(admin_);
  auto na = Perm(netAdmin);
  const std::string denied = "shared.auth.permission_denied";

  EXPECT_EQ(CodeOf(accounts_->CreateViewerGroup(na.get(), "viewer-x", {}).error()), denied);
  EXPECT_EQ(CodeOf(accounts_->CreateViewerGroup(admin.get(), "watchers", {}).error()), "shared.request.param_invalid");
  // Creation trims the name, so the leading blank is gone from the result. Changing the roots does
  // not trim: the same text is refused below.
  auto made = accounts_->CreateViewerGroup(admin.get(), " viewer-ops", {"root-a"});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ(**made, (ViewerGroup{"viewer-ops", {"root-a"}, 0}));
  // The name is not trimmed when the roots change.
  EXPECT_EQ(CodeOf(accounts_->SetViewerGroupRoots(admin.get(), " viewer-ops", {}).error()), "shared.request.param_invalid");

  // Roots: a network administrator names only roots it manages.
  EXPECT_EQ(CodeOf(accounts_->SetViewerGroupRoots(na.get(), "viewer-ops", {"root-a", "root-b"}).error()), denied);
  EXPECT_EQ(CodeOf(accounts_->SetViewerGroupRoots(nullptr, "viewer-ops", {}).error()), denied);
  auto mine = accounts_->SetViewerGroupRoots(na.get(), "viewer-ops", {"root-a"});
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ((*mine)->RootIDs, std::vector<std::string>{"root-a"});
  // An empty list names no root that the network administrator does not manage, so it may clear
  // the group. Having no caller at all is refused even with an empty list, as shown above.
  auto cleared = accounts_->SetViewerGroupRoots(na.get(), "viewer-ops", {});
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE((*cleared)->RootIDs.empty());
  auto both = accounts_->SetViewerGroupRoots(admin.get(), "viewer-ops", {"root-a", "root-b"});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)->RootIDs, (std::vector<std::string>{"root-a", "root-b"}));

  // Members: membership makes a viewer, so only a service administrator changes it.
  EXPECT_EQ(CodeOf(accounts_->AddViewerGroupMembers(na.get(), "viewer", {netAdmin})), denied);
  EXPECT_EQ(CodeOf(accounts_->AddViewerGroupMembers(admin.get(), "viewers", {member})), "shared.request.param_invalid");
  ASSERT_FALSE(accounts_->AddViewerGroupMembers(admin.get(), "viewer-ops", {member}));
  EXPECT_EQ(Perm(member)->Role_, "viewer");
  EXPECT_EQ(*accounts_->ViewerGroupMembers("viewer-ops"), std::vector<std::string>{member});
  EXPECT_EQ(CodeOf(accounts_->RemoveViewerGroupMembers(na.get(), "viewer-ops", {member})), denied);
  // An empty list of members is accepted without error.
  ASSERT_FALSE(accounts_->RemoveViewerGroupMembers(admin.get(), "viewer-ops", {}));
  ASSERT_FALSE(accounts_->RemoveViewerGroupMembers(admin.get(), "viewer-ops", {member}));
  EXPECT_EQ(Perm(member)->Role_, "");
  EXPECT_TRUE(accounts_->ViewerGroupMembers("viewer-ops")->empty());
}

TEST_F(AccountAdmin, LeavingTheViewerGroupsOfOneRoot) {
  ASSERT_TRUE(svc_->GroupCreate({"viewer-a", "", "", R"({"rootIDs":["root-a"]})"}).ok());
  ASSERT_TRUE(svc_->GroupCreate({"viewer-ab", "", "", R"({"rootIDs":["root-b","root-a"]})"}).ok());
  ASSERT_TRUE(svc_->GroupCreate({"viewer-b", "", "", R"({"rootIDs":["root-b"]})"}).ok());
  std::string both = Make("both", "", {}, {"viewer-a", "viewer-ab", "viewer-b"});
  std::string stays = Make("stays", "", {}, {"viewer-a"});
  std::string outsider = Make("outsider");

  // Leaves each group that names `root-a`, including `viewer-ab`, which names `root-b` too. Only
  // the membership of this account ends: `stays` keeps its place in `viewer-a`. An account in no
  // such group, like `outsider`, gives no error.
  ASSERT_FALSE(accounts_->LeaveViewerGroupsForRoot(both, "root-a"));
  EXPECT_EQ(svc_->AccountGet({both, "", {"", ""}, ""})->Groups, std::vector<std::string>{"viewer-b"});
  EXPECT_EQ(svc_->AccountGet({stays, "", {"", ""}, ""})->Groups, std::vector<std::string>{"viewer-a"});
  ASSERT_FALSE(accounts_->LeaveViewerGroupsForRoot(outsider, "root-a"));
  EXPECT_TRUE(svc_->AccountGet({outsider, "", {"", ""}, ""})->Groups.empty());
  // Still a viewer through the group of root-b.
  EXPECT_EQ(Perm(both)->Role_, "viewer");
}

}  // namespace
}  // namespace host::identity
