// The server's caller checks and export audit over the identity side: the
// Master's identity service, its UserManager, and the platform for audit.
#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/permission_traits.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/config/config.hpp"
#include "controller/logger/logger.hpp"

namespace torvane::grpcapi {
namespace {

class MasterSessionSource final : public SessionSource {
 public:
  explicit MasterSessionSource(std::shared_ptr<server::Master> master) : master_(std::move(master)) {}

  quor::Result<VerifiedToken> VerifyToken(const std::string& accessToken) override {
    if (!master_) return quor::MakeError("the identity service is not available");
    auto v = master_->TokenVerify(accessToken);
    if (!v.ok()) return v.error();
    return VerifiedToken{v->MfaNeeded, v->AccountID, v->Username, v->DeviceID, v->UserClaims};
  }
  quor::Result<std::string> ActiveRoot(const std::string& accountID, const std::string& claims) override {
    if (!master_) return quor::MakeError("the identity service is not available");
    auto root = master_->ActiveRoot(accountID, claims);
    if (!root.ok()) return root.error();
    return root->RootID;
  }
  quor::Result<std::shared_ptr<user::AccountPermission>> PermissionInRoot(const std::string& accountID,
                                                                          const std::string& rootID) override {
    if (!master_) return quor::MakeError("the identity service is not available");
    return master_->GetAccountPermissionInRoot(accountID, rootID);
  }
  bool IsSuperService() const override { return server::IsSuperService(master_); }

 private:
  std::shared_ptr<server::Master> master_;
};

}  // namespace

std::shared_ptr<SessionSource> masterSessionSource(std::shared_ptr<server::Master> master) {
  return std::make_shared<MasterSessionSource>(std::move(master));
}

bool renameEnabled(const std::shared_ptr<server::Master>& master) { return master && master->RenameEnabled(); }

bool autoSignupEnabled(const std::shared_ptr<server::Master>& master) {
  return master ? master->AutoSignupEnabled() : config::GetAutoSignup();
}

// ---- The caller --------------------------------------------------------------------

quor::Result<Token> TorvaneServer::TokenVerify(const CallContext& ctx, bool acceptMfaPending) {
  if (!sessions_) return quor::MakeError("no session source");
  return tokenVerify(*sessions_, ctx, acceptMfaPending);
}

std::optional<Token> TorvaneServer::TokenParseOptional(const CallContext& ctx) {
  if (!sessions_) return std::nullopt;
  return tokenParseOptional(*sessions_, ctx);
}

quor::Result<Session> TorvaneServer::eventSession(const CallContext& ctx) {
  if (!sessions_) return quor::MakeError("no session source");
  return grpcapi::eventSession(*sessions_, ctx);
}

void writeExportAudit(const std::shared_ptr<server::Master>& master, const Session* session, std::string_view kind,
                      int64_t rows) {
  if (!master) return;
  grpcapi::auditExport(
      [&master](const std::string& root, const ExportAudit& a) {
        server::AuditEntry e;
        e.Operation = a.operation;
        e.Subject = a.subject;
        e.SubjectRole = a.subjectRole;
        e.ObjectType = a.objectType;
        e.ObjectID = a.objectID;
        e.ObjectPart = a.objectPart;
        e.Result = a.result;
        e.RiskLevel = a.riskLevel;
        e.At = a.time;
        master->WriteAudit(root, e);
      },
      session, kind, rows);
}

void TorvaneServer::auditExport(const Session* session, std::string_view kind, int64_t rows) {
  writeExportAudit(master_, session, kind, rows);
}

}  // namespace torvane::grpcapi
