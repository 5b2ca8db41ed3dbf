/*
 * Pins the permission model by value: the point table and its order, the points each role
 * receives, viewer-group names and metadata, the permanent time window, and the answers of an
 * `AccountPermission`. The expected lists are written out by hand, so a point that is added,
 * dropped or moved fails a test. Permissions are built with `newAccountPermissionFor` alone,
 * without a `UserManager`, so they carry the account-wide fields but no granted points. The last
 * test runs the free functions on a null permission, where they must refuse or answer empty.
 */
#include "controller/user/permission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "errors/error.hpp"
#include "hostapi/time.hpp"

namespace torvane::user {
namespace {

TEST(PermissionPoints, FixedTableInOrder) {
  const std::vector<std::string> want = {
      "situation.read", "situation.export", "scan.read",   "scan.export",    "scan.run",        "event.read",
      "event.write",    "event.export",     "notify.read", "notify.write",   "audit.read",      "audit.export",
      "log.read",       "log.export",       "log.write",   "logparser.read", "logparser.write", "node.read"};
  auto points = AllPermissionPoints();
  // Must stop the test on a mismatch, because the loop below indexes `points` up to `want.size()`.
  ASSERT_EQ(points.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(points[i].Name, want[i]);
    // The name has to be the joined pair, as in "scan" + "." + "run" = "scan.run".
    EXPECT_EQ(points[i].Name, points[i].Scope + "." + points[i].Operation);
  }
  // A copy each call.
  points[0].Name = "changed";
  EXPECT_EQ(AllPermissionPoints()[0].Name, "situation.read");
  // Vector equality also compares order, so the network administrator's grants must follow the
  // table.
  EXPECT_EQ(networkAdminGrants(), want);
}

TEST(PermissionPoints, GrantsPerRole) {
  // Exactly the points whose operation is "read", in table order; exports are not part of viewing.
  const std::vector<std::string> read = {"situation.read", "scan.read",  "event.read",     "notify.read",
                                         "audit.read",     "log.read",   "logparser.read", "node.read"};
  EXPECT_EQ(viewerGrants(), read);
  EXPECT_EQ(grantsForRole("viewer"), read);
  EXPECT_EQ(grantsForRole("networkAdmin"), networkAdminGrants());
  // Roles match by exact text: "Viewer" fails on case, and "admin" is a group name in
  // `defaultRoleGrants`, not a role. "serviceAdmin" gets no list because its access to every point
  // is held as a flag, not as names.
  for (const char* none : {"serviceAdmin", "", "admin", "Viewer", "member"})
    EXPECT_TRUE(grantsForRole(none).empty()) << none;
  auto defaults = defaultRoleGrants();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].Group, "admin");
  EXPECT_EQ(defaults[1].Group, "viewer");
  EXPECT_EQ(DefaultGroups(), std::vector<std::string>{"viewer"});
  EXPECT_TRUE(grantableGroup("viewer"));
  // "admin" has an entry in the default grants, yet it is not grantable, so `applyDefaultGrants`
  // passes over it.
  EXPECT_FALSE(grantableGroup("admin"));
}

TEST(ViewerGroups, Names) {
  struct Case {
    const char* name;
    bool viewer;
  };
  // "viewer-" is the shortest prefixed name that counts, at 7 characters; "viewers" is just as
  // long but lacks the hyphen.
  const Case cases[] = {{"viewer", true},          {"viewer-", true},   {"viewer-0123456789abcdef", true},
                        {"viewers", false},        {"viewer_x", false}, {"Viewer", false},
                        {"VIEWER-x", false},       {"viewe", false},    {"", false},
                        {" viewer", false}};
  for (const auto& c : cases) EXPECT_EQ(IsViewerGroup(c.name), c.viewer) << c.name;
}

TEST(ViewerGroups, Metadata) {
  // This is the metadata `initRoleGroups` stores when it creates the group "viewer".
  EXPECT_EQ(encodeViewerGroupMeta(nullptr), R"({"rootIDs":null})");
  std::vector<std::string> roots = {"r1", "r2"};
  EXPECT_EQ(encodeViewerGroupMeta(&roots), R"({"rootIDs":["r1","r2"]})");
  EXPECT_EQ(ViewerGroupRootIDs(encodeViewerGroupMeta(&roots)), roots);
  // Bad text, a wrong outer type, a missing or wrongly typed list and a non-string entry must all
  // read as no roots instead of raising an error.
  for (const char* none : {"", "{}", R"({"rootIDs":null})", "not json", "[1]", R"({"rootIDs":"r1"})",
                           R"({"rootIDs":[1]})"})
    EXPECT_TRUE(ViewerGroupRootIDs(none).empty()) << none;
}

