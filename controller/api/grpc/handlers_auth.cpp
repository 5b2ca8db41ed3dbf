// The login flow: the identity service runs it behind its flow token; these
// handlers convert between the wire and the service, bind the first visible
// root into directly issued tokens and audit every sign-in attempt.
#include <array>
#include <limits>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/account.hpp"
#include "controller/server/audit.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/identity_calls.hpp"
#include "controller/user/request_parts.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::grpcapi {
namespace {

constexpr const char* kObjectAccount = "torvane.account";
// The audit subject when the flow can't be inspected or holds nothing that identifies the user.
constexpr const char* kUnknownUser = "unknownUser";

// Wire value i is kLoginMethods[i]; 0 counts as the first method.
constexpr std::array<const char*, 10> kLoginMethods = {
    quor::CredentialUsernamePassword, quor::CredentialUsernamePassword, quor::CredentialPhonePassword,
    quor::CredentialEmailPassword,    quor::CredentialPhoneCode,        quor::CredentialEmailCode,
    quor::CredentialWeChat,           quor::CredentialApple,            quor::CredentialGoogle,
    quor::CredentialPasskey};

// These two tests decide both which identity field a flow must carry and which one the audit
// record names.
bool isPhoneMethod(const std::string& m) { return m == quor::CredentialPhonePassword || m == quor::CredentialPhoneCode; }
bool isEmailMethod(const std::string& m) { return m == quor::CredentialEmailPassword || m == quor::CredentialEmailCode; }

}  // namespace

// ---- Conversions -------------------------------------------------------------------

quor::Result<std::string> loginMethodFromProto(int method) {
  // Valid values run from 0 to 9. The sign is tested before the cast, as a negative value would
  // turn into a huge index. Both 0 and 1 give the username and password method.
  if (method < 0 || method >= static_cast<int>(kLoginMethods.size()))
    return errormng::NewError("shared.request.param_invalid",
                              {errormng::WithMeta("field", "method"), errormng::WithReason("unknown login method")});
  return std::string(kLoginMethods[static_cast<size_t>(method)]);
}

// The search starts at 1 because entries 0 and 1 are the same method: username and password must
// be reported as 1, leaving 0 to mean an unknown name.
int loginMethodToProto(std::string_view name) {
  for (size_t i = 1; i < kLoginMethods.size(); ++i)
    if (name == kLoginMethods[i]) return static_cast<int>(i);
  return 0;
}

// Checks only that the field the method signs in with is present, not its form. For a phone that
// is the number, not the country code. WeChat, Apple, Google and passkey logins have no such field
// and pass.
quor::Err validateFlowIdentity(const std::string& method, const ::master::User_FlowInitRequest& req) {
  const char* field = nullptr;
  if (method == quor::CredentialUsernamePassword) {
    if (req.username().empty()) field = "username";
  } else if (isPhoneMethod(method)) {
    if (req.phone().number().empty()) field = "number";
  } else if (isEmailMethod(method)) {
    if (req.email().empty()) field = "email";
  }
  if (!field) return nullptr;
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", field),
                             errormng::WithReason("field is required for this login method")});
}

// Starts from the defaults. A zero or empty category, type, system or language keeps its default,
// while name, model, serial number and version are taken as sent, even if empty.
quor::DeviceInfo deviceInfoFromFlowInit(const ::master::User_FlowInitRequest& r) {
  quor::DeviceInfo d = user::defaultDeviceInfo();
  if (r.device_category()) d.Category = r.device_category();
  if (r.device_type()) d.Type = r.device_type();
  if (!r.device_os().empty()) d.OS = r.device_os();
  if (r.device_language()) d.Language = r.device_language();
  d.Name = r.device_name();
  d.Model = r.device_model();
  d.SerialNumber = r.device_serial();
  d.Version = r.device_version();
  return d;
}

// Any value other than email or SMS, unspecified included, means TOTP. The way back is stricter:
// mfaMethodToProto reports an unknown name as unspecified.
std::string mfaMethodName(int method) {
  if (method == ::master::User_MfaMethod_MFA_METHOD_EMAIL) return quor::MfaTypeEmail;
  if (method == ::master::User_MfaMethod_MFA_METHOD_SMS) return quor::MfaTypeSms;
  return quor::MfaTypeTotp;
}

int mfaMethodToProto(std::string_view name) {
  if (name == quor::MfaTypeTotp) return ::master::User_MfaMethod_MFA_METHOD_TOTP;
  if (name == quor::MfaTypeEmail) return ::master::User_MfaMethod_MFA_METHOD_EMAIL;
  if (name == quor::MfaTypeSms) return ::master::User_MfaMethod_MFA_METHOD_SMS;
  return ::master::User_MfaMethod_MFA_METHOD_UNSPECIFIED;
}

