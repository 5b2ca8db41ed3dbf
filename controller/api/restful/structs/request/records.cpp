/*
 * Fills the request records from JSON bodies and turns them into protobuf messages. A binder
 * creates a record, passes its field list to BindBody and returns the record or the error. Four
 * binders also look up the method name in the schema's enum, so a bad name is refused before
 * ToProto is reached. The record keeps the name as text, and ToProto converts it a second time to
 * get the number. Apart from method names, values are passed on unjudged.
 */
#include "controller/api/restful/structs/request/records.hpp"

#include <google/protobuf/descriptor.h>

#include "common/errormng/errormng.hpp"
#include "utils/text.hpp"

namespace torvane::restful::request {

namespace {

// Looks a name up among the enum's own value names, so the schema decides what is accepted. With
// the prefix "MFA_METHOD_", " totp " is trimmed and put in upper case, and "MFA_METHOD_TOTP" is
// searched for. `prefix` has to match how the enum spells its values, and `type` must not be null.
quor::Result<int> FromName(const std::string& name, const google::protobuf::EnumDescriptor* type,
                           const char* prefix, int empty_default, const char* reason) {
  if (name.empty()) return empty_default;  // white space alone is not empty
  std::string key = prefix + util::AsciiUpper(util::TrimAsciiSpace(name));
  // The lookup is case-sensitive and gives null for a name the enum lacks, hence the upper case
  // above.
  if (const auto* value = type->FindValueByName(key)) return value->number();
  // The reason quotes the name as the client sent it, with its white space and case.
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", "method"), errormng::WithReason(reason + name)});
}

// R needs a default constructor and Fields(). Its members' initial values are what the caller sees
// for keys the body lacks.
template <class R>
quor::Result<R> Bind(engine::Context& c, quor::QuorLogger* log) {
  R r;
  // These pointers lead into the local `r`; they are used up by BindBody before `r` is returned.
  auto fields = r.Fields();
  // By now BindBody has sent the status and logged the cause, so the error is just handed on.
  if (quor::Err e = BindBody(c, fields, log)) return e;
  return r;
}

// Callers pass mutable_phone(), which makes the phone present in the message even when both texts
// are empty.
void SetPhone(::master::User_Phone* out, const Phone& p) {
  out->set_country_code(p.CountryCode);
  out->set_number(p.Number);
}

}  // namespace

// An empty name gives 1 straight away, without a lookup in the enum.
quor::Result<int> loginMethodFromName(const std::string& name) {
  return FromName(name, ::master::User_LoginMethod_descriptor(), "LOGIN_METHOD_", 1, "unknown login method: ");
}
quor::Result<int> mfaMethodFromName(const std::string& name) {
  return FromName(name, ::master::User_MfaMethod_descriptor(), "MFA_METHOD_", 1, "unknown MFA method: ");
}
// The default is 0 here, not 1 as for the two conversions above, and the prefix has no "METHOD" in
// it.
quor::Result<int> passwordVerifyMethodFromName(const std::string& name) {
  return FromName(name, ::master::User_PasswordVerifyMethod_descriptor(), "PASSWORD_VERIFY_", 0,
                  "unknown password verify method: ");
}

// ---------------------------------------------------------------- binders

#define TORVANE_PLAIN_BINDER(R) \
  quor::Result<R> To##R(engine::Context& c, quor::QuorLogger* log) { return Bind<R>(c, log); }
// Each line defines the function declared in the header as To plus the record's name: AuthTokens
// gives ToAuthTokens. These records carry no method name to check. A record added to the header
// needs a line here or in the second list, or its binder will not link.
TORVANE_PLAIN_BINDER(AuthTokens)
TORVANE_PLAIN_BINDER(NetworkScopeActive)
TORVANE_PLAIN_BINDER(SetPasswordRequest)
TORVANE_PLAIN_BINDER(PasswordResetInit)
TORVANE_PLAIN_BINDER(PasswordResetVerify)
TORVANE_PLAIN_BINDER(PasswordResetComplete)
TORVANE_PLAIN_BINDER(FlowVerifyRequest)
TORVANE_PLAIN_BINDER(FlowMfaRequest)
TORVANE_PLAIN_BINDER(SendEmailRequest)
TORVANE_PLAIN_BINDER(PhoneSendCode)
TORVANE_PLAIN_BINDER(BindEmail)
TORVANE_PLAIN_BINDER(BindPhone)
TORVANE_PLAIN_BINDER(TotpConfirm)
TORVANE_PLAIN_BINDER(MFARequirement)
TORVANE_PLAIN_BINDER(BindWeChat)
TORVANE_PLAIN_BINDER(BindApple)
TORVANE_PLAIN_BINDER(BindGoogle)
TORVANE_PLAIN_BINDER(PasskeyDomain)
TORVANE_PLAIN_BINDER(BindPasskey)
TORVANE_PLAIN_BINDER(UnbindPasskey)
#undef TORVANE_PLAIN_BINDER

// The four records that name a method refuse a name the schema lacks before any call.
#define TORVANE_METHOD_BINDER(R, member, conversion)                   \
  quor::Result<R> To##R(engine::Context& c, quor::QuorLogger* log) {   \
    auto r = Bind<R>(c, log);                                          \
    if (!r) return r;                                                  \
    if (auto m = conversion(r->member); !m) return m.error();          \
    return r;                                                          \
  }