TEST(PermanentWindow, EpochTo9999) {
  auto tc = permanentTimeControl();
  ASSERT_EQ(tc.TimeRanges.size(), 1u);
  EXPECT_EQ(quor::FormatRFC3339(tc.TimeRanges[0].Start), "1970-01-01T00:00:00Z");
  EXPECT_EQ(quor::FormatRFC3339(tc.TimeRanges[0].End), "9999-12-31T23:59:59Z");
  EXPECT_EQ(tc.Frequency, quor::RepeatFrequencyOnlyOnce);
  EXPECT_TRUE(tc.RepeatEndTime.IsZero());
  EXPECT_EQ(tc.RepeatInterval, 0);
  EXPECT_TRUE(tc.RepeatIndexes.empty());
  EXPECT_FALSE(tc.UseLocation);
}

TEST(AccountPermission, AccountWideFields) {
  auto admin = std::make_shared<quor::Account>();
  admin->ID = "a1";
  admin->ServiceAdmin = true;
  // The role is empty here, so "serviceAdmin" as subject role comes from the account's flag alone.
  auto p = newAccountPermissionFor(admin, "");
  EXPECT_TRUE(p.IsSuperAdmin);
  EXPECT_EQ(p.SubjectRole, "serviceAdmin");
  EXPECT_TRUE(p.Role_.empty());

  auto viewer = std::make_shared<quor::Account>();
  viewer->ID = "v1";
  auto v = newAccountPermissionFor(viewer, RoleViewer);
  EXPECT_EQ(v.SubjectRole, "viewer");
  EXPECT_EQ(v.Role_, "viewer");
  // The role by itself brings no points; they arrive only when grants are loaded or the permission
  // is scoped to a root.
  EXPECT_FALSE(v.HasAccess("event.read"));

  // The same account without a role falls back to the subject role "user".
  auto u = newAccountPermissionFor(viewer, "");
  EXPECT_EQ(u.SubjectRole, "user");
  EXPECT_TRUE(u.IsSelf("v1"));
  EXPECT_FALSE(u.IsSelf("a1"));
  EXPECT_FALSE(u.CanManageUsers());
  EXPECT_EQ(errors::CodeOf(u.RequireAccess("event.read")), "shared.auth.permission_denied");
}

TEST(AccountPermission, TargetsAndMissingPermissions) {
  auto adminAcc = std::make_shared<quor::Account>();
  adminAcc->ServiceAdmin = true;
  auto admin = newAccountPermissionFor(adminAcc, "");
  auto other = newAccountPermissionFor(std::make_shared<quor::Account>(), "");
  EXPECT_TRUE(admin.CanManageTarget(&other));
  EXPECT_TRUE(admin.CanChangeRole(&other));
  // Both accounts have an empty ID, so the different answers for `other` and `admin` do not rest
  // on identifiers.
  EXPECT_FALSE(admin.CanManageTarget(&admin));
  EXPECT_FALSE(admin.CanManageTarget(nullptr));
  EXPECT_FALSE(other.CanManageTarget(&other));
  EXPECT_FALSE(admin.HasAnyAccess({}));

  const AccountPermission* none = nullptr;
  EXPECT_FALSE(HasAccess(none, "event.read"));
  EXPECT_FALSE(HasAnyAccess(none, {"event.read"}));
  // A missing permission is refused with the same code as a caller who lacks the point.
  EXPECT_EQ(errors::CodeOf(RequireAccess(none, "event.read")), "shared.auth.permission_denied");
  EXPECT_EQ(ActiveRoot(none), "");
  EXPECT_EQ(RoleInRoot(none), "");
  EXPECT_FALSE(HasRoot(none));
  EXPECT_FALSE(CanRootWrite(none));
  SetSuperService(nullptr, true);
  EXPECT_FALSE(IsSuperService(none));
  EXPECT_TRUE(Accesses(none).empty());
  EXPECT_FALSE(CanListUsers(none));
  EXPECT_FALSE(CanManageUsers(none));
  EXPECT_FALSE(CanManageTarget(none, &other));
  EXPECT_FALSE(CanChangeRole(none, &other));
  // An empty identifier must not match a missing permission, or a caller without an identity would
  // pass as itself.
  EXPECT_FALSE(IsSelf(none, ""));
  EXPECT_FALSE(CanSelfService(none, ""));

  AccountPermission p;
  SetSuperService(&p, true);
  EXPECT_TRUE(IsSuperService(&p));
  EXPECT_FALSE(p.IsSelf(""));  // no account
}

}  // namespace
}  // namespace torvane::user
