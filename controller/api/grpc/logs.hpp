// The log operations of the management API: collected log records and their
// export, log parsers and the system-log collection of nodes. Everything goes
// to the platform; nothing is kept here between requests. The rules and
// conversions are free functions so that tests reach them without a caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/grpc/export.hpp"
#include "controller/api/grpc/handler_family.hpp"
#include "controller/api/grpc/session.hpp"
#include "controller/api/grpc/wire_time.hpp"
#include "hostapi/controller.hpp"
#include "proto/master/methods.hpp"

namespace torvane::server {
class Master;
}
namespace torvane::user {
class AccountPermission;
}

namespace torvane::grpcapi {

// Every RPC the log handlers serve, as X(name).
#define TORVANE_LOG_METHODS(X)                                                                        \
  X(LogQuery) X(LogExport) X(LogParserList) X(LogParserGet) X(LogParserSave) X(LogParserDelete)       \
  X(SystemLogConfigGet) X(SystemLogConfigSet)

// The export's columns, in order.
const std::vector<std::string>& logExportColumns();

// The range and keyword rules: both times set; at most 31 days; a keyword
// (trimmed) of at least three code points and then at most 7 days.
quor::Err checkLogQuery(const std::optional<quor::Time>& start, const std::optional<quor::Time>& end,
                        std::string_view keyword);

// The platform's refusals "quor.node.not_found" and "quor.service.not_super"
// become a permission error with the platform's text as reason; any other
// error (or none) is returned unchanged.
quor::Err convertServiceError(const quor::Err& err);

// The platform's query for a request in the root whose service nodes are
// given; a requested node outside them is "shared.resource.not_found".
quor::Result<quor::LogQuery> platformLogQuery(const ::master::LogQueryRequest& req, const std::string& rootID,
                                              const std::vector<std::string>& serviceNodes);

// One record as a wire row, and as an export row (the columns above).
void logRowOf(const quor::LogRecord& rec, const std::string& item, ::master::LogRow* out);
ExportRow logExportRowOf(const quor::LogRecord& rec, const std::string& item);

// Parsers between the wire and the platform; `withFields` fills the fields.
quor::LogParser parserFromWire(const ::master::LogParserInfo& in);
void parserToWire(const quor::LogParser& in, bool withFields, ::master::LogParserInfo* out);

using LogSession = EventSession;

// What the handlers need of the service: the platform, the callers'
// sessions, the super-service flag and the export audit record.
struct LogDeps {
  std::function<std::shared_ptr<quor::QuorController>()> platform;  // may give null
  std::shared_ptr<SessionBackend> sessions;
  std::function<bool()> superService;                                           // null: not the super service
  std::function<void(const LogSession*, std::string_view kind, int64_t rows)> auditExport;  // null: none
};

// The deps over a Master: its platform, its super-service flag, its audit.
LogDeps logDepsOf(const std::shared_ptr<server::Master>& master,
                  std::shared_ptr<SessionBackend> sessions);

class LogHandlers {
 public:
  explicit LogHandlers(LogDeps deps) : d_(std::move(deps)) {}

  TORVANE_HANDLER_FAMILY(TORVANE_LOG_METHODS)

  quor::Err LogQuery(const CallContext&, const ::master::LogQueryRequest&, ::master::LogRecordList&);
  quor::Err LogExport(const CallContext&, const ::master::LogExportRequest&, ::master::LogExportResult&);
  quor::Err LogParserList(const CallContext&, const ::master::Empty&, ::master::LogParsers&);
  quor::Err LogParserGet(const CallContext&, const ::master::LogParserID&, ::master::LogParserInfo&);
  quor::Err LogParserSave(const CallContext&, const ::master::LogParserInfo&, ::master::LogParserInfo&);
  quor::Err LogParserDelete(const CallContext&, const ::master::LogParserID&, ::master::Empty&);
  quor::Err SystemLogConfigGet(const CallContext&, const ::master::SystemLogConfigRequest&, ::master::SystemLogConfig&);
  quor::Err SystemLogConfigSet(const CallContext&, const ::master::SystemLogConfig&, ::master::SystemLogConfig&);

  // The parser write check: the super service, then the point "logparser.write".
  quor::Err requireSuperParser(const LogSession& session) const;

 private:
  // A call's caller and the platform it reaches.
  struct Call {
    LogSession session;
    std::shared_ptr<quor::QuorController> platform;
  };
  // The caller's session, the point it must hold (none when empty), the platform.
  quor::Result<Call> enter(const CallContext& ctx, std::string_view point);
  quor::Result<std::shared_ptr<quor::QuorController>> platform() const;
  // The caller's platform query of `req` (times and keyword checked first).
  quor::Result<quor::LogQuery> query(const Call& call, const ::master::LogQueryRequest& req);
  // No error when the node is one of the service's nodes in the caller's root.
  quor::Err requireOwnNode(const Call& call, const std::string& nodeID);
  quor::Err readCollection(const Call& call, const std::string& nodeID, ::master::SystemLogConfig& out);

  LogDeps d_;
};

}  // namespace torvane::grpcapi
