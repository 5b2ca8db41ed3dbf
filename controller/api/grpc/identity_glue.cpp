// The server's caller checks and export audit over the identity side of the
// Master (the session backend itself is in account_glue.cpp).
#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/config/config.hpp"
#include "controller/logger/logger.hpp"
#include "controller/server/master.hpp"
#include "controller/server/master_identity.hpp"
#include "controller/user/permission.hpp"

namespace torvane::grpcapi {
// Connects the server to the session source and to the Master's identity service, with a fixed
// answer for when either is absent. Caller checks go from the member functions to free functions
// of the same name that take the session source. Export audits go the other way round, from a
// member to a free function that code without a server object can call too.
bool renameEnabled(const std::shared_ptr<server::Master>& master) { return master && master->Identity()->RenameEnabled(); }

// Without a Master the configured value decides.
bool autoSignupEnabled(const std::shared_ptr<server::Master>& master) {
  return master ? master->Identity()->AutoSignupEnabled() : config::GetAutoSignup();
}

// ---- The caller --------------------------------------------------------------------

quor::Result<Token> TorvaneServer::TokenVerify(const CallContext& ctx, bool acceptMfaPending) {
  if (!sessions_) return quor::MakeError("no session source");
  return tokenVerify(*sessions_, ctx, acceptMfaPending);
}

std::optional<Token> TorvaneServer::TokenParseOptional(const CallContext& ctx) {
  // A missing session source reads as "no caller" here, while the other checks return an error.
  if (!sessions_) return std::nullopt;
  return tokenParseOptional(*sessions_, ctx);
}

quor::Result<Session> TorvaneServer::eventSession(const CallContext& ctx) {
  if (!sessions_) return quor::MakeError("no session source");
  // The qualifier is needed: inside the class the plain name finds the member functions and hides
  // the free one.
  return grpcapi::eventSession(*sessions_, ctx);
}

quor::Result<Session> TorvaneServer::eventSession(const CallContext& ctx, std::string_view point) {
  if (!sessions_) return quor::MakeError("no session source");
  return grpcapi::eventSession(*sessions_, ctx, point);
}

void writeExportAudit(const std::shared_ptr<server::Master>& master, const Session* session, std::string_view kind,
                      int64_t rows) {
  // Without a Master the record is dropped silently and the export still succeeds.
  if (!master) return;
  grpcapi::auditExport(
      [&master](const std::string& root, const server::AuditEntry& e) { master->Identity()->WriteAudit(root, e); },
      session, kind, rows);
}

void TorvaneServer::auditExport(const Session* session, std::string_view kind, int64_t rows) {
  writeExportAudit(master_, session, kind, rows);
}

}  // namespace torvane::grpcapi
