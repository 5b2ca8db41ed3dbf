// The log operations: the range and keyword rules, the row and export forms
// of a record, the error conversion, and the handlers over the stand-in
// platform (its SQLite log store) and the host identity service, signed in
// as a service administrator, a network administrator and a viewer.
#include <gtest/gtest.h>

#include "common/errormng/errormng.hpp"
#include "controller/api/grpc/logs.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/config/config.hpp"
#include "controller/logger/logger.hpp"
#include "controller/server/master.hpp"
#include "host/platform_errors.hpp"
#include "host/seed.hpp"
#include "tests/kit/stand_in_master.hpp"

namespace torvane::grpcapi {
namespace {

constexpr int64_t kDay = 86400;
const quor::Time kT0 = quor::Time::Unix(1772359200);  // 2026-03-01T10:00:00Z

std::string Code(const quor::Err& e) { return errormng::CodeOf(e); }
// An error that carries no record gives an empty map, so a comparison with expected entries fails
// instead of crashing.
std::map<std::string, std::string> Meta(const quor::Err& e) {
  auto r = e.As<errors::Error>();
  return r ? r->Meta : std::map<std::string, std::string>{};
}
std::string Reason(const quor::Err& e) {
  auto r = e.As<errors::Error>();
  return r ? r->Reason : std::string();
}

// Each case names the one field and reason it expects, so a refusal for the wrong rule fails as
// well.
TEST(CheckLogQuery, RangeAndKeywordRules) {
  struct Case {
    const char* name;
    std::optional<quor::Time> start, end;
    std::string keyword;
    std::string code, field, reason;  // "" code: passes
  };
  // Times are offsets in seconds from kT0, which lets a case sit exactly on a limit or one second
  // beyond it.
  auto at = [](int64_t seconds) { return std::optional<quor::Time>(kT0.Add(std::chrono::seconds(seconds))); };
  // The pairs around a limit matter most: 31 days passes and one second more does not, and 7 days
  // with a keyword passes where 8 does not. The last case breaks two rules at once and expects the
  // range error, since the range is checked before the keyword.
  const Case cases[] = {
      {"no start", std::nullopt, at(0), "", "shared.request.required_field_missing", "startTime/endTime",
       "a time range is required"},
      {"no end", at(0), std::nullopt, "", "shared.request.required_field_missing", "startTime/endTime",
       "a time range is required"},
      {"exactly 31 days", at(0), at(31 * kDay), "", "", "", ""},
      {"31 days and a second", at(0), at(31 * kDay + 1), "", "shared.request.param_invalid", "time range",
       "at most 31 days"},
      {"end before start", at(0), at(-40 * kDay), "", "", "", ""},
      {"two letters and blanks", at(0), at(kDay), "  ab \t", "shared.request.param_invalid", "keyword",
       "a keyword is at least three characters"},
      {"three letters over 8 days", at(0), at(8 * kDay), "abc", "shared.request.param_invalid", "keyword",
       "a query with a keyword spans at most 7 days"},
      {"three letters over exactly 7 days", at(0), at(7 * kDay), "abc", "", "", ""},
      {"three code points", at(0), at(kDay), " 日志库 ", "", "", ""},
      {"two code points in six bytes", at(0), at(kDay), "日志", "shared.request.param_invalid", "keyword",
       "a keyword is at least three characters"},
      {"blank keyword is none", at(0), at(31 * kDay), " \u3000 ", "", "", ""},
      {"a short keyword comes before the range", at(0), at(32 * kDay), "ab", "shared.request.param_invalid",
       "time range", "at most 31 days"},
  };
  for (const auto& c : cases) {
    quor::Err e = checkLogQuery(c.start, c.end, c.keyword);
    EXPECT_EQ(Code(e), c.code) << c.name;
    // A passing case has no error record to look into.
    if (c.code.empty()) continue;
    // Compares the whole map, so an extra entry fails the test too.
    EXPECT_EQ(Meta(e), (std::map<std::string, std::string>{{"field", c.field}})) << c.name;
    EXPECT_EQ(Reason(e), c.reason) << c.name;
  }
  // Zero and negative wire times mean "not set"; a positive one keeps its milliseconds, as the 123
  // at the end shows.
  EXPECT_FALSE(timeFromWire(0).has_value());
  EXPECT_FALSE(timeFromWire(-5).has_value());
  EXPECT_EQ(timeFromWire(1772359200123)->ToUnixMilli(), 1772359200123);
}

// A record of node n1, 456 ms after kT0. The odd milliseconds show which output keeps them and
// which cuts them off.
quor::LogRecord Record(std::map<std::string, std::string> tags, std::map<std::string, quor::Value> fields) {
  quor::LogRecord r;
  r.Time_ = kT0.Add(std::chrono::milliseconds(456));
  r.NodeID = "n1";
  r.Tags = std::move(tags);
  r.Fields = std::move(fields);
  return r;
}

// Runs the same records through both forms, so the wire row and the export cells are held to the
// same severity and message.
TEST(LogRow, RecordsBecomeRowsAndExportCells) {
  struct Case {
    const char* name;
    quor::LogRecord rec;
    std::string severity, message;
    std::map<std::string, std::string> fields;
  };
  // Covers the choices made while converting: which severity tag wins, what a missing message
  // becomes, which tags are hidden, that a field beats a tag of the same name, and how numbers are
  // written (1e6 as "1e+06", 42 as "42").
  const Case cases[] = {
      {"Severity first", Record({{"Severity", "err"}, {"severity", "info"}}, {{"message", "m"}}), "err", "m",
       {{"Severity", "err"}, {"severity", "info"}, {"message", "m"}}},
      {"severity when Severity is empty", Record({{"Severity", ""}, {"severity", "info"}}, {{"message", "m"}}),
       "info", "m", {{"Severity", ""}, {"severity", "info"}, {"message", "m"}}},
      {"no message field", Record({}, {}), "", "<nil>", {}},
      {"a field without value", Record({}, {{"message", nullptr}}), "", "<nil>", {{"message", "<nil>"}}},
      {"hidden tags dropped, a field over a tag",
       Record({{"service", "s"}, {"rootid", "r1"}, {"nodeid", "n1"}, {"host", "tag-host"}, {"Parser", "p1"}},
              {{"host", "field-host"}, {"message", "x"}}),
       "", "x", {{"host", "field-host"}, {"Parser", "p1"}, {"message", "x"}}},
      {"number forms",
       Record({}, {{"message", 1e6}, {"small", 1e-05}, {"n", 42}, {"r", 2.5}, {"ok", true}, {"list", quor::Value::array({1, "a"})}}), "",
       "1e+06", {{"message", "1e+06"}, {"small", "1e-05"}, {"n", "42"}, {"r", "2.5"}, {"ok", "true"},
                 {"list", "[1 a]"}}},
  };
  for (const auto& c : cases) {
    ::master::LogRow row;
    logRowOf(c.rec, "requested-item", &row);
    // The conversion leaves these two fields unset, even when the record has tags.
    EXPECT_EQ(row.record_id(), "") << c.name;
    EXPECT_EQ(row.application(), "") << c.name;
    EXPECT_EQ(row.item(), "requested-item") << c.name;
    EXPECT_EQ(row.node_id(), "n1") << c.name;
    // 1772359200 seconds and 456 ms: the wire row keeps the milliseconds.
    EXPECT_EQ(row.time(), 1772359200456) << c.name;
    EXPECT_EQ(row.severity(), c.severity) << c.name;
    EXPECT_EQ(row.message(), c.message) << c.name;
    std::map<std::string, std::string> fields(row.fields().begin(), row.fields().end());
    EXPECT_EQ(fields, c.fields) << c.name;
    auto cells = logExportRowOf(c.rec, "requested-item");
    // The export writes whole seconds, so the 456 ms are gone. No case has a Facility tag, which
    // is why that cell is empty throughout.
    EXPECT_EQ(cells, (ExportRow{"2026-03-01T10:00:00Z", "n1", "requested-item", c.severity,
                                "", c.rec.Tags.count("Parser") ? "p1" : "", c.message}))
        << c.name;
  }
  ::master::LogRow unset;
  // A record without a time becomes 0 on the wire but the year 1 in the export, so the two forms
  // must not be compared as text.
  logRowOf(quor::LogRecord{}, "", &unset);
  EXPECT_EQ(unset.time(), 0);
  EXPECT_EQ(logExportRowOf(quor::LogRecord{}, "")[0], "0001-01-01T00:00:00Z");
}

// Both refusals are tried bare and wrapped, because handlers may add their own text around a
// platform error.
TEST(ConvertServiceError, TwoPlatformRefusalsBecomePermissionErrors) {
  EXPECT_FALSE(convertServiceError(nullptr));
  for (const char* code : {"quor.node.not_found", "quor.service.not_super"}) {
    quor::Err platform = host::PlatformError(code, "no such thing", {{"nodeId", "n7"}});
    quor::Err wrapped = quor::WrapErr("set: " + platform.Text(), platform);
    for (const auto& in : {platform, wrapped}) {
      quor::Err out = convertServiceError(in);
      EXPECT_EQ(Code(out), "shared.auth.permission_denied") << code;
      // The reason is the complete text of the incoming error, with the "set: " prefix when it was
      // wrapped.
      EXPECT_EQ(Reason(out), in.Text()) << code;
      // The platform's own details, here node n7, are not passed on to the caller.
      EXPECT_TRUE(Meta(out).empty()) << code;
    }
  }
  quor::Err other = host::PlatformError("quor.logparser.builtin", "fixed");
  // Any other error comes back as the same error, not as a copy with a new code.
  EXPECT_EQ(convertServiceError(other), other);
  quor::Err plain = quor::MakeError("quor.node.not_found");  // a text, not a record
  EXPECT_EQ(convertServiceError(plain), plain);
}

// Checks that the nodes in the query come from the given list, whether the request names none, or
// names one that is not in it.
TEST(PlatformLogQuery, NodesComeFromTheRootsServiceNodes) {
  ::master::LogQueryRequest req;
  req.set_item("syslog");
  req.set_start_time(1000);
  req.set_end_time(2000);
  req.add_severities("err");
  req.add_facilities("auth");
  req.set_application("sshd");
  req.set_keyword("  padded ");
  req.set_parser_id("p1");
  auto all = platformLogQuery(req, "r1", {"n1", "n2"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->RootID, "r1");
  EXPECT_EQ(all->NodeIDs, (std::vector<std::string>{"n1", "n2"}));
  // The query selects by root and node list; the network fields stay at their defaults.
  EXPECT_TRUE(all->NetworkID.empty());
  EXPECT_FALSE(all->Subnetworks);
  EXPECT_EQ(all->Start->ToUnixMilli(), 1000);
  EXPECT_EQ(all->Stop->ToUnixMilli(), 2000);
  EXPECT_EQ(all->Keyword, "  padded ");  // unchanged
  EXPECT_EQ(all->AppName, "sshd");
  EXPECT_EQ(all->ParserID, "p1");

  // An empty node list has to stay empty and succeed. The handler test further down checks that it
  // then finds nothing.
  auto none = platformLogQuery(req, "r2", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->NodeIDs.empty());

  req.add_node_ids("n2");
  // n2 alone would be accepted, so the error has to come from n9 and has to name it.
  req.add_node_ids("n9");
  auto foreign = platformLogQuery(req, "r1", {"n1", "n2"});
  EXPECT_EQ(Code(foreign.error()), "shared.resource.not_found");
  EXPECT_EQ(Meta(foreign.error()), (std::map<std::string, std::string>{{"nodeId", "n9"}}));
}

// ---- The handlers over the stand-in platform and the host identity service ----------------

const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: r1, name: One, default: true}
  - {id: r1-lab, name: Lab, parent: r1}
  - {id: r2, name: Two}
nodes:
  - {id: n1, network: r1, torvane: true}
  - {id: n2, network: r1, torvane: true}
  - {id: n4, network: r1-lab, torvane: true}
  - {id: n3, network: r1, torvane: false}
  - {id: n9, network: r2, torvane: false}
admin:
  username: admin
  email: admin@torvane.local
  password: Admin-pw-1234
logs:
  - {node: n1, time: "2026-03-01T09:00:00Z", tags: {Severity: err, Facility: auth, Parser: builtin-auth}, fields: {message: "login failed, user=\"root\"", port: 22}}
  - {node: n2, time: "2026-03-01T09:30:00Z", tags: {severity: info}, fields: {rate: 1000000.0}}
  - {node: n9, time: "2026-03-01T09:45:00Z", fields: {message: other root}}
)";

// Signs in three callers of different rights over one seeded platform. The seed gives r1 two
// service nodes with one record each, and r2 a node with a record but without the service, so a
// leak between roots would show up in the totals.
class LogHandlersTest : public testkit::StandInMaster {
 protected:
  void SetUp() override {
    Build(kSeed, {});
    // A fatal assertion inside Build leaves only Build, so SetUp has to stop by itself before it
    // uses a Master that may not be there.
    if (HasFatalFailure()) return;
    handlers_ = std::make_unique<LogHandlers>(logDepsOf(master_, masterSessionSource(master_)));

    admin_ = SignIn("admin", "Admin-pw-1234");
    netadmin_ = Account("netadmin", "manage");
    viewer_ = Account("viewer1", "view");
  }
  void TearDown() override {
    // The handlers go first, because they were built over the Master that the base class takes
    // down.
    handlers_.reset();
    StandInMaster::TearDown();
  }