// Shifts states 0 to 4 to wire values 1 to 5, which leaves 0 for a state outside that range: 0
// becomes 1, 4 becomes 5, and both -1 and 5 become 0.
int flowStateToProto(int64_t state) { return state >= 0 && state <= 4 ? static_cast<int>(state) + 1 : 0; }

// Copies the tokens as they are at this moment, so anything that replaces them, such as
// bindLoginRoot, has to run first.
void flowResultToProto(const user::FlowResult& in, ::master::User_FlowResult& out) {
  out.set_state(static_cast<::master::User_FlowState>(flowStateToProto(in.State)));
  out.set_access_token(in.AccessToken);
  out.set_refresh_token(in.RefreshToken);
  out.set_flow_token(in.FlowToken);
  out.set_account_created(in.AccountCreated);
  for (const auto& m : in.AvailableMfaMethods) {
    auto* info = out.add_available_mfa_methods();
    info->set_method(static_cast<::master::User_MfaMethod>(mfaMethodToProto(m.Method)));
    info->set_masked_target(m.MaskedTarget);
    info->set_country_code(m.CountryCode);
  }
  for (const auto& m : in.AvailableSetupMethods)
    out.add_available_setup_methods(static_cast<::master::User_MfaMethod>(mfaMethodToProto(m)));
}

// Turns nanoseconds into whole seconds, rounding up so that a client waiting that long doesn't ask
// too early: 1.5 seconds gives 2. No wait or a negative one gives 0, and the result is capped at
// the largest int32.
int32_t nextSeconds(quor::Duration wait) {
  if (wait.count() <= 0) return 0;
  constexpr int64_t kSecond = 1000000000;
  int64_t s = wait.count() / kSecond + (wait.count() % kSecond ? 1 : 0);
  return s > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(s);
}

std::string maskPhone(const std::string& number) {
  // Characters, not bytes: the start of each of the last four sequences.
  std::vector<size_t> starts;
  // Each step moves to the next character's first byte, so the cut below can't split a character.
  // "5550123456" becomes "***3456"; a number of four characters or fewer is returned whole.
  for (size_t i = 0; i < number.size(); i += util::Utf8Step(number, i)) starts.push_back(i);
  if (starts.size() <= 4) return number;
  return "***" + number.substr(starts[starts.size() - 4]);
}

// ---- Helpers of the handlers ------------------------------------------------------------

AccountHandlers::AccountHandlers(AccountDeps deps)
    : d_(std::move(deps)), backend_(identitySessionSource(d_.identity, d_.superService)) {}

// Asks the identity side on every use instead of keeping the reference. Both the identity object
// and its Calls() must be non-null.
user::IdentityCalls& AccountHandlers::um() const { return *d_.identity->Calls(); }

quor::Instance* AccountHandlers::iam() const { return d_.identity->IAMInstance().get(); }

// Logout, UserInfo and AuthFlowResume pass true, so a session between password and second factor
// can make them. CurrentUser and the root handlers pass false.
quor::Result<Token> AccountHandlers::verify(const CallContext& ctx, bool acceptMfaPending) {
  return tokenVerify(*backend_, ctx, acceptMfaPending);
}

std::optional<Token> AccountHandlers::parseOptional(const CallContext& ctx) {
  return tokenParseOptional(*backend_, ctx);
}

void AccountHandlers::warn(const std::string& line) const {
  // Logging is optional: there may be no logger source, or the source may return null, and the
  // line is then dropped.
  if (auto log = d_.logger ? d_.logger() : nullptr) log->Warn(line);
}

// Names the user for the audit record from what the flow knows, preferring username, then email,
// masked phone and account id. It never fails: whatever is missing leaves the unknown user or the
// plain role in place.
AccountHandlers::FlowSubject AccountHandlers::flowSubject(const std::optional<quor::AuthFlowInspectResult>& flow) {
  FlowSubject who{kUnknownUser, user::SubjectRoleUser};
  if (!flow) return who;
  if (!flow->Username.empty()) who.subject = flow->Username;
  else if (!flow->Email.empty()) who.subject = flow->Email;
  else if (!flow->Phone_.Number.empty()) who.subject = maskPhone(flow->Phone_.Number);
  else if (!flow->AccountID.empty()) who.subject = flow->AccountID;
  // Before the account is known there is no role to look up. A failed lookup keeps the plain user
  // role and does not stop the sign-in.
  if (!flow->AccountID.empty()) {
    auto perm = um().GetAccountPermission(flow->AccountID);
    if (perm && *perm) who.role = (*perm)->SubjectRole;
  }
  return who;
}

