// Every pass-through route through the web handler to a test gRPC server that
// records what it received: method and path reach their RPC, the body arrives
// as the request message with the path parameter in its identifier field,
// and the server's reply comes back in the mapping inside the envelope.
#include "controller/api/restful/web/routes.hpp"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "controller/api/restful/grpc/passthrough.hpp"
#include "controller/api/restful/grpc/record_codec.hpp"
#include "controller/api/restful/structs/request/records.hpp"
#include "controller/api/restful/structs/response/response.hpp"
#include "controller/api/restful/web/web.hpp"
#include "proto/master/methods.hpp"
#include "proto/master/service.hpp"
#include "tests/kit/web_over_grpc.hpp"

namespace torvane::restful::web {
namespace {

namespace pbu = google::protobuf::util;

// The server side of the tests: one generic handler answers every RPC with a reply chosen by the
// test and passes the request it got to the call log. Passing itself as the template argument lets
// the service base call Unary without a virtual function for each method.
class Recorder : public schema::MasterService<Recorder>, public testkit::CallLog {
 public:
  // M fixes the request and reply types at compile time, so this one body serves all methods and
  // no RPC needs a handler of its own.
  template <schema::MethodId M>
  grpc::Status Unary(grpc::ServerContext* ctx, const typename schema::MethodTypes<M>::Request& req,
                     typename schema::MethodTypes<M>::Reply* reply) {
    // The request is kept as JSON text, so a test can compare a whole message of whatever type
    // with one string.
    std::string request;
    (void)pbu::MessageToJsonString(req, &request);
    // A status returned here ends the call before a reply is built. FailWith is how a test brings
    // that about.
    if (auto failed = Record(ctx, schema::Method(M).full_name, std::move(request))) return *failed;
    // gRPC runs handlers on its own threads while the test thread sets the reply, so both sides
    // take the lock.
    std::lock_guard lock(mu_);
    // An empty reply text leaves the message at its defaults. JsonStringToMessage rejects unknown
    // fields unless told otherwise, so a misspelt field in a test's reply surfaces as an INTERNAL
    // error instead of being dropped.
    if (!reply_.empty() && !pbu::JsonStringToMessage(reply_, reply).ok()) return grpc::Status(grpc::INTERNAL, "bad reply");
    return grpc::Status::OK;
  }
  // The text stays in force for later calls until it is replaced. The loop over the route table
  // therefore sets it in every round, also when it is empty.
  void Reply(std::string json) {
    std::lock_guard lock(mu_);
    reply_ = std::move(json);
  }

