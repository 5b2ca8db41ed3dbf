/*
 * Builds, starts and stops the gRPC service object, and answers the calls it handles itself. The
 * constructor creates a handler family only when the Master, platform or session source it needs
 * is present; a family left null is answered by the coded refusal at the end. Init constructs the
 * object before it starts listening, because the listener is given a pointer to it. All servers
 * share one request validator.
 */
#include "controller/api/grpc/server.hpp"

#include <array>
#include <utility>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/validator/validator.hpp"
#include "controller/config/config.hpp"
#include "controller/logger/logger.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {

// The logger is looked up at each call of the source, so no logger is held here.
Pipeline::LoggerSource controllerLogger() {
  return [] { return logger::R(); };
}

ServerSettings configuredSettings() {
  ServerSettings s;
  s.maxIdle = config::GetGrpcConnMaxIdle();
  s.maxAge = config::GetGrpcConnMaxAge();
  s.maxAgeGrace = config::GetGrpcConnMaxAgeGrace();
  s.keepAliveTime = config::GetGrpcKeepAliveTime();
  s.keepAliveTimeout = config::GetGrpcKeepAliveTimeout();
  s.keepAliveMinTime = config::GetGrpcKeepAliveMinTime();
  s.permitWithoutStream = config::GetGrpcKeepAlivePermitWithoutStream();
  return s;
}

const Pipeline::Validator& getProtoValidator() {
  // A function-local static is built once; concurrent first callers wait for it.
  static const Pipeline::Validator validator = []() -> Pipeline::Validator {
    // The returned validator captures this pointer, which keeps the prepared rules alive as long
    // as the validator.
    auto factory = std::make_shared<validate::ValidatorFactory>();
    quor::Err failed;
    for (const auto& m : schema::kMethods) {
      if ((failed = factory->Prepare(m.request()))) break;
    }
    // Should Fatal return, every request is refused with the preparation error instead of passing
    // unchecked.
    if (failed) {
      logger::R()->Fatal(util::Sprintf("request validator failed to be created: %v", failed));
      return [failed](const google::protobuf::Message&) -> quor::Result<std::string> { return failed; };
    }
    // Broken rules come back as a value, their text; an error means that validation itself could
    // not run.
    return [factory](const google::protobuf::Message& m) -> quor::Result<std::string> {
      auto violations = factory->NewValidator().Validate(m);
      if (!violations.ok()) return violations.error();
      return validate::FormatViolations(*violations);
    };
  }();
  return validator;
}

TorvaneServer::TorvaneServer(std::string host, std::shared_ptr<server::Master> master,
                             std::shared_ptr<SessionSource> sessions)
    : host_(std::move(host)),
      master_(std::move(master)),
      sessions_(std::move(sessions)),
      pipeline_(getProtoValidator(), controllerLogger()) {
  // Called before any null check, so masterIdentityOf has to accept a null Master.
  if (auto identity = masterIdentityOf(master_)) {
    auto m = master_;
    account_ = std::make_unique<AccountHandlers>(
        AccountDeps{std::move(identity), [m] { return server::IsSuperService(m); }, [] { return logger::R(); }});
  }
  // The identity is fetched again because the first was moved into the account handlers. It is
  // tested first: a non-null identity implies a Master, which the last condition dereferences.
  if (auto identity = masterIdentityOf(master_); identity && sessions_ && master_->QuorController())
    audit_ = std::make_unique<AuditHandlers>(
        AuditDeps{sessions_, master_->QuorController(), identityAccountLister(std::move(identity))});
  if (master_ && sessions_) logs_ = std::make_unique<LogHandlers>(logDepsOf(master_, sessions_));
  // Served whenever callers can be resolved; without a platform they are refused after the session.
  if (sessions_)
    events_ = std::make_unique<EventHandlers>(EventDeps{
        sessions_, master_ ? master_->QuorController() : nullptr,
        [this](const Session& s, std::string_view kind, int64_t rows) { auditExport(&s, kind, rows); }});
}

quor::Result<std::shared_ptr<TorvaneServer>> TorvaneServer::Init(const std::string& addr,
                                                                 std::shared_ptr<server::Master> master,
                                                                 std::shared_ptr<SessionSource> sessions,
                                                                 ServerSettings settings) {
  // Must come before the Master is moved into the constructor below.
  if (!sessions) sessions = masterSessionSource(master);
  std::shared_ptr<TorvaneServer> srv(new TorvaneServer(addr, std::move(master), std::move(sessions)));
  // Serving receives a raw pointer, so the server must outlive it. If the start fails, srv is
  // destroyed with serving_ still null and Finish does nothing.
  auto serving = Serving::Start(addr, settings, srv.get(), controllerLogger());
  if (!serving.ok()) return serving.error();
  srv->serving_ = std::move(serving).value();
  return srv;
}

// Stops serving while the handlers and pipeline still exist. After an explicit Finish this is a
// second call, which Serving has to tolerate.
TorvaneServer::~TorvaneServer() { Finish(); }

void TorvaneServer::Finish() {
  if (serving_) serving_->Finish();
}

quor::Result<std::shared_ptr<TorvaneServer>> InitTorvaneServer(const std::string& addr,
                                                               std::shared_ptr<server::Master> master) {
  return TorvaneServer::Init(addr, std::move(master));
}

// ---- For handlers ------------------------------------------------------------------

names TorvaneServer::nameResolver(const Session&, const std::string& rootID) {
  // Without a Master or its platform the caller gets an empty names, not an error.
  auto quorc = master_ ? master_->QuorController() : nullptr;
  if (!quorc) return names{};
  return resolveNames(*quorc, rootID);
}

// ---- Handlers ----------------------------------------------------------------------

quor::Err TorvaneServer::GetMasterVersion(const CallContext&, const ::master::Empty&, ::master::Version& out) {
  // A version that cannot be read becomes the text of a default Version, so the call still
  // succeeds. The context is ignored: no session is asked for.
  auto version = server::GetMasterVersion();
  out.set_version(version.ok() ? version->ToString() : quor::Version{}.ToString());
  out.set_rename(renameEnabled(master_));
  out.set_auto_signup(autoSignupEnabled(master_));
  return nullptr;
}

// ---- Families this server runs without -----------------------------------------------

quor::Err TorvaneServer::notServed(const schema::MethodInfo& method) {
  // For UserSetPassword, the meta holds the full name "/master.TorvaneMaster/UserSetPassword" and
  // the reason starts with the short name.
  return errormng::NewError(
      "shared.system.unavailable",
      {errormng::WithMeta("method", std::string(method.full_name)),
       errormng::WithReason(util::Sprintf("%s is not served by this build: the server has no Master", method.name))});
}

}  // namespace torvane::grpcapi
