// The REST request records of the account routes: plain records whose
// fields carry the JSON keys, their binders (To + the record's name), which
// fill them from the JSON body, and ToProto, which builds the wire request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/structs/request/bind.hpp"
#include "hostapi/error.hpp"
#include "hostapi/logger.hpp"
#include "proto/master/message.pb.h"

namespace torvane::restful::request {

// Routes without input: no body is read, the RPC gets the empty message.
struct Empty {
  ::master::Empty ToProto() const { return {}; }
};
// Has the same content as Empty but is a type of its own, so that it can have a binder named after
// it.
struct EmptyRequest {
  ::master::Empty ToProto() const { return {}; }
};
// Both of these succeed whatever the request holds. They leave the context and logger alone, and
// take them to keep the signature of the other binders.
inline quor::Result<Empty> ToEmpty(engine::Context&, quor::QuorLogger*) { return Empty{}; }
inline quor::Result<EmptyRequest> ToEmptyRequest(engine::Context&, quor::QuorLogger*) { return EmptyRequest{}; }

// As in the records below, Fields() returns pointers into this very object. The list is good while
// the record stays where it is; after a copy or move, call Fields() on the new one. It is not
// const because the binder writes through those pointers.
struct AuthTokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::vector<Field> Fields() {
    return {Text("accessToken", &AccessToken), Text("refreshToken", &RefreshToken)};
  }
  ::master::Auth_Tokens ToProto() const;
};

// The root id is a text: a JSON number under "rootId" fails the binding.
struct NetworkScopeActive {
  std::string RootID;
  std::string AccessToken;
  std::string RefreshToken;
  std::vector<Field> Fields() {
    return {Text("rootId", &RootID), Text("accessToken", &AccessToken), Text("refreshToken", &RefreshToken)};
  }
  ::master::NetworkScopeSetActiveRequest ToProto() const;
};

// An empty or missing password binds without error, as no record here marks a key as required.
struct SetPasswordRequest {
  std::string Password;
  std::vector<Field> Fields() {
    return {Text("password", &Password)};
  }
  ::master::User_SetPasswordRequest ToProto() const;
};

// The body may name the account by username, email or phone. The binder does not ask for exactly
// one, and ToProto passes on all that were given.
struct PasswordResetInit {
  std::string Username;
  std::string Email;
  // Written as request::Phone because the member has the type's name and hides it inside the
  // struct. No value means the key was missing or null.
  std::optional<request::Phone> Phone;
  std::vector<Field> Fields() {
    return {Text("username", &Username), Text("email", &Email), PhoneField("phone", &Phone)};
  }
  ::master::User_PasswordResetInitRequest ToProto() const;
};

// Its binder checks Method against the password verify names. An empty one passes and is sent as
// 0.
struct PasswordResetSendCode {
  std::string FlowToken;
  std::string Method;
  std::vector<Field> Fields() {
    return {Text("flowToken", &FlowToken), Text("method", &Method)};
  }
  ::master::User_PasswordResetSendCodeRequest ToProto() const;
};

// The old password travels with the code; if the body lacks it, it is sent as an empty text.
struct PasswordResetVerify {
  std::string FlowToken;
  std::string Code;
  std::string OldPassword;
  std::vector<Field> Fields() {
    return {Text("flowToken", &FlowToken), Text("code", &Code), Text("oldPassword", &OldPassword)};
  }
  ::master::User_PasswordResetVerifyRequest ToProto() const;
};

// The flow token ties this step to the earlier reset requests, which carry the same key.
struct PasswordResetComplete {
  std::string FlowToken;
  std::string NewPassword;
  std::vector<Field> Fields() {
    return {Text("flowToken", &FlowToken), Text("newPassword", &NewPassword)};
  }
  ::master::User_PasswordResetCompleteRequest ToProto() const;
};

// The widest record: it mixes texts, numbers and a nested phone. Method is checked against the
// login methods, and an empty one counts as 1.
struct FlowInitRequest {
  std::string Method;
  std::string Username;
  std::optional<request::Phone> Phone;
  std::string Email;
  std::string DeviceId;
  // The initial 0 is needed: binding writes nothing for a missing key, and a plain int32_t would
  // then hold an undefined value. The range is that of 32 bits, so 2147483648 fails the binding,
  // and so does 1.0.
  int32_t DeviceCategory = 0;
  int32_t DeviceType = 0;
  std::string DeviceOs;
  int32_t DeviceLanguage = 0;
  std::string DeviceName;
  std::string DeviceModel;
  std::string DeviceSerial;
  std::string DeviceVersion;
  std::vector<Field> Fields() {
    // A key added here also needs its line in ToProto, or its value is read and then lost.
    return {Text("method", &Method), Text("username", &Username), PhoneField("phone", &Phone), Text("email", &Email), Text("deviceId", &DeviceId), Int32("deviceCategory", &DeviceCategory), Int32("deviceType", &DeviceType), Text("deviceOs", &DeviceOs), Int32("deviceLanguage", &DeviceLanguage), Text("deviceName", &DeviceName), Text("deviceModel", &DeviceModel), Text("deviceSerial", &DeviceSerial), Text("deviceVersion", &DeviceVersion)};
  }
  ::master::User_FlowInitRequest ToProto() const;
};

