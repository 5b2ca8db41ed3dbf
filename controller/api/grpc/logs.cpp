// The rules and conversions of the log operations.
#include "controller/api/grpc/logs.hpp"

#include <algorithm>

#include "common/errormng/errormng.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"
#include "utils/value_text.hpp"

namespace torvane::grpcapi {
namespace {

// Checks a log request, builds the platform's query from it and converts records and parsers
// between platform and wire. The functions keep no state and depend on order: checkLogQuery has to
// pass before platformLogQuery, which copies times and keyword without checking them. The row and
// export forms share the same small readers, so severity and message agree in both.
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kMaxRangeSeconds = 31 * kDaySeconds;
constexpr int64_t kMaxKeywordRangeSeconds = 7 * kDaySeconds;  // 604800

// Whether `end` lies more than `seconds` after `start` (an end before the start passes).
bool SpansMore(const quor::Time& start, const quor::Time& end, int64_t seconds) {
  // An end exactly on the limit passes: with 7 days, start + 604800 seconds is allowed and one
  // second more is not.
  quor::Time limit = start.Add(std::chrono::seconds(seconds));
  return end > limit;
}

std::string TagOf(const quor::LogRecord& rec, const char* key) {
  auto it = rec.Tags.find(key);
  return it == rec.Tags.end() ? std::string() : it->second;
}

// Two spellings of the tag are accepted. The capitalised one wins unless it is missing or empty.
std::string SeverityOf(const quor::LogRecord& rec) {
  std::string s = TagOf(rec, "Severity");
  return s.empty() ? TagOf(rec, "severity") : s;
}

std::string MessageOf(const quor::LogRecord& rec) {
  auto it = rec.Fields.find("message");
  // A missing field goes in as a null pointer and comes out as the text "<nil>", not as an empty
  // message.
  return util::ValueText(it == rec.Fields.end() ? nullptr : &it->second);
}

bool IsHiddenTag(const std::string& key) { return key == "service" || key == "rootid" || key == "nodeid"; }

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& logExportColumns() {
  static const std::vector<std::string> kColumns = {"time", "node_id", "item", "severity", "facility", "parser",
                                                    "message"};
  return kColumns;
}

quor::Err checkLogQuery(const std::optional<quor::Time>& start, const std::optional<quor::Time>& end,
                        std::string_view keyword) {
  using errormng::NewError;
  using errormng::WithMeta;
  using errormng::WithReason;
  if (!start || !end || start->IsZero() || end->IsZero())
    return NewError("shared.request.required_field_missing",
                    {WithMeta("field", "startTime/endTime"), WithReason("a time range is required")});
  // Comes before the keyword rules, so a 32-day query with a two-letter keyword is refused for its
  // range.
  if (SpansMore(*start, *end, kMaxRangeSeconds))
    return NewError("shared.request.param_invalid", {WithMeta("field", "time range"), WithReason("at most 31 days")});
  // Trimmed for the check only; the query keeps the keyword untrimmed. A keyword of blanks counts
  // as none and keeps the 31-day limit.
  std::string kw(util::TrimSpace(keyword));
  if (!kw.empty()) {
    // Counts code points and not bytes: "日志" has six bytes but only two characters and is refused.
    if (util::CodePointCount(kw) < 3)
      return NewError("shared.request.param_invalid",
                      {WithMeta("field", "keyword"), WithReason("a keyword is at least three characters")});
    if (SpansMore(*start, *end, kMaxKeywordRangeSeconds))
      return NewError("shared.request.param_invalid",
                      {WithMeta("field", "keyword"), WithReason("a query with a keyword spans at most 7 days")});
  }
  return nullptr;
}

quor::Err convertServiceError(const quor::Err& err) {
  if (!err) return nullptr;
  // The code is found in a wrapped error too, and the reason then holds the whole wrapped text.
  std::string code = errormng::CodeOf(err);
  if (code == "quor.node.not_found" || code == "quor.service.not_super")
    return errormng::NewError("shared.auth.permission_denied", {errormng::WithReason(err.Text())});
  return err;
}

quor::Result<quor::LogQuery> platformLogQuery(const ::master::LogQueryRequest& req, const std::string& rootID,
                                              const std::vector<std::string>& serviceNodes) {
  quor::LogQuery q;
  q.Item = req.item();
  q.RootID = rootID;
  if (req.node_ids_size() == 0) {
    // A root without service nodes asks for no node: never for every node.
    q.NodeIDs = serviceNodes;
  } else {
    for (const auto& id : req.node_ids()) {
      // The first foreign node refuses the request; the nodes before it are not queried on their
      // own.
      if (std::find(serviceNodes.begin(), serviceNodes.end(), id) == serviceNodes.end())
        return errormng::NewError("shared.resource.not_found", {errormng::WithMeta("nodeId", id)});
      q.NodeIDs.push_back(id);
    }
  }
  // A wire time of zero gives no value, which checkLogQuery reports as a missing range.
  q.Start = timeFromWire(req.start_time());
  q.Stop = timeFromWire(req.end_time());
  q.Severities.assign(req.severities().begin(), req.severities().end());
  q.Facilities.assign(req.facilities().begin(), req.facilities().end());
  q.AppName = req.application();
  q.Keyword = req.keyword();  // as sent: the platform decides how it matches
  q.ParserID = req.parser_id();
  return q;
}

void logRowOf(const quor::LogRecord& rec, const std::string& item, ::master::LogRow* out) {
  out->set_item(item);
  out->set_node_id(rec.NodeID);
  out->set_time(wireMillis(rec.Time_));
  out->set_parser_id(TagOf(rec, "Parser"));
  out->set_message(MessageOf(rec));
  out->set_severity(SeverityOf(rec));
  out->set_facility(TagOf(rec, "Facility"));
  auto& fields = *out->mutable_fields();
  // Tags go in first and fields second, so a field replaces a tag of the same name. The hidden
  // names are filtered among tags only; a field called "service" is kept.
  for (const auto& [k, v] : rec.Tags)
    if (!IsHiddenTag(k)) fields[k] = v;
  for (const auto& [k, v] : rec.Fields) fields[k] = util::ValueText(v);
}

// The cells have to stay in the order of logExportColumns.
ExportRow logExportRowOf(const quor::LogRecord& rec, const std::string& item) {
  return {exportTime(rec.Time_), rec.NodeID,           item, SeverityOf(rec), TagOf(rec, "Facility"),
          TagOf(rec, "Parser"),  MessageOf(rec)};
}

// Builtin is not taken over from the wire, so a caller cannot mark a parser as built in.
quor::LogParser parserFromWire(const ::master::LogParserInfo& in) {
  quor::LogParser p;
  p.ID = in.parser_id();
  p.Name = in.name();
  p.Path = in.path();
  p.Patterns.assign(in.patterns().begin(), in.patterns().end());
  p.LabelIDs.assign(in.label_ids().begin(), in.label_ids().end());
  p.Enable = in.enable();
  for (const auto& f : in.fields()) {
    quor::LogParserField field;
    field.Name = f.name();
    field.Label.insert(f.label().begin(), f.label().end());
    field.Type = f.type();
    p.Fields.push_back(std::move(field));
  }
  return p;
}

void parserToWire(const quor::LogParser& in, bool withFields, ::master::LogParserInfo* out) {
  out->set_parser_id(in.ID);
  out->set_name(in.Name);
  out->set_path(in.Path);
  for (const auto& s : in.Patterns) out->add_patterns(s);
  for (const auto& s : in.LabelIDs) out->add_label_ids(s);
  out->set_enable(in.Enable);
  out->set_builtin(in.Builtin);
  // The parser list leaves the fields out; reading one parser includes them.
  if (!withFields) return;
  for (const auto& f : in.Fields) {
    auto* w = out->add_fields();
    w->set_name(f.Name);
    w->mutable_label()->insert(f.Label.begin(), f.Label.end());
    w->set_type(f.Type);
  }
}

}  // namespace torvane::grpcapi
