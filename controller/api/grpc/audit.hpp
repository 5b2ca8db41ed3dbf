// The audit operations of the management API: query, aggregate and export
// the platform's audit records of this service, and keep saved audit filters.
// Every operation works in the caller's session; records of another root
// network are read only where the caller holds the operation's point there.
// The platform keeps the records and filters; nothing is kept here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/grpc/handler_family.hpp"
#include "controller/api/grpc/session.hpp"
#include "controller/user/permission.hpp"
#include "hostapi/controller.hpp"
#include "hostapi/error.hpp"
#include "hostapi/identity_records.hpp"
#include "proto/master/methods.hpp"

namespace torvane::grpcapi {

#define TORVANE_AUDIT_METHODS(X) \
  X(AuditQuery) X(AuditAggregate) X(AuditExport) X(AuditFilterList) X(AuditFilterSave) X(AuditFilterDelete)

inline constexpr const char* kAuditService = "torvane";
// An export's content travels in one reply; past this the export is refused.
inline constexpr size_t kAuditMaxExportBytes = 512u << 20;

// ---- Conversions between the wire and the platform ----------------------------------

// The time range of a request: both ends set, at most kMaxRangeMillis apart.
quor::Err checkAuditRange(const ::master::AuditQueryRequest& req);
// The platform's filter of a request: always this service; the session's root
// when the request names none; operation texts that are no number skipped.
quor::AuditFilter auditFilter(const ::master::AuditQueryRequest& req, const std::string& sessionRoot);
// A stored filter back as the wire query (no tags, keyword or page).
void auditRequestFromFilter(const quor::AuditFilter& f, ::master::AuditQueryRequest& out);
// The name an account is shown with: the user name when the user chose it,
// else the WeChat nickname, the Google name, the Apple e-mail, the e-mail,
// and last the user name (each only when not empty).
std::string accountDisplayName(const quor::Account& account);

struct AuditDeps {
  std::shared_ptr<SessionBackend> sessions;  // required
  std::shared_ptr<quor::QuorController> platform;                     // required
  // Accounts by identifier, in one call (the UserManager's AccountListByIDs).
  std::function<quor::Result<std::vector<quor::Account>>(const std::vector<std::string>&)> accounts;
};

class AuditHandlers {
 public:
  explicit AuditHandlers(AuditDeps deps) : d_(std::move(deps)) {}

  TORVANE_HANDLER_FAMILY(TORVANE_AUDIT_METHODS)

  quor::Err AuditQuery(const CallContext&, const ::master::AuditQueryRequest&, ::master::AuditRows&);
  quor::Err AuditAggregate(const CallContext&, const ::master::AuditAggRequest&, ::master::AuditAggregateResult&);
  quor::Err AuditExport(const CallContext&, const ::master::AuditCSVRequest&, ::master::AuditExportResult&);
  quor::Err AuditFilterList(const CallContext&, const ::master::AuditSavedListRequest&, ::master::AuditSavedFilters&);
  quor::Err AuditFilterSave(const CallContext&, const ::master::AuditSavedRequest&, ::master::SavedAuditFilter&);
  quor::Err AuditFilterDelete(const CallContext&, const ::master::AuditSavedID&, ::master::Empty&);

 private:
  using Session = EventSession;
  struct Opened {
    Session session;
    quor::AuditFilter filter;
  };
  // Session, time range, filter, point, and the point in every other named root.
  quor::Result<Opened> open(const CallContext& ctx, const ::master::AuditQueryRequest& req, std::string_view point);
  // The caller holds `point` in each of the roots other than the session's.
  quor::Err requireInRoots(const Session& s, const std::vector<std::string>& roots, std::string_view point);
  // Subject identifier to display name, for the account subjects of the records.
  std::map<std::string, std::string> subjectNames(const std::vector<quor::AuditRecord>& records);

  AuditDeps d_;
};

}  // namespace torvane::grpcapi
