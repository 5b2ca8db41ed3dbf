/*
 * Works out what an account is in each root network and converts the active root to and from its
 * claims text. `managedRoots` and `readRoots` filter the account's scopes, and the role, write,
 * visibility and held-root functions build on those two lists. Where a role is chosen, managed
 * roots are tested before readable ones, so "manage" outranks "view". The functions keep no state,
 * and a null account yields an empty or false answer.
 */
#include "controller/user/roots.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "controller/user/permission.hpp"
#include "utils/contains.hpp"
#include "utils/text.hpp"

namespace torvane::user {
namespace {

// A scope counts when its network is the root itself: "r2" under "r2" does, "sub1" under "r1" does
// not. The empty test keeps a scope with both fields blank from matching.
bool rootLevel(const quor::NetworkScope& s) { return !s.NetworkID.empty() && s.NetworkID == s.RootID; }

}  // namespace

std::string ParseActiveRootClaims(std::string_view claims) {
  if (claims.empty()) return {};
  // With exceptions turned off, unreadable text comes back as a discarded value, tested on the
  // next line.
  auto j = nlohmann::json::parse(claims, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("root_id");
  // The type is tested first because `get<std::string>` throws on a number or null.
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

quor::Result<std::string> EncodeActiveRootClaims(const std::string& rootID) {
  nlohmann::json j = nlohmann::json::object();
  if (!rootID.empty()) j["root_id"] = rootID;
  // By default `dump` throws on invalid UTF-8; this handler substitutes a replacement character,
  // so such an identifier does not come back unchanged.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool hasOperation(const std::vector<std::string>& ops, std::string_view want) { return util::Contains(ops, want); }

std::vector<std::string> managedRoots(const quor::Account* account) {
  std::vector<std::string> out;
  if (!account) return out;
  for (const auto& s : account->ManagedNetworks)
    if (rootLevel(s) && hasOperation(s.Operations, "manage")) out.push_back(s.RootID);
  return out;
}

std::vector<std::string> readRoots(const quor::Account* account) {
  std::vector<std::string> out;
  if (!account) return out;
  for (const auto& s : account->ManagedNetworks)
    if (rootLevel(s) && (hasOperation(s.Operations, "view") || hasOperation(s.Operations, "manage")))
      out.push_back(s.RootID);
  return out;
}

std::string rootRoleOf(const quor::Account* account, std::string_view rootID) {
  if (!account || rootID.empty()) return {};
  // Answered before the scopes are read, and `rootID` is not checked for existence, so an unknown
  // root also gives this role.
  if (account->ServiceAdmin) return RoleServiceAdmin;
  if (util::Contains(managedRoots(account), rootID)) return RoleNetworkAdmin;
  if (util::Contains(readRoots(account), rootID)) return RoleViewer;
  return {};
}

bool canRootWriteOf(const quor::Account* account, std::string_view rootID) {
  return account && !rootID.empty() && util::Contains(managedRoots(account), rootID);
}

std::vector<RootInfo> visibleRootInfoOf(const quor::Account* account, const std::vector<RootInfo>& roots) {
  std::vector<RootInfo> out;
  if (!account) return out;
  if (account->ServiceAdmin) {
    // Each root is copied, so the caller's list keeps its roles and order.
    for (auto r : roots) {
      r.Role = RoleServiceAdmin;
      out.push_back(std::move(r));
    }
  } else {
    auto managed = managedRoots(account);
    auto readable = readRoots(account);
    for (auto r : roots) {
      if (util::Contains(managed, r.ID))
        r.Role = RoleNetworkAdmin;
      else if (util::Contains(readable, r.ID))
        r.Role = RoleViewer;
      else
        continue;
      out.push_back(std::move(r));
    }
  }
  SortRoots(out);
  return out;
}

std::vector<std::string> rootsHeldByOf(const quor::Account* account) {
  if (!account || account->ServiceAdmin) return {};
  // A managed root is in both lists, and the set keeps it once.
  std::set<std::string> held;
  for (auto& r : managedRoots(account)) held.insert(std::move(r));
  for (auto& r : readRoots(account)) held.insert(std::move(r));
  return {held.begin(), held.end()};
}

bool lessFold(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = util::AsciiLower(a[i]), y = util::AsciiLower(b[i]);
    // Compared as unsigned, bytes from 0x80 up sort after ASCII whether or not `char` is signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Reached only when the folded texts are equal: "Alpha" precedes "alpha" because 'A' is 0x41 and
  // 'a' is 0x61.
  return a < b;
}

void SortRoots(std::vector<RootInfo>& roots) {
  std::stable_sort(roots.begin(), roots.end(), [](const RootInfo& a, const RootInfo& b) {
    if (a.IsDefault != b.IsDefault) return a.IsDefault;
    // For identical names `lessFold` is false both ways, so without this step their order would
    // depend on the input.
    if (a.Name == b.Name) return a.ID < b.ID;
    return lessFold(a.Name, b.Name);
  });
}

}  // namespace torvane::user
