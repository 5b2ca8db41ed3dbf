// Audit records and saved audit filters.
#include <charconv>
#include <limits>
#include <set>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/audit.hpp"
#include "controller/api/grpc/names.hpp"
#include "controller/api/grpc/paging.hpp"
#include "controller/api/grpc/wire_time.hpp"
#include "controller/user/permission.hpp"

namespace torvane::grpcapi {
namespace {

// Listing records and working with saved filters need the read point; aggregation and export need
// the export point.
constexpr std::string_view kRead = "audit.read";
constexpr std::string_view kExport = "audit.export";
constexpr const char* kScopeService = "service";
constexpr const char* kScopeRoot = "root";
constexpr const char* kScopePlatform = "platform";

// An absent scope means the service scope, so the handlers compare and pass on a scope that is
// never empty.
std::string scopeOr(const std::string& scope) { return scope.empty() ? kScopeService : scope; }

// The saved-filter handlers for list, save and delete share this refusal, which keeps the platform
// scope out of reach through them.
quor::Err platformScopeRefused() {
  return errormng::NewError("shared.auth.permission_denied", {errormng::WithMeta("scope", kScopePlatform)});
}

// Accepts a text only if all of it is one number that fits: "12" gives 12, while "", "12a", "+3"
// and an overflowing value are refused. Because "12a" still writes 12 to *out, the caller must
// test the result before using the value.
bool parseDecimal(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && p == end && !text.empty();
}

std::vector<std::string> listOf(const google::protobuf::RepeatedPtrField<std::string>& in) {
  return {in.begin(), in.end()};
}

// Appends to what the field already holds, so the target should start out empty.
void copyList(const std::vector<std::string>& in, google::protobuf::RepeatedPtrField<std::string>* out) {
  for (const auto& s : in) out->Add(std::string(s));
}

// An unset time travels as 0.
int64_t millisOf(const std::optional<quor::Time>& t) { return t ? wireMillis(*t) : 0; }

}  // namespace

// ---- Conversions ---------------------------------------------------------------------

quor::Err checkAuditRange(const ::master::AuditQueryRequest& req) {
  // open() and AuditFilterSave run this before auditFilter, which converts the two times without
  // looking at them.
  return checkTimeRange(req.start_time(), req.end_time(), "a time range is required",
                        "at most 92 days; split the range");
}

// Builds the filter but checks no rights; its callers do that. The session's root stands in when
// the request names none, so the filter always has at least one root.
quor::AuditFilter auditFilter(const ::master::AuditQueryRequest& req, const std::string& sessionRoot) {
  quor::AuditFilter f;
  f.Service = kAuditService;
  f.RootIDs = listOf(req.root_ids());
  if (f.RootIDs.empty()) f.RootIDs = {sessionRoot};
  f.NodeIDs = listOf(req.node_ids());
  f.SubjectID = req.subject_id();
  f.DeviceID = req.device_id();
  f.EventTypes = listOf(req.event_types());
  // Operations are numbers in the filter and decimal texts on the wire; auditRequestFromFilter
  // writes them back with to_string. A text that parseDecimal refuses adds nothing.
  for (const auto& text : req.operations()) {
    int64_t op = 0;
    if (parseDecimal(text, &op)) f.Operations.push_back(op);
  }
  f.Results = listOf(req.results());
  f.RiskLevels = listOf(req.risk_levels());
  f.ObjectTypes = listOf(req.object_types());
  // The wire holds one value per tag and the filter a list, so each value becomes a list of one.
  for (const auto& [k, v] : req.tags()) f.Tags[k] = {v};
  f.Start = quor::Time::UnixMilli(req.start_time());
  f.Stop = quor::Time::UnixMilli(req.end_time());
  return f;
}

// The way back for a stored filter, used by savedToWire. The lists are appended, so the message
// passed in should be fresh.
void auditRequestFromFilter(const quor::AuditFilter& f, ::master::AuditQueryRequest& out) {
  copyList(f.RootIDs, out.mutable_root_ids());
  copyList(f.NodeIDs, out.mutable_node_ids());
  out.set_subject_id(f.SubjectID);
  out.set_device_id(f.DeviceID);
  copyList(f.EventTypes, out.mutable_event_types());
  copyList(f.ObjectTypes, out.mutable_object_types());
  copyList(f.Results, out.mutable_results());
  copyList(f.RiskLevels, out.mutable_risk_levels());
  for (int64_t op : f.Operations) out.add_operations(std::to_string(op));
  out.set_start_time(millisOf(f.Start));
  out.set_end_time(millisOf(f.Stop));
}

// Takes the first usable name: a username the user has changed, the WeChat nickname, the Google
// name, the Apple email, the account's email. An unchanged username comes last: "u81" with the
// Google name "Ann" shows as "Ann", and as "u81" only if nothing else is filled.
std::string accountDisplayName(const quor::Account& a) {
  if (a.UsernameModified && !a.Username.empty()) return a.Username;
  if (a.WeChat && !a.WeChat->Nickname.empty()) return a.WeChat->Nickname;
  if (a.Google && !a.Google->Name.empty()) return a.Google->Name;
  if (a.Apple && !a.Apple->Email.empty()) return a.Apple->Email;
  if (!a.Email.empty()) return a.Email;
  return a.Username;
}

namespace {

// Serves both the list and the save reply, so a client reads the same shape from either.
void savedToWire(const quor::SavedAuditFilter& in, ::master::SavedAuditFilter& out) {
  out.set_filter_id(in.ID);
  out.set_name(in.Name);
  out.set_scope(in.Scope);
  out.set_root_id(in.RootID);
  out.set_preset(in.Preset);
  auditRequestFromFilter(in.Filter, *out.mutable_filter());
}

// Makes no lookups of its own: the root, node and subject names are resolved once per page and
// passed in for every row.
void rowFrom(const quor::AuditRecord& r, const names& n, const std::map<std::string, std::string>& subjects,
             ::master::AuditRow& row) {
  const auto& e = r.Event;
  row.set_operation(e.Operation);
  row.set_event_type(e.EventType);
  row.set_subject_type(e.SubjectType);
  row.set_subject_id(e.SubjectID);
  row.set_subject_ip(e.SubjectIP);
  row.set_device_id(e.DeviceID);
  row.set_object_type(e.ObjectType);
  row.set_object_id(e.ObjectID);
  row.set_object_part(e.ObjectPart);
  row.set_result(e.Result);
  row.set_risk_level(e.RiskLevel);
  row.set_message(e.Message);
  for (const auto& [k, v] : e.Tags) (*row.mutable_tags())[k] = v;
  row.set_time(wireMillis(e.Time_));
  row.set_service(r.Service);
  row.set_caller(r.Caller);
  row.set_root_id(r.RootID);
  row.set_node_id(r.NodeID);
  // Only account ids are looked up, so another kind of subject with the same id can't borrow an
  // account's name. An unknown account leaves the name empty.
  if (e.SubjectType == "account")
    if (auto it = subjects.find(e.SubjectID); it != subjects.end()) row.set_subject_name(it->second);
  row.set_root_name(n.root(r.RootID));
  row.set_node_name(n.node(r.NodeID));
}

}  // namespace

// ---- The opening steps -------------------------------------------------------------------

quor::Err AuditHandlers::requireInRoots(const Session& s, const std::vector<std::string>& roots,
                                        std::string_view point) {
  // The session's own root is skipped because callers settle the point there first. The set spares
  // repeated lookups: with session root r1 and roots r1, r2, r2, only r2 is looked up, once. The
  // first root without the point ends the check.
  std::set<std::string> checked;
  for (const auto& root : roots) {
    if (root == s.rootID || !checked.insert(root).second) continue;
    // A permission without an account is looked up with an empty account id.
    auto perm = d_.sessions->PermissionInRoot(s.perm->Account ? s.perm->Account->ID : std::string(), root);
    if (!perm.ok()) return perm.error();
    if (!user::HasAccess(perm->get(), point))
      return errormng::NewError("shared.auth.permission_denied", {errormng::WithMeta("rootId", root)});
  }
  return nullptr;
}

// The common start of query, aggregate and export. It yields a session and a filter only if the
// session, the time range and the rights all pass, so a handler can hand the filter straight to
// the platform.
quor::Result<AuditHandlers::Opened> AuditHandlers::open(const CallContext& ctx,
                                                        const ::master::AuditQueryRequest& req,
                                                        std::string_view point) {
  auto s = eventSession(*d_.sessions, ctx);
  if (!s.ok()) return s.error();
  if (quor::Err e = checkAuditRange(req)) return e;
  // Built before the rights are checked, because the default root is filled in here and
  // requireInRoots must see exactly the roots the query will read.
  quor::AuditFilter filter = auditFilter(req, s->rootID);
  // Covers the session's root, which requireInRoots leaves out; the two checks are needed
  // together.
  if (quor::Err e = requirePoint(&*s, point)) return e;
  if (quor::Err e = requireInRoots(*s, filter.RootIDs, point)) return e;
  return Opened{std::move(s).value(), std::move(filter)};
}

// Gathers each account id once, in order of appearance, and fetches them in one call. Ten rows by
// two accounts ask for two ids. With no ids or no lookup configured the map is empty.
std::map<std::string, std::string> AuditHandlers::subjectNames(const std::vector<quor::AuditRecord>& records) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& r : records)
    if (r.Event.SubjectType == "account" && !r.Event.SubjectID.empty() && seen.insert(r.Event.SubjectID).second)
      ids.push_back(r.Event.SubjectID);
  std::map<std::string, std::string> out;
  if (ids.empty() || !d_.accounts) return out;
  auto accounts = d_.accounts(ids);
  if (!accounts.ok()) return out;  // the names stay empty; the rows are still answered
  for (const auto& a : *accounts) out[a.ID] = accountDisplayName(a);
  return out;
}

