// The platform's identity service `Instance`: login flows, tokens, accounts,
// credentials, groups and accesses, taken from `QuorController::GetIAM`.
//
// An operation that takes more than one value takes its request record
// (hostapi/identity_requests.hpp). An operation
// shown returning `Err` answers only an error. Any operation may fail, in the
// forms described in hostapi/identity_records.hpp (plain error, gRPC status,
// coded record, fixed `IamError` condition); the controller maps every one
// of them before using it. No operation carries a deadline, and the service
// must be safe to call from many tasks at once.
//
// Secrets pass through several operations (passwords, codes, tokens, TOTP
// secrets): the service never puts them into an error text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/http.hpp"
#include "hostapi/identity_records.hpp"
#include "hostapi/identity_requests.hpp"
#include "hostapi/time.hpp"

namespace quor {

// Whom a call of the identity service is made for: the client's address as
// the controller established it ("" when unknown) and the access token the
// request carried ("" when none; the service verifies it before it counts).
struct CallOrigin {
  std::string client_address;
  std::string access_token;
};

class Instance {
 public:
  virtual ~Instance() = default;

  // ---- Call origin ------------------------------------------------------------
  // Names the origin of the calls the current thread makes from now on, until
  // it is named again (an empty origin: none). The controller names it for the
  // length of each request, so that the service can slow guessing and code
  // sending per client and tell the caller's own sign-in from the account's
  // others. A service that needs neither ignores it.
  virtual void SetCallOrigin(const CallOrigin& origin) { (void)origin; }

  // ---- Login flows ----------------------------------------------------------
  virtual Result<AuthFlowInitAnswer> AuthFlowInit(const AuthFlowInitRequest& req) = 0;
  virtual Result<FlowChallengeAnswer> AuthFlowGetChallenge(const FlowChallengeRequest& req) = 0;
  virtual Result<FlowVerifyAnswer> AuthFlowVerify(const FlowVerifyRequest& req) = 0;
  virtual Result<FlowMfaSetupAnswer> AuthFlowMfaSetupInitiate(const FlowMfaSetupRequest& req) = 0;
  virtual Result<FlowStepAnswer> AuthFlowMfaSetupConfirm(const FlowMfaCodeRequest& req) = 0;
  virtual Result<FlowStepAnswer> AuthFlowMfaVerify(const FlowMfaCodeRequest& req) = 0;
  // Continues the flow of an access token whose MFA step is open.
  virtual Result<FlowStepAnswer> AuthFlowResume(const std::string& access_token) = 0;
  virtual Result<AuthFlowInspectResult> AuthFlowInspect(const std::string& flow_token) = 0;

  // ---- Tokens -----------------------------------------------------------------
  virtual Result<TokenVerifyAnswer> TokenVerify(const std::string& access_token) = 0;
  virtual Result<TokenSet> TokenRefresh(const TokenRefreshRequest& req) = 0;
  // Ends one device's sign-in.
  virtual Err Logout(const std::string& account_id, const std::string& device_id) = 0;

  // ---- Password ---------------------------------------------------------------
  // Starts a password-reset flow for the account named by one of the keys;
  // the controller leaves the account identifier empty.
  virtual Result<PasswordFlowInitAnswer> AccountPasswordFlowInit(const AccountKey& account) = 0;
  virtual Result<CodeSendAnswer> AccountPasswordFlowSendCode(const std::string& flow_token,
                                                             const PasswordVerifyMethod& method) = 0;
  virtual Err AccountPasswordFlowVerify(const PasswordFlowVerifyRequest& req) = 0;
  // A new password equal to the old one fails with an error whose text
  // contains "cannot be the same as old password" (here and in AccountPasswordSet).
  virtual Err AccountPasswordFlowComplete(const std::string& flow_token, const std::string& new_password) = 0;
  // Sets a password directly; `allow_overwrite` permits reusing the current one.
  virtual Err AccountPasswordSet(const std::string& account_id, const std::string& new_password,
                                 bool allow_overwrite) = 0;

