// The log handlers: log records and their export, log parsers, and the
// system-log collection of nodes. Each resolves its caller, checks it, and
// asks the platform; the parser writes and node collection pass the
// platform's refusals through convertServiceError.
#include <algorithm>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/logs.hpp"
#include "controller/api/grpc/nodes.hpp"
#include "controller/api/grpc/paging.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/server/master.hpp"
#include "controller/user/permission.hpp"
#include "utils/text.hpp"

namespace torvane::grpcapi {

using errormng::NewError;
using errormng::WithMeta;
using errormng::WithReason;

// Binds the log handlers to a master and answers log, parser and node-setting requests for the
// caller's session. The callbacks hold the shared master pointer and look the platform up when
// they are called, so a null master yields a null controller instead of a dereference. Each
// handler starts with enter(), which gives the session and platform as one pair that the later
// helpers work on. Log reads and node settings are narrowed to nodes of the session's root;
// parsers are listed without a root, and writing them needs a super service. A returned error ends
// the request early, and nullptr means success.
LogDeps logDepsOf(const std::shared_ptr<server::Master>& master,
                  std::shared_ptr<SessionBackend> sessions) {
  LogDeps d;
  d.platform = [master] { return master ? master->QuorController() : nullptr; };
  d.sessions = std::move(sessions);
  d.superService = [master] { return server::IsSuperService(master); };
  d.auditExport = [master](const LogSession* s, std::string_view kind, int64_t rows) {
    writeExportAudit(master, s, kind, rows);
  };
  return d;
}

// An unset callback and a null controller end in the same error, so code after a successful call
// can use the pointer without testing it again.
quor::Result<std::shared_ptr<quor::QuorController>> LogHandlers::platform() const {
  auto p = d_.platform ? d_.platform() : nullptr;
  if (!p) return quor::MakeError("the platform controller is not available");
  return p;
}

// Resolves the session before the platform, so a caller who is refused gets the session's error
// even when the platform is down. An empty point selects the overload that takes no permission
// point; handlers passing {} must then make their own permission check before they act.
quor::Result<LogHandlers::Call> LogHandlers::enter(const CallContext& ctx, std::string_view point) {
  if (!d_.sessions) return quor::MakeError("no session source");
  auto s = point.empty() ? eventSession(*d_.sessions, ctx) : eventSession(*d_.sessions, ctx, point);
  if (!s.ok()) return s.error();
  auto p = platform();
  if (!p.ok()) return p.error();
  return Call{std::move(s).value(), std::move(p).value()};
}

quor::Result<quor::LogQuery> LogHandlers::query(const Call& c, const ::master::LogQueryRequest& req) {
  // The time range and keyword are checked first, so a bad request fails before any node lookup.
  // The query is then built from the session's root and that root's nodes, not from a root named
  // in the request.
  if (quor::Err e = checkLogQuery(timeFromWire(req.start_time()), timeFromWire(req.end_time()), req.keyword())) return e;
  auto nodes = torvaneNodes(*c.platform, c.session.rootID);
  if (!nodes.ok()) return nodes.error();
  return platformLogQuery(req, c.session.rootID, *nodes);
}

// ---- Log records ----------------------------------------------------------------------

quor::Err LogHandlers::LogQuery(const CallContext& ctx, const ::master::LogQueryRequest& req,
                                ::master::LogRecordList& out) {
  auto c = enter(ctx, "log.read");
  if (!c.ok()) return c.error();
  auto q = query(*c, req);
  if (!q.ok()) return q.error();
  auto page = c->platform->ListLogs(pageOf(req.has_page() ? &req.page() : nullptr), *q);
  if (!page.ok()) return page.error();
  // Only the reported total is capped, not the records of the page. If the cap were 1000, a
  // platform total of 2500 would be sent as 1000 and a total of 40 as 40.
  out.set_total(std::min(page->Total, kListTotalCap));
  for (const auto& rec : page->Records) logRowOf(rec, req.item(), out.add_records());
  return nullptr;
}

quor::Err LogHandlers::LogExport(const CallContext& ctx, const ::master::LogExportRequest& req,
                                 ::master::LogExportResult& out) {
  auto c = enter(ctx, "log.export");
  if (!c.ok()) return c.error();
  // An unusable format is refused here, before the platform is asked for a single page.
  auto format = exportFormat(req.format());
  if (!format.ok()) return format.error();
  auto q = query(*c, req.query());
  if (!q.ok()) return q.error();

  // collectRows drives the paging and calls this lambda with the page to read; an error from the
  // platform ends the export with no content written.
  auto rows = collectRows([&](const quor::Page& at, std::vector<ExportRow>& into) -> quor::Result<ExportPageRead> {
    auto page = c->platform->ListLogs(at, *q);
    if (!page.ok()) return page.error();
    for (const auto& rec : page->Records) into.push_back(logExportRowOf(rec, req.query().item()));
    const auto got = static_cast<int64_t>(page->Records.size());
    // Both counts are the same because every record becomes exactly one row; a filter added to the
    // loop above would make them differ.
    return ExportPageRead{got, got, page->Total};
  });
  if (!rows.ok()) return rows.error();
  const auto count = static_cast<int64_t>(rows->size());
  // Runs only once all rows have been gathered, so a failed read leaves no export record, and the
  // audited count equals the one sent to the caller.
  if (d_.auditExport) d_.auditExport(&c->session, "log", count);
  out.set_rows(count);
  out.set_content(writeExport(*format, logExportColumns(), *rows));
  return nullptr;
}

// ---- Log parsers ----------------------------------------------------------------------

quor::Err LogHandlers::requireSuperParser(const LogSession& s) const {
  // Two conditions must hold: the service is a super service and the session has the write point.
  // An unset callback counts as not super, and that refusal names the same point as a missing
  // permission would.
  if (!d_.superService || !d_.superService())
    return NewError("shared.auth.permission_denied", {WithMeta("point", "logparser.write")});
  return requirePoint(&s, "logparser.write");
}

quor::Err LogHandlers::LogParserList(const CallContext& ctx, const ::master::Empty&, ::master::LogParsers& out) {
  auto c = enter(ctx, "log.read");
  if (!c.ok()) return c.error();
  auto parsers = c->platform->ListLogParsers();
  if (!parsers.ok()) return parsers.error();
  for (const auto& parser : *parsers) parserToWire(parser, false, out.add_parsers());
  return nullptr;
}

quor::Err LogHandlers::LogParserGet(const CallContext& ctx, const ::master::LogParserID& req,
                                    ::master::LogParserInfo& out) {
  auto c = enter(ctx, "logparser.read");
  if (!c.ok()) return c.error();
  auto parsers = c->platform->ListLogParsers();
  if (!parsers.ok()) return parsers.error();
  for (const auto& parser : *parsers) {
    // The parser is found by scanning the full list; an id that matches nothing falls out of the
    // loop into the not-found error.
    if (parser.ID != req.parser_id()) continue;
    parserToWire(parser, true, &out);
    return nullptr;
  }
  return NewError("shared.resource.not_found", {WithMeta("parserId", req.parser_id())});
}

quor::Err LogHandlers::LogParserSave(const CallContext& ctx, const ::master::LogParserInfo& req,
                                     ::master::LogParserInfo& out) {
  // No point is given here because requireSuperParser makes the permission check on the next step;
  // it has to stay ahead of the platform call.
  auto c = enter(ctx, {});
  if (!c.ok()) return c.error();
  if (quor::Err e = requireSuperParser(c->session)) return e;
  auto saved = c->platform->SaveLogParser(parserFromWire(req));
  if (!saved.ok()) return convertServiceError(saved.error());
  // The reply is built from the parser the platform returned, not from the request.
  parserToWire(*saved, true, &out);
  return nullptr;
}

quor::Err LogHandlers::LogParserDelete(const CallContext& ctx, const ::master::LogParserID& req, ::master::Empty&) {
  auto c = enter(ctx, {});
  if (!c.ok()) return c.error();
  if (quor::Err e = requireSuperParser(c->session)) return e;
  return convertServiceError(c->platform->DeleteLogParser(req.parser_id()));
}

// ---- System-log collection ---------------------------------------------------------------

quor::Err LogHandlers::requireOwnNode(const Call& c, const std::string& nodeID) {
  // Tests that the node belongs to the session's root by looking it up in that root's node list.
  // The platform's collection calls take only a node id, so this must run before them.
  if (nodeID.empty())
    return NewError("shared.request.required_field_missing",
                    {WithMeta("field", "nodeId"), WithReason("node id is required")});
  auto nodes = torvaneNodes(*c.platform, c.session.rootID);
  if (!nodes.ok()) return nodes.error();
  // A node of another root and a node that doesn't exist get the same answer, so the reply doesn't
  // tell them apart.
  if (std::find(nodes->begin(), nodes->end(), nodeID) == nodes->end())
    return NewError("shared.resource.not_found", {WithMeta("nodeId", nodeID)});
  return nullptr;
}

quor::Err LogHandlers::readCollection(const Call& c, const std::string& nodeID, ::master::SystemLogConfig& out) {
  auto got = c.platform->GetNodeLogCollection(nodeID);
  if (!got.ok()) return convertServiceError(got.error());
  // Clearing first keeps values already in the message from mixing with the stored setting. An
  // absent Local is reported as false.
  out.Clear();
  out.set_node_id(nodeID);
  out.set_local(got->Local.value_or(false));
  out.set_remote_enable(got->RemoteEnable);
  out.set_remote_protocol(got->RemoteProtocol);
  out.set_remote_port(static_cast<int32_t>(got->RemotePort));
  return nullptr;
}

quor::Err LogHandlers::SystemLogConfigGet(const CallContext& ctx, const ::master::SystemLogConfigRequest& req,
                                          ::master::SystemLogConfig& out) {
  auto c = enter(ctx, "log.read");
  if (!c.ok()) return c.error();
  if (quor::Err e = requireOwnNode(*c, req.node_id())) return e;
  return readCollection(*c, req.node_id(), out);
}

quor::Err LogHandlers::SystemLogConfigSet(const CallContext& ctx, const ::master::SystemLogConfig& req,
                                          ::master::SystemLogConfig& out) {
  auto c = enter(ctx, {});
  if (!c.ok()) return c.error();
  // A session without a permission object is refused like one that lacks root write access.
  if (!c->session.perm || !c->session.perm->CanRootWrite())
    return NewError("shared.auth.permission_denied", {WithMeta("point", "log.write")});
  if (quor::Err e = requireOwnNode(*c, req.node_id())) return e;
  // The protocol is matched without regard to case and defaults to tcp: "UDP" is stored as "udp",
  // "" as "tcp", and "tls" is refused.
  std::string protocol = util::AsciiLower(req.remote_protocol());
  if (protocol.empty()) protocol = "tcp";
  if (protocol != "tcp" && protocol != "udp")
    return NewError("shared.request.param_invalid",
                    {WithMeta("field", "remoteProtocol"), WithReason("remoteProtocol is tcp or udp")});
  quor::LogCollection setting;
  setting.Local = req.local();
  setting.RemoteEnable = req.remote_enable();
  setting.RemoteProtocol = protocol;
  setting.RemotePort = req.remote_port();
  if (quor::Err e = c->platform->SetNodeLogCollection(req.node_id(), setting)) return convertServiceError(e);
  // Reads the setting back, so the caller sees what the platform now holds and not an echo of the
  // request.
  return readCollection(*c, req.node_id(), out);
}

}  // namespace torvane::grpcapi