// The key is "mfaMethod" here, while FlowMfaSetupRequest reads the same set of names from
// "method".
struct FlowChallengeRequest {
  std::string FlowToken;
  std::string MfaMethod;
  std::string Domain;
  std::vector<Field> Fields() {
    return {Text("flowToken", &FlowToken), Text("mfaMethod", &MfaMethod), Text("domain", &Domain)};
  }
  ::master::User_FlowChallengeRequest ToProto() const;
};

// Carries the proofs for several ways of logging in side by side. The binder does not check that
// one is present or that it fits the method chosen earlier.
struct FlowVerifyRequest {
  std::string FlowToken;
  std::string Password;
  std::string Code;
  std::string WechatAppId;
  std::string WechatCode;
  std::string AppleIdToken;
  std::string GoogleIdToken;
  // Has to be a JSON string. An object put directly under "data" is a type error, so structured
  // content must be sent as encoded text.
  std::string Data;
  std::vector<Field> Fields() {
    return {Text("flowToken", &FlowToken), Text("password", &Password), Text("code", &Code), Text("wechatAppId", &WechatAppId), Text("wechatCode", &WechatCode), Text("appleIdToken", &AppleIdToken), Text("googleIdToken", &GoogleIdToken), Text("data", &Data)};
  }
  ::master::User_FlowVerifyRequest ToProto() const;
};

// Phone and Email are both optional to the binder, whatever Method says. An empty Method counts as
// 1.
struct FlowMfaSetupRequest {
  std::string FlowToken;
  std::string Method;
  std::optional<request::Phone> Phone;
  std::string Email;
  std::vector<Field> Fields() {
    return {Text("flowToken", &FlowToken), Text("method", &Method), PhoneField("phone", &Phone), Text("email", &Email)};
  }
  ::master::User_FlowMfaSetupRequest ToProto() const;
};

struct FlowMfaRequest {
  std::string FlowToken;
  std::string Code;
  std::vector<Field> Fields() {
    return {Text("flowToken", &FlowToken), Text("code", &Code)};
  }
  ::master::User_FlowMfaRequest ToProto() const;
};

// The flags accept true and false; "true" in quotes or 1 fails the binding. Missing or null leaves
// them false.
struct SendEmailRequest {
  std::string Email;
  bool CheckOccupied = false;
  bool WithToken = false;
  std::vector<Field> Fields() {
    return {Text("email", &Email), Bool("checkOccupied", &CheckOccupied), Bool("withToken", &WithToken)};
  }
  ::master::Email_SendCode ToProto() const;
};

// The phone's parts are keys of the body itself, not of a nested "phone" object. A missing phone
// therefore looks the same as an empty one.
struct PhoneSendCode {
  std::string CountryCode;
  std::string Number;
  bool SendOnlyWhenExists = false;
  std::vector<Field> Fields() {
    return {Text("countryCode", &CountryCode), Text("number", &Number), Bool("sendOnlyWhenExists", &SendOnlyWhenExists)};
  }
  ::master::User_PhoneSendCodeRequest ToProto() const;
};

struct BindEmail {
  std::string Email;
  std::string Code;
  std::vector<Field> Fields() {
    return {Text("email", &Email), Text("code", &Code)};
  }
  ::master::User_BindEmail ToProto() const;
};

// Flat like PhoneSendCode, but the wire message has a nested phone, which ToProto builds from the
// two texts.
struct BindPhone {
  std::string CountryCode;
  std::string Number;
  std::string Code;
  std::vector<Field> Fields() {
    return {Text("countryCode", &CountryCode), Text("number", &Number), Text("code", &Code)};
  }
  ::master::User_BindPhone ToProto() const;
};

struct TotpConfirm {
  std::string Code;
  std::vector<Field> Fields() {
    return {Text("code", &Code)};
  }
  ::master::User_TotpConfirmRequest ToProto() const;
};

// Enabled starts as false, so a body that leaves the key out cannot be told from one that turns it
// off.
struct MFARequirement {
  bool Enabled = false;
  std::vector<Field> Fields() {
    return {Bool("enabled", &Enabled)};
  }
  ::master::User_MFARequest ToProto() const;
};

// "appId" and "code" go with each other; FlowVerifyRequest has the same pair under the keys
// "wechatAppId" and "wechatCode".
struct BindWeChat {
  std::string AppId;
  std::string Code;
  std::vector<Field> Fields() {
    return {Text("appId", &AppId), Text("code", &Code)};
  }
  ::master::User_BindWeChat ToProto() const;
};

// The token is passed on as text and is not decoded or verified in this record.
struct BindApple {
  std::string IdToken;
  std::vector<Field> Fields() {
    return {Text("idToken", &IdToken)};
  }
  ::master::User_BindApple ToProto() const;
};