  // ---- Codes and credentials ------------------------------------------------------
  virtual Result<CodeSendAnswer> AccountEmailCodeSend(const std::string& email, bool send_only_when_exists) = 0;
  virtual Result<CodeSendAnswer> AccountPhoneCodeSend(const std::string& country_code, const std::string& number,
                                                      bool send_only_when_exists) = 0;
  virtual Err AccountEmailUpdate(const EmailUpdateRequest& req) = 0;
  virtual Err AccountPhoneUpdate(const PhoneUpdateRequest& req) = 0;
  virtual Err AccountWeChatUpdate(const WeChatUpdateRequest& req) = 0;
  virtual Err AccountAppleUpdate(const std::string& account_id, const std::string& id_token) = 0;
  virtual Err AccountGoogleUpdate(const std::string& account_id, const std::string& id_token) = 0;
  virtual Result<TotpBindAnswer> TotpBind(const std::string& account_id) = 0;
  virtual Err TotpBindConfirm(const std::string& account_id, const std::string& code) = 0;
  virtual Err TotpUnbind(const std::string& account_id) = 0;
  virtual Err AccountEnableMFA(const std::string& account_id) = 0;
  virtual Err AccountDisableMFA(const std::string& account_id) = 0;
  virtual Result<PasskeyChallenge> AccountPasskeyBindChallengeGet(const std::string& domain,
                                                                  const std::string& account_id) = 0;
  virtual Err AccountPasskeyBind(const PasskeyBindRequest& req) = 0;
  virtual Err AccountPasskeyUnbind(const std::string& account_id, const std::string& passkey_id) = 0;

  // ---- Accounts ----------------------------------------------------------------------
  // One account by whichever key is given. A missing account is the
  // condition IamErrc::kAccountNotFound or the record "shared.account.not_found".
  virtual Result<Account> AccountGet(const AccountKey& key) = 0;
  // A limit of 0 asks for every account.
  virtual Result<AccountListAnswer> AccountList(const AccountFilter& filter, const AccountSort& sort,
                                                const Page& page) = 0;
  // Creates an account and answers its identifier.
  virtual Result<std::string> AccountCreate(const AccountCreateRequest& req) = 0;
  virtual Err AccountDelete(const std::string& account_id) = 0;
  virtual Err AccountRename(const std::string& account_id, const std::string& new_username) = 0;
  virtual Err AccountJoinGroup(const std::string& group_name, const std::vector<std::string>& account_ids) = 0;
  virtual Err AccountLeaveGroup(const std::string& group_name, const std::vector<std::string>& account_ids) = 0;

  // ---- Groups and accesses -----------------------------------------------------------
  // Creates a group and answers its identifier. A name that is taken:
  // IamErrc::kUserGroupNameAlreadyExists.
  virtual Result<std::string> GroupCreate(const GroupCreateRequest& req) = 0;
  virtual Result<bool> GroupExists(const std::string& group_name) = 0;
  // No group of that name: no value and no error.
  virtual Result<std::optional<Group>> GroupGet(const std::string& group_name) = 0;
  // A limit of 0 asks for every group.
  virtual Result<std::vector<Group>> GroupList(const GroupFilter& filter, const GroupSort& sort,
                                               const Page& page) = 0;
  virtual Err GroupMetadataUpdate(const std::string& group_name, const std::string& metadata) = 0;
  // An access that exists already: IamErrc::kAccessNameAlreadyExists or the
  // record "shared.access.name_already_exists".
  virtual Err AccessCreate(const Access& access) = 0;
  // Grants accesses (by name) to a group; granting one again is no error.
  virtual Err AccessGrantToGroup(const std::string& group_name, const std::vector<std::string>& accesses) = 0;
  virtual Result<std::vector<Access>> AccessList() = 0;
  virtual Result<std::vector<Access>> GroupAccessList(const std::string& group_name) = 0;
  // The accesses an account holds, keyed as the service chooses.
  virtual Result<std::map<std::string, std::vector<Access>>> AccountAccessList(const std::string& account_id) = 0;

  // ---- Service facts --------------------------------------------------------------------
  virtual Result<std::vector<CredentialMethod>> LoginMethods() = 0;
  // Cannot fail.
  virtual CountryCodes SupportedCountryCodesGet() = 0;
  // Whether the service lets accounts change their user name.
  virtual bool RenameEnabled() = 0;
  // Serves one request of the Apple sign-in redirect.
  virtual void AppleRedirect(const HttpRequest& req, HttpResponse& resp) = 0;
};

// Names a call origin for one scope of the current thread (a request).
class CallOriginScope {
 public:
  CallOriginScope(Instance* service, const CallOrigin& origin) : service_(service) {
    if (service_) service_->SetCallOrigin(origin);
  }
  ~CallOriginScope() {
    if (service_) service_->SetCallOrigin({});
  }
  CallOriginScope(const CallOriginScope&) = delete;
  CallOriginScope& operator=(const CallOriginScope&) = delete;

 private:
  Instance* service_;
};

}  // namespace quor
