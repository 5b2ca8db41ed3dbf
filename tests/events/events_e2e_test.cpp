// Event rules, notification rules, contact groups, incidents and deliveries
// end to end through the real host program: a network administrator of one
// root signs in over a socket and works through the REST routes as the front
// end does; then the host is stopped and started again on the same data
// folder and everything written is found as it was left.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/kit/real_host.hpp"

namespace {

using namespace torvane::testkit;

// Seeds two roots with a node, an incident and a delivery each, while the account that signs in
// belongs to net-hq alone, so a net-branch record in a reply means that the roots are not kept
// apart. The fixture starts the host and adds the session's token to requests. Call is for
// requests that must succeed; expected refusals go through Send and ExpectError. Ids returned by
// creating calls feed later requests, and after the restart the same ids and edited fields are
// looked up again. Records named doomed are created only to be deleted and must be missing from
// the later lists.
constexpr const char* kSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
  - {id: net-branch, name: Branch office}
nodes:
  - {id: node-hq-1, name: hq-gateway, network: net-hq, torvane: true}
  - {id: node-branch-1, name: branch-edge, network: net-branch, torvane: true}
labels:
  - {id: lbl-hq, name: core, root: net-hq}
incidents:
  - {id: inc-hq-1, root: net-hq, node: node-hq-1, rule_name: config tamper alert, item: torvane.tamper, level: high, state: firing, minutes_ago: 60}
  - {id: inc-branch-1, root: net-branch, node: node-branch-1, rule_name: config tamper alert, item: torvane.tamper, level: high, state: firing, minutes_ago: 30}
deliveries:
  - {id: dlv-hq-1, root: net-hq, rule_name: page the team, incidents: [inc-hq-1], minutes_ago: 59, mails: [{to: [secops@hq.example], status: sent}]}
  - {id: dlv-branch-1, root: net-branch, rule_name: branch on-call, minutes_ago: 29}
admin:
  username: admin
  email: admin@torvane.local
accounts:
  - {username: hq-admin, role: networkAdmin, root: net-hq, password: "@PASSWORD@"}
)";

class EventsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    password_ = "hq-" + RandomHex(12);
    std::string seed = kSeed;
    // The 10 is the length of the @PASSWORD@ mark, which has to change together with the mark in
    // the seed.
    seed.replace(seed.find("@PASSWORD@"), 10, password_);
    ASSERT_EQ(host_.Start(seed), "");
  }

  // With an empty token_ the request goes out without a token header, as before the first sign-in.
  Reply Send(const std::string& method, const std::string& target, const std::optional<std::string>& body = {}) {
    return host_.Send(method, target, body, token_.empty() ? Headers{} : RealHost::Token(token_));
  }
  // The body defaults to an empty object, so even a GET or DELETE made through here carries the
  // text {}. List filters such as the delivery time range travel in that body too.
  ojson Call(const std::string& method, const std::string& target, const ojson& body = ojson::object()) {
    return ExpectSuccess(Send(method, target, body.dump()));
  }
  // The old token is cleared first. An ASSERT here only leaves this method, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  void SignIn() {
    token_.clear();
    token_ = host_.SignIn("hq-admin", password_);
    ASSERT_FALSE(token_.empty());
  }

  // The ids of a list reply's records, in order.
  static std::vector<std::string> Ids(const ojson& list, const char* key, const char* id) {
    std::vector<std::string> out;
    // A missing key gives an empty list, and a record without the id field adds an empty string,
    // so it still shows up in a comparison.
    if (list.contains(key))
      for (const auto& r : list[key]) out.push_back(r.value(id, ""));
    return out;
  }
  static bool Has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }

  RealHost host_;
  std::string password_, token_;
};