// ---- Records -------------------------------------------------------------------------------

quor::Err AuditHandlers::AuditQuery(const CallContext& ctx, const ::master::AuditQueryRequest& req,
                                    ::master::AuditRows& out) {
  // From here on the roots in the filter have been checked against the read point.
  auto o = open(ctx, req, kRead);
  if (!o.ok()) return o.error();
  // A null pointer tells pageOf that the request carried no page, which differs from a page full
  // of zeros.
  auto page = d_.platform->ListAuditRecords(pageOf(req.has_page() ? &req.page() : nullptr), o->filter);
  if (!page.ok()) return page.error();
  // Names are resolved after the query has succeeded, and once for the whole page rather than per
  // row.
  names n = resolveNames(*d_.platform, o->session.rootID);
  auto subjects = subjectNames(page->Records);
  for (const auto& r : page->Records) rowFrom(r, n, subjects, *out.add_records());
  out.set_total(page->Total);
  return nullptr;
}

quor::Err AuditHandlers::AuditAggregate(const CallContext& ctx, const ::master::AuditAggRequest& req,
                                        ::master::AuditAggregateResult& out) {
  // Aggregation asks for the export point, not the read point.
  auto o = open(ctx, req.filter(), kExport);
  if (!o.ok()) return o.error();
  // Seconds as nanoseconds; a width past what that holds is no different from the longest one.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  // A width of zero or less becomes an hour. Others are capped at 9223372036 seconds, so the
  // conversion to nanoseconds can't overflow.
  int64_t seconds = req.bucket_seconds() > 0 ? std::min(req.bucket_seconds(), kMaxSeconds) : 3600;
  // Anything below 1 counts as not given and becomes 10.
  int top = req.top() >= 1 ? req.top() : 10;
  auto summary = d_.platform->SummarizeAudit(std::chrono::seconds(seconds), top, o->filter);
  if (!summary.ok()) return summary.error();
  for (const auto& [k, v] : summary->ByLevel) (*out.mutable_by_level())[k] = v;
  for (const auto& [k, v] : summary->EventsByType) (*out.mutable_events_by_type())[k] = v;
  for (const auto& [k, v] : summary->AlarmsByType) (*out.mutable_alarms_by_type())[k] = v;
  for (const auto& [tag, values] : summary->ByTag) {
    // Indexing by_tag creates the entry, so a tag without values still appears with empty counts.
    // The reference holds because nothing else is added to by_tag while the inner loop runs.
    auto& counts = *(*out.mutable_by_tag())[tag].mutable_counts();
    for (const auto& [value, n] : values) counts[value] = n;
  }
  for (const auto& b : summary->Trend) {
    auto* t = out.add_trend();
    t->set_start_time(b.Start.ToUnixMilli());
    t->set_end_time(b.End.ToUnixMilli());
    t->set_events(b.Events);
    t->set_alarms(b.Alarms);
  }
  return nullptr;
}

