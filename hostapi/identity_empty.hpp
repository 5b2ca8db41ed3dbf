// An identity service with nothing behind it, for hosts and tests that do not
// exercise identity: the controller's set-up succeeds (the group and every
// access count as existing), every other operation fails with
// IamErrc::kOperationUnimplemented, the country-code list is empty and
// renaming is off.
#pragma once

#include "hostapi/identity.hpp"

namespace quor {

// Answers the identity interface with constants: apart from the redirect, which fills in a
// response, an operation ignores its arguments and returns a fixed result. There is no state, so
// nothing created is remembered, calls may come in any order, and several threads may share one
// object. Failures come from one private helper, whose error serves both the operations that
// return a bare error and those that return a value or an error. The call origin is not
// overridden, so the inherited version that ignores it applies.
class EmptyIdentity : public Instance {
 public:
  Result<AuthFlowInitAnswer> AuthFlowInit(const AuthFlowInitRequest&) override { return no(); }
  Result<FlowChallengeAnswer> AuthFlowGetChallenge(const FlowChallengeRequest&) override { return no(); }
  Result<FlowVerifyAnswer> AuthFlowVerify(const FlowVerifyRequest&) override { return no(); }
  Result<FlowMfaSetupAnswer> AuthFlowMfaSetupInitiate(const FlowMfaSetupRequest&) override { return no(); }
  Result<FlowStepAnswer> AuthFlowMfaSetupConfirm(const FlowMfaCodeRequest&) override { return no(); }
  Result<FlowStepAnswer> AuthFlowMfaVerify(const FlowMfaCodeRequest&) override { return no(); }
  Result<FlowStepAnswer> AuthFlowResume(const std::string&) override { return no(); }
  Result<AuthFlowInspectResult> AuthFlowInspect(const std::string&) override { return no(); }

  // Fails for every token, the empty one included, so no caller can obtain an account identifier
  // from this service.
  Result<TokenVerifyAnswer> TokenVerify(const std::string&) override { return no(); }
  Result<TokenSet> TokenRefresh(const TokenRefreshRequest&) override { return no(); }
  Err Logout(const std::string&, const std::string&) override { return no(); }

  Result<PasswordFlowInitAnswer> AccountPasswordFlowInit(const AccountKey&) override { return no(); }
  Result<CodeSendAnswer> AccountPasswordFlowSendCode(const std::string&, const PasswordVerifyMethod&) override {
    return no();
  }
  Err AccountPasswordFlowVerify(const PasswordFlowVerifyRequest&) override { return no(); }
  Err AccountPasswordFlowComplete(const std::string&, const std::string&) override { return no(); }
  Err AccountPasswordSet(const std::string&, const std::string&, bool) override { return no(); }

  Result<CodeSendAnswer> AccountEmailCodeSend(const std::string&, bool) override { return no(); }
  Result<CodeSendAnswer> AccountPhoneCodeSend(const std::string&, const std::string&, bool) override { return no(); }
  Err AccountEmailUpdate(const EmailUpdateRequest&) override { return no(); }
  Err AccountPhoneUpdate(const PhoneUpdateRequest&) override { return no(); }
  Err AccountWeChatUpdate(const WeChatUpdateRequest&) override { return no(); }
  Err AccountAppleUpdate(const std::string&, const std::string&) override { return no(); }
  Err AccountGoogleUpdate(const std::string&, const std::string&) override { return no(); }
  Result<TotpBindAnswer> TotpBind(const std::string&) override { return no(); }
  Err TotpBindConfirm(const std::string&, const std::string&) override { return no(); }
  Err TotpUnbind(const std::string&) override { return no(); }
  Err AccountEnableMFA(const std::string&) override { return no(); }
  Err AccountDisableMFA(const std::string&) override { return no(); }
  Result<PasskeyChallenge> AccountPasskeyBindChallengeGet(const std::string&, const std::string&) override {
    return no();
  }
  Err AccountPasskeyBind(const PasskeyBindRequest&) override { return no(); }
  Err AccountPasskeyUnbind(const std::string&, const std::string&) override { return no(); }

  // The code differs from IamErrc::kAccountNotFound, so a caller that tests for a missing account
  // with IsIamError gets false here and has to treat this as a general failure.
  Result<Account> AccountGet(const AccountKey&) override { return no(); }
  Result<AccountListAnswer> AccountList(const AccountFilter&, const AccountSort&, const Page&) override { return no(); }
  Result<std::string> AccountCreate(const AccountCreateRequest&) override { return no(); }
  Err AccountDelete(const std::string&) override { return no(); }
  Err AccountRename(const std::string&, const std::string&) override { return no(); }
  Err AccountJoinGroup(const std::string&, const std::vector<std::string>&) override { return no(); }
  Err AccountLeaveGroup(const std::string&, const std::vector<std::string>&) override { return no(); }

  Result<std::string> GroupCreate(const GroupCreateRequest&) override { return no(); }
  // Must stay true for set-up: a caller that creates the group only when it is absent then skips
  // GroupCreate, which would fail here.
  Result<bool> GroupExists(const std::string&) override { return true; }
  // An error rather than an empty optional, because an empty optional means that no such group
  // exists and would contradict GroupExists.
  Result<std::optional<Group>> GroupGet(const std::string&) override { return no(); }
  Result<std::vector<Group>> GroupList(const GroupFilter&, const GroupSort&, const Page&) override { return no(); }
  Err GroupMetadataUpdate(const std::string&, const std::string&) override { return no(); }
  // A non-null error, yet the one the interface defines for an access that is already there;
  // set-up has to accept this code as success. The generic failure from no() would not match that
  // test.
  Err AccessCreate(const Access&) override { return MakeIamError(IamErrc::kAccessNameAlreadyExists); }
  // A null Err means success, in line with the rule that granting an access again is no error.
  Err AccessGrantToGroup(const std::string&, const std::vector<std::string>&) override { return nullptr; }
  Result<std::vector<Access>> AccessList() override { return no(); }
  Result<std::vector<Access>> GroupAccessList(const std::string&) override { return no(); }
  Result<std::map<std::string, std::vector<Access>>> AccountAccessList(const std::string&) override { return no(); }

  Result<std::vector<CredentialMethod>> LoginMethods() override { return no(); }
  // The return type has no room for an error, so the answer is a default record: an empty Mode as
  // well as no Codes.
  CountryCodes SupportedCountryCodesGet() override { return {}; }
  bool RenameEnabled() override { return false; }
  void AppleRedirect(const HttpRequest&, HttpResponse& resp) override {
    // This operation returns nothing, so refusal has to be written into the response. The status
    // must be set because HttpResponse starts at 200, which would report success.
    resp.status = 404;
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.body = "404 page not found\n";
  }

 private:
  // Builds a new error object on each call. Callers can still recognise it, since IsIamError
  // compares the code along the chain and not the object's identity.
  static Err no() { return MakeIamError(IamErrc::kOperationUnimplemented); }
};

}  // namespace quor
