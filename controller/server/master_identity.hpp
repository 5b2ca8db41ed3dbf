// The identity side of the `Master`: what the management API needs beyond
// single calls of the UserManager. It holds the logic of its own: the token
// lifetimes and the auto sign-up a login flow starts with, the refresh that
// keeps the token's claims, e-mail occupancy before a code is sent, the
// rename switch, the root networks an account sees, and the audit records
// (with the stash that carries a reset flow's subject to its later steps).
// Every other identity operation is one call of the UserManager, which the
// handlers make themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/server/audit.hpp"
#include "controller/server/flow_audit_stash.hpp"
#include "controller/user/logger_source.hpp"
#include "controller/user/roots.hpp"
#include "controller/user/user_manager_fwd.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/http.hpp"
#include "hostapi/identity.hpp"

namespace torvane::server {

// What the identity side reads of the configuration, taken afresh for each
// operation. Lifetimes are minutes, as configured.
struct IdentitySettings {
  int64_t AppAccessMinutes = 0;
  int64_t AppRefreshMinutes = 0;
  int64_t WebAccessMinutes = 0;
  int64_t WebRefreshMinutes = 0;
  bool AutoSignup = false;
  bool Rename = false;
};
using SettingsSource = std::function<IdentitySettings()>;

struct TokenDurations {
  quor::Duration Access{0};
  quor::Duration Refresh{0};
};
// Phone, tablet and PC take the app lifetimes; every other category the web ones.
TokenDurations tokenDurations(const IdentitySettings& s, const quor::DeviceInfo& device);
// Never for the three password methods; otherwise the auto sign-up setting.
bool allowAutoCreate(const IdentitySettings& s, const std::string& method);

struct ActiveRootAnswer {
  std::string RootID;  // empty when no root is visible
  std::string Role;
};

struct MasterIdentityDeps {
  std::shared_ptr<quor::Instance> Iam;
  std::shared_ptr<user::UserManager> Um;         // null: one over Iam
  std::shared_ptr<quor::QuorController> Quorc;  // null: no audit writes, no roots
  SettingsSource Settings;                      // null: every setting zero
  user::LoggerSource Logger;                    // null: nothing is logged
  FlowAuditStash::Clock Clock;                  // null: the steady clock
};

class MasterIdentity {
 public:
  explicit MasterIdentity(MasterIdentityDeps deps);

  const std::shared_ptr<quor::Instance>& IAMInstance() const { return d_.Iam; }
  const std::shared_ptr<user::UserManager>& UserManager() const { return d_.Um; }
  // The manager's calls, which the handlers make themselves.
  const std::shared_ptr<user::IdentityCalls>& Calls() const { return calls_; }
  const std::shared_ptr<quor::QuorController>& QuorController() const { return d_.Quorc; }

  // ---- Login flows ------------------------------------------------------------
  // Sets the request's token lifetimes (by its device) and whether the flow
  // may create the account, then starts it.
  quor::Result<quor::AuthFlowInitAnswer> FlowInit(quor::AuthFlowInitRequest req);
  // Nothing for an empty token (no call) or when the service fails.
  std::optional<quor::AuthFlowInspectResult> AuthFlowInspect(const std::string& flowToken);

  // ---- Tokens -------------------------------------------------------------------
  // Keeps the access token's "user_claims" (read without verifying it; the
  // identity service verifies the pair) and uses the app access lifetime.
  quor::Result<quor::TokenSet> TokenRefresh(const std::string& accessToken, const std::string& refreshToken);
  // Re-issues the pair with new claims, app access lifetime.
  quor::Result<quor::TokenSet> SwitchActiveRoot(const std::string& accessToken, const std::string& refreshToken,
                                                const std::string& claims);

  // ---- Service facts and accounts ---------------------------------------------------------
  // Passes each request to the identity service's Apple sign-in redirect; none without a service.
  quor::HttpHandlerFunc AppleRedirect();
  // user.rename and, only then, the identity service's permission.
  bool RenameEnabled();
  bool AutoSignupEnabled();
  quor::Err UserRename(const std::string& accountID, const std::string& newUsername);

  // ---- Codes ----------------------------------------------------------------------------------
  // With checkOccupied the address must be free or the caller's own; without
  // it the address must belong to an account.
  quor::Result<quor::CodeSendAnswer> AccountEmailSend(const std::string& email, const std::string& accountID,
                                                      bool checkOccupied);

  // ---- Root networks -------------------------------------------------------------------------
  // The platform's networks in its order; empty when it cannot list them.
  std::vector<user::RootInfo> RootList();
  quor::Result<std::vector<user::RootInfo>> VisibleRoots(const std::string& accountID);
  // The claimed root when still visible, else the first visible root.
  quor::Result<ActiveRootAnswer> ActiveRoot(const std::string& accountID, const std::string& claims);
  quor::Result<std::string> RootRole(const std::string& accountID, const std::string& rootID);

  // ---- Audit ---------------------------------------------------------------------------------
  void WriteAudit(const std::string& rootID, const AuditEntry& entry);
  void CreateFlowTokenAudit(const std::string& flowToken, const std::string& subject, const std::string& subjectRole,
                            const std::string& deviceID);
  std::optional<FlowTokenAudit> TakeFlowTokenAudit(const std::string& flowToken);
  // Reads without forgetting: a failed verification leaves the context for the completion.
  std::optional<FlowTokenAudit> PeekFlowTokenAudit(const std::string& flowToken);

 private:
  IdentitySettings settings() const;

  MasterIdentityDeps d_;
  std::shared_ptr<user::IdentityCalls> calls_;  // d_.Um
  std::shared_ptr<FlowAuditStash> stash_;
};

}  // namespace torvane::server
