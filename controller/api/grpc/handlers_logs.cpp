// The log handlers: log records and their export, log parsers, and the
// system-log collection of nodes. Each resolves its caller, checks it, and
// asks the platform; the parser writes and node collection pass the
// platform's refusals through convertServiceError.
#include <algorithm>
#include <cctype>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/logs.hpp"
#include "controller/api/grpc/paging.hpp"
#include "controller/api/grpc/permission_traits.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/server/master.hpp"

namespace torvane::grpcapi {

using errormng::NewError;
using errormng::WithMeta;
using errormng::WithReason;

LogDeps logDepsOf(const std::shared_ptr<server::Master>& master,
                  std::shared_ptr<SessionBackend<user::AccountPermission>> sessions) {
  LogDeps d;
  d.platform = [master] { return master ? master->QuorController() : nullptr; };
  d.sessions = std::move(sessions);
  d.superService = [master] { return server::IsSuperService(master); };
  d.auditExport = [master](const LogSession* s, std::string_view kind, int64_t rows) {
    writeExportAudit(master, s, kind, rows);
  };
  return d;
}

quor::Result<LogSession> LogHandlers::session(const CallContext& ctx) {
  if (!d_.sessions) return quor::MakeError("no session source");
  return eventSession(*d_.sessions, ctx);
}

quor::Result<std::shared_ptr<quor::QuorController>> LogHandlers::platform() const {
  auto p = d_.platform ? d_.platform() : nullptr;
  if (!p) return quor::MakeError("the platform controller is not available");
  return p;
}

quor::Result<quor::LogQuery> LogHandlers::query(const LogSession& s, const ::master::LogQueryRequest& req) {
  if (quor::Err e = checkLogQuery(logTimeOf(req.start_time()), logTimeOf(req.end_time()), req.keyword())) return e;
  auto p = platform();
  if (!p.ok()) return p.error();
  auto nodes = torvaneNodes(**p, s.rootID);
  if (!nodes.ok()) return nodes.error();
  return platformLogQuery(req, s.rootID, *nodes);
}

// ---- Log records ----------------------------------------------------------------------

quor::Err LogHandlers::LogQuery(const CallContext& ctx, const ::master::LogQueryRequest& req,
                                ::master::LogRecordList& out) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = requirePoint(&*s, "log.read")) return e;
  auto q = query(*s, req);
  if (!q.ok()) return q.error();
  auto p = platform();
  if (!p.ok()) return p.error();
  auto page = (*p)->ListLogs(pageOf(req.has_page() ? &req.page() : nullptr), *q);
  if (!page.ok()) return page.error();
  out.set_total(std::min(page->Total, kLogTotalCap));
  for (const auto& rec : page->Records) logRowOf(rec, req.item(), out.add_records());
  return nullptr;
}

quor::Err LogHandlers::LogExport(const CallContext& ctx, const ::master::LogExportRequest& req,
                                 ::master::LogExportResult& out) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = requirePoint(&*s, "log.export")) return e;
  auto format = exportFormat(req.format());
  if (!format.ok()) return format.error();
  auto q = query(*s, req.query());
  if (!q.ok()) return q.error();
  auto p = platform();
  if (!p.ok()) return p.error();

  std::vector<ExportRow> rows;
  int64_t offset = 0;
  while (true) {
    auto page = (*p)->ListLogs(quor::Page{offset, kLogExportPageSize}, *q);
    if (!page.ok()) return page.error();
    for (const auto& rec : page->Records) {
      rows.push_back(logExportRowOf(rec, req.query().item()));
      if (static_cast<int64_t>(rows.size()) >= kLogTotalCap) break;
    }
    const auto got = static_cast<int64_t>(page->Records.size());
    if (static_cast<int64_t>(rows.size()) >= kLogTotalCap || got == 0 || offset + got >= page->Total) break;
    offset += got;
  }
  const auto count = static_cast<int64_t>(rows.size());
  if (d_.auditExport) d_.auditExport(&*s, "log", count);
  out.set_rows(count);
  out.set_content(writeExport(*format, logExportColumns(), rows));
  return nullptr;
}

// ---- Log parsers ----------------------------------------------------------------------

quor::Err LogHandlers::requireSuperParser(const LogSession& s) const {
  if (!d_.superService || !d_.superService())
    return NewError("shared.auth.permission_denied", {WithMeta("point", "logparser.write")});
  return requirePoint(&s, "logparser.write");
}

