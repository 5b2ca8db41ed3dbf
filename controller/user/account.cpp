// Tokens, password reset, account look-ups, codes and credential bindings:
// thin calls with the fixed values each action passes.
#include "controller/user/user_manager.hpp"

namespace torvane::user {
namespace {

// Passes a success on untouched and translates only the error. It serves the methods that return
// IAM's answer in its own type; those that reshape the answer make the same check themselves.
template <class T>
quor::Result<T> mapped(quor::Result<T> r) {
  if (!r) return toUserErr(r.error());
  return r;
}

}  // namespace

quor::Result<quor::TokenVerifyAnswer> UserManager::TokenVerify(const std::string& accessToken) {
  return mapped(iam_->TokenVerify(accessToken));
}

quor::Result<quor::TokenSet> UserManager::TokenRefresh(const quor::TokenRefreshRequest& req) {
  return mapped(iam_->TokenRefresh(req));
}

quor::Result<quor::Account> UserManager::AccountGet(const quor::AccountKey& key) {
  return mapped(iam_->AccountGet(key));
}

// First step of a reset, followed by PasswordResetSendCode, PasswordResetVerify and
// PasswordResetComplete. Nothing is stored here between the steps, so the caller has to carry the
// flow token from this answer to the later ones.
quor::Result<PasswordResetResult> UserManager::PasswordResetInit(const quor::AccountKey& key) {
  auto r = iam_->AccountPasswordFlowInit(key);
  if (!r) return toUserErr(r.error());
  // The token and the methods can be moved out because r is local and ends here.
  return PasswordResetResult{r->State, std::move(r->FlowToken), std::move(r->Methods)};
}

quor::Result<quor::CodeSendAnswer> UserManager::PasswordResetSendCode(const std::string& flowToken,
                                                                      const std::string& method) {
  return mapped(iam_->AccountPasswordFlowSendCode(flowToken, method));
}

quor::Err UserManager::PasswordResetVerify(const quor::PasswordFlowVerifyRequest& req) {
  // The result goes through toUserErr unconditionally, so success takes this path as well; the
  // other methods returning a bare Err from IAM do the same.
  return toUserErr(iam_->AccountPasswordFlowVerify(req));
}

quor::Err UserManager::PasswordResetComplete(const std::string& flowToken, const std::string& newPassword) {
  return toUserErr(iam_->AccountPasswordFlowComplete(flowToken, newPassword));
}

quor::Err UserManager::SetPassword(const std::string& accountID, const std::string& newPassword) {
  // The last argument is fixed, so callers of SetPassword have no say in it.
  return toUserErr(iam_->AccountPasswordSet(accountID, newPassword, false));
}

quor::Result<std::vector<std::string>> UserManager::LoginMethods() { return mapped(iam_->LoginMethods()); }

quor::Err UserManager::Logout(const std::string& accountID, const std::string& deviceID) {
  return toUserErr(iam_->Logout(accountID, deviceID));
}

// There is no error to translate: IAM's answer is returned as it is.
quor::CountryCodes UserManager::PhoneCountryCodes() { return iam_->SupportedCountryCodesGet(); }

quor::Result<std::string> UserManager::AccountCreate(const quor::AccountCreateRequest& req) {
  return mapped(iam_->AccountCreate(req));
}

// The whole list goes out in one call and one Err comes back, so nothing here tells the caller
// which account a failure concerns.
quor::Err UserManager::AccountJoinGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) {
  return toUserErr(iam_->AccountJoinGroup(groupName, accountIDs));
}

quor::Err UserManager::AccountGroupCreate(const std::string& groupName, const std::string& metadata) {
  auto r = iam_->GroupCreate({.GroupName = groupName, .Metadata = metadata});
  // IAM's answer to the creation is dropped; the caller learns only whether it worked.
  return r ? quor::Err() : toUserErr(r.error());
}

quor::Result<bool> UserManager::GroupExists(const std::string& groupName) {
  return mapped(iam_->GroupExists(groupName));
}

// Takes the count from the listing's Total and not from the accounts returned, so a page of one
// entry is enough: for a group of 250 the answer is 250 with at most one account fetched.
quor::Result<int64_t> UserManager::GroupMemberCount(const std::string& groupName) {
  quor::AccountFilter filter;
  filter.Groups = {groupName};
  auto r = iam_->AccountList(filter, quor::AccountSort{}, quor::Page{0, 1});
  if (!r) return toUserErr(r.error());
  return r->Total;
}

// Makes the same IAM call as EmailCodeSend but hands on only the code from the answer, where
// EmailCodeSend returns the whole answer.
quor::Result<std::string> UserManager::AccountEmailCodeSend(const std::string& email, bool sendOnlyWhenExists) {
  auto r = iam_->AccountEmailCodeSend(email, sendOnlyWhenExists);
  if (!r) return toUserErr(r.error());
  return std::move(r->Code);
}

