// The password reset. Its later steps carry only the flow token, so the
// account a signed-in caller started it for is remembered under that token
// (by the identity side, for an hour) and its records name that account; a
// reset started without a token is never audited.
#include "controller/api/grpc/account.hpp"
#include "controller/server/audit.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/identity_calls.hpp"

namespace torvane::grpcapi {
namespace {

constexpr const char* kMethodNames[] = {"", quor::PasswordVerifyOldPassword, quor::PasswordVerifyEmail,
                                        quor::PasswordVerifySms};

}  // namespace

std::string passwordMethodName(int method) {
  return method >= 1 && method <= 3 ? kMethodNames[method] : "";
}

int passwordMethodToProto(std::string_view name) {
  for (int i = 1; i <= 3; ++i)
    if (name == kMethodNames[i]) return i;
  return 0;
}

quor::Err AccountHandlers::PasswordResetInit(const CallContext& ctx, const ::master::User_PasswordResetInitRequest& req,
                                             ::master::User_PasswordResetInitResult& out) {
  auto started =
      um().PasswordResetInit({.Username = req.username(), .Phone_ = {req.country_code(), req.number()}, .Email = req.email()});
  if (!started) return started.error();
  // Whoever is signed in is remembered for the records; any failure here is silent.
  if (auto token = parseOptional(ctx)) {
    auto perm = um().GetAccountPermission(token->AccountID);
    if (perm && *perm) {
      std::string subject = (*perm)->Account ? (*perm)->Account->Username : token->Username;
      id().CreateFlowTokenAudit(started->FlowToken, subject, (*perm)->SubjectRole, token->DeviceId);
    }
  }
  out.set_state(static_cast<::master::User_PasswordResetInitState>(started->State));
  out.set_flow_token(started->FlowToken);
  for (const auto& m : started->Methods) {
    auto* method = out.add_methods();
    method->set_method(static_cast<::master::User_PasswordVerifyMethod>(passwordMethodToProto(m.Method)));
    method->set_masked_target(m.MaskedTarget);
    method->set_country_code(m.CountryCode);
  }
  return nullptr;
}

quor::Err AccountHandlers::PasswordResetSendCode(const CallContext&,
                                                 const ::master::User_PasswordResetSendCodeRequest& req,
                                                 ::master::Email_CodeResult& out) {
  auto sent = um().PasswordResetSendCode(req.flow_token(), passwordMethodName(req.method()));
  if (!sent) return sent.error();
  codeResultToProto(*sent, out);
  return nullptr;
}

quor::Err AccountHandlers::PasswordResetVerify(const CallContext&, const ::master::User_PasswordResetVerifyRequest& req,
                                               ::master::Empty&) {
  // Read without forgetting: the completion still needs the context.
  auto who = id().PeekFlowTokenAudit(req.flow_token());
  quor::Err err = um().PasswordResetVerify({req.flow_token(), req.code(), req.old_password()});
  if (err && who)
    id().WriteAudit("", server::AuditFailed(server::AuditOpPasswordChange, who->Subject, who->SubjectRole,
                                            "torvane.account", "", err));
  return err;
}

quor::Err AccountHandlers::PasswordResetComplete(const CallContext&,
                                                 const ::master::User_PasswordResetCompleteRequest& req,
                                                 ::master::Empty&) {
  // Taken whatever the outcome, so a second completion of the flow writes nothing.
  auto who = id().TakeFlowTokenAudit(req.flow_token());
  quor::Err err = um().PasswordResetComplete(req.flow_token(), req.new_password());
  if (who)
    id().WriteAudit("", err ? server::AuditFailed(server::AuditOpPasswordChange, who->Subject, who->SubjectRole,
                                                  "torvane.account", "", err)
                            : server::AuditOK(server::AuditOpPasswordChange, who->Subject, who->SubjectRole,
                                              "torvane.account", ""));
  return err;
}

}  // namespace torvane::grpcapi
