/*
 * Declares the account routes in one macro table and expands it twice: once to register handlers
 * on a router group, once to list the routes as data. Because both come from the same rows, the
 * list cannot drift from what is registered. A request reaches a row's handler, which hands the
 * context, a client from the gateway, the request binder, the response converter and the RPC
 * method to bridge::Call. The four public loaders differ only in the group name they select.
 */
#include "controller/api/restful/web/account_routes.hpp"

#include "controller/api/restful/structs/request/records.hpp"
#include "controller/api/restful/structs/response/response.hpp"

namespace torvane::restful::web {

namespace req = request;
namespace resp = response;

// One row per route: group, HTTP method, path in the group, request record,
// RPC, response converter. The RPC's generated client method fixes the wire
// types, so a record that does not fit its RPC does not compile.
#define TORVANE_ACCOUNT_ROUTES(X)                                                                  \
  X(user, PUT, "/password", SetPasswordRequest, UserSetPassword, ToEmpty)                          \
  X(user, POST, "/password/flow/init", PasswordResetInit, PasswordResetInit, ToPasswordResetInitResult) \
  X(user, POST, "/password/flow/code", PasswordResetSendCode, PasswordResetSendCode, ToEmailCodeResult) \
  X(user, POST, "/password/flow/verify", PasswordResetVerify, PasswordResetVerify, ToEmpty)        \
  X(user, POST, "/password/flow/complete", PasswordResetComplete, PasswordResetComplete, ToEmpty)  \
  X(user, GET, "/login/methods", Empty, AuthListLoginMethods, ToLoginMethods)                      \
  X(user, GET, "/login/phone-countries", Empty, AuthListPhoneCountries, ToCountryCodeList)         \
  X(user, POST, "/auth/flow/init", FlowInitRequest, AuthFlowInit, ToFlowInitResult)                \
  X(user, POST, "/auth/flow/challenge", FlowChallengeRequest, AuthFlowGetChallenge, ToFlowChallengeResult) \
  X(user, POST, "/auth/flow/verify", FlowVerifyRequest, AuthFlowVerify, ToFlowResult)              \
  X(user, POST, "/auth/flow/mfa/setup", FlowMfaSetupRequest, AuthFlowMfaSetupInitiate, ToFlowMfaSetupResult) \
  X(user, POST, "/auth/flow/mfa/setup/confirm", FlowMfaRequest, AuthFlowMfaSetupConfirm, ToFlowResult) \
  X(user, POST, "/auth/flow/mfa/verify", FlowMfaRequest, AuthFlowMfaVerify, ToFlowResult)          \
  X(user, POST, "/auth/flow/resume", Empty, AuthFlowResume, ToFlowResult)                          \
  X(user, POST, "/logout", Empty, Logout, ToEmpty)                                                 \
  X(user, GET, "/info", Empty, UserInfo, ToUserInfo)                                               \
  X(user, GET, "/current-user", Empty, CurrentUser, ToCurrentUser)                                 \
  X(user, GET, "/nodes", Empty, NodeChooser, ToChooserNodes)                                       \
  X(user, GET, "/labels", Empty, LabelChooser, ToChooserLabels)                                    \
  X(user, POST, "/email/code", SendEmailRequest, SendEmailCode, ToEmailCodeResult)                 \
  X(user, POST, "/phone/code", PhoneSendCode, SendPhoneCode, ToEmailCodeResult)                    \
  X(user, POST, "/bind/email", BindEmail, AuthBindEmail, ToEmpty)                                  \
  X(user, DELETE, "/bind/email", Empty, AuthUnbindEmail, ToEmpty)                                  \
  X(user, POST, "/bind/phone", BindPhone, AuthBindPhone, ToEmpty)                                  \
  X(user, DELETE, "/bind/phone", Empty, AuthUnbindPhone, ToEmpty)                                  \
  X(user, POST, "/mfa/totp", Empty, TotpStart, ToTotpEnroll)                                       \
  X(user, POST, "/mfa/totp/confirm", TotpConfirm, TotpConfirm, ToEmpty)                            \
  X(user, DELETE, "/mfa/totp", Empty, TotpRemove, ToEmpty)                                         \
  X(user, PUT, "/mfa", MFARequirement, MFARequirementSet, ToEmpty)                                 \
  X(user, POST, "/bind/wechat", BindWeChat, AuthBindWeChat, ToEmpty)                               \
  X(user, DELETE, "/bind/wechat", Empty, AuthUnbindWeChat, ToEmpty)                                \
  X(user, POST, "/bind/apple", BindApple, AuthBindAppleId, ToEmpty)                                \
  X(user, DELETE, "/bind/apple", Empty, AuthUnbindAppleId, ToEmpty)                                \
  X(user, POST, "/bind/google", BindGoogle, AuthBindGoogleId, ToEmpty)                             \
  X(user, DELETE, "/bind/google", Empty, AuthUnbindGoogleId, ToEmpty)                              \
  X(user, POST, "/bind/passkey/challenge", PasskeyDomain, AuthGetPasskeyBindChallenge, ToPasskeyChallenge) \
  X(user, POST, "/bind/passkey", BindPasskey, AuthBindPasskey, ToEmpty)                            \
  X(user, DELETE, "/bind/passkey", UnbindPasskey, AuthUnbindPasskey, ToEmpty)                      \
  X(networkscope, GET, "/roots", EmptyRequest, NetworkScopeRootList, ToNetworkScopeRootList)       \
  X(networkscope, POST, "/active", NetworkScopeActive, NetworkScopeSetActive, ToNetworkScopeActive) \
  X(auth, POST, "/refreshToken", AuthTokens, AuthRefreshToken, ToAuthTokens)                       \
  X(config, GET, "", Empty, GetMasterVersion, ToVersion)

namespace {

// Maps the table's group word to its URL prefix, for instance networkscope to "/network-scope".
// Any word not tested here falls through to "/config", so a new group needs its own arm or its
// routes are listed under the wrong prefix.
constexpr std::string_view GroupPath(std::string_view g) {
  return g == "user" ? "/user" : g == "networkscope" ? "/network-scope" : g == "auth" ? "/auth" : "/config";
}

// Walks the whole table and registers the rows whose group word equals which. A word that matches
// no row registers nothing and reports no error, so the loaders must spell it exactly as the table
// does.
void Load(std::string_view which, const engine::RouterGroup& group, const std::shared_ptr<bridge::Gateway>& cli) {
// Token pasting builds the function names, so a record named in a row needs a binder called To
// plus that name. The first row becomes a PUT handler on "/password" that passes
// req::ToSetPasswordRequest, resp::ToEmpty and Stub::UserSetPassword. Each handler captures its
// own copy of the shared pointer, which keeps the gateway alive as long as the handler exists, and
// asks it for the client on every request, not once at registration.
#define TORVANE_REGISTER(g, verb, path, record, rpc, converter)                                    \
  if (which == #g) {                                                                               \
    group.Handle(#verb, path, [cli](engine::Context& c) {                                          \
      bridge::Call(c, cli->Client(), &req::To##record, &resp::converter, &bridge::Stub::rpc);      \
    });                                                                                            \
  }
  // Expands to one if per row, so handlers are registered in table order. The paths go to Handle
  // without the group's prefix; GroupPath is used only for the list below.
  TORVANE_ACCOUNT_ROUTES(TORVANE_REGISTER)
#undef TORVANE_REGISTER
}

}  // namespace

// Gives the rows of every group in table order, whichever loaders have run, as this reads the
// table and not the router.
const std::vector<AccountRoute>& AccountRoutes() {
  // Built on the first call and kept until the program ends, so callers may hold the reference;
  // C++ makes this first initialization safe between threads. The config row has an empty path, so
  // its route is just "/config".
  static const std::vector<AccountRoute> routes = {
#define TORVANE_ROW(g, verb, path, record, rpc, converter) {GroupPath(#g), #verb, path, #rpc},
      TORVANE_ACCOUNT_ROUTES(TORVANE_ROW)
#undef TORVANE_ROW
  };
  return routes;
}

// The group words here are the table's, not URL parts: "networkscope" has no hyphen, although its
// prefix does.
void LoadUser(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli) { Load("user", group, cli); }
void LoadNetworkScope(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli) {
  Load("networkscope", group, cli);
}
void LoadAuth(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli) { Load("auth", group, cli); }
// Selects the single config row, the version query.
void LoadConfig(const engine::RouterGroup& group, std::shared_ptr<bridge::Gateway> cli) {
  Load("config", group, cli);
}

}  // namespace torvane::restful::web
