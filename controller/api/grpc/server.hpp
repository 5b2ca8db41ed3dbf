// The TorvaneServer: the service object behind every method of
// master.TorvaneMaster. Each of the 81 overrides (written out from the
// method table) passes the one pipeline and then the handler of its method;
// a method whose family has no handlers in this build answers a coded error
// that says so, never UNIMPLEMENTED.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/api/grpc/account.hpp"
#include "controller/api/grpc/audit.hpp"
#include "controller/api/grpc/logs.hpp"
#include "controller/api/grpc/events.hpp"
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
  names nameResolver(const Session& session, const std::string& rootID);
  void auditExport(const Session* session, std::string_view kind, int64_t rows);

  // ---- Handlers -----------------------------------------------------------------
  quor::Err GetMasterVersion(const CallContext& ctx, const ::master::Empty& req, ::master::Version& out);

  // Whether a method has a handler.
  template <schema::MethodId M>
  static constexpr bool Serves() {
    using schema::MethodId;
    return M == MethodId::kGetMasterVersion || M == MethodId::kScanResultList || M == MethodId::kScanExport ||
           M == MethodId::kScanNow || M == MethodId::kSituationOverview || M == MethodId::kSituationExport ||
           AccountHandlers::Serves<M>() || AuditHandlers::Serves<M>() || LogHandlers::Serves<M>() ||
           EventHandlers::Serves<M>();
  }

  // Security scans and the situation overview (handlers_scan.cpp).
  quor::Result<scanNodeMap> torvaneNodeInfo(const std::string& rootID);
  struct ScanPage {
    std::vector<::master::ScanRow> rows;
    int64_t total = 0;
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

  // The refusal of a method that this build does not serve yet.
  static quor::Err notServed(const schema::MethodInfo& method);
  // The family of operations a method without handlers belongs to ("log-record",
  // ...); empty for a served method.
  static std::string_view familyOf(std::string_view method);

 private:
  TorvaneServer(std::string host, std::shared_ptr<server::Master> master, std::shared_ptr<SessionSource> sessions);

  // Routes one method to its handler.
  template <schema::MethodId M>
  quor::Err Handle(const CallContext& c, const RequestOf<M>& r, ReplyOf<M>& out) {
    using schema::MethodId;
    if constexpr (M == MethodId::kGetMasterVersion) return GetMasterVersion(c, r, out);
    else if constexpr (M == MethodId::kScanResultList) return ScanResultList(c, r, out);
    else if constexpr (M == MethodId::kScanExport) return ScanExport(c, r, out);
    else if constexpr (M == MethodId::kScanNow) return ScanNow(c, r, out);
    else if constexpr (M == MethodId::kSituationOverview) return SituationOverview(c, r, out);
    else if constexpr (M == MethodId::kSituationExport) return SituationExport(c, r, out);
    else if constexpr (AccountHandlers::Serves<M>()) {
      if (!account_) return notServed(schema::Method(M));
      return account_->Handle<M>(c, r, out);
    } else if constexpr (AuditHandlers::Serves<M>()) {
      if (!audit_) return notServed(schema::Method(M));
      return audit_->Handle<M>(c, r, out);
    } else if constexpr (LogHandlers::Serves<M>()) {
      if (!logs_) return notServed(schema::Method(M));
      return logs_->Handle<M>(c, r, out);
    } else if constexpr (EventHandlers::Serves<M>()) {
      if (!events_) return notServed(schema::Method(M));
      return events_->Handle<M>(c, r, out);
    } else return notServed(schema::Method(M));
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

// The factory the controller's Start calls: the server, or the listener's error.
quor::Result<std::shared_ptr<TorvaneServer>> InitTorvaneServer(const std::string& addr,
                                                               std::shared_ptr<server::Master> master);

}  // namespace torvane::grpcapi