  // Signs in through the two steps of the identity service, first the user name and then the
  // password, and puts the access token into a call context.
  CallContext SignIn(const std::string& user, const std::string& password) {
    auto init = iam_->AuthFlowInit({{}, "dev-" + user, std::chrono::minutes(30), std::chrono::hours(24), false, quor::CredentialUsernamePassword, user, std::nullopt, ""});
    // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(init.ok()) << init.error().Text();
    auto done = iam_->AuthFlowVerify({init->FlowToken, password, "", "", "", "", "", ""});
    EXPECT_TRUE(done.ok()) << done.error().Text();
    CallContext ctx;
    // After a failed sign-in the context stays without a token, so the calls made with it are
    // refused as well.
    if (done.ok() && done->Step.Tokens) ctx.authorization = {done->Step.Tokens->AccessToken};
    return ctx;
  }
  // An account with one role in r1.
  CallContext Account(const std::string& user, const std::string& op) {
    auto id = iam_->AccountCreate({user, user, "Pw-" + user + "-1234", "", "", true, std::nullopt, "", true});
    EXPECT_TRUE(id.ok()) << id.error().Text();
    // An empty error converts to false, so EXPECT_FALSE means that the call succeeded.
    EXPECT_FALSE(iam_->SetNetworkScopes(*id, {{"r1", "r1", {op}, true}}));
    return SignIn(user, "Pw-" + user + "-1234");
  }
  ::master::LogQueryRequest Query(int64_t days = 1) {
    ::master::LogQueryRequest q;
    q.set_item("syslog");
    // The range ends at kT0 and reaches back the given days in milliseconds: one day is 86400 *
    // 1000 = 86400000.
    q.set_start_time(kT0.ToUnixMilli() - days * kDay * 1000);
    q.set_end_time(kT0.ToUnixMilli());
    return q;
  }
  // Writes straight into the platform's log store, past the handlers. Record i lies 1000 + i ms
  // before kT0, so number 0 is the newest, and 10001 records still fit into about eleven seconds.
  void AddRecords(const std::string& node, int count) {
    std::vector<host::StoredLogRecord> recs;
    for (int i = 0; i < count; ++i) {
      host::StoredLogRecord r;
      r.root_id = "r1";
      r.item = "syslog";
      r.record.NodeID = node;
      r.record.Time_ = kT0.Add(std::chrono::milliseconds(-1000 - i));
      r.record.Tags["Severity"] = "info";
      // Starts with an equals sign on purpose, so the export test can see what the formula guard
      // does with it.
      r.record.Fields["message"] = "=cmd|' /C calc'!A0 #" + std::to_string(i);
      recs.push_back(std::move(r));
    }
    ASSERT_FALSE(platform_->log_store()->Append(recs));
  }