struct BindGoogle {
  std::string IdToken;
  std::vector<Field> Fields() {
    return {Text("idToken", &IdToken)};
  }
  ::master::User_BindGoogle ToProto() const;
};

struct PasskeyDomain {
  std::string Domain;
  std::vector<Field> Fields() {
    return {Text("domain", &Domain)};
  }
  ::master::User_PasskeyDomain ToProto() const;
};

// SessionId and Data are plain texts to the binder. As in FlowVerifyRequest, Data must come as a
// JSON string and not as an object.
struct BindPasskey {
  std::string Domain;
  std::string SessionId;
  std::string Data;
  std::vector<Field> Fields() {
    return {Text("domain", &Domain), Text("sessionId", &SessionId), Text("data", &Data)};
  }
  ::master::User_BindPasskey ToProto() const;
};

// The id is sent on even when empty; nothing here checks that such a passkey exists.
struct UnbindPasskey {
  std::string PasskeyId;
  std::vector<Field> Fields() {
    return {Text("passkeyId", &PasskeyId)};
  }
  ::master::User_UnbindPasskey ToProto() const;
};

// Binders: bind the body (answering 400 or 413 when it cannot be bound); the
// four records that name a method have the name checked as well.
quor::Result<AuthTokens> ToAuthTokens(engine::Context& c, quor::QuorLogger* log);
// When the body cannot be bound, the status is already sent by the time the error comes back, so
// the caller can no longer change it. `log` may be null, which drops the Warn line.
quor::Result<NetworkScopeActive> ToNetworkScopeActive(engine::Context& c, quor::QuorLogger* log);
quor::Result<SetPasswordRequest> ToSetPasswordRequest(engine::Context& c, quor::QuorLogger* log);
quor::Result<PasswordResetInit> ToPasswordResetInit(engine::Context& c, quor::QuorLogger* log);
// Checks the name with passwordVerifyMethodFromName. A refused name comes back as an error alone:
// the body itself was bound, so no status has been written for it.
quor::Result<PasswordResetSendCode> ToPasswordResetSendCode(engine::Context& c, quor::QuorLogger* log);
quor::Result<PasswordResetVerify> ToPasswordResetVerify(engine::Context& c, quor::QuorLogger* log);
quor::Result<PasswordResetComplete> ToPasswordResetComplete(engine::Context& c, quor::QuorLogger* log);
// Checks the name with loginMethodFromName, and reports a refused one like
// ToPasswordResetSendCode.
quor::Result<FlowInitRequest> ToFlowInitRequest(engine::Context& c, quor::QuorLogger* log);
// This one and ToFlowMfaSetupRequest check the name with mfaMethodFromName.
quor::Result<FlowChallengeRequest> ToFlowChallengeRequest(engine::Context& c, quor::QuorLogger* log);
quor::Result<FlowVerifyRequest> ToFlowVerifyRequest(engine::Context& c, quor::QuorLogger* log);
quor::Result<FlowMfaSetupRequest> ToFlowMfaSetupRequest(engine::Context& c, quor::QuorLogger* log);
quor::Result<FlowMfaRequest> ToFlowMfaRequest(engine::Context& c, quor::QuorLogger* log);
quor::Result<SendEmailRequest> ToSendEmailRequest(engine::Context& c, quor::QuorLogger* log);
quor::Result<PhoneSendCode> ToPhoneSendCode(engine::Context& c, quor::QuorLogger* log);
quor::Result<BindEmail> ToBindEmail(engine::Context& c, quor::QuorLogger* log);
quor::Result<BindPhone> ToBindPhone(engine::Context& c, quor::QuorLogger* log);
quor::Result<TotpConfirm> ToTotpConfirm(engine::Context& c, quor::QuorLogger* log);
quor::Result<MFARequirement> ToMFARequirement(engine::Context& c, quor::QuorLogger* log);
quor::Result<BindWeChat> ToBindWeChat(engine::Context& c, quor::QuorLogger* log);
quor::Result<BindApple> ToBindApple(engine::Context& c, quor::QuorLogger* log);
quor::Result<BindGoogle> ToBindGoogle(engine::Context& c, quor::QuorLogger* log);
quor::Result<PasskeyDomain> ToPasskeyDomain(engine::Context& c, quor::QuorLogger* log);
quor::Result<BindPasskey> ToBindPasskey(engine::Context& c, quor::QuorLogger* log);
quor::Result<UnbindPasskey> ToUnbindPasskey(engine::Context& c, quor::QuorLogger* log);

// Method names to the schema's numbers ("" gives the default; white space
// around a name and its case do not matter); an unknown name is
// "shared.request.param_invalid" with "field" = "method".
quor::Result<int> loginMethodFromName(const std::string& name);
// The empty name gives 1, as for login methods.
quor::Result<int> mfaMethodFromName(const std::string& name);
// The empty name gives 0 here, so the three conversions do not share one default.
quor::Result<int> passwordVerifyMethodFromName(const std::string& name);

}  // namespace torvane::restful::request
