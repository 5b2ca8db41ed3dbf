// Plain records of the platform's identity service: flows, tokens, accounts,
// groups, accesses, and the error form by which the service names a fixed
// condition (`IamError`). See hostapi/identity.hpp for the operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/records.hpp"
#include "hostapi/time.hpp"

namespace quor {

// ---- Enumerations kept as the service's plain values ----------------------
// The service may answer values outside the named ones; callers keep them.

// Where a login flow stands after a step.
using LoginFlowState = int64_t;
inline constexpr LoginFlowState LoginFlowAuthenticated = 0;
inline constexpr LoginFlowState LoginFlowMFAVerify = 1;
inline constexpr LoginFlowState LoginFlowMFASetup = 2;
inline constexpr LoginFlowState LoginFlowChallengeRequired = 3;
inline constexpr LoginFlowState LoginFlowVerifyRequired = 4;

// Phase of a pending flow, as an inspection reports it.
using FlowPhase = int64_t;
inline constexpr FlowPhase FlowPhaseUnspecified = 0;
inline constexpr FlowPhase FlowPhaseCredential = 1;
inline constexpr FlowPhase FlowPhaseMFA = 2;

// The login method of a flow.
using CredentialMethod = std::string;
inline constexpr const char* CredentialUsernamePassword = "username_password";
inline constexpr const char* CredentialPhonePassword = "phone_password";
inline constexpr const char* CredentialEmailPassword = "email_password";
inline constexpr const char* CredentialPhoneCode = "phone_code";
inline constexpr const char* CredentialEmailCode = "email_code";
inline constexpr const char* CredentialWeChat = "wechat";
inline constexpr const char* CredentialApple = "apple";
inline constexpr const char* CredentialGoogle = "google";
inline constexpr const char* CredentialPasskey = "passkey";

// A second factor.
using MfaType = std::string;
inline constexpr const char* MfaTypeTotp = "totp";
inline constexpr const char* MfaTypeEmail = "email";
inline constexpr const char* MfaTypeSms = "sms";

// Outcome of a request to send a code.
using CodeSendResult = int64_t;
inline constexpr CodeSendResult CodeSendResultSentOrIgnored = 1;
inline constexpr CodeSendResult CodeSendResultCodeReturned = 2;
inline constexpr CodeSendResult CodeSendResultForbidden = 3;
inline constexpr CodeSendResult CodeSendResultCooldownRequired = 4;

using DeviceCategory = int64_t;
inline constexpr DeviceCategory DeviceCategoryUnknown = 1;
inline constexpr DeviceCategory DeviceCategoryPhone = 2;
inline constexpr DeviceCategory DeviceCategoryTablet = 3;
inline constexpr DeviceCategory DeviceCategoryWearable = 4;
inline constexpr DeviceCategory DeviceCategoryBrowser = 5;
inline constexpr DeviceCategory DeviceCategoryMiniProgram = 6;
inline constexpr DeviceCategory DeviceCategoryPC = 7;

// Device language.
inline constexpr int64_t DeviceLanguageEnglish = 1;
inline constexpr int64_t DeviceLanguageChinese = 2;

// What a password-reset flow needs next.
using PasswordFlowInitState = int64_t;
inline constexpr PasswordFlowInitState PasswordFlowInitUnspecified = 0;
inline constexpr PasswordFlowInitState PasswordFlowInitMethodRequired = 1;
inline constexpr PasswordFlowInitState PasswordFlowInitNoRecovery = 2;

// How an account proves itself in a password-reset flow.
using PasswordVerifyMethod = std::string;
inline constexpr const char* PasswordVerifyOldPassword = "old_password";
inline constexpr const char* PasswordVerifyEmail = "email";
inline constexpr const char* PasswordVerifySms = "sms";

// Kind of the phone country-code list.
using PhoneCountryCodeMode = std::string;

// Repeat frequency of an access's time window.
using RepeatFrequency = int64_t;
inline constexpr RepeatFrequency RepeatFrequencyOnlyOnce = 0;

// ---- Flows and tokens -------------------------------------------------------

struct Phone {
  std::string CountryCode;
  std::string Number;
  friend bool operator==(const Phone&, const Phone&) = default;
};

struct DeviceInfo {
  DeviceCategory Category = 0;
  int64_t Type = 0;  // numbered per category from 1 = unknown
  std::string OS;
  int64_t Language = 0;  // DeviceLanguage*
  std::string Name, Model, SerialNumber, Version, PushToken, Metadata;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct TokenSet {
  std::string AccessToken;
  std::string RefreshToken;
  friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

struct MfaMethodInfo {
  MfaType Method;
  std::string MaskedTarget;  // masked phone number or address
  std::string CountryCode;
  friend bool operator==(const MfaMethodInfo&, const MfaMethodInfo&) = default;
};

// Answer of AuthFlowInit.
struct AuthFlowInitAnswer {
  LoginFlowState State = 0;
  std::string FlowToken;
};

// Answer of AuthFlowGetChallenge.
struct FlowChallengeAnswer {
  CodeSendResult Result = 0;
  Duration NextAllowed{0};  // until another code may be sent
  std::string Code;         // the code, when the service hands it back
  std::string Data;         // challenge data (a passkey challenge, for one)
};

// Answer of AuthFlowMfaSetupInitiate.
struct FlowMfaSetupAnswer {
  std::string Img;  // TOTP enrolment QR image
  std::string Issuer;
  std::string Secret;
  CodeSendResult Result = 0;
  Duration NextAllowed{0};
  std::string Code;
};

struct Account;

// Answer of the flow steps after the start: AuthFlowMfaSetupConfirm,
// AuthFlowMfaVerify and AuthFlowResume.
struct FlowStepAnswer {
  std::shared_ptr<const Account> Account_;  // may be absent
  LoginFlowState State = 0;
  std::optional<TokenSet> Tokens;            // present once authenticated
  std::string FlowToken;                     // may be empty
  std::vector<MfaMethodInfo> MfaMethods;     // second factors the account can use
  std::vector<MfaType> SetupMethods;         // second factors it may enrol
};

// Answer of AuthFlowVerify: the step answer and whether it created the account.
struct FlowVerifyAnswer {
  bool AccountCreated = false;
  FlowStepAnswer Step;
};

// What the service knows of a pending flow.
struct AuthFlowInspectResult {
  FlowPhase Phase = 0;
  LoginFlowState State = 0;
  CredentialMethod Method;
  Time ExpireAt;
  int64_t AttemptsRemaining = 0;
  std::string AccountID;
  std::string Username;
  std::string Email;
  Phone Phone_;
  std::optional<DeviceInfo> Device;
  std::string DeviceID;
  std::vector<MfaMethodInfo> AvailableMfaMethods;
};

// Answer of TokenVerify.
struct TokenVerifyAnswer {
  bool MfaNeeded = false;  // the token is valid but its MFA step is open
  std::string AccountID;
  std::string Username;
  std::string DeviceID;
  std::string UserClaims;  // the "user_claims" text the token carries
};

// ---- Password, codes and credentials ----------------------------------------

struct PasswordFlowMethod {
  PasswordVerifyMethod Method;
  std::string MaskedTarget;
  std::string CountryCode;
  friend bool operator==(const PasswordFlowMethod&, const PasswordFlowMethod&) = default;
};

// Answer of AccountPasswordFlowInit.
struct PasswordFlowInitAnswer {
  PasswordFlowInitState State = 0;
  std::string FlowToken;
  std::vector<PasswordFlowMethod> Methods;
};

// Answer of every operation that sends a code.
struct CodeSendAnswer {
  CodeSendResult Result = 0;
  std::string Code;  // may be empty
  Duration NextAllowed{0};
};

// Answer of TotpBind.
struct TotpBindAnswer {
  std::string Img;  // QR image
  std::string Issuer;
  std::string Secret;
};

// Answer of AccountPasskeyBindChallengeGet.
struct PasskeyChallenge {
  std::string SessionID;
  std::string Data;
};

struct CountryCodes {
  PhoneCountryCodeMode Mode;
  std::vector<std::string> Codes;
};

// ---- Accounts -----------------------------------------------------------------

// A network scope an account holds; `RootID` names the scope's root network.
struct NetworkScope {
  std::string NetworkID;
  std::string RootID;
  std::vector<std::string> Operations;  // "view", "manage"
  bool WithSubnetworks = false;
};

struct WeChatIdentity {
  std::string AppID;
  std::string OpenID;
  std::string Nickname;
};

struct AppleIdentity {
  std::string Subject;
  std::string Email;
};

struct GoogleIdentity {
  std::string Subject;
  std::string Name;
  std::string Email;
};

struct Passkey {
  std::string ID;
  std::string Name;
  Time CreatedAt;
};

struct AccountDevice {
  std::string ID;
  DeviceInfo Info;
  Time LastSeen;
};

struct Account {
  std::string ID;
  std::string Username;
  bool UsernameModified = false;  // the user changed the name once
  std::string Metadata;
  bool Password = false;  // the account has a password
  Phone Phone_;
  std::string Email;
  bool Totp = false;  // a TOTP authenticator is bound
  std::optional<WeChatIdentity> WeChat;
  std::optional<AppleIdentity> Apple;
  std::optional<GoogleIdentity> Google;
  std::vector<Passkey> Passkeys;
  bool MfaEnabled = false;
  bool ServiceAdmin = false;
  std::vector<std::string> Groups;  // names
  std::vector<NetworkScope> ManagedNetworks;
  std::vector<AccountDevice> Devices;
  Time CreatedAt;
};

// Filter of AccountList; empty lists do not filter.
struct AccountFilter {
  std::vector<std::string> IDs;
  std::vector<std::string> Groups;  // member of any of these group names
  friend bool operator==(const AccountFilter&, const AccountFilter&) = default;
};

struct AccountSort {
  enum class Field { kCreatedAt };
  Field By = Field::kCreatedAt;
  bool Descending = false;
  friend bool operator==(const AccountSort&, const AccountSort&) = default;
};

struct AccountListAnswer {
  std::vector<Account> Accounts;
  int64_t Total = 0;
};

// ---- Groups and accesses ---------------------------------------------------------

struct Group {
  std::string ID;
  std::string GroupName;
  std::string Metadata;
  int64_t GroupMembers = 0;  // member count
  Time CreatedAt;
};

// Filter of GroupList; empty lists do not filter.
struct GroupFilter {
  std::vector<std::string> Names;
  std::vector<std::string> Prefixes;
  std::vector<std::string> Suffixes;
  std::vector<std::string> Members;  // account identifiers
  friend bool operator==(const GroupFilter&, const GroupFilter&) = default;
};

struct GroupSort {
  enum class Field { kName };
  Field By = Field::kName;
  bool Descending = false;
  friend bool operator==(const GroupSort&, const GroupSort&) = default;
};

struct TimeRange {
  Time Start;
  Time End;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// When an access applies.
struct TimeControl {
  std::vector<TimeRange> TimeRanges;
  RepeatFrequency Frequency = RepeatFrequencyOnlyOnce;
  Time RepeatEndTime;  // the zero time: none
  int64_t RepeatInterval = 0;
  std::vector<int64_t> RepeatIndexes;
  bool UseLocation = false;  // read the ranges in the device's local time
  friend bool operator==(const TimeControl&, const TimeControl&) = default;
};

struct Access {
  std::string Name;
  std::string Scope;
  std::string Operation;
  TimeControl Window;
  friend bool operator==(const Access&, const Access&) = default;
};

// ---- The service's fixed conditions --------------------------------------------
//
// The service fails with plain errors, with errors that carry a gRPC status
// (torvane::errors::StatusError), with coded records (torvane::errors::Error,
// also as JSON in a status message), and with these fixed conditions. A fixed
// condition is an `IamError` link of its code anywhere in the chain; equal
// text alone is not the condition. Matching by code rather than by object
// identity keeps it working across the plug-in boundary, where each side has
// its own copy of any static value.

enum class IamErrc {
  kRequestCancel = 1,
  kRequestTimeout,
  kRequestEntityNotFound,
  kRequestRepeated,
  kOperationPermissionDenied,
  kResourceExhausted,
  kOperationRejected,
  kOperationAborted,
  kOperationUnimplemented,
  kServiceUnavailable,
  kRequestDataLoss,
  kUnauthenticated,
  kInternalServer,
  kInvalidParameters,
  kAccountNotFound,
  kAccountNotFoundPleaseBindEmail,
  kAccessNameAlreadyExists,
  kUserGroupNameAlreadyExists,
};

inline const char* IamErrcText(IamErrc c) {
  switch (c) {
    case IamErrc::kRequestCancel: return "the operation was canceled";
    case IamErrc::kRequestTimeout: return "the operation expired before completion";
    case IamErrc::kRequestEntityNotFound: return "some requested entity was not find";
    case IamErrc::kRequestRepeated: return "repeated request";
    case IamErrc::kOperationPermissionDenied: return "does not have permission to execute the specified operation";
    case IamErrc::kResourceExhausted: return "some resource has been exhausted";
    case IamErrc::kOperationRejected: return "the operation was rejected";
    case IamErrc::kOperationAborted: return "the operation was aborted";
    case IamErrc::kOperationUnimplemented:
      return "operation is not implemented or not supported/enabled in this service";
    case IamErrc::kServiceUnavailable: return "the service is currently unavailable";
    case IamErrc::kRequestDataLoss: return "unrecoverable data loss or corruption";
    case IamErrc::kUnauthenticated:
      return "the request does not have valid authentication credentials for the operation.";
    case IamErrc::kInternalServer: return "internal errors";
    case IamErrc::kInvalidParameters: return "invalid parameters";
    case IamErrc::kAccountNotFound: return "account does not exist";
    case IamErrc::kAccountNotFoundPleaseBindEmail: return "Account not found, please bind email first";
    case IamErrc::kAccessNameAlreadyExists: return "access policy name already exists";
    case IamErrc::kUserGroupNameAlreadyExists: return "user group already exists";
  }
  return "unknown identity error";
}

class IamError : public ErrorValue {
 public:
  explicit IamError(IamErrc code) : code_(code) {}
  IamErrc code() const { return code_; }
  std::string Message() const override { return IamErrcText(code_); }

 private:
  IamErrc code_;
};

inline Err MakeIamError(IamErrc code) { return Err(std::make_shared<IamError>(code)); }

// Whether the chain holds the fixed condition `code`.
inline bool IsIamError(const Err& err, IamErrc code) {
  for (Err e = err; e; e = e.Link()->Unwrap()) {
    if (auto* v = dynamic_cast<const IamError*>(e.Link().get()); v && v->code() == code) return true;
  }
  return false;
}

}  // namespace quor
