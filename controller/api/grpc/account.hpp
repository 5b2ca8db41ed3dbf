// The account operations of the management API: the login flow, the
// caller's own credentials and MFA, the password reset, the token pair, the
// profile and rights, and the active root network. Each handler takes the
// plain call context and its request and fills its reply, so tests call them
// without a network. Every handler resolves its caller afresh (or says why it
// needs none) and writes the audit record its outcome calls for; nothing is
// remembered here between requests except what the identity side keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/grpc/handler_family.hpp"
#include "controller/api/grpc/session.hpp"
#include "controller/user/logger_source.hpp"
#include "hostapi/error.hpp"
#include "hostapi/identity.hpp"
#include "proto/master/methods.hpp"

// Held by pointer only, so that a change in the identity side recompiles the
// handlers and not every includer of the server.
namespace torvane::server {
class Master;
class MasterIdentity;
}  // namespace torvane::server

namespace torvane::user {
class AccountPermission;
class IdentityCalls;
struct FlowResult;
}  // namespace torvane::user

namespace torvane::grpcapi {

// Every RPC this file serves, as X(name); the server routes these here.
#define TORVANE_ACCOUNT_METHODS(X)                                                                               \
  X(AuthFlowInit) X(AuthFlowGetChallenge) X(AuthFlowVerify) X(AuthFlowMfaSetupInitiate) X(AuthFlowMfaSetupConfirm) \
  X(AuthFlowMfaVerify) X(AuthFlowResume) X(AuthListPhoneCountries)                                               \
  X(AuthBindEmail) X(AuthUnbindEmail) X(AuthBindPhone) X(AuthUnbindPhone) X(AuthBindWeChat) X(AuthUnbindWeChat)   \
  X(AuthBindAppleId) X(AuthUnbindAppleId) X(AuthBindGoogleId) X(AuthUnbindGoogleId)                              \
  X(AuthGetPasskeyBindChallenge) X(AuthBindPasskey) X(AuthUnbindPasskey) X(SendPhoneCode) X(TotpStart)           \
  X(TotpConfirm) X(TotpRemove) X(MFARequirementSet) X(SendEmailCode) X(UserSetPassword)                          \
  X(PasswordResetInit) X(PasswordResetSendCode) X(PasswordResetVerify) X(PasswordResetComplete)                  \
  X(AuthRefreshToken) X(AuthListLoginMethods) X(Logout) X(UserInfo) X(CurrentUser) X(NetworkScopeRootList)       \
  X(NetworkScopeSetActive)

// ---- Conversions between the wire and the identity service -----------------------

// Wire login method to the service's name; 0 counts as user name and password.
quor::Result<std::string> loginMethodFromProto(int method);
// The service's login method name to the wire value; 0 for a name it does not know.
int loginMethodToProto(std::string_view name);
// The identity a method needs is present in the request (tested as received).
quor::Err validateFlowIdentity(const std::string& method, const ::master::User_FlowInitRequest& req);
// The device the request describes, over the default device: a field left
// zero or empty keeps the default's value.
quor::DeviceInfo deviceInfoFromFlowInit(const ::master::User_FlowInitRequest& req);
// 2 "email", 3 "sms", anything else "totp".
std::string mfaMethodName(int method);
int mfaMethodToProto(std::string_view name);
// The service's flow state, one higher; unknown states 0.
int flowStateToProto(int64_t state);
void flowResultToProto(const user::FlowResult& in, ::master::User_FlowResult& out);
// Seconds until the next code, rounded up; 0 for none or a non-positive wait.
int32_t nextSeconds(quor::Duration wait);
// A code-send answer as the wire's code result.
void codeResultToProto(const quor::CodeSendAnswer& in, ::master::Email_CodeResult& out);
// "***" and the last four characters of a number longer than four.
std::string maskPhone(const std::string& number);
// 1 "old_password", 2 "email", 3 "sms", anything else "".
std::string passwordMethodName(int method);
int passwordMethodToProto(std::string_view name);
// Leading and trailing white space (Unicode's, as UTF-8) removed.
std::string trimSpace(std::string_view s);

// The account's rights per module, as CurrentUser lists them.
struct ModuleRow {
  const char* module;
  const char* view;     // never null
  const char* operate;  // null: the module has no operate point
  const char* exportp;  // null: the module has no export point
};
extern const ModuleRow kCurrentUserModules[7];

// What the handlers need: the identity side of the Master, the service's
// super-service flag and the process-wide logger (Warn lines only).
struct AccountDeps {
  std::shared_ptr<server::MasterIdentity> identity;  // required
  std::function<bool()> superService;                // null: not the super service
  user::LoggerSource logger;                         // null: nothing is logged
};

class AccountHandlers {
 public:
  explicit AccountHandlers(AccountDeps deps);

