// The requests of the identity service's operations that take more than one
// value: one plain record per operation, with named fields, so that a caller
// names what it passes instead of lining up texts by position. A field the
// caller has nothing for stays empty (or absent). Compared field by field,
// so that a test states the whole request it expects.
#pragma once

#include <optional>
#include <string>

#include "hostapi/identity_records.hpp"
#include "hostapi/time.hpp"

namespace quor {

// ---- Login flows ------------------------------------------------------------

// AuthFlowInit. The token lifetimes apply to the pair the flow issues at its
// end; with `CreateIfNotExist` the flow may create a missing account.
struct AuthFlowInitRequest {
  DeviceInfo Device{};
  std::string DeviceID{};  // the controller passes it empty
  Duration AccessLifetime{0};
  Duration RefreshLifetime{0};
  bool CreateIfNotExist = false;
  CredentialMethod Method{};
  std::string Username{};
  std::optional<Phone> Phone_{};  // absent when no number was given
  std::string Email{};
  friend bool operator==(const AuthFlowInitRequest&, const AuthFlowInitRequest&) = default;
};

// AuthFlowGetChallenge.
struct FlowChallengeRequest {
  std::string FlowToken{};
  MfaType MfaMethod{};
  std::string Domain{};
  friend bool operator==(const FlowChallengeRequest&, const FlowChallengeRequest&) = default;
};

// AuthFlowVerify: the flow's credential; the texts that do not apply to its method are empty.
struct FlowVerifyRequest {
  std::string FlowToken{};
  std::string Password{};
  std::string Code{};
  std::string WeChatAppID{};
  std::string WeChatCode{};
  std::string AppleIDToken{};
  std::string GoogleIDToken{};
  std::string Data{};  // a passkey assertion, for one
  friend bool operator==(const FlowVerifyRequest&, const FlowVerifyRequest&) = default;
};

// AuthFlowMfaSetupInitiate.
struct FlowMfaSetupRequest {
  std::string FlowToken{};
  MfaType Method{};
  std::optional<Phone> Phone_{};  // absent when no number was given
  std::string Email{};
  friend bool operator==(const FlowMfaSetupRequest&, const FlowMfaSetupRequest&) = default;
};

// AuthFlowMfaSetupConfirm and AuthFlowMfaVerify: a code for the flow's second factor.
struct FlowMfaCodeRequest {
  std::string FlowToken{};
  std::string Code{};
  friend bool operator==(const FlowMfaCodeRequest&, const FlowMfaCodeRequest&) = default;
};

// ---- Tokens and password ------------------------------------------------------

// TokenRefresh: a new pair for `Tokens` whose claim "user_claims" is
// `UserClaims`. Only the access lifetime is given; the refresh token keeps its own.
struct TokenRefreshRequest {
  std::string UserClaims{};
  TokenSet Tokens{};
  Duration AccessLifetime{0};
  friend bool operator==(const TokenRefreshRequest&, const TokenRefreshRequest&) = default;
};

// AccountPasswordFlowVerify: proves the account by `Code` or by `OldPassword` (the other one empty).
struct PasswordFlowVerifyRequest {
  std::string FlowToken{};
  std::string Code{};
  std::string OldPassword{};
  friend bool operator==(const PasswordFlowVerifyRequest&, const PasswordFlowVerifyRequest&) = default;
};

// ---- Accounts -----------------------------------------------------------------

// Names one account by whichever key is given, the others empty (AccountGet,
// AccountPasswordFlowInit). A phone key is both its texts.
struct AccountKey {
  std::string AccountID{};
  std::string Username{};
  Phone Phone_{};
  std::string Email{};
  friend bool operator==(const AccountKey&, const AccountKey&) = default;
};

// AccountCreate. The controller passes an empty nickname and phone code, no
// phone, and both flags true.
struct AccountCreateRequest {
  std::string Username{};
  std::string Nickname{};
  std::string Password{};
  std::string Email{};
  std::string EmailCode{};
  bool SkipEmailVerification = false;
  std::optional<Phone> Phone_{};
  std::string PhoneCode{};
  bool Enabled = false;
  friend bool operator==(const AccountCreateRequest&, const AccountCreateRequest&) = default;
};

// ---- Credentials --------------------------------------------------------------

// AccountEmailUpdate: an empty address unbinds; `SkipValidation` skips the code check.
struct EmailUpdateRequest {
  std::string AccountID{};
  std::string Email{};
  std::string EmailCode{};
  bool SkipValidation = false;
  friend bool operator==(const EmailUpdateRequest&, const EmailUpdateRequest&) = default;
};

// AccountPhoneUpdate: an unbinding passes a present phone whose two texts are empty.
struct PhoneUpdateRequest {
  std::string AccountID{};
  std::optional<Phone> Phone_{};
  std::string PhoneCode{};
  bool SkipValidation = false;
  friend bool operator==(const PhoneUpdateRequest&, const PhoneUpdateRequest&) = default;
};

// AccountWeChatUpdate: empty texts unbind.
struct WeChatUpdateRequest {
  std::string AccountID{};
  std::string AppID{};
  std::string Code{};
  friend bool operator==(const WeChatUpdateRequest&, const WeChatUpdateRequest&) = default;
};

// AccountPasskeyBind: the answer to a challenge from AccountPasskeyBindChallengeGet.
struct PasskeyBindRequest {
  std::string Domain{};
  std::string AccountID{};
  std::string SessionID{};
  std::string DeviceID{};
  std::string Data{};
  friend bool operator==(const PasskeyBindRequest&, const PasskeyBindRequest&) = default;
};

// ---- Groups -------------------------------------------------------------------

// GroupCreate. The controller passes an empty display name and description.
struct GroupCreateRequest {
  std::string GroupName{};
  std::string DisplayName{};
  std::string Description{};
  std::string Metadata{};
  friend bool operator==(const GroupCreateRequest&, const GroupCreateRequest&) = default;
};

}  // namespace quor