  std::unique_ptr<LogHandlers> handlers_;
  CallContext admin_, netadmin_, viewer_;
};

TEST_F(LogHandlersTest, QueryReadsTheActiveRootsServiceNodes) {
  ::master::LogRecordList out;
  // Drops the calls made during setup and sign-in, so the lookup counted below belongs to this
  // query.
  platform_->ClearCalls();
  ASSERT_FALSE(handlers_->LogQuery(netadmin_, Query(), out));
  // One record each from n1 and n2. The record of n9 lies in the same time range but under r2 and
  // must not be counted.
  EXPECT_EQ(out.total(), 2);
  ASSERT_EQ(out.records_size(), 2);
  EXPECT_EQ(out.records(0).node_id(), "n2");  // newest first
  EXPECT_EQ(out.records(0).severity(), "info");
  // The record of n2 has a rate but no message, and the handler passes the "<nil>" text through.
  EXPECT_EQ(out.records(0).message(), "<nil>");
  EXPECT_EQ(out.records(0).fields().at("rate"), "1e+06");
  EXPECT_EQ(out.records(1).parser_id(), "builtin-auth");
  EXPECT_EQ(out.records(1).fields().at("port"), "22");
  EXPECT_EQ(out.records(1).fields().count("nodeid"), 0u);
  auto calls = platform_->CallsOf("GetNodesOfNetwork");
  ASSERT_EQ(calls.size(), 1u);
  // The service nodes are looked up in the root itself, so n4 in the network below it is not among
  // them.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"r1", "direct", "service"}));

  auto req = Query();
  req.add_node_ids("n9");
  quor::Err e = handlers_->LogQuery(netadmin_, req, out);
  EXPECT_EQ(Code(e), "shared.resource.not_found");
  EXPECT_EQ(Meta(e), (std::map<std::string, std::string>{{"nodeId", "n9"}}));

  auto longer = Query(32);
  EXPECT_EQ(Reason(handlers_->LogQuery(netadmin_, longer, out)), "at most 31 days");
  // A call without a token is refused at the session, before its query matters.
  EXPECT_EQ(Code(handlers_->LogQuery(CallContext{}, Query(), out)), "shared.auth.access_token_invalid");
}

// The caller manages r2, whose only node does not run the service. The answer has to be an empty
// list and not an error or the node's records.
TEST_F(LogHandlersTest, ARootWithoutServiceNodesFindsNothing) {
  auto id = iam_->AccountCreate({"r2admin", "r2admin", "Pw-r2admin-1234", "", "", true, std::nullopt, "", true});
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(iam_->SetNetworkScopes(*id, {{"r2", "r2", {"manage"}, true}}));
  auto ctx = SignIn("r2admin", "Pw-r2admin-1234");
  platform_->ClearCalls();
  ::master::LogRecordList out;
  ASSERT_FALSE(handlers_->LogQuery(ctx, Query(), out));
  EXPECT_EQ(out.total(), 0);  // n9 has a record, but it runs no Torvane
  auto calls = platform_->CallsOf("ListLogs");
  // The query still goes to the platform, so the empty result rests on the empty node list being
  // sent as such.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "r2");
  EXPECT_EQ(calls[0].args[1], "0");  // an empty node list
}

TEST_F(LogHandlersTest, ExportCapsAtTenThousandRowsAndLeavesOneAuditRecord) {
  // One more than the cap. With the two older seed records there are 10003 in range, and since the
  // newest come first, the seed records are among those cut off.
  AddRecords("n1", 10001);
  ::master::LogExportRequest req;
  *req.mutable_query() = Query();
  // Blanks and capitals around the format name are accepted.
  req.set_format(" CSV ");
  ::master::LogExportResult out;
  // Setup may have left audit records of its own, so the test compares with this count.
  size_t audits = platform_->Audits().size();
  platform_->ClearCalls();
  ASSERT_FALSE(handlers_->LogExport(netadmin_, req, out));
  EXPECT_EQ(out.rows(), 10000);
  // Lines can be counted by line feeds because none of the exported messages contains one.
  size_t lines = std::count(out.content().begin(), out.content().end(), '\n');
  EXPECT_EQ(lines, 10001u);  // header and rows
  EXPECT_EQ(out.content().substr(0, out.content().find('\n')), "time,node_id,item,severity,facility,parser,message");
  // Messages come from nodes: the formula guard keeps a spreadsheet from running them.
  EXPECT_NE(out.content().find("\n2026-03-01T09:59:59Z,n1,syslog,info,,,'=cmd|' /C calc'!A0 #0\n"), std::string::npos);
  EXPECT_EQ(platform_->CallsOf("ListLogs").size(), 20u);  // pages of 500
  auto all = platform_->Audits();
  ASSERT_EQ(all.size(), audits + 1);
  EXPECT_EQ(all.back().first, "r1");
  EXPECT_EQ(all.back().second.Operation, 27009);
  // The audit names the kind and the number of rows written, so it shows the capped 10000 and not
  // the number of matches.
  EXPECT_EQ(all.back().second.ObjectPart, "log(10000)");

  req.set_format("json");
  // An unknown format is refused by field name, for a caller who may export.
  EXPECT_EQ(Meta(handlers_->LogExport(netadmin_, req, out)), (std::map<std::string, std::string>{{"field", "format"}}));
  req.set_format("jsonl");
  // The viewer sends a valid format, so only the missing point can refuse the call.
  EXPECT_EQ(Meta(handlers_->LogExport(viewer_, req, out)), (std::map<std::string, std::string>{{"point", "log.export"}}));
  // Neither refusal adds an audit record; only the finished export did.
  EXPECT_EQ(platform_->Audits().size(), audits + 1);
}

// Follows one parser from refusal through saving to deletion, with the list and single reads
// checked first against a built-in parser.
TEST_F(LogHandlersTest, ParserReadsWritesAndTheirChecks) {
  ::master::LogParsers list;
  ASSERT_FALSE(handlers_->LogParserList(viewer_, {}, list));
  ASSERT_GE(list.parsers_size(), 1);
  EXPECT_TRUE(list.parsers(0).builtin());
  EXPECT_EQ(list.parsers(0).fields_size(), 0);  // no fields in the list

  ::master::LogParserID id;
  id.set_parser_id(list.parsers(0).parser_id());
  ::master::LogParserInfo one;
  ASSERT_FALSE(handlers_->LogParserGet(viewer_, id, one));
  EXPECT_GT(one.fields_size(), 0);
  id.set_parser_id("lp-none");
  quor::Err missing = handlers_->LogParserGet(viewer_, id, one);
  // The error names the parser that was asked for.
  EXPECT_EQ(Meta(missing), (std::map<std::string, std::string>{{"parserId", "lp-none"}}));

  ::master::LogParserInfo in;
  in.set_name("app log");
  in.set_path("/var/log/app.log");
  in.add_patterns("^(?P<message>.*)$");
  in.set_builtin(true);  // not read
  auto* f = in.add_fields();
  f->set_name("message");
  (*f->mutable_label())["en-US"] = "Message";
  ::master::LogParserInfo saved;
  // Tried first with the viewer, so the same input succeeding for admin below shows that the
  // rights made the difference.
  EXPECT_EQ(Meta(handlers_->LogParserSave(viewer_, in, saved)),
            (std::map<std::string, std::string>{{"point", "logparser.write"}}));
  ASSERT_FALSE(handlers_->LogParserSave(admin_, in, saved));
  EXPECT_FALSE(saved.parser_id().empty());
  // The request said true, but the flag is not read from the wire, so the saved parser is an
  // ordinary one.
  EXPECT_FALSE(saved.builtin());
  ASSERT_EQ(saved.fields_size(), 1);
  EXPECT_EQ(saved.fields(0).label().at("en-US"), "Message");

  // The platform refuses to change a built-in; the refusal passes unchanged.
  ::master::LogParserInfo builtin = list.parsers(0);
  builtin.set_name("mine now");
  EXPECT_EQ(Code(handlers_->LogParserSave(admin_, builtin, saved)), "quor.logparser.builtin");

  id.set_parser_id(saved.parser_id());
  ::master::Empty empty;
  ASSERT_FALSE(handlers_->LogParserDelete(admin_, id, empty));
  // A second delete of the same parser is an error; deleting does not pass silently when nothing
  // is left to delete.
  EXPECT_EQ(Code(handlers_->LogParserDelete(admin_, id, empty)), "quor.logparser.not_found");

  // Not the platform's super service: refused even for a holder of every point.
  platform_->SetServices({{"torvane", {}, false}});
  // The service list was changed on the platform's side, so the Master has to read its flag again
  // before the handler is asked.
  ASSERT_FALSE(master_->RefreshSuperService());
  // Same error as for the viewer above: the caller sees the missing point, not that the service
  // lost its standing.
  EXPECT_EQ(Meta(handlers_->LogParserSave(admin_, in, saved)),
            (std::map<std::string, std::string>{{"point", "logparser.write"}}));
}

// Sets and reads the collection of nodes in the caller's root, then goes through the refusals and
// their order.
TEST_F(LogHandlersTest, CollectionOfOwnNodesOnly) {
  ::master::SystemLogConfig set;
  set.set_node_id("n1");
  set.set_local(true);
  set.set_remote_enable(true);
  set.set_remote_protocol("UDP");
  set.set_remote_port(5514);
  ::master::SystemLogConfig out;
  ASSERT_FALSE(handlers_->SystemLogConfigSet(netadmin_, set, out));
  EXPECT_EQ(out.node_id(), "n1");
  EXPECT_TRUE(out.local());
  EXPECT_TRUE(out.remote_enable());
  // "UDP" went in; the protocol is stored in lower case.
  EXPECT_EQ(out.remote_protocol(), "udp");
  EXPECT_EQ(out.remote_port(), 5514);

  set.set_remote_protocol("");
  ASSERT_FALSE(handlers_->SystemLogConfigSet(netadmin_, set, out));
  // An empty protocol falls back to tcp.
  EXPECT_EQ(out.remote_protocol(), "tcp");

  ::master::SystemLogConfigRequest get;
  get.set_node_id("n2");
  ASSERT_FALSE(handlers_->SystemLogConfigGet(viewer_, get, out));
  // n2 was never set, so its defaults show that the settings of n1 stayed with n1.
  EXPECT_EQ(out.node_id(), "n2");
  EXPECT_FALSE(out.local());
  EXPECT_FALSE(out.remote_enable());

  // The call is kept as a function, so the table can mix reads and writes and each one runs only
  // inside the loop.
  struct Refusal {
    const char* name;
    std::function<quor::Err()> call;
    std::string code;
    std::map<std::string, std::string> meta;
    std::string reason;
  };
  auto setWith = [&](CallContext ctx, std::string node, std::string protocol) {
    // Captures copies, since the returned function runs after the parameters of setWith are gone.
    return [this, ctx, node, protocol] {
      ::master::SystemLogConfig s;
      s.set_node_id(node);
      s.set_remote_protocol(protocol);
      ::master::SystemLogConfig o;
      return handlers_->SystemLogConfigSet(ctx, s, o);
    };
  };
  auto getOf = [&](CallContext ctx, std::string node) {
    return [this, ctx, node] {
      ::master::SystemLogConfigRequest r;
      r.set_node_id(node);
      ::master::SystemLogConfig o;
      return handlers_->SystemLogConfigGet(ctx, r, o);
    };
  };
  // Each entry is wrong in one way, except the second, which has a foreign node and a bad
  // protocol. It expects the node error, which shows that the node is checked first.
  const Refusal refusals[] = {
      {"bad protocol", setWith(netadmin_, "n1", "sctp"), "shared.request.param_invalid", {{"field", "remoteProtocol"}},
       "remoteProtocol is tcp or udp"},
      {"another root's node, before the protocol", setWith(netadmin_, "n9", "sctp"), "shared.resource.not_found",
       {{"nodeId", "n9"}}, ""},
      {"a node without the service", getOf(viewer_, "n3"), "shared.resource.not_found", {{"nodeId", "n3"}}, ""},
      {"no node", getOf(viewer_, ""), "shared.request.required_field_missing", {{"field", "nodeId"}},
       "node id is required"},
      {"a viewer cannot set", setWith(viewer_, "n1", "tcp"), "shared.auth.permission_denied", {{"point", "log.write"}},
       ""},
  };
  for (const auto& r : refusals) {
    quor::Err e = r.call();
    EXPECT_EQ(Code(e), r.code) << r.name;
    EXPECT_EQ(Meta(e), r.meta) << r.name;
    // An empty reason in the table means that the reason is not compared.
    if (!r.reason.empty()) {
      EXPECT_EQ(Reason(e), r.reason) << r.name;
    }
  }

  // The platform's "node not found" reaches the caller as a permission error.
  platform_->FailOnce("GetNodeLogCollection", host::PlatformError("quor.node.not_found", "gone"));
  // n1 is a valid node for this viewer, so only the failure planted for the next platform read can
  // refuse the call.
  quor::Err gone = getOf(viewer_, "n1")();
  EXPECT_EQ(Code(gone), "shared.auth.permission_denied");
  EXPECT_TRUE(Meta(gone).empty());
}

}  // namespace
}  // namespace torvane::grpcapi