// A null error writes a success record, anything else a failure. The first argument, the root, is
// empty because these steps belong to no root.
void AccountHandlers::auditFlowStep(int64_t op, const char* part, const FlowSubject& who, const quor::Err& err) {
  id().WriteAudit("", err ? server::AuditFailed(op, who.subject, who.role, kObjectAccount, part, err)
                          : server::AuditOK(op, who.subject, who.role, kObjectAccount, part));
}

// Swaps the new session's tokens for a pair that names the account's first visible root. This is
// best effort: on any failure, or with no visible root, the original tokens stay and the login
// still succeeds.
void AccountHandlers::bindLoginRoot(user::FlowResult& result) {
  auto roots = id().VisibleRoots(result.AccountID);
  if (!roots) {
    warn(util::Sprintf("[AuthFlowVerify] bind root for %s failed, the session keeps its claimless token: %v",
                       result.AccountID, roots.error()));
    return;
  }
  if (roots->empty()) return;
  auto claims = user::EncodeActiveRootClaims(roots->front().ID);
  if (!claims) {
    warn(util::Sprintf("[AuthFlowVerify] encode root claim for %s failed: %v", result.AccountID, claims.error()));
    return;
  }
  auto tokens = id().SwitchActiveRoot(result.AccessToken, result.RefreshToken, *claims);
  if (!tokens) {
    warn(util::Sprintf("[AuthFlowVerify] bind root for %s failed, the session keeps its claimless token: %v",
                       result.AccountID, tokens.error()));
    return;
  }
  // Both tokens are replaced together, and only after the switch has succeeded, so the result
  // never mixes an old token with a new one.
  result.AccessToken = tokens->AccessToken;
  result.RefreshToken = tokens->RefreshToken;
}

// ---- Handlers ---------------------------------------------------------------------------

quor::Err AccountHandlers::AuthFlowInit(const CallContext&, const ::master::User_FlowInitRequest& req,
                                        ::master::User_FlowInitResult& out) {
  // The wire method is translated and its identity field checked before the identity service is
  // asked to start a flow.
  auto method = loginMethodFromProto(req.method());
  if (!method) return method.error();
  if (auto bad = validateFlowIdentity(*method, req)) return bad;
  const auto& phone = req.phone();
  // The lifetimes and whether the flow may create the account are the identity side's to set.
  auto started = id().FlowInit({.Device = deviceInfoFromFlowInit(req),
                                .Method = *method,
                                .Username = req.username(),
                                .Phone_ = user::phoneOf(phone.country_code(), phone.number()),
                                .Email = req.email()});
  // There is no flow to inspect yet, so the audit subject comes from the request: the email, the
  // masked phone or the username. For the other methods the method's own name stands in.
  if (!started) {
    std::string subject;
    if (isEmailMethod(*method)) subject = req.email();
    else if (isPhoneMethod(*method)) subject = maskPhone(phone.number());
    else if (*method == quor::CredentialUsernamePassword) subject = req.username();
    else subject = *method;
    auditFlowStep(server::AuditOpSignIn, "", FlowSubject{subject, user::SubjectRoleUser}, started.error());
    return started.error();
  }
  out.set_state(static_cast<::master::User_FlowState>(flowStateToProto(started->State)));
  // The client sends this token back with each later step to name its flow.
  out.set_flow_token(started->FlowToken);
  return nullptr;
}

quor::Err AccountHandlers::AuthFlowGetChallenge(const CallContext&, const ::master::User_FlowChallengeRequest& req,
                                                ::master::User_FlowChallengeResult& out) {
  // An unset second-factor method reaches the service as TOTP, through mfaMethodName.
  auto ch = um().FlowGetChallenge({req.flow_token(), mfaMethodName(req.mfa_method()), req.domain()});
  if (!ch) return ch.error();
  out.set_result(ch->Result);
  out.set_code(ch->Code);
  // The wait until the next challenge, in whole seconds rounded up.
  out.set_next(nextSeconds(ch->NextAllowed));
  out.set_data(ch->Data);
  return nullptr;
}