TORVANE_METHOD_BINDER(FlowInitRequest, Method, loginMethodFromName)
TORVANE_METHOD_BINDER(FlowChallengeRequest, MfaMethod, mfaMethodFromName)
TORVANE_METHOD_BINDER(FlowMfaSetupRequest, Method, mfaMethodFromName)
TORVANE_METHOD_BINDER(PasswordResetSendCode, Method, passwordVerifyMethodFromName)
#undef TORVANE_METHOD_BINDER

// ---------------------------------------------------------------- wire requests

::master::Auth_Tokens AuthTokens::ToProto() const {
  ::master::Auth_Tokens m;
  m.set_access_token(AccessToken);
  m.set_refresh_token(RefreshToken);
  return m;
}

::master::NetworkScopeSetActiveRequest NetworkScopeActive::ToProto() const {
  ::master::NetworkScopeSetActiveRequest m;
  m.set_root_id(RootID);
  m.set_access_token(AccessToken);
  m.set_refresh_token(RefreshToken);
  return m;
}

::master::User_SetPasswordRequest SetPasswordRequest::ToProto() const {
  ::master::User_SetPasswordRequest m;
  m.set_password(Password);
  return m;
}

::master::User_PasswordResetInitRequest PasswordResetInit::ToProto() const {
  ::master::User_PasswordResetInitRequest m;
  m.set_username(Username);
  m.set_email(Email);
  // This message takes the phone as two flat fields, not as a nested phone, so SetPhone does not
  // fit. Without a phone both stay unset.
  if (Phone) {
    m.set_country_code(Phone->CountryCode);
    m.set_number(Phone->Number);
  }
  return m;
}

::master::User_PasswordResetSendCodeRequest PasswordResetSendCode::ToProto() const {
  ::master::User_PasswordResetSendCodeRequest m;
  m.set_flow_token(FlowToken);
  // A record from its binder has a name that converts. One filled by other code with an unknown
  // name gets no error here: the method is simply left unset.
  if (auto n = passwordVerifyMethodFromName(Method)) m.set_method(static_cast<::master::User_PasswordVerifyMethod>(*n));
  return m;
}

::master::User_PasswordResetVerifyRequest PasswordResetVerify::ToProto() const {
  ::master::User_PasswordResetVerifyRequest m;
  m.set_flow_token(FlowToken);
  m.set_code(Code);
  m.set_old_password(OldPassword);
  return m;
}

::master::User_PasswordResetCompleteRequest PasswordResetComplete::ToProto() const {
  ::master::User_PasswordResetCompleteRequest m;
  m.set_flow_token(FlowToken);
  m.set_new_password(NewPassword);
  return m;
}

::master::User_FlowInitRequest FlowInitRequest::ToProto() const {
  ::master::User_FlowInitRequest m;
  // A body without a method still sends one, since the empty name converts to 1.
  if (auto n = loginMethodFromName(Method)) m.set_method(static_cast<::master::User_LoginMethod>(*n));
  m.set_username(Username);
  // "phone":{} in the body gives a phone with empty parts, which is sent as present; a missing or
  // null phone is not sent.
  if (Phone) SetPhone(m.mutable_phone(), *Phone);
  m.set_email(Email);
  m.set_device_id(DeviceId);
  // The device numbers go out as they came, with no check against a list of known values. A
  // missing key and an explicit 0 both arrive here as 0.
  m.set_device_category(DeviceCategory);
  m.set_device_type(DeviceType);
  m.set_device_os(DeviceOs);
  m.set_device_language(DeviceLanguage);
  m.set_device_name(DeviceName);
  m.set_device_model(DeviceModel);
  m.set_device_serial(DeviceSerial);
  m.set_device_version(DeviceVersion);
  return m;
}

