// The TorvaneServer: the service object behind every method of
// master.TorvaneMaster. Each of the 81 overrides (written out from the
// method table) passes the one pipeline and then the handler of its method.
// Every method has exactly one handler (checked at compile time below); a
// server built without the part a family needs (no Master, say) answers
// that family's methods with a coded error, never UNIMPLEMENTED.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/api/grpc/account.hpp"
#include "controller/api/grpc/audit.hpp"
#include "controller/api/grpc/logs.hpp"
#include "controller/api/grpc/events.hpp"
#include "controller/api/grpc/handler_family.hpp"
#include "controller/api/grpc/names.hpp"
#include "controller/api/grpc/pipeline.hpp"
#include "controller/api/grpc/scan.hpp"
#include "controller/api/grpc/serving.hpp"
#include "controller/api/grpc/session.hpp"
#include "controller/server/master.hpp"
#include "proto/master/methods.hpp"
#include "proto/master/service.hpp"

namespace torvane::user {
class AccountPermission;
}

namespace torvane::grpcapi {

using SessionSource = SessionBackend;

// The methods the server answers itself, as X(name); the families serve the rest.
#define TORVANE_SERVER_METHODS(X) \
  X(GetMasterVersion) X(ScanResultList) X(ScanExport) X(ScanNow) X(SituationOverview) X(SituationExport)

// user.rename and the identity service's permission; user.auto_signup.
bool renameEnabled(const std::shared_ptr<server::Master>& master);
bool autoSignupEnabled(const std::shared_ptr<server::Master>& master);

// The one process-wide request validator: built at first use (every request
// type's rules compiled at once), shared by every server, kept for the process.
const Pipeline::Validator& getProtoValidator();

// The export audit record through the Master (nothing without one).
void writeExportAudit(const std::shared_ptr<server::Master>& master, const Session* session, std::string_view kind,
                      int64_t rows);

// The process-wide logger's channel R.
Pipeline::LoggerSource controllerLogger();

// The settings of api.grpc in the current configuration.
ServerSettings configuredSettings();

class TorvaneServer final : public schema::MasterService<TorvaneServer> {
 public:
  template <schema::MethodId M>
  using RequestOf = typename schema::MethodTypes<M>::Request;
  template <schema::MethodId M>
  using ReplyOf = typename schema::MethodTypes<M>::Reply;

  // Builds, registers, listens and serves. `sessions` defaults to the Master's.
  static quor::Result<std::shared_ptr<TorvaneServer>> Init(const std::string& addr,
                                                           std::shared_ptr<server::Master> master,
                                                           std::shared_ptr<SessionSource> sessions = nullptr,
                                                           ServerSettings settings = configuredSettings());
  ~TorvaneServer() override;

  // Graceful stop; then logs "Torvane master gRPC server stopped".
  void Finish();
  const std::string& host() const { return host_; }
  int port() const { return serving_ ? serving_->port() : 0; }
  // What a client in this process dials to reach the server (the gateway).
  std::string dialTarget() const { return loopbackTarget(host_, port()); }
  const std::shared_ptr<server::Master>& master() const { return master_; }

  // The entry of every override.
  template <schema::MethodId M>
  grpc::Status Unary(grpc::ServerContext* ctx, const RequestOf<M>& req, ReplyOf<M>* reply) {
    return pipeline_.Unary(ctx, schema::Method(M).full_name, &req, reply,
                           [this](const CallContext& c, const RequestOf<M>& r, ReplyOf<M>& out) {
                             return Handle<M>(c, r, out);
                           });
  }

  // ---- The caller, for handlers -------------------------------------------------
  quor::Result<Token> TokenVerify(const CallContext& ctx, bool acceptMfaPending);
  std::optional<Token> TokenParseOptional(const CallContext& ctx);
  quor::Result<Session> eventSession(const CallContext& ctx);
  quor::Result<Session> eventSession(const CallContext& ctx, std::string_view point);
  names nameResolver(const Session& session, const std::string& rootID);
  void auditExport(const Session* session, std::string_view kind, int64_t rows);

  // ---- Handlers -----------------------------------------------------------------
  quor::Err GetMasterVersion(const CallContext& ctx, const ::master::Empty& req, ::master::Version& out);