quor::Result<std::vector<quor::Account>> UserManager::AccountListByIDs(const std::vector<std::string>& ids) {
  // No IDs means no accounts, answered without asking IAM. Otherwise a request would go out with
  // an empty ID filter and a page of zero entries.
  if (ids.empty()) return std::vector<quor::Account>{};
  quor::AccountFilter filter;
  filter.IDs = ids;
  // The page is as long as the ID list, so three IDs ask for up to three accounts in one call. The
  // result is not put into the order of ids, nor are IDs without an account reported, so callers
  // should match by account and not by position.
  auto r = iam_->AccountList(filter, quor::AccountSort{}, quor::Page{0, static_cast<int64_t>(ids.size())});
  if (!r) return toUserErr(r.error());
  return std::move(r->Accounts);
}

quor::Err UserManager::AccountRename(const std::string& accountID, const std::string& newUsername) {
  return toUserErr(iam_->AccountRename(accountID, newUsername));
}

quor::Result<quor::CodeSendAnswer> UserManager::EmailCodeSend(const std::string& email, bool sendOnlyWhenExists) {
  return mapped(iam_->AccountEmailCodeSend(email, sendOnlyWhenExists));
}

quor::Result<quor::CodeSendAnswer> UserManager::PhoneCodeSend(const std::string& countryCode,
                                                              const std::string& number, bool sendOnlyWhenExists) {
  return mapped(iam_->AccountPhoneCodeSend(countryCode, number, sendOnlyWhenExists));
}

quor::Err UserManager::AccountEmailUpdate(const quor::EmailUpdateRequest& req) {
  return toUserErr(iam_->AccountEmailUpdate(req));
}

quor::Err UserManager::AccountEmailUnbind(const std::string& accountID) {
  // Unbinding is an update that names only the account. It carries no new address to validate,
  // hence SkipValidation.
  return toUserErr(iam_->AccountEmailUpdate({.AccountID = accountID, .SkipValidation = true}));
}

quor::Err UserManager::AccountPhoneUpdate(const quor::PhoneUpdateRequest& req) {
  return toUserErr(iam_->AccountPhoneUpdate(req));
}

// Works like the email unbind, except that the field being cleared has to be set explicitly.
quor::Err UserManager::AccountPhoneUnbind(const std::string& accountID) {
  // Unbinding passes an empty phone record, never none.
  return toUserErr(iam_->AccountPhoneUpdate({.AccountID = accountID, .Phone_ = quor::Phone{}, .SkipValidation = true}));
}

// First of two steps: TotpEnrollConfirm has to follow for the same account, with a code.
quor::Result<quor::TotpBindAnswer> UserManager::TotpEnrollStart(const std::string& accountID) {
  return mapped(iam_->TotpBind(accountID));
}

quor::Err UserManager::TotpEnrollConfirm(const std::string& accountID, const std::string& code) {
  return toUserErr(iam_->TotpBindConfirm(accountID, code));
}

quor::Err UserManager::TotpRemove(const std::string& accountID) { return toUserErr(iam_->TotpUnbind(accountID)); }

quor::Err UserManager::MFARequirementSet(const std::string& accountID, bool enabled) {
  // Exactly one of the two IAM calls runs, and its error is translated the same way in either
  // case.
  return toUserErr(enabled ? iam_->AccountEnableMFA(accountID) : iam_->AccountDisableMFA(accountID));
}

quor::Err UserManager::AccountWeChatUpdate(const quor::WeChatUpdateRequest& req) {
  return toUserErr(iam_->AccountWeChatUpdate(req));
}

quor::Err UserManager::AccountWeChatUnbind(const std::string& accountID) {
  // Only the account is named, so every other field of the request keeps its default.
  return toUserErr(iam_->AccountWeChatUpdate({.AccountID = accountID}));
}

quor::Err UserManager::AccountAppleBind(const std::string& accountID, const std::string& idToken) {
  return toUserErr(iam_->AccountAppleUpdate(accountID, idToken));
}

// Goes through the same IAM call as the bind, with a fixed argument in place of the ID token, so
// the caller needs only the account.
quor::Err UserManager::AccountAppleUnbind(const std::string& accountID) {
  return toUserErr(iam_->AccountAppleUpdate(accountID, ""));
}

quor::Err UserManager::AccountGoogleBind(const std::string& accountID, const std::string& idToken) {
  return toUserErr(iam_->AccountGoogleUpdate(accountID, idToken));
}

// Built like the Apple unbind: one update call serves both binding and unbinding.
quor::Err UserManager::AccountGoogleUnbind(const std::string& accountID) {
  return toUserErr(iam_->AccountGoogleUpdate(accountID, ""));
}

// Comes before PasskeyBind, whose request answers the challenge obtained here. The challenge is
// not kept in this method, so the caller has to hold on to what it needs from it.
quor::Result<quor::PasskeyChallenge> UserManager::PasskeyBindChallenge(const std::string& domain,
                                                                       const std::string& accountID) {
  return mapped(iam_->AccountPasskeyBindChallengeGet(domain, accountID));
}

quor::Err UserManager::PasskeyBind(const quor::PasskeyBindRequest& req) {
  return toUserErr(iam_->AccountPasskeyBind(req));
}

// The other unbind methods name only the account; here the passkey's own ID is needed too, to say
// which one goes.
quor::Err UserManager::PasskeyUnbind(const std::string& accountID, const std::string& passkeyID) {
  return toUserErr(iam_->AccountPasskeyUnbind(accountID, passkeyID));
}

}  // namespace torvane::user
