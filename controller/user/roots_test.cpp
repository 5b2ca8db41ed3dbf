/*
 * Checks root roles, visibility, ordering and the active-root claims on accounts built by hand, so
 * no identity service is needed. `Scope` supplies the network scopes from which the expected roles
 * follow. Several inputs are decoys that must be ignored: scopes below a root, operations in the
 * wrong case, roots without a scope and claims of the wrong JSON type.
 */
#include "controller/user/roots.hpp"

#include <gtest/gtest.h>

namespace torvane::user {
namespace {

// Equal `net` and `root` make a root-level scope; different values place it below its root.
quor::NetworkScope Scope(std::string net, std::string root, std::vector<std::string> ops) {
  return quor::NetworkScope{std::move(net), std::move(root), std::move(ops), false};
}

TEST(RootRole, FromRootLevelScopesOnly) {
  quor::Account a;
  a.ID = "acc";
  a.ManagedNetworks = {
      Scope("sub1", "r1", {"manage"}),           // below its root: no role there
      Scope("", "", {"manage"}),                 // no network at all
      Scope("r2", "r2", {"view"}),               // viewer
      Scope("r3", "r3", {"view"}), Scope("r3", "r3", {"manage"}),  // manage wins
      Scope("r4", "r4", {"Manage"}),             // case matters
  };
  // Even a scope that covers subnetworks gives no role in the root above it.
  a.ManagedNetworks[0].WithSubnetworks = true;
  struct Case {
    const char* root;
    const char* role;
  };
  const Case cases[] = {{"r1", ""}, {"", ""}, {"r2", "viewer"}, {"r3", "networkAdmin"}, {"r4", ""}, {"zz", ""}};
  for (const auto& c : cases) EXPECT_EQ(rootRoleOf(&a, c.root), c.role) << c.root;
  EXPECT_EQ(rootRoleOf(nullptr, "r2"), "");
  // "r3" has two scopes but is listed once; "r1" and "r4" are absent because neither has a
  // qualifying scope.
  EXPECT_EQ(rootsHeldByOf(&a), (std::vector<std::string>{"r2", "r3"}));
  EXPECT_TRUE(canRootWriteOf(&a, "r3"));
  EXPECT_FALSE(canRootWriteOf(&a, "r2"));
  EXPECT_FALSE(canRootWriteOf(&a, ""));
  EXPECT_EQ(managedRoots(&a), (std::vector<std::string>{"r3"}));
  // Both scopes of "r3" qualify for reading, hence the repeat, while `managedRoots` takes only the
  // second.
  EXPECT_EQ(readRoots(&a), (std::vector<std::string>{"r2", "r3", "r3"}));
}

TEST(RootRole, ServiceAdministrator) {
  quor::Account a;
  a.ServiceAdmin = true;
  a.ManagedNetworks = {Scope("r1", "r1", {"manage"})};
  EXPECT_EQ(rootRoleOf(&a, "unknown-root"), "serviceAdmin");
  // Empty in spite of the "manage" scope on "r1", because the flag is tested first.
  EXPECT_TRUE(rootsHeldByOf(&a).empty());
  // The write right of the manager ignores the flag: it follows the scope alone.
  EXPECT_TRUE(canRootWriteOf(&a, "r1"));
  std::vector<RootInfo> roots = {{"r2", "b", false, ""}, {"r1", "a", false, ""}};
  auto vis = visibleRootInfoOf(&a, roots);
  ASSERT_EQ(vis.size(), 2u);
  // The input order was r2, r1; sorting by name puts "a" first, and the role is filled in on the
  // copies.
  EXPECT_EQ(vis[0], (RootInfo{"r1", "a", false, "serviceAdmin"}));
  EXPECT_EQ(vis[1], (RootInfo{"r2", "b", false, "serviceAdmin"}));
}

TEST(VisibleRoots, RolesAndOrder) {
  quor::Account a;
  a.ManagedNetworks = {Scope("b", "b", {"view"}), Scope("A", "A", {"manage"}), Scope("a1", "a1", {"view"}),
                       Scope("z", "z", {"view"}), Scope("a2", "a2", {"view"})};
  // "hidden" would sort first among the non-default roots by name, but no scope covers it, so it
  // must be dropped.
  std::vector<RootInfo> roots = {
      {"b", "beta", false, ""},  {"A", "Alpha", false, ""}, {"a2", "alpha", false, ""}, {"a1", "alpha", false, ""},
      {"z", "zeta", true, ""},   {"hidden", "aaa", false, ""},
  };
  auto vis = visibleRootInfoOf(&a, roots);
  std::vector<std::string> ids, rolesOut;
  for (auto& r : vis) ids.push_back(r.ID), rolesOut.push_back(r.Role);
  // "z" leads as the default root in spite of its name. "Alpha" precedes "alpha" on the case tie,
  // the two roots named "alpha" go by identifier, and "beta" comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "A", "a1", "a2", "b"}));
  EXPECT_EQ(rolesOut, (std::vector<std::string>{"viewer", "networkAdmin", "viewer", "viewer", "viewer"}));
  EXPECT_TRUE(visibleRootInfoOf(nullptr, roots).empty());
}

TEST(VisibleRoots, FoldOrder) {
  EXPECT_TRUE(lessFold("Alpha", "alpha"));
  EXPECT_FALSE(lessFold("alpha", "Alpha"));
  EXPECT_TRUE(lessFold("alpha", "Beta"));
  EXPECT_TRUE(lessFold("ab", "abc"));
  // The first differing character decides, so the longer text can still come first.
  EXPECT_TRUE(lessFold("a_", "b"));
  // Capitals compare as small letters: '_' (0x5f) sorts before "A" although 'A' is 0x41.
  EXPECT_TRUE(lessFold("_", "a"));
  EXPECT_TRUE(lessFold("_", "A"));
  EXPECT_FALSE(lessFold("A", "_"));
}

TEST(ActiveRootClaims, ParseAndEncode) {
  struct Case {
    const char* claims;
    const char* root;
  };
  // Wrong types and unreadable text give no root, while surrounding blanks and extra members do no
  // harm.
  const Case cases[] = {{"", ""},
                        {"{}", ""},
                        {R"({"other":"x"})", ""},
                        {R"({"root_id":42})", ""},
                        {R"({"root_id":null})", ""},
                        {"not json", ""},
                        {R"(["r1"])", ""},
                        {R"({"root_id":"r1"})", "r1"},
                        {R"( {"root_id":"r2","x":1} )", "r2"}};
  for (const auto& c : cases) EXPECT_EQ(ParseActiveRootClaims(c.claims), c.root) << c.claims;
  EXPECT_EQ(EncodeActiveRootClaims("").value(), "{}");
  EXPECT_EQ(EncodeActiveRootClaims("r1").value(), R"({"root_id":"r1"})");
  // A quote inside the identifier must be escaped on writing to survive the round trip.
  EXPECT_EQ(ParseActiveRootClaims(EncodeActiveRootClaims("q\"x").value()), "q\"x");
}

}  // namespace
}  // namespace torvane::user