quor::Err AuditHandlers::AuditExport(const CallContext& ctx, const ::master::AuditCSVRequest& req,
                                     ::master::AuditExportResult& out) {
  // The right to export is settled before the format is looked at.
  auto o = open(ctx, req.filter(), kExport);
  if (!o.ok()) return o.error();
  // Exactly one of the two names: this export has no default and folds no case.
  if (req.format() != "csv" && req.format() != "jsonl")
    return errormng::NewError("shared.request.param_invalid", {errormng::WithMeta("field", "format"),
                                                               errormng::WithReason("format is csv or jsonl")});
  std::string content;
  // The platform hands over the export in chunks, and the callback collects them in memory for a
  // single reply.
  auto rows = d_.platform->ExportAuditRecords(
      req.format(),
      [&content](std::string_view chunk) -> quor::Err {
        // Tested before appending, so the buffer never passes the limit; a total exactly at the
        // limit is still accepted.
        if (content.size() + chunk.size() > kAuditMaxExportBytes)
          return errormng::NewError("shared.request.param_overflow",
                                    {errormng::WithMeta("field", "filter"),
                                     errormng::WithReason("the export is larger than 512 MiB; narrow the filter")});
        content.append(chunk);
        return nullptr;
      },
      o->filter);
  // The reply is filled only after success, so a partly collected export is dropped with the local
  // buffer.
  if (!rows.ok()) return rows.error();
  out.set_rows(*rows);
  // Moved, not copied, since the content may be very large.
  out.set_content(std::move(content));
  return nullptr;
}

