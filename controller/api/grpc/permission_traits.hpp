// How the session reads the identity side's permission record.
#pragma once

#include <string>
#include <string_view>

#include "controller/api/grpc/session.hpp"
#include "controller/user/permission.hpp"

namespace torvane::grpcapi {

// Adapts AccountPermission to the PermissionTraits interface: roles, access points and the
// super-service flag go straight to the record, while account details are read through its Account
// pointer, which may be null.
template <>
struct PermissionTraits<user::AccountPermission> {
  static std::string roleInRoot(const user::AccountPermission& p) { return p.RoleInRoot(); }
  static bool hasAccess(const user::AccountPermission& p, std::string_view point) { return p.HasAccess(point); }
  static void setSuperService(user::AccountPermission& p, bool on) { p.SetSuperService(on); }
  static bool hasAccount(const user::AccountPermission& p) { return p.Account != nullptr; }
  // Gives an empty text when there is no account; hasAccount tells that apart from an account with
  // an empty ID.
  static std::string accountID(const user::AccountPermission& p) { return p.Account ? p.Account->ID : ""; }
  static std::string userName(const user::AccountPermission& p) { return p.Account ? p.Account->Username : ""; }
  static std::string subjectRole(const user::AccountPermission& p) { return p.SubjectRole; }
};

}  // namespace torvane::grpcapi