quor::Err AccountHandlers::AuthFlowVerify(const CallContext&, const ::master::User_FlowVerifyRequest& req,
                                          ::master::User_FlowResult& out) {
  // Who is signing in is read before the step: a failed last attempt may end
  // the flow, and the record would then name nobody.
  auto flow = id().AuthFlowInspect(req.flow_token());
  // All possible proofs are passed along whichever method the flow uses; the handler does not
  // choose between them.
  auto result = um().FlowVerify({.FlowToken = req.flow_token(),
                                 .Password = req.password(),
                                 .Code = req.code(),
                                 .WeChatAppID = req.wechat_app_id(),
                                 .WeChatCode = req.wechat_code(),
                                 .AppleIDToken = req.apple_id_token(),
                                 .GoogleIDToken = req.google_id_token(),
                                 .Data = req.data()});
  if (!result) {
    auditFlowStep(server::AuditOpSignIn, "", flowSubject(flow), result.error());
    return result.error();
  }
  // An empty access token means the flow has further steps, such as a second factor, so there is
  // no session to bind and no sign-in to record yet.
  if (!result->AccessToken.empty()) {
    // Has to precede flowResultToProto, or the client would get the tokens without a root.
    bindLoginRoot(*result);
    // After success the name comes from the result rather than from the flow read earlier, since
    // the result states who signed in.
    FlowSubject signedIn{result->Username, user::SubjectRoleUser};
    auto perm = um().GetAccountPermission(result->AccountID);
    if (perm && *perm) signedIn.role = (*perm)->SubjectRole;
    auditFlowStep(server::AuditOpSignIn, "", signedIn, nullptr);
  }
  flowResultToProto(*result, out);
  return nullptr;
}

// One reply serves every method: it has room for the TOTP image, secret and issuer as well as for
// the wait before another code. Fields are copied as the service filled them.
quor::Err AccountHandlers::AuthFlowMfaSetupInitiate(const CallContext&, const ::master::User_FlowMfaSetupRequest& req,
                                                    ::master::User_FlowMfaSetupResult& out) {
  auto s = um().FlowMfaSetupInitiate({.FlowToken = req.flow_token(),
                                      .Method = mfaMethodName(req.method()),
                                      .Phone_ = user::phoneOf(req.phone().country_code(), req.phone().number()),
                                      .Email = req.email()});
  if (!s) return s.error();
  out.set_totp_qr_png(s->Img);
  out.set_totp_secret(s->Secret);
  out.set_totp_issuer(s->Issuer);
  out.set_result(s->Result);
  out.set_next(nextSeconds(s->NextAllowed));
  out.set_code(s->Code);
  return nullptr;
}

quor::Err AccountHandlers::AuthFlowMfaSetupConfirm(const CallContext&, const ::master::User_FlowMfaRequest& req,
                                                   ::master::User_FlowResult& out) {
  // Read before the step, for the same reason as in AuthFlowVerify: afterwards the flow may be
  // gone.
  FlowSubject who = flowSubject(id().AuthFlowInspect(req.flow_token()));
  auto result = um().FlowMfaSetupConfirm({req.flow_token(), req.code()});
  if (!result) {
    auditFlowStep(server::AuditOpMFABind, "flow_mfa_enroll", who, result.error());
    return result.error();
  }
  // A success is recorded only once tokens are issued; a step that leaves the flow open is
  // answered without a record.
  if (!result->AccessToken.empty()) auditFlowStep(server::AuditOpMFABind, "flow_mfa_enroll", who, nullptr);
  flowResultToProto(*result, out);
  return nullptr;
}

quor::Err AccountHandlers::AuthFlowMfaVerify(const CallContext&, const ::master::User_FlowMfaRequest& req,
                                             ::master::User_FlowResult& out) {
  // Follows the same order as AuthFlowMfaSetupConfirm: inspect, run the step, audit, convert.
  FlowSubject who = flowSubject(id().AuthFlowInspect(req.flow_token()));
  auto result = um().FlowMfaVerify({req.flow_token(), req.code()});
  if (!result) {
    auditFlowStep(server::AuditOpMFAVerify, "flow_mfa_verify", who, result.error());
    return result.error();
  }
  if (!result->AccessToken.empty()) auditFlowStep(server::AuditOpMFAVerify, "flow_mfa_verify", who, nullptr);
  // The tokens go out as the service issued them; bindLoginRoot is called from AuthFlowVerify
  // alone.
  flowResultToProto(*result, out);
  return nullptr;
}

quor::Err AccountHandlers::AuthFlowResume(const CallContext& ctx, const ::master::Empty&,
                                          ::master::User_FlowResult& out) {
  // A pending second factor must be accepted here, because a client resumes precisely to finish
  // that step.
  auto token = verify(ctx, true);
  if (!token) return token.error();
  // The flow is found from the caller's access token, so the request needs no flow token.
  auto result = um().FlowResume(token->AccessToken);
  if (!result) return result.error();
  flowResultToProto(*result, out);
  return nullptr;
}

// Needs no token, as a client shows the list before anyone has signed in. The type passes on the
// service's mode, which belongs with the codes.
quor::Err AccountHandlers::AuthListPhoneCountries(const CallContext&, const ::master::Empty&,
                                                  ::master::User_CountryCodeList& out) {
  auto codes = um().PhoneCountryCodes();
  out.set_type(codes.Mode);
  for (const auto& c : codes.Codes) out.add_codes(c);
  return nullptr;
}

}  // namespace torvane::grpcapi