// ---- Saved filters ---------------------------------------------------------------------------

quor::Err AuditHandlers::AuditFilterList(const CallContext& ctx, const ::master::AuditSavedListRequest& req,
                                         ::master::AuditSavedFilters& out) {
  // The read point goes in with the session request here, as these handlers have no query to run
  // through open().
  auto s = eventSession(*d_.sessions, ctx, kRead);
  if (!s.ok()) return s.error();
  std::string scope = scopeOr(req.scope());
  if (scope == kScopePlatform) return platformScopeRefused();
  // The root comes from the session; the request chooses only the scope.
  auto filters = d_.platform->ListAuditFilters(scope, s->rootID);
  if (!filters.ok()) return filters.error();
  for (const auto& f : *filters) savedToWire(f, *out.add_filters());
  return nullptr;
}

// Checks the name, the scope, the rights in the target root and the time range before anything is
// stored.
quor::Err AuditHandlers::AuditFilterSave(const CallContext& ctx, const ::master::AuditSavedRequest& req,
                                         ::master::SavedAuditFilter& out) {
  auto s = eventSession(*d_.sessions, ctx, kRead);
  if (!s.ok()) return s.error();
  const auto& in = req.filter();
  auto name = checkObjectName("name", in.name());
  if (!name.ok()) return name.error();
  quor::SavedAuditFilter saved;
  saved.ID = in.filter_id();
  // What is stored is the name as checkObjectName returns it, not the request's text.
  saved.Name = std::move(name).value();
  saved.Scope = scopeOr(in.scope());
  saved.RootID = in.root_id();
  // Only the root scope needs a root, so only there does the session's root fill the gap; in the
  // service scope an empty root stays empty.
  if (saved.Scope == kScopeRoot && saved.RootID.empty()) saved.RootID = s->rootID;
  saved.Preset = in.preset();
  if (saved.Scope == kScopePlatform) return platformScopeRefused();
  // Saving into another root needs the read point there. The session's own root passes without a
  // second lookup.
  if (!saved.RootID.empty())
    if (quor::Err e = requireInRoots(*s, {saved.RootID}, kRead)) return e;
  // The query part is optional; without it the default filter is saved.
  if (in.has_filter()) {
    if (quor::Err e = checkAuditRange(in.filter())) return e;
    saved.Filter = auditFilter(in.filter(), s->rootID);
    // A saved query is reused in whichever root it is opened: it keeps no roots and no nodes.
    saved.Filter.RootIDs.clear();
    saved.Filter.NodeIDs.clear();
  }
  auto stored = d_.platform->SaveAuditFilter(saved);
  if (!stored.ok()) return stored.error();
  // Answers with what the platform stored, not with what was sent.
  savedToWire(*stored, out);
  return nullptr;
}

quor::Err AuditHandlers::AuditFilterDelete(const CallContext& ctx, const ::master::AuditSavedID& req,
                                           ::master::Empty&) {
  auto s = eventSession(*d_.sessions, ctx, kRead);
  if (!s.ok()) return s.error();
  std::string scope = scopeOr(req.scope());
  if (scope == kScopePlatform) return platformScopeRefused();
  // The root is the session's, so the request can't name another root to delete from.
  return d_.platform->DeleteAuditFilter(scope, s->rootID, req.filter_id());
}

}  // namespace torvane::grpcapi