 private:
  std::mutex mu_;
  std::string reply_;
};

// Do sends the same token with each request, which lets the route test check that it arrives at
// the server as the call's authorization. The body state defaults to a body that was read in full.
class PassThroughTest : public testkit::WebOverGrpc<Recorder> {
 protected:
  quor::HttpResponse Do(const std::string& method, const std::string& path, const std::string& body,
                        std::string query = "", quor::BodyState state = quor::BodyState::kOk) {
    quor::HttpRequest req = Request(method, path, body, {{"x-auth-token", "tok-1"}}, state);
    req.query = std::move(query);
    return Serve(req);
  }
};

// One row is a full round trip through a route. The body and the received message differ wherever
// decoding normalizes something, and so do the reply and "resp", so both sides of each pair are
// written out.
struct RouteCase {
  const char* method;
  // A concrete path with values in place of parameters, such as "/event/rules/r3" for
  // "/event/rules/:ruleId".
  const char* path;
  const char* rpc;
  // May be empty for any method, which decodes to an empty message. GET rows carry bodies too, as
  // these routes take their input from the body.
  const char* body;      // sent
  // Compared as exact text in the protobuf JSON mapping: 64-bit integers become strings, so page 2
  // arrives as "2", while the 32-bit remotePort "514" becomes the number 514. Field names turn to
  // camel case, node_ids to nodeIds, and fields follow the message's order rather than the body's.
  // A path parameter replaces the same field of the body: DELETE "/event/rules/r4" with ruleId
  // "other" arrives as "r4".
  const char* received;  // the request message at the server
  const char* reply;     // what the server answers
  // Default values are left out, so a reply with total "0" comes back as "{}". The export row with
  // rows "9007199254740993" is 2^53 + 1, which a double cannot hold, so it would come back changed
  // if the number passed through one.
  const char* resp;      // "resp" of the envelope
};

// Written out independently of the route table, which must agree with it.
const RouteCase kRoutes[] = {
    {"GET", "/event/rules", "EventRuleList", R"({"keyword":"k","enable":false,"page":{"page":2,"pageSize":"50"}})",
     R"({"keyword":"k","enable":false,"page":{"page":"2","pageSize":"50"}})",
     R"({"rules":[{"ruleId":"r1","resolveAfterSeconds":"60"}],"total":"1"})",
     R"({"rules":[{"ruleId":"r1","resolveAfterSeconds":"60"}],"total":"1"})"},
    {"POST", "/event/rules", "EventRuleCreate", R"({"rule":{"name":"n","node_ids":["a"]}})",
     R"({"rule":{"name":"n","nodeIds":["a"]}})", R"({"ruleId":"r2","name":"n"})", R"({"ruleId":"r2","name":"n"})"},
    {"PUT", "/event/rules", "EventRuleUpdate", R"({"rule":{"ruleId":"r2","enable":true}})",
     R"({"rule":{"ruleId":"r2","enable":true}})", R"({"ruleId":"r2","enable":true})", R"({"ruleId":"r2","enable":true})"},
    {"GET", "/event/rules/r3", "EventRuleGet", "", R"({"ruleId":"r3"})", R"({"ruleId":"r3"})", R"({"ruleId":"r3"})"},
    {"DELETE", "/event/rules/r4", "EventRuleDelete", R"({"ruleId":"other"})", R"({"ruleId":"r4"})", "", "{}"},
    {"PUT", "/event/rules/status", "EventRuleEnable", R"({"ruleId":"r5","enable":true})",
     R"({"ruleId":"r5","enable":true})", "", "{}"},
    {"GET", "/event/incidents", "EventIncidentList", R"({"startTime":"1700000000000","levels":["high"]})",
     R"({"levels":["high"],"startTime":"1700000000000"})", R"({"total":"0"})", "{}"},
    {"GET", "/event/incidents/i1", "EventIncidentGet", "", R"({"incidentId":"i1"})",
     R"({"incidentId":"i1","value":1.5,"group":{"a":"b"}})", R"({"incidentId":"i1","group":{"a":"b"},"value":1.5})"},
    {"POST", "/event/incidents/i2/resolve", "EventIncidentResolve", "{}", R"({"incidentId":"i2"})",
     R"({"incidentId":"i2","state":"resolved"})", R"({"incidentId":"i2","state":"resolved"})"},
    {"POST", "/event/incidents/export", "EventIncidentExport", R"({"filter":{"state":"open"},"format":"csv"})",
     R"({"filter":{"state":"open"},"format":"csv"})", R"({"rows":"9007199254740993","content":"x"})",
     R"({"rows":"9007199254740993","content":"x"})"},
    {"GET", "/alert-response/notify/rule", "NotifyRuleList", R"({"page":{"page":1}})", R"({"page":{"page":"1"}})",
     R"({"rules":[{"notifyRuleId":"nr1","cooldownSeconds":"30"}]})",
     R"({"rules":[{"notifyRuleId":"nr1","cooldownSeconds":"30"}]})"},
    {"POST", "/alert-response/notify/rule", "NotifyRuleCreate", R"({"rule":{"name":"n"}})", R"({"rule":{"name":"n"}})",
     R"({"notifyRuleId":"nr2"})", R"({"notifyRuleId":"nr2"})"},
    {"PUT", "/alert-response/notify/rule", "NotifyRuleUpdate", R"({"rule":{"notifyRuleId":"nr2","level":"high"}})",
     R"({"rule":{"notifyRuleId":"nr2","level":"high"}})", R"({"notifyRuleId":"nr2"})", R"({"notifyRuleId":"nr2"})"},
    {"DELETE", "/alert-response/notify/rule/nr3", "NotifyRuleDelete", "", R"({"notifyRuleId":"nr3"})", "", "{}"},
    {"PUT", "/alert-response/notify/rule/status", "NotifyRuleEnable", R"({"notify_rule_id":"nr4","enable":true})",
     R"({"notifyRuleId":"nr4","enable":true})", "", "{}"},
    {"GET", "/alert-response/contact-group", "ContactGroupList", "", "{}", R"({"groups":[{"groupId":"g1"}],"total":"1"})",
     R"({"groups":[{"groupId":"g1"}],"total":"1"})"},
    {"POST", "/alert-response/contact-group", "ContactGroupCreate", R"({"group":{"name":"g","to":{"a@x":"A"}}})",
     R"({"group":{"name":"g","to":{"a@x":"A"}}})", R"({"groupId":"g2"})", R"({"groupId":"g2"})"},
    {"PUT", "/alert-response/contact-group", "ContactGroupUpdate", R"({"group":{"groupId":"g2"}})",
     R"({"group":{"groupId":"g2"}})", R"({"groupId":"g2"})", R"({"groupId":"g2"})"},
    {"DELETE", "/alert-response/contact-group/g3", "ContactGroupDelete", "", R"({"groupId":"g3"})", "", "{}"},
    {"GET", "/alert-response/deliveries", "DeliveryList", R"({"notifyRuleId":"nr1","endTime":5})",
     R"({"notifyRuleId":"nr1","endTime":"5"})", R"({"total":"2"})", R"({"total":"2"})"},
    {"GET", "/log/audit/records", "AuditQuery", R"({"tags":{"k":"v"},"rootIds":["r"]})",
     R"({"rootIds":["r"],"tags":{"k":"v"}})", R"({"total":"3"})", R"({"total":"3"})"},
    {"POST", "/log/audit/summary", "AuditAggregate", R"({"filter":{"keyword":"k"},"bucketSeconds":"3600","top":5})",
     R"({"filter":{"keyword":"k"},"bucketSeconds":"3600","top":5})", R"({"byLevel":{"high":"4"}})",
     R"({"byLevel":{"high":"4"}})"},
    {"POST", "/log/audit/export", "AuditExport", R"({"format":"csv"})", R"({"format":"csv"})",
     R"({"rows":"2","content":"a,b\n"})", R"({"rows":"2","content":"a,b\n"})"},
    {"GET", "/log/audit/filters", "AuditFilterList", R"({"scope":"mine"})", R"({"scope":"mine"})",
     R"({"filters":[{"filterId":"f1"}]})", R"({"filters":[{"filterId":"f1"}]})"},
    {"POST", "/log/audit/filters", "AuditFilterSave", R"({"filter":{"name":"f"}})", R"({"filter":{"name":"f"}})",
     R"({"filterId":"f2","name":"f"})", R"({"filterId":"f2","name":"f"})"},
    {"DELETE", "/log/audit/filters/f3", "AuditFilterDelete", R"({"scope":"shared"})",
     R"({"filterId":"f3","scope":"shared"})", "", "{}"},
    {"GET", "/log/query", "LogQuery", R"({"item":"syslog","page":{"pageSize":10}})",
     R"({"item":"syslog","page":{"pageSize":"10"}})", R"({"total":"7"})", R"({"total":"7"})"},
    {"GET", "/log/parsers", "LogParserList", R"({"ignored":1})", "{}", R"({"parsers":[{"parserId":"p1"}]})",
     R"({"parsers":[{"parserId":"p1"}]})"},
    {"POST", "/log/export", "LogExport", R"({"query":{"item":"x"},"format":"jsonl"})",
     R"({"query":{"item":"x"},"format":"jsonl"})", R"({"rows":"1"})", R"({"rows":"1"})"},
    {"GET", "/log/parsers/p2", "LogParserGet", "", R"({"parserId":"p2"})", R"({"parserId":"p2","enable":true})",
     R"({"parserId":"p2","enable":true})"},
    {"PUT", "/log/parsers", "LogParserSave", R"({"parserId":"p3","patterns":["a.*"]})",
     R"({"parserId":"p3","patterns":["a.*"]})", R"({"parserId":"p3"})", R"({"parserId":"p3"})"},
    {"DELETE", "/log/parsers/p4", "LogParserDelete", "", R"({"parserId":"p4"})", "", "{}"},
    {"GET", "/log/system-config/n1", "SystemLogConfigGet", "", R"({"nodeId":"n1"})", R"({"nodeId":"n1","remotePort":514})",
     R"({"nodeId":"n1","remotePort":514})"},
    {"PUT", "/log/system-config", "SystemLogConfigSet", R"({"nodeId":"n2","remoteEnable":true,"remotePort":"514"})",
     R"({"nodeId":"n2","remoteEnable":true,"remotePort":514})", R"({"nodeId":"n2"})", R"({"nodeId":"n2"})"},
    {"GET", "/scan/results", "ScanResultList", R"({"risk":"high"})", R"({"risk":"high"})", R"({"total":"1"})",
     R"({"total":"1"})"},
    {"POST", "/scan/export", "ScanExport", R"({"filter":{"check":"c"}})", R"({"filter":{"check":"c"}})",
     R"({"rows":"1","content":"c"})", R"({"rows":"1","content":"c"})"},
    {"POST", "/scan/now", "ScanNow", R"({"nodeIds":["n1","n2"]})", R"({"nodeIds":["n1","n2"]})", "", "{}"},
    {"GET", "/sa/overview", "SituationOverview", R"({"networkId":"net","window":"7d"})",
     R"({"networkId":"net","window":"7d"})", R"({"nodesTotal":"4","detectionDays":["d1"]})",
     R"({"nodesTotal":"4","detectionDays":["d1"]})"},
    {"POST", "/sa/export", "SituationExport", R"({"networkId":"net","startTime":1})",
     R"({"networkId":"net","startTime":"1"})", R"({"rows":"0"})", "{}"},
};

// Whether a concrete path fits a pattern whose ":name" segments take any segment.
bool Matches(const std::string& pattern, const std::string& path) {
  // Keeps empty segments: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "". The loop
  // condition includes the end of the text so that this last empty segment is produced, and start
  // then moves past the end and stops the loop.
  auto split = [](const std::string& t) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= t.size()) {
      size_t end = t.find('/', start);
      if (end == std::string::npos) end = t.size();
      out.push_back(t.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  auto a = split(pattern), b = split(path);
  // A parameter stands for exactly one segment, so differing counts can never match.
  if (a.size() != b.size()) return false;
  // Segments must be equal unless the pattern's one is a colon with a name and the path's one is
  // not empty. A bare ":" counts as ordinary text.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !(a[i].size() > 1 && a[i][0] == ':' && !b[i].empty())) return false;
  return true;
}

// The routes of the table that carry wire messages, in table order.
std::vector<bridge::Route> WireRoutes() {
  // The function returns a value, so a fatal assertion cannot be used here. The expectation
  // records the failure, and the check on the table below keeps a failed result from being
  // dereferenced.
  auto table = BuildApiRoutes();
  EXPECT_TRUE(table) << table.error().Text();
  std::vector<bridge::Route> out;
  // Codecs are told apart by address: a route counts as a wire route when it points at the one
  // shared mapping object. The record routes of the account groups are skipped.
  if (table)
    for (const auto& r : (*table)->Routes())
      if (r.codec == &passthrough::kMapping) out.push_back(r);
  return out;
}

// Compares by position, so kRoutes must list its rows in the order of the groups and rows in the
// production table. A new wire route needs its row at the same place here.
TEST(PassThroughTableTest, CoversEveryRouteOnce) {
  auto routes = WireRoutes();
  // Fatal on purpose, since the loop indexes both lists with the same counter.
  ASSERT_EQ(routes.size(), std::size(kRoutes));
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    const auto& r = routes[i];
    EXPECT_EQ(r.method, kRoutes[i].method) << i;
    EXPECT_TRUE(Matches(r.group + r.path, kRoutes[i].path)) << r.group << r.path << " vs " << kRoutes[i].path;
    EXPECT_EQ(r.full_method, "/master.TorvaneMaster/" + std::string(kRoutes[i].rpc)) << i;
    // Where a route has an identifier field, it must be field number 1 of the request message.
    if (r.id_field) {
      EXPECT_EQ(r.id_field->number(), 1) << i;
    }
  }
}

// Each row breaks one rule: a method value equal to the method count, a record codec whose
// messages are not those of the RPC, no codec, a parameter that is not the identifier field
// (twice), and a repeated parameter. The scope row shows that being a string field of the request
// is not enough, since scope is one.
TEST(PassThroughTableTest, RefusesRowsThatDoNotFitTheirRpc) {
  using bridge::RouteRow;
  using M = schema::MethodId;
  const auto* wire = &passthrough::kMapping;
  const std::vector<RouteRow> bad = {
      {"GET", "/x", static_cast<M>(schema::kMethodCount), wire},
      {"GET", "/x", M::kEventRuleList, bridge::kRecord<request::ToEmpty, response::ToEmpty>},
      {"GET", "/x", M::kEventRuleList, nullptr},
      {"GET", "/x/:enable", M::kEventRuleEnable, wire},
      {"GET", "/x/:scope", M::kAuditFilterDelete, wire},
      {"GET", "/x/:ruleId/:ruleId", M::kEventRuleGet, wire},
  };
  // Every row is built in a table of its own, so one refused row cannot hide another that is
  // wrongly accepted.
  for (const auto& row : bad) {
    const bridge::RouteGroup group{"/event", std::span(&row, 1)};
    EXPECT_FALSE(bridge::RouteTable::Build(std::span(&group, 1))) << row.path;
  }
  // The counterpart to the last bad row, with the parameter given once. It shows that the refusals
  // come from the rows and not from the way the test builds its groups.
  const RouteRow good{"GET", "/x/:ruleId", M::kEventRuleGet, wire};
  const bridge::RouteGroup group{"/event", std::span(&good, 1)};
  EXPECT_TRUE(bridge::RouteTable::Build(std::span(&group, 1)));
}

// Walks each route over HTTP and gRPC and back. Expecting exactly one call per round also covers
// calls left over from the round before.
TEST_F(PassThroughTest, EveryRouteReachesItsRpcAndAnswersInTheMapping) {
  for (const auto& tc : kRoutes) {
    recorder.Reply(tc.reply);
    auto resp = Do(tc.method, tc.path, tc.body);
    EXPECT_EQ(resp.status, 200) << tc.path;
    EXPECT_EQ(resp.Header("Content-Type"), "application/json; charset=utf-8") << tc.path;
    // The whole envelope is compared as text, so the order of its keys and the absence of error
    // fields on success are checked as well.
    EXPECT_EQ(resp.body, std::string(R"({"errCode":"","resp":)") + tc.resp + "}") << tc.method << " " << tc.path;
    auto seen = recorder.Take();
    // Fatal, because the lines below read the first entry and an empty list would make that
    // undefined.
    ASSERT_EQ(seen.size(), 1u) << tc.path;
    EXPECT_EQ(seen[0].method, "/master.TorvaneMaster/" + std::string(tc.rpc)) << tc.path;
    EXPECT_EQ(seen[0].request, tc.received) << tc.method << " " << tc.path;
    EXPECT_EQ(seen[0].authorization, "tok-1");
    EXPECT_EQ(seen[0].client_ip, "192.0.2.7");
  }
}

// The keyword is sent in the query only and must not show up in the message, which arrives empty
// because the body is.
TEST_F(PassThroughTest, QueryStringIsNeverRead) {
  auto resp = Do("GET", "/event/rules", "", "keyword=abc");
  EXPECT_EQ(resp.body, R"({"errCode":"","resp":{}})");
  auto seen = recorder.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request, "{}");
}

// A body of blanks is an error although an empty one is accepted. The other cases cover a null, an
// array, cut-off text, a trailing comma, a repeated key, a number for a string field, a second
// document after the first, and a wrong type inside a nested message.
TEST_F(PassThroughTest, BodiesThatCannotBeDecodedAnswer200InTheEnvelope) {
  const char* bodies[] = {"   ", "null", "[]", "{", R"({"keyword":"a",})", R"({"keyword":"a","keyword":"b"})",
                          R"({"keyword":1})", "{} {}", R"({"page":{"page":"x"}})"};
  for (const char* body : bodies) {
    auto resp = Do("GET", "/event/rules", body);
    EXPECT_EQ(resp.status, 200) << body;
    auto env = nlohmann::json::parse(resp.body);
    EXPECT_EQ(env["errCode"], "shared.request.param_invalid") << body;
    // rfind with position 0 can only match at the start, so a result of 0 means that the reason
    // begins with this prefix. The parser's own text after it is left open.
    EXPECT_EQ(env["errReason"].get<std::string>().rfind("invalid request body: ", 0), 0u) << resp.body;
    EXPECT_FALSE(env.contains("errMeta"));
    EXPECT_TRUE(env["resp"].is_null());
  }
  // One check after the loop covers all the bodies: none of them may have caused an RPC.
  EXPECT_TRUE(recorder.Take().empty());
}

// The body text is empty here, which alone would decode to a valid empty request. Only the body
// state can stop the call, so this fails if the state is ignored and a scan request reaches the
// server.
TEST_F(PassThroughTest, BodyThatCouldNotBeReadIsAnErrorOfItsOwn) {
  auto resp = Do("POST", "/scan/now", "", "", quor::BodyState::kTooLarge);
  EXPECT_EQ(resp.status, 200);
  auto env = nlohmann::json::parse(resp.body);
  EXPECT_EQ(env["errCode"], "shared.system.internal");
  EXPECT_EQ(env["errReason"], "http: request body too large");
  EXPECT_TRUE(recorder.Take().empty());
}

// "export" stands where the POST route for resolving an incident has ":incidentId", and "status"
// where the GET and DELETE rule routes have ":ruleId". Neither word may be taken for an
// identifier.
TEST_F(PassThroughTest, LiteralSegmentWinsOverTheParameter) {
  Do("POST", "/event/incidents/export", "{}");
  Do("PUT", "/event/rules/status", "{}");
  auto seen = recorder.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "/master.TorvaneMaster/EventIncidentExport");
  EXPECT_EQ(seen[1].method, "/master.TorvaneMaster/EventRuleEnable");
}

