// The caller's own credentials and MFA. Binding the means of a second factor
// works with a token whose MFA step is still open, so that a caller who must
// set one up can; everything that weakens the account needs the step done.
// Every change is recorded as operation 27004 with the credential's part.
#include "controller/api/grpc/account.hpp"
#include "controller/server/audit.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/identity_calls.hpp"

namespace torvane::grpcapi {
namespace {

// Names for the second argument of verify(), so each handler shows at its call whether a token
// with an open MFA step gets through.
constexpr bool kMfaPendingOK = true;
constexpr bool kMfaDone = false;

}  // namespace

// Shared by SendPhoneCode and SendEmailCode, so both answer in the same shape. Result and Code
// pass through as they are; only NextAllowed is converted, by nextSeconds().
void codeResultToProto(const quor::CodeSendAnswer& a, ::master::Email_CodeResult& out) {
  out.set_result(a.Result);
  out.set_code(a.Code);
  out.set_next(nextSeconds(a.NextAllowed));
}

// Common path of the handlers that alter a credential: verify the token, look up the account, run
// op, write the audit record, return op's error. A null Err means success. op runs before this
// returns, so the callers' lambdas may capture the request by reference.
quor::Err AccountHandlers::change(const CallContext& ctx, bool acceptMfaPending, const char* part,
                                  const std::function<quor::Err(const Token&)>& op) {
  auto token = verify(ctx, acceptMfaPending);
  if (!token) return token.error();
  // Looked up before op, so a failed lookup ends the call with nothing changed. Neither this
  // return nor a refused token leaves an audit record; only a run of op does.
  auto perm = um().GetAccountPermission(token->AccountID);
  if (!perm) return perm.error();
  // The lookup can succeed and still hold no permission or no account. The record then falls back
  // to the name in the token and the plain user role, so it still has a subject.
  std::string subject = *perm && (*perm)->Account ? (*perm)->Account->Username : token->Username;
  std::string role = *perm ? (*perm)->SubjectRole : user::SubjectRoleUser;
  quor::Err err = op(*token);
  // Written after op for both outcomes, because the record depends on its error. The caller gets
  // op's error either way.
  id().WriteAudit("", err ? server::AuditFailed(server::AuditOpPasswordChange, subject, role, "torvane.account",
                                                part, err)
                          : server::AuditOK(server::AuditOpPasswordChange, subject, role, "torvane.account", part));
  return err;
}

// The account comes from the token and never from the request, here and in the handlers below, so
// a caller can only change their own credentials. The address and its code travel together in one
// update.
quor::Err AccountHandlers::AuthBindEmail(const CallContext& ctx, const ::master::User_BindEmail& req,
                                         ::master::Empty&) {
  return change(ctx, kMfaPendingOK, "email",
                [&](const Token& t) { return um().AccountEmailUpdate({.AccountID = t.AccountID, .Email = req.email(), .EmailCode = req.code()}); });
}

// Removing a factor asks for kMfaDone: a token whose MFA step is open is stopped in verify(),
// before the unbind call or any audit record.
quor::Err AccountHandlers::AuthUnbindEmail(const CallContext& ctx, const ::master::Empty&, ::master::Empty&) {
  return change(ctx, kMfaDone, "email", [&](const Token& t) { return um().AccountEmailUnbind(t.AccountID); });
}

quor::Err AccountHandlers::AuthBindPhone(const CallContext& ctx, const ::master::User_BindPhone& req,
                                         ::master::Empty&) {
  // Country code and number stay separate fields, as SendPhoneCode also passes them.
  return change(ctx, kMfaPendingOK, "phone", [&](const Token& t) {
    return um().AccountPhoneUpdate({.AccountID = t.AccountID,
                                     .Phone_ = quor::Phone{req.phone().country_code(), req.phone().number()},
                                     .PhoneCode = req.code()});
  });
}

quor::Err AccountHandlers::AuthUnbindPhone(const CallContext& ctx, const ::master::Empty&, ::master::Empty&) {
  return change(ctx, kMfaDone, "phone", [&](const Token& t) { return um().AccountPhoneUnbind(t.AccountID); });
}

quor::Err AccountHandlers::AuthBindWeChat(const CallContext& ctx, const ::master::User_BindWeChat& req,
                                          ::master::Empty&) {
  return change(ctx, kMfaPendingOK, "wechat",
                [&](const Token& t) { return um().AccountWeChatUpdate({t.AccountID, req.app_id(), req.code()}); });
}

quor::Err AccountHandlers::AuthUnbindWeChat(const CallContext& ctx, const ::master::Empty&, ::master::Empty&) {
  return change(ctx, kMfaDone, "wechat", [&](const Token& t) { return um().AccountWeChatUnbind(t.AccountID); });
}

quor::Err AccountHandlers::AuthBindAppleId(const CallContext& ctx, const ::master::User_BindApple& req,
                                           ::master::Empty&) {
  return change(ctx, kMfaPendingOK, "apple",
                [&](const Token& t) { return um().AccountAppleBind(t.AccountID, req.id_token()); });
}

quor::Err AccountHandlers::AuthUnbindAppleId(const CallContext& ctx, const ::master::Empty&, ::master::Empty&) {
  return change(ctx, kMfaDone, "apple", [&](const Token& t) { return um().AccountAppleUnbind(t.AccountID); });
}

quor::Err AccountHandlers::AuthBindGoogleId(const CallContext& ctx, const ::master::User_BindGoogle& req,
                                            ::master::Empty&) {
  return change(ctx, kMfaPendingOK, "google",
                [&](const Token& t) { return um().AccountGoogleBind(t.AccountID, req.id_token()); });
}

quor::Err AccountHandlers::AuthUnbindGoogleId(const CallContext& ctx, const ::master::Empty&, ::master::Empty&) {
  return change(ctx, kMfaDone, "google", [&](const Token& t) { return um().AccountGoogleUnbind(t.AccountID); });
}

// Unlike the other binds, this one needs the MFA step done, and so does
// AuthGetPasskeyBindChallenge, which must be called first: its answer carries the session ID that
// comes back here with the data. The device ID is taken from the token, not from the request.
quor::Err AccountHandlers::AuthBindPasskey(const CallContext& ctx, const ::master::User_BindPasskey& req,
                                           ::master::Empty&) {
  return change(ctx, kMfaDone, "passkey", [&](const Token& t) {
    return um().PasskeyBind({.Domain = req.domain(),
                             .AccountID = t.AccountID,
                             .SessionID = req.session_id(),
                             .DeviceID = t.DeviceId,
                             .Data = req.data()});
  });
}

// An account's passkeys are told apart by ID, so this request names the one to remove, while the
// other unbind calls need only the account.
quor::Err AccountHandlers::AuthUnbindPasskey(const CallContext& ctx, const ::master::User_UnbindPasskey& req,
                                             ::master::Empty&) {
  return change(ctx, kMfaDone, "passkey",
                [&](const Token& t) { return um().PasskeyUnbind(t.AccountID, req.passkey_id()); });
}

// Second half of the enrolment that TotpStart opens. Both accept an open MFA step; if either did
// not, a caller required to set up a factor could not finish doing so.
quor::Err AccountHandlers::TotpConfirm(const CallContext& ctx, const ::master::User_TotpConfirmRequest& req,
                                       ::master::Empty&) {
  return change(ctx, kMfaPendingOK, "totp",
                [&](const Token& t) { return um().TotpEnrollConfirm(t.AccountID, req.code()); });
}

quor::Err AccountHandlers::TotpRemove(const CallContext& ctx, const ::master::Empty&, ::master::Empty&) {
  return change(ctx, kMfaDone, "totp", [&](const Token& t) { return um().TotpRemove(t.AccountID); });
}

// The token rule depends on the request: with enabled true an open MFA step is accepted, with
// enabled false the same token is refused and the requirement stays on.
quor::Err AccountHandlers::MFARequirementSet(const CallContext& ctx, const ::master::User_MFARequest& req,
                                             ::master::Empty&) {
  // Switching the requirement on may come before the factor exists; off needs it passed.
  return change(ctx, req.enabled() ? kMfaPendingOK : kMfaDone, "mfa",
                [&](const Token& t) { return um().MFARequirementSet(t.AccountID, req.enabled()); });
}

quor::Err AccountHandlers::UserSetPassword(const CallContext& ctx, const ::master::User_SetPasswordRequest& req,
                                           ::master::Empty&) {
  return change(ctx, kMfaDone, "", [&](const Token& t) { return um().SetPassword(t.AccountID, req.password()); });
}

// Goes to verify() directly instead of through change(), so handing out a challenge writes no
// audit record; the bind that follows does.
quor::Err AccountHandlers::AuthGetPasskeyBindChallenge(const CallContext& ctx, const ::master::User_PasskeyDomain& req,
                                                       ::master::User_PasskeyChallenge& out) {
  auto token = verify(ctx, kMfaDone);
  if (!token) return token.error();
  auto ch = um().PasskeyBindChallenge(req.domain(), token->AccountID);
  if (!ch) return ch.error();
  out.set_session_id(ch->SessionID);
  out.set_data(ch->Data);
  return nullptr;
}

// Starts an enrolment and returns what an authenticator app needs. It bypasses change() and so
// leaves no audit record; TotpConfirm writes the one for "totp".
quor::Err AccountHandlers::TotpStart(const CallContext& ctx, const ::master::Empty&, ::master::User_TotpEnroll& out) {
  auto token = verify(ctx, kMfaPendingOK);
  if (!token) return token.error();
  // Comes before TotpEnrollStart, so a failed lookup does not leave an enrolment begun that the
  // caller never receives.
  auto perm = um().GetAccountPermission(token->AccountID);
  if (!perm) return perm.error();
  auto enroll = um().TotpEnrollStart(token->AccountID);
  if (!enroll) return enroll.error();
  out.set_qr_png(enroll->Img);
  out.set_secret(enroll->Secret);
  out.set_issuer(enroll->Issuer);
  // Same fallback as in change(): the token's name serves when the lookup holds no account.
  out.set_account_name(*perm && (*perm)->Account ? (*perm)->Account->Username : token->Username);
  return nullptr;
}

// The context is unused and no token is read, so a caller who has not signed in can ask for a code
// too.
quor::Err AccountHandlers::SendPhoneCode(const CallContext&, const ::master::User_PhoneSendCodeRequest& req,
                                         ::master::Email_CodeResult& out) {
  auto sent = um().PhoneCodeSend(req.country_code(), req.number(), req.send_only_when_exists());
  if (!sent) return sent.error();
  codeResultToProto(*sent, out);
  return nullptr;
}

quor::Err AccountHandlers::SendEmailCode(const CallContext& ctx, const ::master::Email_SendCode& req,
                                         ::master::Email_CodeResult& out) {
  // Stays empty unless the caller asks for the token to be used. Once with_token is set, a token
  // that fails verify() ends the call; it does not fall back to sending without an account.
  std::string account;
  if (req.with_token()) {
    auto token = verify(ctx, kMfaPendingOK);
    if (!token) return token.error();
    account = token->AccountID;
  }
  auto sent = id().AccountEmailSend(req.email(), account, req.check_occupied());
  if (!sent) return sent.error();
  codeResultToProto(*sent, out);
  return nullptr;
}

}  // namespace torvane::grpcapi