  template <schema::MethodId M>
  using Req = typename schema::MethodTypes<M>::Request;
  template <schema::MethodId M>
  using Rep = typename schema::MethodTypes<M>::Reply;

  // Whether the method is one of the account operations.
  template <schema::MethodId M>
  static constexpr bool Serves() {
#define TORVANE_ACCOUNT_SERVES(name) || M == schema::MethodId::k##name
    return false TORVANE_ACCOUNT_METHODS(TORVANE_ACCOUNT_SERVES);
#undef TORVANE_ACCOUNT_SERVES
  }

  // The handler of an account method.
  template <schema::MethodId M>
  quor::Err Handle(const CallContext& ctx, const Req<M>& req, Rep<M>& out) {
    // The identity service learns, for this request, which client asks and with what token.
    quor::CallOriginScope origin(iam(),
                                 {ctx.clientAddress, ctx.authorization.empty() ? "" : ctx.authorization.front()});
#define TORVANE_ACCOUNT_ROUTE(name) \
  if constexpr (M == schema::MethodId::k##name) return name(ctx, req, out);
    TORVANE_ACCOUNT_METHODS(TORVANE_ACCOUNT_ROUTE)
#undef TORVANE_ACCOUNT_ROUTE
    static_assert(Serves<M>(), "not an account method");
    return nullptr;
  }

  // ---- Login flow: no token, except AuthFlowResume (MFA-pending accepted) ----------
  quor::Err AuthFlowInit(const CallContext&, const ::master::User_FlowInitRequest&, ::master::User_FlowInitResult&);
  quor::Err AuthFlowGetChallenge(const CallContext&, const ::master::User_FlowChallengeRequest&,
                                 ::master::User_FlowChallengeResult&);
  quor::Err AuthFlowVerify(const CallContext&, const ::master::User_FlowVerifyRequest&, ::master::User_FlowResult&);
  quor::Err AuthFlowMfaSetupInitiate(const CallContext&, const ::master::User_FlowMfaSetupRequest&,
                                     ::master::User_FlowMfaSetupResult&);
  quor::Err AuthFlowMfaSetupConfirm(const CallContext&, const ::master::User_FlowMfaRequest&,
                                    ::master::User_FlowResult&);
  quor::Err AuthFlowMfaVerify(const CallContext&, const ::master::User_FlowMfaRequest&, ::master::User_FlowResult&);
  quor::Err AuthFlowResume(const CallContext&, const ::master::Empty&, ::master::User_FlowResult&);
  quor::Err AuthListPhoneCountries(const CallContext&, const ::master::Empty&, ::master::User_CountryCodeList&);

  // ---- Credentials and MFA ---------------------------------------------------------
  quor::Err AuthBindEmail(const CallContext&, const ::master::User_BindEmail&, ::master::Empty&);
  quor::Err AuthUnbindEmail(const CallContext&, const ::master::Empty&, ::master::Empty&);
  quor::Err AuthBindPhone(const CallContext&, const ::master::User_BindPhone&, ::master::Empty&);
  quor::Err AuthUnbindPhone(const CallContext&, const ::master::Empty&, ::master::Empty&);
  quor::Err AuthBindWeChat(const CallContext&, const ::master::User_BindWeChat&, ::master::Empty&);
  quor::Err AuthUnbindWeChat(const CallContext&, const ::master::Empty&, ::master::Empty&);
  quor::Err AuthBindAppleId(const CallContext&, const ::master::User_BindApple&, ::master::Empty&);
  quor::Err AuthUnbindAppleId(const CallContext&, const ::master::Empty&, ::master::Empty&);
  quor::Err AuthBindGoogleId(const CallContext&, const ::master::User_BindGoogle&, ::master::Empty&);
  quor::Err AuthUnbindGoogleId(const CallContext&, const ::master::Empty&, ::master::Empty&);
  quor::Err AuthGetPasskeyBindChallenge(const CallContext&, const ::master::User_PasskeyDomain&,
                                        ::master::User_PasskeyChallenge&);
  quor::Err AuthBindPasskey(const CallContext&, const ::master::User_BindPasskey&, ::master::Empty&);
  quor::Err AuthUnbindPasskey(const CallContext&, const ::master::User_UnbindPasskey&, ::master::Empty&);
  quor::Err SendPhoneCode(const CallContext&, const ::master::User_PhoneSendCodeRequest&, ::master::Email_CodeResult&);
  quor::Err TotpStart(const CallContext&, const ::master::Empty&, ::master::User_TotpEnroll&);
  quor::Err TotpConfirm(const CallContext&, const ::master::User_TotpConfirmRequest&, ::master::Empty&);
  quor::Err TotpRemove(const CallContext&, const ::master::Empty&, ::master::Empty&);
  quor::Err MFARequirementSet(const CallContext&, const ::master::User_MFARequest&, ::master::Empty&);
  quor::Err SendEmailCode(const CallContext&, const ::master::Email_SendCode&, ::master::Email_CodeResult&);
  quor::Err UserSetPassword(const CallContext&, const ::master::User_SetPasswordRequest&, ::master::Empty&);

  // ---- Password reset: no token (the start reads one when present) -------------------
  quor::Err PasswordResetInit(const CallContext&, const ::master::User_PasswordResetInitRequest&,
                              ::master::User_PasswordResetInitResult&);
  quor::Err PasswordResetSendCode(const CallContext&, const ::master::User_PasswordResetSendCodeRequest&,
                                  ::master::Email_CodeResult&);
  quor::Err PasswordResetVerify(const CallContext&, const ::master::User_PasswordResetVerifyRequest&,
                                ::master::Empty&);
  quor::Err PasswordResetComplete(const CallContext&, const ::master::User_PasswordResetCompleteRequest&,
                                  ::master::Empty&);

  // ---- Account, tokens and network scope -----------------------------------------------
  quor::Err AuthRefreshToken(const CallContext&, const ::master::Auth_Tokens&, ::master::Auth_Tokens&);
  quor::Err AuthListLoginMethods(const CallContext&, const ::master::Empty&, ::master::User_LoginMethods&);
  quor::Err Logout(const CallContext&, const ::master::Empty&, ::master::Empty&);
  quor::Err UserInfo(const CallContext&, const ::master::Empty&, ::master::User_Info&);
  quor::Err CurrentUser(const CallContext&, const ::master::Empty&, ::master::User_CurrentUser&);
  quor::Err NetworkScopeRootList(const CallContext&, const ::master::Empty&,
                                 ::master::NetworkScopeRootListResponse&);
  quor::Err NetworkScopeSetActive(const CallContext&, const ::master::NetworkScopeSetActiveRequest&,
                                  ::master::NetworkScopeSetActiveResponse&);

 private:
  quor::Result<Token> verify(const CallContext& ctx, bool acceptMfaPending);
  std::optional<Token> parseOptional(const CallContext& ctx);
  bool superService() const { return d_.superService && d_.superService(); }
  void warn(const std::string& line) const;
  server::MasterIdentity& id() const { return *d_.identity; }
  user::IdentityCalls& um() const;
  quor::Instance* iam() const;

  // One member of the credential-change family: token with its MFA rule, the
  // caller's permission (subject and role of the record), the change, the record.
  quor::Err change(const CallContext& ctx, bool acceptMfaPending, const char* part,
                   const std::function<quor::Err(const Token&)>& op);
  // The audit subject and role of a login flow, from what the service tells of it.
  struct FlowSubject {
    std::string subject, role;
  };
  FlowSubject flowSubject(const std::optional<quor::AuthFlowInspectResult>& flow);
  void auditFlowStep(int64_t op, const char* part, const FlowSubject& who, const quor::Err& err);
  // Binds the first visible root into a directly issued token pair; failures only logged.
  void bindLoginRoot(user::FlowResult& result);

  AccountDeps d_;
  std::shared_ptr<SessionBackend> backend_;
};

// The session backend over the identity side: the active root through it,
// token verification and the permission through its UserManager.
std::shared_ptr<SessionBackend> identitySessionSource(
    std::shared_ptr<server::MasterIdentity> identity, std::function<bool()> superService);

// The same backend over a Master's identity side, with the Master's
// super-service flag; every call fails without a Master.
std::shared_ptr<SessionBackend> masterSessionSource(std::shared_ptr<server::Master> master);

// Accounts by identifier in one call, through the identity side (what the
// audit records name); fails without an identity side.
std::function<quor::Result<std::vector<quor::Account>>(const std::vector<std::string>&)> identityAccountLister(
    std::shared_ptr<server::MasterIdentity> identity);

// The identity side of a Master (null for none).
std::shared_ptr<server::MasterIdentity> masterIdentityOf(const std::shared_ptr<server::Master>& master);

}  // namespace torvane::grpcapi