quor::Err LogHandlers::LogParserList(const CallContext& ctx, const ::master::Empty&, ::master::LogParsers& out) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = requirePoint(&*s, "log.read")) return e;
  auto p = platform();
  if (!p.ok()) return p.error();
  auto parsers = (*p)->ListLogParsers();
  if (!parsers.ok()) return parsers.error();
  for (const auto& parser : *parsers) parserToWire(parser, false, out.add_parsers());
  return nullptr;
}

quor::Err LogHandlers::LogParserGet(const CallContext& ctx, const ::master::LogParserID& req,
                                    ::master::LogParserInfo& out) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = requirePoint(&*s, "logparser.read")) return e;
  auto p = platform();
  if (!p.ok()) return p.error();
  auto parsers = (*p)->ListLogParsers();
  if (!parsers.ok()) return parsers.error();
  for (const auto& parser : *parsers) {
    if (parser.ID != req.parser_id()) continue;
    parserToWire(parser, true, &out);
    return nullptr;
  }
  return NewError("shared.resource.not_found", {WithMeta("parserId", req.parser_id())});
}

quor::Err LogHandlers::LogParserSave(const CallContext& ctx, const ::master::LogParserInfo& req,
                                     ::master::LogParserInfo& out) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = requireSuperParser(*s)) return e;
  auto p = platform();
  if (!p.ok()) return p.error();
  auto saved = (*p)->SaveLogParser(parserFromWire(req));
  if (!saved.ok()) return convertServiceError(saved.error());
  parserToWire(*saved, true, &out);
  return nullptr;
}

quor::Err LogHandlers::LogParserDelete(const CallContext& ctx, const ::master::LogParserID& req, ::master::Empty&) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = requireSuperParser(*s)) return e;
  auto p = platform();
  if (!p.ok()) return p.error();
  return convertServiceError((*p)->DeleteLogParser(req.parser_id()));
}

// ---- System-log collection ---------------------------------------------------------------

quor::Err LogHandlers::requireOwnNode(const LogSession& s, const std::string& nodeID) {
  if (nodeID.empty())
    return NewError("shared.request.required_field_missing",
                    {WithMeta("field", "nodeId"), WithReason("node id is required")});
  auto p = platform();
  if (!p.ok()) return p.error();
  auto nodes = torvaneNodes(**p, s.rootID);
  if (!nodes.ok()) return nodes.error();
  if (std::find(nodes->begin(), nodes->end(), nodeID) == nodes->end())
    return NewError("shared.resource.not_found", {WithMeta("nodeId", nodeID)});
  return nullptr;
}

quor::Err LogHandlers::readCollection(const std::string& nodeID, ::master::SystemLogConfig& out) {
  auto p = platform();
  if (!p.ok()) return p.error();
  auto c = (*p)->GetNodeLogCollection(nodeID);
  if (!c.ok()) return convertServiceError(c.error());
  out.Clear();
  out.set_node_id(nodeID);
  out.set_local(c->Local.value_or(false));
  out.set_remote_enable(c->RemoteEnable);
  out.set_remote_protocol(c->RemoteProtocol);
  out.set_remote_port(static_cast<int32_t>(c->RemotePort));
  return nullptr;
}

quor::Err LogHandlers::SystemLogConfigGet(const CallContext& ctx, const ::master::SystemLogConfigRequest& req,
                                          ::master::SystemLogConfig& out) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = requirePoint(&*s, "log.read")) return e;
  if (quor::Err e = requireOwnNode(*s, req.node_id())) return e;
  return readCollection(req.node_id(), out);
}

quor::Err LogHandlers::SystemLogConfigSet(const CallContext& ctx, const ::master::SystemLogConfig& req,
                                          ::master::SystemLogConfig& out) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (!s->perm || !s->perm->CanRootWrite())
    return NewError("shared.auth.permission_denied", {WithMeta("point", "log.write")});
  if (quor::Err e = requireOwnNode(*s, req.node_id())) return e;
  std::string protocol = req.remote_protocol();
  for (char& c : protocol) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (protocol.empty()) protocol = "tcp";
  if (protocol != "tcp" && protocol != "udp")
    return NewError("shared.request.param_invalid",
                    {WithMeta("field", "remoteProtocol"), WithReason("remoteProtocol is tcp or udp")});
  auto p = platform();
  if (!p.ok()) return p.error();
  quor::LogCollection c;
  c.Local = req.local();
  c.RemoteEnable = req.remote_enable();
  c.RemoteProtocol = protocol;
  c.RemotePort = req.remote_port();
  if (quor::Err e = (*p)->SetNodeLogCollection(req.node_id(), c)) return convertServiceError(e);
  return readCollection(req.node_id(), out);
}

}  // namespace torvane::grpcapi