::master::User_FlowChallengeRequest FlowChallengeRequest::ToProto() const {
  ::master::User_FlowChallengeRequest m;
  m.set_flow_token(FlowToken);
  // The same rule as for the login method: an empty name is sent as 1.
  if (auto n = mfaMethodFromName(MfaMethod)) m.set_mfa_method(static_cast<::master::User_MfaMethod>(*n));
  m.set_domain(Domain);
  return m;
}

::master::User_FlowVerifyRequest FlowVerifyRequest::ToProto() const {
  ::master::User_FlowVerifyRequest m;
  m.set_flow_token(FlowToken);
  // Nothing here picks one proof over another: whatever the body held is copied, and the texts it
  // lacked are empty.
  m.set_password(Password);
  m.set_code(Code);
  m.set_wechat_app_id(WechatAppId);
  m.set_wechat_code(WechatCode);
  m.set_apple_id_token(AppleIdToken);
  m.set_google_id_token(GoogleIdToken);
  m.set_data(Data);
  return m;
}

::master::User_FlowMfaSetupRequest FlowMfaSetupRequest::ToProto() const {
  ::master::User_FlowMfaSetupRequest m;
  m.set_flow_token(FlowToken);
  if (auto n = mfaMethodFromName(Method)) m.set_method(static_cast<::master::User_MfaMethod>(*n));
  // The phone is optional here too and does not depend on the chosen method.
  if (Phone) SetPhone(m.mutable_phone(), *Phone);
  m.set_email(Email);
  return m;
}

::master::User_FlowMfaRequest FlowMfaRequest::ToProto() const {
  ::master::User_FlowMfaRequest m;
  m.set_flow_token(FlowToken);
  m.set_code(Code);
  return m;
}

::master::Email_SendCode SendEmailRequest::ToProto() const {
  ::master::Email_SendCode m;
  m.set_email(Email);
  // A flag missing from the body is sent as false.
  m.set_check_occupied(CheckOccupied);
  m.set_with_token(WithToken);
  return m;
}

::master::User_PhoneSendCodeRequest PhoneSendCode::ToProto() const {
  ::master::User_PhoneSendCodeRequest m;
  m.set_country_code(CountryCode);
  m.set_number(Number);
  m.set_send_only_when_exists(SendOnlyWhenExists);
  return m;
}

::master::User_BindEmail BindEmail::ToProto() const {
  ::master::User_BindEmail m;
  m.set_email(Email);
  m.set_code(Code);
  return m;
}

::master::User_BindPhone BindPhone::ToProto() const {
  ::master::User_BindPhone m;
  // Always a phone, even an empty one: the server's rules judge it.
  SetPhone(m.mutable_phone(), Phone{CountryCode, Number});
  m.set_code(Code);
  return m;
}

::master::User_TotpConfirmRequest TotpConfirm::ToProto() const {
  ::master::User_TotpConfirmRequest m;
  m.set_code(Code);
  return m;
}

::master::User_MFARequest MFARequirement::ToProto() const {
  ::master::User_MFARequest m;
  // A body without "enabled", such as {}, has the same effect as "enabled":false.
  m.set_enabled(Enabled);
  return m;
}

::master::User_BindWeChat BindWeChat::ToProto() const {
  ::master::User_BindWeChat m;
  m.set_app_id(AppId);
  m.set_code(Code);
  return m;
}

::master::User_BindApple BindApple::ToProto() const {
  ::master::User_BindApple m;
  m.set_id_token(IdToken);
  return m;
}

::master::User_BindGoogle BindGoogle::ToProto() const {
  ::master::User_BindGoogle m;
  m.set_id_token(IdToken);
  return m;
}

::master::User_PasskeyDomain PasskeyDomain::ToProto() const {
  ::master::User_PasskeyDomain m;
  m.set_domain(Domain);
  return m;
}

::master::User_BindPasskey BindPasskey::ToProto() const {
  ::master::User_BindPasskey m;
  m.set_domain(Domain);
  m.set_session_id(SessionId);
  // The text is copied as it stands; it is not parsed here.
  m.set_data(Data);
  return m;
}

::master::User_UnbindPasskey UnbindPasskey::ToProto() const {
  ::master::User_UnbindPasskey m;
  m.set_passkey_id(PasskeyId);
  return m;
}

}  // namespace torvane::restful::request