  // How many handlers a method has: the server's own or one family's.
  template <schema::MethodId M>
  static constexpr int HandlersOf() {
    return int{false TORVANE_SERVER_METHODS(TORVANE_FAMILY_SERVES_)} + int{AccountHandlers::Serves<M>()} +
           int{AuditHandlers::Serves<M>()} + int{LogHandlers::Serves<M>()} + int{EventHandlers::Serves<M>()};
  }

  // Security scans and the situation overview (handlers_scan.cpp).
  quor::Result<std::shared_ptr<quor::QuorController>> scanPlatform();  // the Master's platform, or why not
  quor::Result<scanNodeMap> torvaneNodeInfo(const std::string& rootID);
  struct ScanPage {
    std::vector<::master::ScanRow> rows;
    int64_t total = 0;
    int64_t read = 0;  // results the page held before the keyword's filter
  };
  quor::Result<ScanPage> scanRows(const std::string& rootID, const quor::Page& page, const scanFilter& filter);
  struct Detections {
    std::vector<::master::SaDetectionSeries> series;  // "scan", then "tamper"
    std::vector<std::string> days;
  };
  quor::Result<Detections> detectionSeries();
  quor::Err ScanResultList(const CallContext& ctx, const ::master::ScanListRequest& req, ::master::ScanList& out);
  quor::Err ScanExport(const CallContext& ctx, const ::master::ScanExportRequest& req, ::master::ScanExportResult& out);
  quor::Err ScanNow(const CallContext& ctx, const ::master::ScanNowRequest& req, ::master::ScanNowResult& out);
  quor::Err SituationOverview(const CallContext& ctx, const ::master::SaOverviewRequest& req, ::master::SaOverview& out);
  quor::Err SituationExport(const CallContext& ctx, const ::master::SaExportRequest& req, ::master::SaExportResult& out);

  // The refusal of a method whose family this server runs without.
  static quor::Err notServed(const schema::MethodInfo& method);

 private:
  TorvaneServer(std::string host, std::shared_ptr<server::Master> master, std::shared_ptr<SessionSource> sessions);

  // Routes one method to its handler.
  template <schema::MethodId M>
  quor::Err Handle(const CallContext& ctx, const RequestOf<M>& req, ReplyOf<M>& out) {
    TORVANE_SERVER_METHODS(TORVANE_FAMILY_ROUTE_)
    if constexpr (AccountHandlers::Serves<M>()) return family<M>(account_.get(), ctx, req, out);
    if constexpr (AuditHandlers::Serves<M>()) return family<M>(audit_.get(), ctx, req, out);
    if constexpr (LogHandlers::Serves<M>()) return family<M>(logs_.get(), ctx, req, out);
    if constexpr (EventHandlers::Serves<M>()) return family<M>(events_.get(), ctx, req, out);
    return nullptr;  // never reached: each method has one handler (checked below)
  }
  template <schema::MethodId M, class Family>
  static quor::Err family(Family* handlers, const CallContext& ctx, const RequestOf<M>& req, ReplyOf<M>& out) {
    if (!handlers) return notServed(schema::Method(M));
    return handlers->template Handle<M>(ctx, req, out);
  }

  std::string host_;
  std::shared_ptr<server::Master> master_;
  std::shared_ptr<SessionSource> sessions_;
  std::unique_ptr<AccountHandlers> account_;  // null on a server without a Master
  std::unique_ptr<AuditHandlers> audit_;      // null without a Master, its platform or a session source
  std::unique_ptr<LogHandlers> logs_;         // null without a Master
  std::unique_ptr<EventHandlers> events_;     // null without a session source
  Pipeline pipeline_;
  std::unique_ptr<Serving> serving_;
};

// No method is left without a handler, nor has two.
#define TORVANE_MASTER_METHOD(name, request, reply) \
  static_assert(TorvaneServer::HandlersOf<schema::MethodId::k##name>() == 1, #name " has exactly one handler");
#include "proto/master/methods.def"
#undef TORVANE_MASTER_METHOD

// The factory the controller's Start calls: the server, or the listener's error.
quor::Result<std::shared_ptr<TorvaneServer>> InitTorvaneServer(const std::string& addr,
                                                               std::shared_ptr<server::Master> master);

}  // namespace torvane::grpcapi