TEST_F(EventsE2E, WritesSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(SignIn());

  // ---- The pickers offer the root's service nodes and labels.
  ojson nodes = ExpectSuccess(Send("GET", "/user/nodes"));
  // One node out of the two seeded: node-branch-1 belongs to the other root and must not be
  // offered.
  ASSERT_EQ(nodes["nodes"].size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes["nodes"][0].value("nodeId", ""), "node-hq-1");
  ojson labels = ExpectSuccess(Send("GET", "/user/labels"));
  ASSERT_EQ(labels["labels"].size(), 1u) << labels.dump();
  EXPECT_EQ(labels["labels"][0].value("labelId", ""), "lbl-hq");

  // ---- Event rules: the root's built-in rules are there; create, list, update, enable, delete.
  ojson rules = Call("GET", "/event/rules");
  const auto builtins = Ids(rules, "rules", "ruleId");
  EXPECT_EQ(builtins, (std::vector<std::string>{"builtin-net-hq-1", "builtin-net-hq-2"})) << rules.dump();
  EXPECT_EQ(rules["rules"][0].value("builtin", false), true);

  // The name has blanks at both ends and rootId names the other root. The reply must carry the
  // trimmed name and net-hq, so the root comes from the signed-in account and not from the
  // request.
  ojson rule = Call("POST", "/event/rules",
                    {{"rule", {{"name", " tamper on the gateway "}, {"item", "torvane.tamper"}, {"devices", "nodes"},
                               {"nodeIds", {"node-hq-1"}}, {"rootId", "net-branch"}, {"level", "high"}}}});
  const std::string ruleId = rule.value("ruleId", "");
  ASSERT_FALSE(ruleId.empty()) << rule.dump();
  EXPECT_EQ(rule.value("rootId", ""), "net-hq");
  EXPECT_EQ(rule.value("name", ""), "tamper on the gateway");
  EXPECT_EQ(rule["nodeNames"], ojson::array({"hq-gateway"}));
  ojson doomedRule = Call("POST", "/event/rules", {{"rule", {{"name", "short lived"}, {"item", "torvane.scan"}}}});
  EXPECT_TRUE(Has(Ids(Call("GET", "/event/rules"), "rules", "ruleId"), ruleId));

  // The update sends back the whole record from the create reply with one field changed, so the
  // other fields, such as the level, are part of the request.
  rule["name"] = "tamper watch";
  Call("PUT", "/event/rules", {{"rule", rule}});
  EXPECT_EQ(Call("PUT", "/event/rules/status", {{"ruleId", ruleId}, {"enable", true}}), ojson::object());
  EXPECT_EQ(Call("DELETE", "/event/rules/" + doomedRule.value("ruleId", "")), ojson::object());
  // A deleted rule is answered with status 200 and an error code, so the refusal has to be read
  // from the code and not from the status.
  ExpectError(Send("GET", "/event/rules/" + doomedRule.value("ruleId", "")),
              {200, "shared.resource.not_found", {{"ruleId", doomedRule.value("ruleId", "")}}});
  // A rule naming another root's node is refused.
  ExpectError(Send("POST", "/event/rules",
                   ojson{{"rule", {{"name", "x"}, {"devices", "nodes"}, {"nodeIds", {"node-branch-1"}}}}}.dump()),
              {200, "shared.resource.not_found", {{"nodeId", "node-branch-1"}},
               "node \"node-branch-1\" does not run Torvane in this root"});

  // ---- Contact groups and notification rules.
  ojson group = Call("POST", "/alert-response/contact-group",
                     {{"group", {{"name", "security team"}, {"to", {{"lead", "lead@hq.example"}}}}}});
  const std::string groupId = group.value("groupId", "");
  ASSERT_FALSE(groupId.empty()) << group.dump();
  EXPECT_EQ(group.value("service", ""), "torvane");
  group["name"] = "security on-call";
  // The group was created without cc, so this also tests adding a field by update; it is read
  // again after the restart.
  group["cc"] = {{"desk", "desk@hq.example"}};
  Call("PUT", "/alert-response/contact-group", {{"group", group}});
  ojson doomedGroup = Call("POST", "/alert-response/contact-group", {{"group", {{"name", "temporary"}}}});
  EXPECT_EQ(Call("DELETE", "/alert-response/contact-group/" + doomedGroup.value("groupId", "")), ojson::object());

  // This rule refers to the event rule and the contact group by the ids returned above, so both
  // must be created before it.
  ojson notify = Call("POST", "/alert-response/notify/rule",
                      {{"rule", {{"name", "page on tamper"}, {"ruleIds", {ruleId}}, {"contactGroupIds", {groupId}},
                                 {"cooldownSeconds", 300}, {"sendOn", {"open"}}}}});
  const std::string notifyId = notify.value("notifyRuleId", "");
  ASSERT_FALSE(notifyId.empty()) << notify.dump();
  EXPECT_EQ(notify.value("cooldownSeconds", ""), "300");  // 64-bit integers as decimal texts
  notify["name"] = "page the on-call";
  Call("PUT", "/alert-response/notify/rule", {{"rule", notify}});
  EXPECT_EQ(Call("PUT", "/alert-response/notify/rule/status", {{"notifyRuleId", notifyId}, {"enable", true}}),
            ojson::object());
  ojson doomedNotify = Call("POST", "/alert-response/notify/rule", {{"rule", {{"name", "temporary"}}}});
  EXPECT_EQ(Call("DELETE", "/alert-response/notify/rule/" + doomedNotify.value("notifyRuleId", "")), ojson::object());
  // The list must hold exactly this one rule, which also shows that the temporary one is gone.
  EXPECT_EQ(Ids(Call("GET", "/alert-response/notify/rule"), "rules", "notifyRuleId"), std::vector<std::string>{notifyId});

  // ---- Incidents: the seeded one of this root is resolved; the other root's is not found.
  ojson incidents = Call("GET", "/event/incidents");
  EXPECT_EQ(Ids(incidents, "incidents", "incidentId"), std::vector<std::string>{"inc-hq-1"}) << incidents.dump();
  ojson resolved = Call("POST", "/event/incidents/inc-hq-1/resolve");
  EXPECT_EQ(resolved.value("state", ""), "resolved");
  // Another root's incident gets the same not-found code as a deleted record, although it exists
  // in the seed.
  ExpectError(Send("POST", "/event/incidents/inc-branch-1/resolve", "{}"),
              {200, "shared.resource.not_found", {{"incidentId", "inc-branch-1"}}});

  // ---- Deliveries of the last day.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Times are in milliseconds: the window opens 24 * 3600 * 1000 = 86400000 before now and closes
  // one minute after it. The seeded delivery, 59 minutes old, lies well inside.
  ojson range = {{"startTime", now - 24 * 3600 * 1000LL}, {"endTime", now + 60000}};
  ojson deliveries = Call("GET", "/alert-response/deliveries", range);
  EXPECT_EQ(Ids(deliveries, "deliveries", "deliveryId"), std::vector<std::string>{"dlv-hq-1"}) << deliveries.dump();
  // An empty object has neither bound, and the list is refused instead of falling back to a
  // default range.
  ExpectError(Send("GET", "/alert-response/deliveries", "{}"),
              {200, "shared.request.required_field_missing", {{"field", "startTime/endTime"}},
               "a delivery list needs a time range"});

  // ---- Stop, start again on the same data folder, and find everything as it was left.
  ASSERT_EQ(host_.Restart(), "");
  // A new token is fetched for the restarted host, with the same password as before.
  ASSERT_NO_FATAL_FAILURE(SignIn());

  ojson after = Call("GET", "/event/rules");
  // The comparison covers order and number: the built-in rules must not appear twice after a
  // second start, and the deleted rule must not return.
  EXPECT_EQ(Ids(after, "rules", "ruleId"), (std::vector<std::string>{"builtin-net-hq-1", "builtin-net-hq-2", ruleId}))
      << after.dump();
  ojson kept = Call("GET", "/event/rules/" + ruleId);
  // The name came from the update and the enabled flag from the separate status route, so both
  // kinds of write must have been stored.
  EXPECT_EQ(kept.value("name", ""), "tamper watch");
  EXPECT_EQ(kept.value("enable", false), true);
  EXPECT_EQ(kept.value("level", ""), "high");

  ojson notifyAfter = Call("GET", "/alert-response/notify/rule");
  ASSERT_EQ(Ids(notifyAfter, "rules", "notifyRuleId"), std::vector<std::string>{notifyId});
  EXPECT_EQ(notifyAfter["rules"][0].value("name", ""), "page the on-call");
  EXPECT_EQ(notifyAfter["rules"][0].value("enable", false), true);
  // The link to the contact group must survive as well, with the id it had before the restart.
  EXPECT_EQ(notifyAfter["rules"][0]["contactGroupIds"], ojson::array({groupId}));

  ojson groupsAfter = Call("GET", "/alert-response/contact-group");
  ASSERT_EQ(Ids(groupsAfter, "groups", "groupId"), std::vector<std::string>{groupId});
  EXPECT_EQ(groupsAfter["groups"][0].value("name", ""), "security on-call");
  EXPECT_EQ(groupsAfter["groups"][0]["cc"], ojson({{"desk", "desk@hq.example"}}));

  ojson incident = Call("GET", "/event/incidents/inc-hq-1");
  EXPECT_EQ(incident.value("state", ""), "resolved");
  // The two defaults differ so that an end time missing from both replies compares an empty string
  // with a question mark and fails.
  EXPECT_EQ(incident.value("endTime", ""), resolved.value("endTime", "?"));
  EXPECT_EQ(Ids(Call("GET", "/alert-response/deliveries", range), "deliveries", "deliveryId"),
            std::vector<std::string>{"dlv-hq-1"});
  // The host must also end with exit status 0 when asked to stop; its log is printed if it does
  // not.
  EXPECT_EQ(host_.Stop(), 0) << host_.Log();
}

}  // namespace
