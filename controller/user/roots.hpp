// Root networks as an account sees them: its role in each, the roots it may
// see and their order, and the active root that travels in the tokens' claim
// "user_claims". The role in a root comes only from the account's
// service-administrator flag and its root-level network scopes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/identity_records.hpp"

namespace torvane::user {

struct RootInfo {
  std::string ID;
  std::string Name;
  bool IsDefault = false;
  std::string Role;  // "serviceAdmin", "networkAdmin", "viewer", or empty before roles are given
  friend bool operator==(const RootInfo&, const RootInfo&) = default;
};

// The claim "user_claims": {"root_id": id}, or {} for no root.
struct ActiveRootClaims {
  std::string RootID;
};

// The root the claims name; empty for empty or unreadable claims.
std::string ParseActiveRootClaims(std::string_view claims);
// The compact claims text for a root ({} for an empty identifier).
quor::Result<std::string> EncodeActiveRootClaims(const std::string& rootID);

bool hasOperation(const std::vector<std::string>& ops, std::string_view want);
// Root identifiers of root-level scopes with "manage", in scope order, repeats kept.
std::vector<std::string> managedRoots(const quor::Account* account);
// Root identifiers of root-level scopes with "view" or "manage".
std::vector<std::string> readRoots(const quor::Account* account);

// Role in one root: "serviceAdmin", "networkAdmin", "viewer" or empty.
std::string rootRoleOf(const quor::Account* account, std::string_view rootID);
// True when rootID is one of the account's managed roots (the
// service-administrator flag is not consulted).
bool canRootWriteOf(const quor::Account* account, std::string_view rootID);
// The given roots the account may see, each with its role, sorted.
std::vector<RootInfo> visibleRootInfoOf(const quor::Account* account, const std::vector<RootInfo>& roots);
// Managed and readable roots together, distinct, in byte order; none for a
// service administrator.
std::vector<std::string> rootsHeldByOf(const quor::Account* account);

// ASCII case-folded name order, ties broken by the unfolded name.
bool lessFold(std::string_view a, std::string_view b);
// Default root first, then by name (lessFold), equal names by identifier.
void SortRoots(std::vector<RootInfo>& roots);

}  // namespace torvane::user