// The server reports its error as JSON in the status message: code becomes errCode, meta becomes
// errMeta and trace_id becomes traceId. The HTTP status stays 200, so a client must look at
// errCode to notice a failure.
TEST_F(PassThroughTest, ServerErrorsAndTransportFailuresUseTheEnvelope) {
  recorder.FailWith(grpc::Status(grpc::UNKNOWN,
                                 R"({"code":"shared.resource.not_found","meta":{"ruleId":"r9"},"trace_id":"t-1"})"));
  auto resp = Do("GET", "/event/rules/r9", "");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"errCode":"shared.resource.not_found","errMeta":{"ruleId":"r9"},"traceId":"t-1","resp":null})");
  // The prepared failure is cleared before the shutdown, so that the second error can only come
  // from the lost connection. Its wording belongs to gRPC, hence the check only for a reason that
  // is not empty.
  recorder.FailWith(std::nullopt);
  server->Shutdown();
  resp = Do("GET", "/event/rules/r9", "");
  EXPECT_EQ(resp.status, 200);
  auto env = nlohmann::json::parse(resp.body);
  EXPECT_EQ(env["errCode"], "shared.system.internal");
  EXPECT_FALSE(env["errReason"].get<std::string>().empty());
}

// The server's JSON parser turns the escape in the reply into the real U+2028 character, so the
// expected escape must be written anew on the web side. The mapping escapes "<", ">" and "&" too,
// which keeps markup in a reply inert if the JSON is placed in an HTML page.
TEST_F(PassThroughTest, ReplyTextsAreHtmlSafe) {
  recorder.Reply(R"({"rows":"1","content":"<a>&\u2028"})");
  auto resp = Do("POST", "/log/export", "{}");
  EXPECT_EQ(resp.body, R"({"errCode":"","resp":{"rows":"1","content":"\u003ca\u003e\u0026\u2028"}})");
}

}  // namespace
}  // namespace torvane::restful::web
