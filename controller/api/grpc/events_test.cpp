// The event and notification operations over the stand-in platform and the
// host's identity service, called as the server calls them: real sign-ins
// (service administrator, network administrators of roots A and B, a viewer
// of A), real sessions through the Master, records in the SQLite event store.
// Errors are checked for their code, meta and reason, in the order the
// operations check them; the confinement tests make sure that what belongs
// to root B is neither shown nor changed from root A.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "controller/api/grpc/events.hpp"
#include "controller/api/grpc/server.hpp"
#include "controller/server/master_identity.hpp"
#include "errors/error.hpp"
#include "tests/kit/stand_in_master.hpp"

namespace torvane::grpcapi {
namespace {

using quor::Err;

// Whether a family serves the method of this short name ("EventRuleList"),
// read off the method table and the family's Serves.
template <class Family>
bool familyServes(std::string_view name) {
  // The fold walks the whole method table at compile-time indices, because Serves takes the
  // method's id as a template argument and so cannot be given one found at run time. A name counts
  // only when it matches a table entry exactly and the family serves that entry. "LogQuery" is
  // therefore false for the event family, and so are "" and the wrongly cased "eventRuleList".
  return [name]<std::size_t... I>(std::index_sequence<I...>) {
    return ((schema::kMethods[I].name == name && Family::template Serves<schema::kMethods[I].id>()) || ...);
  }(std::make_index_sequence<schema::kMethodCount>{});
}

// The tests count on these exact rows. nA2 lies in root A but lacks the service, while nB1 has the
// service but lies in root B, so each is refused for a different reason. lP names no root and so
// stands for a platform label. iAq is the one incident in the "quor" namespace. The ages give the
// newest-first order: iAq at 20 minutes comes before iA at 30.
constexpr const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: rA, name: Alpha, default: true}
  - {id: rA-sub, name: Alpha lab, parent: rA}
  - {id: rB, name: Beta}
nodes:
  - {id: nA1, name: alpha-one, network: rA, torvane: true, state: 3}
  - {id: nA2, name: alpha-two, network: rA, torvane: false, state: 7}
  - {id: nB1, name: beta-one, network: rB, torvane: true, state: 2}
labels:
  - {id: lA, name: core, root: rA}
  - {id: lB, name: edge, root: rB}
  - {id: lP, name: everywhere}
incidents:
  - {id: iA, root: rA, node: nA1, rule: ruleA, rule_name: tamper, item: torvane.tamper, level: high, state: firing, minutes_ago: 30}
  - {id: iAq, root: rA, node: nA1, service: quor, rule_name: offline, item: quor.node, level: low, state: firing, minutes_ago: 20}
  - {id: iB, root: rB, node: nB1, rule_name: tamper, item: torvane.tamper, level: high, state: firing, minutes_ago: 10}
deliveries:
  - {id: dA, root: rA, rule: nrA, rule_name: mail ops, incidents: [iA], minutes_ago: 25, mails: [{to: [ops@a.example], status: sent}]}
  - {id: dB, root: rB, rule: nrB, rule_name: mail beta, incidents: [iB], minutes_ago: 5}
admin:
  username: admin
  password: admin-Pass-1
accounts:
  - {username: neta, password: neta-Pass-1, role: networkAdmin, root: rA}
  - {username: viewa, password: viewa-Pass-1, role: viewer, root: rA}
  - {username: netb, password: netb-Pass-1, role: networkAdmin, root: rB}
)";

// What a handler answered: the coded error's parts, or nothing.
struct Outcome {
  // Empty means the handler succeeded; an error that carries no errors::Error shows up as "(not
  // coded)".
  std::string code;
  std::map<std::string, std::string> meta;
  std::string reason;
  // All three parts take part in the comparison. An expectation written without a reason therefore
  // also demands that the handler gives none: Fails("shared.resource.not_found", {{"ruleId",
  // "nope"}}) does not match the same code and meta with a text added.
  bool operator==(const Outcome&) const = default;
};

// Turns a handler's answer into something comparable. An Err that tests false is success and gives
// the empty Outcome, the same value Ok() builds. An error that is not coded keeps its text as the
// reason, so a failed comparison still shows what went wrong.
Outcome OutcomeOf(const Err& e) {
  if (!e) return {};
  auto rec = e.As<errors::Error>();
  if (!rec) return {"(not coded)", {}, e.Text()};
  return {rec->Code, rec->Meta, rec->Reason};
}

// GoogleTest prints both sides of a failed comparison through this operator. Success reads as {ok
// meta={} reason=""}, and a refusal as, for example, {shared.request.param_overflow
// meta={field=name,} reason="..."}.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{" << (o.code.empty() ? "ok" : o.code) << " meta={";
  for (const auto& [k, v] : o.meta) os << k << "=" << v << ",";
  return os << "} reason=\"" << o.reason << "\"}";
}

Outcome Ok() { return {}; }
// The defaults are compared too, not ignored: leaving out meta or reason states that the handler
// must leave them empty.
Outcome Fails(std::string code, std::map<std::string, std::string> meta = {}, std::string reason = "") {
  return {std::move(code), std::move(meta), std::move(reason)};
}

// Each test runs on its own freshly built platform, master and accounts, so what one test writes
// is not seen by the next. Tests call the handlers directly with a Caller's context, and use
// platform_ both to plant records that no handler would accept from that caller and to check what
// was really stored.
class EventsTest : public testkit::StandInMaster {
 protected:
  void SetUp() override {
    Build(kSeed, {.seed_accounts = true, .start = false});
    // A fatal assertion inside Build leaves only Build, not this function, so the failure has to
    // be asked for here. Without the return, the lines below would go on with a master that may
    // not have been built.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(master_->RefreshSuperService());
    // The cases in which the administrator writes the platform scope rest on this standing. One
    // test takes it away again to see the same calls refused.
    ASSERT_TRUE(master_->IsSuperService());
    // ASSERT_FALSE on an Err passes when there is no error. The built-in rules must be there
    // before any test runs, since the listing test counts them and addresses one of them as
    // "builtin-rA-1".
    ASSERT_FALSE(platform_->InstallBuiltinRules(controllerCatalogRules()));

    // The audit callback writes each record as root:kind:rows, for example "rA:incident:1200", so
    // tests can compare the whole trail as strings. It captures this and appends to exports_,
    // which ties the handlers' life to the fixture's.
    handlers_ = std::make_unique<EventHandlers>(
        EventDeps{masterSessionSource(master_), platform_, [this](const Session& s, std::string_view kind, int64_t rows) {
                    exports_.push_back(s.rootID + ":" + std::string(kind) + ":" + std::to_string(rows));
                  }});
    admin = SignIn("admin", "admin-Pass-1");
    // Needs the administrator's tokens, so it has to follow that sign-in. The result is the same
    // person acting in root B; the tests go on using admin itself for root A.
    adminB = SwitchRoot(admin, "rB");
    netA = SignIn("neta", "neta-Pass-1");
    viewA = SignIn("viewa", "viewa-Pass-1");
    netB = SignIn("netb", "netb-Pass-1");
  }

  void TearDown() override {
    // The handlers hold shared pointers to the platform and a session source over the master, so
    // they are let go before the base class takes those down. This also drops the audit callback
    // before exports_ is destroyed; as handlers_ is declared earlier, member destruction alone
    // would do it the other way round.
    handlers_.reset();
    StandInMaster::TearDown();
  }

  // Two built-in rules, as the service's catalogue defines them.
  static std::vector<quor::EventRule> controllerCatalogRules() {
    // The order counts: the listing test expects "security scan alert" as the first rule of the
    // root.
    quor::EventRule a, b;
    a.Name = "security scan alert";
    a.Item = "torvane.scan";
    b.Name = "config tamper alert";
    b.Item = "torvane.tamper";
    return {a, b};
  }

  // The context is what a handler is called with. The token set is kept next to it because
  // changing the active root takes the refresh token as well as the access token.
  struct Caller {
    CallContext ctx;
    quor::TokenSet tokens;
  };

  // Signs in through the two steps of the real flow: the first yields a flow token for the user
  // name, the second trades it and the password for tokens. A function that returns a value cannot
  // use ASSERT, so a failure is recorded with EXPECT and an empty Caller comes back. Its calls are
  // then refused with "empty authorization".
  Caller SignIn(const std::string& user, const std::string& password) {
    auto init = master_->Identity()->FlowInit({.Method = "username_password", .Username = user});
    EXPECT_TRUE(init.ok()) << (init.ok() ? "" : init.error().Text());
    if (!init.ok()) return {};
    auto done = master_->IAMInstance()->AuthFlowVerify({.FlowToken = init->FlowToken, .Password = password});
    EXPECT_TRUE(done.ok() && done->Step.Tokens) << (done.ok() ? "no token" : done.error().Text());
    // A verification can succeed and still carry no tokens, so both are checked before the tokens
    // are read.
    if (!done.ok() || !done->Step.Tokens) return {};
    Caller c;
    c.tokens = *done->Step.Tokens;
    c.ctx.authorization = {c.tokens.AccessToken};
    return c;
  }

  // Leaves the caller passed in unchanged and returns a second one with the new token pair. The
  // target root travels as encoded claims, so the handlers learn the active root from the session
  // and not from a request field.
  Caller SwitchRoot(const Caller& c, const std::string& root) {
    auto claims = user::EncodeActiveRootClaims(root);
    EXPECT_TRUE(claims.ok());
    auto pair = master_->Identity()->SwitchActiveRoot(c.tokens.AccessToken, c.tokens.RefreshToken, *claims);
    EXPECT_TRUE(pair.ok()) << (pair.ok() ? "" : pair.error().Text());
    Caller out;
    if (!pair.ok()) return out;
    out.tokens = *pair;
    out.ctx.authorization = {pair->AccessToken};
    return out;
  }

  // A rule stored straight in the platform (as another root's administrator would have).
  quor::EventRule PutRule(const std::string& root, const std::string& name, const std::string& service = "") {
    quor::EventRule r;
    r.Name = name;
    r.RootID = root;
    // An empty root makes a platform rule. The scope is set to agree with it, since this path goes
    // straight to the platform and skips the handlers' normalisation.
    r.Scope = root.empty() ? "platform" : "root";
    r.Service = service;
    r.Item = "torvane.tamper";
    auto stored = platform_->CreateEventRule(r);
    EXPECT_TRUE(stored.ok());
    // The stored copy is returned because it carries the identifier the tests go on to use; the
    // local r has none.
    return stored.ok() ? *stored : r;
  }
  // Platform-wide notification rules are marked by the root "platform", where PutRule uses an
  // empty root for event rules.
  quor::NotifyRule PutNotifyRule(const std::string& root, const std::string& name) {
    quor::NotifyRule r;
    r.Name = name;
    r.RootID = root;
    auto stored = platform_->CreateNotifyRule(r);
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? *stored : r;
  }
  quor::ContactGroup PutGroup(const std::string& root, const std::string& name) {
    quor::ContactGroup g;
    g.Name = name;
    g.RootID = root;
    g.To = {{"ops", "ops@" + root + ".example"}};
    auto stored = platform_->CreateContactGroup(g);
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? *stored : g;
  }

  std::unique_ptr<EventHandlers> handlers_;
  // One entry per audit record, in the order the exports ran.
  std::vector<std::string> exports_;
  Caller admin, adminB, netA, viewA, netB;
  Caller nobody;  // no token at all
};

::master::EvRuleRequest RuleReq(std::function<void(::master::EvRule&)> edit) {
  ::master::EvRuleRequest req;
  // Starts from a rule that passes every check, so a case states only what it changes. The edit
  // runs last and can blank the defaults again, as the cases about a missing name do.
  auto* r = req.mutable_rule();
  r->set_name("a rule");
  r->set_item("torvane.tamper");
  edit(*r);
  return req;
}

// ---- Session and point: every operation, before anything else ----------------------------

TEST_F(EventsTest, EveryOperationResolvesTheSessionThenItsPoint) {
  // One row per operation: the permission point it must ask for, whether a viewer has that point,
  // and a call with an empty request.
  struct Row {
    const char* rpc;
    const char* point;
    bool viewerHoldsIt;
    std::function<Err(const CallContext&)> call;
  };
  auto& h = *handlers_;
  ::master::Empty empty;
  // The requests are empty on purpose. A write that looked at its fields before the session or the
  // point would answer with a missing field instead of the refusal expected below.
  const std::vector<Row> rows = {
      {"NodeChooser", "node.read", true, [&](auto& c) { ::master::User_ChooserNodes o; return h.NodeChooser(c, empty, o); }},
      {"LabelChooser", "node.read", true, [&](auto& c) { ::master::User_ChooserLabels o; return h.LabelChooser(c, empty, o); }},
      {"EventRuleList", "event.read", true, [&](auto& c) { ::master::EvRuleList o; return h.EventRuleList(c, {}, o); }},
      {"EventRuleGet", "event.read", true, [&](auto& c) { ::master::EvRule o; return h.EventRuleGet(c, {}, o); }},
      {"EventRuleCreate", "event.write", false, [&](auto& c) { ::master::EvRule o; return h.EventRuleCreate(c, {}, o); }},
      {"EventRuleUpdate", "event.write", false, [&](auto& c) { ::master::EvRule o; return h.EventRuleUpdate(c, {}, o); }},
      {"EventRuleDelete", "event.write", false, [&](auto& c) { ::master::Empty o; return h.EventRuleDelete(c, {}, o); }},
      {"EventRuleEnable", "event.write", false, [&](auto& c) { ::master::Empty o; return h.EventRuleEnable(c, {}, o); }},
      {"EventIncidentList", "event.read", true, [&](auto& c) { ::master::EvIncidentList o; return h.EventIncidentList(c, {}, o); }},
      {"EventIncidentGet", "event.read", true, [&](auto& c) { ::master::EvIncident o; return h.EventIncidentGet(c, {}, o); }},
      {"EventIncidentResolve", "event.write", false, [&](auto& c) { ::master::EvIncident o; return h.EventIncidentResolve(c, {}, o); }},
      {"EventIncidentExport", "event.export", false, [&](auto& c) { ::master::EvIncidentExportResult o; return h.EventIncidentExport(c, {}, o); }},
      {"DeliveryList", "notify.read", true, [&](auto& c) { ::master::EvDeliveryList o; return h.DeliveryList(c, {}, o); }},
      {"NotifyRuleList", "notify.read", true, [&](auto& c) { ::master::EvNotifyRuleList o; return h.NotifyRuleList(c, {}, o); }},
      {"NotifyRuleCreate", "notify.write", false, [&](auto& c) { ::master::EvNotifyRule o; return h.NotifyRuleCreate(c, {}, o); }},
      {"NotifyRuleUpdate", "notify.write", false, [&](auto& c) { ::master::EvNotifyRule o; return h.NotifyRuleUpdate(c, {}, o); }},
      {"NotifyRuleDelete", "notify.write", false, [&](auto& c) { ::master::Empty o; return h.NotifyRuleDelete(c, {}, o); }},
      {"NotifyRuleEnable", "notify.write", false, [&](auto& c) { ::master::Empty o; return h.NotifyRuleEnable(c, {}, o); }},
      {"ContactGroupList", "notify.read", true, [&](auto& c) { ::master::EvContactGroupList o; return h.ContactGroupList(c, {}, o); }},
      {"ContactGroupCreate", "notify.write", false, [&](auto& c) { ::master::EvContactGroup o; return h.ContactGroupCreate(c, {}, o); }},
      {"ContactGroupUpdate", "notify.write", false, [&](auto& c) { ::master::EvContactGroup o; return h.ContactGroupUpdate(c, {}, o); }},
      {"ContactGroupDelete", "notify.write", false, [&](auto& c) { ::master::Empty o; return h.ContactGroupDelete(c, {}, o); }},
  };
  // One row for each name in TORVANE_EVENT_METHODS. An operation added there needs a row here and
  // a count of 23.
  ASSERT_EQ(rows.size(), 22u);
  // Methods of other families, and names of none, are not these operations.
  for (const char* other : {"LogQuery", "AuthFlowInit", "ScanNow", "eventRuleList", ""})
    EXPECT_FALSE(familyServes<EventHandlers>(other)) << other;
  // Drops the calls made while the fixture was set up, so the check at the end of the test sees
  // only what these rows caused.
  platform_->ClearCalls();
  CallContext noMetadata;
  // A request without metadata and one with metadata but no authorization share a code and differ
  // in the reason, so the two are tried apart.
  noMetadata.hasMetadata = false;
  CallContext badToken;
  badToken.authorization = {"not-a-token"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rpc);
    EXPECT_TRUE(familyServes<EventHandlers>(row.rpc));
    EXPECT_EQ(OutcomeOf(row.call(noMetadata)),
              Fails("shared.auth.access_token_invalid", {}, "empty incoming metadata"));
    EXPECT_EQ(OutcomeOf(row.call(nobody.ctx)), Fails("shared.auth.access_token_invalid", {}, "empty authorization"));
    // rfind with position 0 matches only at the start, so this asks for the "shared.auth." prefix
    // and leaves open which refusal an unreadable token gets.
    EXPECT_EQ(OutcomeOf(row.call(badToken)).code.rfind("shared.auth.", 0), 0u) << OutcomeOf(row.call(badToken));
    Outcome viewer = OutcomeOf(row.call(viewA.ctx));
    // With an empty request a permitted viewer may still fail later, on a missing identifier for
    // instance. So the row asserts only that the answer is not the refusal of this point. Where
    // the viewer lacks the point, the refusal must match exactly.
    if (row.viewerHoldsIt) EXPECT_NE(viewer, Fails("shared.auth.permission_denied", {{"point", row.point}}));
    else EXPECT_EQ(viewer, Fails("shared.auth.permission_denied", {{"point", row.point}}));
  }
  // Nothing was written by any refused call.
  for (const char* write : {"CreateEventRule", "UpdateEventRule", "DeleteEventRule", "SetEventRuleEnable",
                            "ResolveIncident", "CreateNotifyRule", "UpdateNotifyRule", "DeleteNotifyRule",
                            "SetNotifyRuleEnable", "CreateContactGroup", "UpdateContactGroup", "DeleteContactGroup"})
    EXPECT_TRUE(platform_->CallsOf(write).empty()) << write;
  EXPECT_TRUE(exports_.empty());
}

// ---- Event rules ------------------------------------------------------------------------------

TEST_F(EventsTest, EventRuleWritesCheckScopeThenNameThenDevices) {
  struct Row {
    const char* name;
    Caller* who;
    ::master::EvRuleRequest req;
    Outcome want;
  };
  auto& h = *handlers_;
  // Several rows break two rules at once, and the expected answer shows which check runs first:
  // the blank name of the first row is not reported, because the scope is refused before it, and
  // the second row reports its blank name, not its missing label. A name of 129 characters is one
  // over the limit of 128. The control character's literal is split in two because "b" is a
  // hexadecimal digit and would otherwise be read as part of the escape.
  std::vector<Row> rows = {
      {"a network administrator may not write the platform scope", &netA,
       RuleReq([](auto& r) { r.set_scope("all_roots"); r.set_name(""); }),
       Fails("shared.auth.permission_denied", {{"point", "event.write"}})},
      {"the name comes after the scope", &netA, RuleReq([](auto& r) { r.set_name("  \t "); r.set_devices("label"); }),
       Fails("shared.request.required_field_missing", {{"field", "name"}}, "a name is required")},
      {"a name of 129 characters", &netA, RuleReq([](auto& r) { r.set_name(std::string(129, 'x')); }),
       Fails("shared.request.param_overflow", {{"field", "name"}}, "a name is at most 128 characters")},
      {"a control character", &netA, RuleReq([](auto& r) { r.set_name("a\x7f" "b"); }),
       Fails("shared.request.param_invalid", {{"field", "name"}}, "a name holds no control character")},
      {"a label rule needs its label", &netA, RuleReq([](auto& r) { r.set_devices("label"); }),
       Fails("shared.request.required_field_missing", {{"field", "labelId"}}, "a rule scoped by label needs a label")},
      {"another root's label", &netA, RuleReq([](auto& r) { r.set_devices("label"); r.set_label_id("lB"); }),
       Fails("shared.request.param_invalid", {{"field", "labelId"}}, "the label does not belong to this root")},
      {"a node without the service", &netA,
       RuleReq([](auto& r) { r.set_devices("nodes"); r.add_node_ids("nA1"); r.add_node_ids("nA2"); }),
       Fails("shared.resource.not_found", {{"nodeId", "nA2"}}, "node \"nA2\" does not run Torvane in this root")},
      {"another root's node", &netA, RuleReq([](auto& r) { r.set_devices("nodes"); r.add_node_ids("nB1"); }),
       Fails("shared.resource.not_found", {{"nodeId", "nB1"}}, "node \"nB1\" does not run Torvane in this root")},
      {"own label, platform label and own node pass", &netA,
       RuleReq([](auto& r) { r.set_devices("nodes"); r.add_node_ids("nA1"); }), Ok()},
      {"a platform label passes", &netA, RuleReq([](auto& r) { r.set_devices("label"); r.set_label_id("lP"); }), Ok()},
      {"the service administrator of the super service writes all roots", &admin,
       RuleReq([](auto& r) { r.set_scope("all_roots"); }), Ok()},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::master::EvRule out;
    // EXPECT lets the remaining rows run after a mismatch, and the trace names the row that
    // failed.
    EXPECT_EQ(OutcomeOf(h.EventRuleCreate(row.who->ctx, row.req, out)), row.want);
  }

  // Update: the scope first, then the identifier, then the name, then ownership.
  ::master::EvRule out;
  // The request has no identifier either, so the refusal shows that the scope on the wire is
  // judged before the identifier.
  EXPECT_EQ(OutcomeOf(h.EventRuleUpdate(netA.ctx, RuleReq([](auto& r) { r.set_scope("platform"); }), out)),
            Fails("shared.auth.permission_denied", {{"point", "event.write"}}));
  // Both the identifier and the name are missing here; the identifier is the one reported.
  EXPECT_EQ(OutcomeOf(h.EventRuleUpdate(netA.ctx, RuleReq([](auto& r) { r.set_name(""); }), out)),
            Fails("shared.request.required_field_missing", {{"field", "ruleId"}}));
  // The identifier is unknown and the name blank. The answer about the name shows that a request
  // is checked in full before the platform is asked who owns the rule.
  EXPECT_EQ(OutcomeOf(h.EventRuleUpdate(netA.ctx, RuleReq([](auto& r) { r.set_rule_id("nope"); r.set_name(""); }), out)),
            Fails("shared.request.required_field_missing", {{"field", "name"}}, "a name is required"));
  EXPECT_EQ(OutcomeOf(h.EventRuleUpdate(netA.ctx, RuleReq([](auto& r) { r.set_rule_id("nope"); }), out)),
            Fails("shared.resource.not_found", {{"ruleId", "nope"}}));
  quor::EventRule platformRule = PutRule("", "everywhere");
  // This request names no platform scope, so the refusal comes from the stored rule. A platform
  // rule answers as forbidden, whereas a rule of another root answers as missing.
  EXPECT_EQ(OutcomeOf(h.EventRuleUpdate(netA.ctx, RuleReq([&](auto& r) { r.set_rule_id(platformRule.ID); }), out)),
            Fails("shared.auth.permission_denied", {{"point", "event.write"}}));

  // On a service that is not the platform's super service even the administrator is refused, with the reason.
  platform_->SetServices({{"torvane", {}, false}});
  // The new service list changes only the platform's side; the refresh has to follow it before the
  // administrator's calls below are made.
  ASSERT_FALSE(master_->RefreshSuperService());
  // The reason is part of the expected answer here, while the network administrator's refusal for
  // the same point at the top of this test has none.
  EXPECT_EQ(OutcomeOf(h.EventRuleCreate(admin.ctx, RuleReq([](auto& r) { r.set_scope("platform"); }), out)),
            Fails("shared.auth.permission_denied", {{"point", "event.write"}}, "the service is not super"));
  ::master::EvRuleID platformID;
  platformID.set_rule_id(platformRule.ID);
  ::master::Empty none;
  // A delete carries only an identifier, so the platform scope can be known only from the stored
  // rule. The refusal shows that deleting is held to the same condition as creating.
  EXPECT_EQ(OutcomeOf(h.EventRuleDelete(admin.ctx, platformID, none)),
            Fails("shared.auth.permission_denied", {{"point", "event.write"}}, "the service is not super"));
}

TEST_F(EventsTest, EventRulesAreNormalisedStoredAndShownWithRights) {
  auto& h = *handlers_;
  // A root rule with a foreign root and identifier is filed under the caller's root with a new identifier.
  ::master::EvRule created;
  // Sends values the caller has no say in (identifier, root, scope, built-in flag) along with
  // values that must survive. The assertions below separate the two groups.
  auto req = RuleReq([](auto& r) {
    r.set_rule_id("chosen");
    r.set_root_id("rB");
    r.set_scope("whatever");
    r.set_service("torvane");
    r.set_name("  tamper watch  ");
    r.set_devices("nodes");
    r.add_node_ids("nA1");
    r.set_builtin(true);
    r.set_resolve_after_seconds(90);
    auto* c = r.add_conditions();
    c->set_mode("threshold");
    c->set_window_seconds(300);
  });
  ASSERT_EQ(OutcomeOf(h.EventRuleCreate(netA.ctx, req, created)), Ok());
  EXPECT_NE(created.rule_id(), "chosen");
  EXPECT_FALSE(created.rule_id().empty());
  EXPECT_EQ(created.root_id(), "rA");
  EXPECT_EQ(created.scope(), "root");
  // The service's own namespace is shown as an empty string on event rules, although the request
  // said "torvane". Notification rules and contact groups show "torvane" instead.
  EXPECT_EQ(created.service(), "");
  EXPECT_EQ(created.name(), "tamper watch");
  EXPECT_FALSE(created.builtin());
  EXPECT_EQ(created.root_name(), "Alpha");
  // The request held only the identifier nA1; the name is looked up when the answer is built.
  ASSERT_EQ(created.node_names_size(), 1);
  EXPECT_EQ(created.node_names(0), "alpha-one");
  // Durations travel as whole seconds, so 90 must come back as 90 after being turned into a
  // platform duration and back.
  EXPECT_EQ(created.resolve_after_seconds(), 90);
  EXPECT_EQ(created.conditions(0).window_seconds(), 300);
  EXPECT_TRUE(created.can_update());
  EXPECT_TRUE(created.can_delete());

  // A "quor" rule keeps the identifier the caller chose; a second create with it is refused by the platform.
  ::master::EvRule quor;
  // The request sets no name, so the rule is stored as "a rule" with the item "torvane.tamper".
  // The keyword search further down relies on that.
  auto quorReq = RuleReq([](auto& r) { r.set_service("quor"); r.set_rule_id("quor-offline"); });
  ASSERT_EQ(OutcomeOf(h.EventRuleCreate(netA.ctx, quorReq, quor)), Ok());
  EXPECT_EQ(quor.rule_id(), "quor-offline");
  EXPECT_EQ(quor.service(), "quor");
  ::master::EvRule again;
  // The second attempt comes from root B, so identifiers are unique across roots and not per root.
  // The read that follows makes sure the refused create did not take the rule over from root A.
  EXPECT_EQ(OutcomeOf(h.EventRuleCreate(netB.ctx, quorReq, again)).code, "shared.resource.already_exists");
  auto kept = platform_->GetEventRule("quor-offline");
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->RootID, "rA");

  // Listing: the root's rules (the built-in ones first) with rights per reader.
  ::master::EvRuleListRequest list;
  ::master::EvRuleList rulesA;
  ASSERT_EQ(OutcomeOf(h.EventRuleList(viewA.ctx, list, rulesA)), Ok());
  // Two built-in rules, "tamper watch" and "quor-offline".
  EXPECT_EQ(rulesA.total(), 4);
  ASSERT_EQ(rulesA.rules_size(), 4);
  EXPECT_TRUE(rulesA.rules(0).builtin());
  EXPECT_EQ(rulesA.rules(0).name(), "security scan alert");
  for (const auto& r : rulesA.rules()) {
    EXPECT_EQ(r.root_id(), "rA");
    EXPECT_FALSE(r.can_update()) << r.name();  // a viewer: no event.write, no root-write right
  }
  ::master::EvRuleList asAdmin;
  ASSERT_EQ(OutcomeOf(h.EventRuleList(netA.ctx, list, asAdmin)), Ok());
  // The same built-in rule is editable for an administrator but cannot be deleted, so the two
  // rights are worked out separately.
  EXPECT_TRUE(asAdmin.rules(0).can_update());
  EXPECT_FALSE(asAdmin.rules(0).can_delete());  // built in

  // Filters: the namespace, the enable state when given, the keyword, paging.
  list.set_service("quor");
  ::master::EvRuleList quorOnly;
  ASSERT_EQ(OutcomeOf(h.EventRuleList(netA.ctx, list, quorOnly)), Ok());
  ASSERT_EQ(quorOnly.total(), 1);
  list.set_service("other");
  // An unknown namespace is refused outright; an empty list would hide a mistyped filter.
  EXPECT_EQ(OutcomeOf(h.EventRuleList(netA.ctx, list, quorOnly)),
            Fails("shared.request.param_invalid", {{"field", "service"}}, "service \"other\" is not readable here"));
  list.clear_service();
  // The field has three states: unset means no filter, false means only disabled rules, true only
  // enabled ones. This is why it is cleared afterwards instead of being set back to false.
  list.set_enable(false);
  ::master::EvRuleList disabled;
  ASSERT_EQ(OutcomeOf(h.EventRuleList(netA.ctx, list, disabled)), Ok());
  EXPECT_EQ(disabled.total(), 4);  // every rule so far was created disabled
  list.clear_enable();
  // The search ignores case and looks at the name, not the item: "a rule" in the "quor" namespace
  // has the item "torvane.tamper" and is not among the two hits.
  list.set_keyword("TAMPER");
  list.mutable_page()->set_page(1);
  list.mutable_page()->set_page_size(1);
  ::master::EvRuleList keyword;
  ASSERT_EQ(OutcomeOf(h.EventRuleList(netA.ctx, list, keyword)), Ok());
  EXPECT_EQ(keyword.total(), 2);  // "config tamper alert" and "tamper watch"
  // The total counts all matches before paging, so it stays 2 while the page of size 1 holds a
  // single rule.
  EXPECT_EQ(keyword.rules_size(), 1);

  // Enable, update (the built-in flag and the create time stay), delete.
  ::master::EvRuleEnable on;
  on.set_rule_id(created.rule_id());
  on.set_enable(true);
  ::master::Empty none;
  ASSERT_EQ(OutcomeOf(h.EventRuleEnable(netA.ctx, on, none)), Ok());
  ::master::EvRuleID id;
  id.set_rule_id(created.rule_id());
  ::master::EvRule got;
  // Read back through a separate call, as the enable operation itself answers with an empty
  // message.
  ASSERT_EQ(OutcomeOf(h.EventRuleGet(viewA.ctx, id, got)), Ok());
  EXPECT_TRUE(got.enable());

  // Taken before the update, to have the original create time for the comparison below.
  auto builtin = platform_->GetEventRule("builtin-rA-1");
  ASSERT_TRUE(builtin.ok() && *builtin);
  ::master::EvRule updated;
  // The request does not mention the built-in flag, so the value on the wire is false. The update
  // has to take the flag from the stored rule; otherwise an edit would turn a built-in rule into
  // an ordinary one that can be deleted.
  auto upd = RuleReq([](auto& r) { r.set_rule_id("builtin-rA-1"); r.set_name("scan alert"); r.set_enable(true); });
  ASSERT_EQ(OutcomeOf(h.EventRuleUpdate(netA.ctx, upd, updated)), Ok());
  EXPECT_TRUE(updated.builtin());
  EXPECT_EQ(updated.name(), "scan alert");
  auto after = platform_->GetEventRule("builtin-rA-1");
  EXPECT_EQ((*after)->CreateTime, (*builtin)->CreateTime);
  EXPECT_TRUE((*after)->Builtin);

  ::master::EvRuleID builtinID;
  builtinID.set_rule_id("builtin-rA-1");
  // The point and the ownership are in order here, so it is the built-in flag alone that stops the
  // delete.
  EXPECT_EQ(OutcomeOf(h.EventRuleDelete(netA.ctx, builtinID, none)).code, host::kCodeBuiltinRule);
  ASSERT_EQ(OutcomeOf(h.EventRuleDelete(netA.ctx, id, none)), Ok());
  EXPECT_EQ(OutcomeOf(h.EventRuleGet(netA.ctx, id, got)), Fails("shared.resource.not_found", {{"ruleId", id.rule_id()}}));
}

TEST_F(EventsTest, PickersShowTheRootsServiceNodesAndLabels) {
  ::master::User_ChooserNodes nodes;
  ASSERT_EQ(OutcomeOf(handlers_->NodeChooser(viewA.ctx, {}, nodes)), Ok());
  ASSERT_EQ(nodes.nodes_size(), 1);  // nA2 does not run the service, nB1 is another root's
  EXPECT_EQ(nodes.nodes(0).node_id(), "nA1");
  EXPECT_EQ(nodes.nodes(0).name(), "alpha-one");
  // nA1 is seeded with state 3, which is shown as "maintenance".
  EXPECT_EQ(nodes.nodes(0).state(), "maintenance");
  // Calls the conversion directly, because the only node seeded with state 7 does not run the
  // service and never reaches the picker.
  EXPECT_EQ(nodeStateText(static_cast<quor::NodeState>(7)), "unknown");

  ::master::User_ChooserLabels labels;
  ASSERT_EQ(OutcomeOf(handlers_->LabelChooser(viewA.ctx, {}, labels)), Ok());
  ASSERT_EQ(labels.labels_size(), 2);
  EXPECT_EQ(labels.labels(0).label_id(), "lA");
  EXPECT_FALSE(labels.labels(0).platform());
  EXPECT_EQ(labels.labels(1).label_id(), "lP");
  // lP counts as a platform label because it has no root. lB belongs to root B and is left out,
  // which makes two labels out of three.
  EXPECT_TRUE(labels.labels(1).platform());
}

TEST_F(EventsTest, EventRulesOfRootBStayOutOfRootA) {
  auto& h = *handlers_;
  quor::EventRule b = PutRule("rB", "beta only");
  // Kept so that the enable flag can be compared after the refused calls, one of which tries to
  // switch the rule on.
  auto before = platform_->GetEventRule(b.ID);
  ::master::EvRuleID id;
  id.set_rule_id(b.ID);
  ::master::EvRuleEnable enable;
  enable.set_rule_id(b.ID);
  enable.set_enable(true);
  ::master::Empty none;
  ::master::EvRule out;
  // Names the identifier but gives no reason, so the answer for another root's rule is the same as
  // for one that does not exist.
  const Outcome missing = Fails("shared.resource.not_found", {{"ruleId", b.ID}});
  // The service administrator is included because that role could reach root B after a switch.
  // With root A active, the same answer is due to both callers.
  for (Caller* who : {&netA, &admin}) {
    EXPECT_EQ(OutcomeOf(h.EventRuleGet(who->ctx, id, out)), missing);
    EXPECT_EQ(OutcomeOf(h.EventRuleUpdate(who->ctx, RuleReq([&](auto& r) { r.set_rule_id(b.ID); }), out)), missing);
    EXPECT_EQ(OutcomeOf(h.EventRuleEnable(who->ctx, enable, none)), missing);
    EXPECT_EQ(OutcomeOf(h.EventRuleDelete(who->ctx, id, none)), missing);
    ::master::EvRuleList list;
    ASSERT_EQ(OutcomeOf(h.EventRuleList(who->ctx, {}, list)), Ok());
    for (const auto& r : list.rules()) EXPECT_NE(r.rule_id(), b.ID);
  }
  auto after = platform_->GetEventRule(b.ID);
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_EQ((*after)->Enable, (*before)->Enable);
  EXPECT_EQ((*after)->Name, "beta only");
  // Its own administrator, and the service administrator acting in root B, see it.
  EXPECT_EQ(OutcomeOf(h.EventRuleGet(netB.ctx, id, out)), Ok());
  // The same account as admin, now with root B active. What decides is the active root of the
  // session, not the account.
  EXPECT_EQ(OutcomeOf(h.EventRuleGet(adminB.ctx, id, out)), Ok());
  EXPECT_EQ(out.root_name(), "Beta");
}

// ---- Incidents and deliveries ------------------------------------------------------------------

TEST_F(EventsTest, IncidentsAreReadAndResolvedInTheActiveRootOnly) {
  auto& h = *handlers_;
  ::master::EvIncidentList list;
  ASSERT_EQ(OutcomeOf(h.EventIncidentList(viewA.ctx, {}, list)), Ok());
  ASSERT_EQ(list.total(), 2);
  // iAq began 20 minutes ago and iA 30. iB is newer than both but belongs to root B, so it must be
  // absent.
  EXPECT_EQ(list.incidents(0).incident_id(), "iAq");  // newest first
  for (const auto& i : list.incidents()) {
    EXPECT_EQ(i.root_name(), "Alpha");
    EXPECT_EQ(i.node_name(), "alpha-one");
    EXPECT_FALSE(i.can_update());
    EXPECT_FALSE(i.can_delete());  // a viewer has no root-write right
  }
  ::master::EvIncidentListRequest filter;
  // Of root A's two incidents only iA is high, since iAq is low; iB is high as well and must still
  // not appear.
  filter.add_levels("high");
  ::master::EvIncidentList high;
  ASSERT_EQ(OutcomeOf(h.EventIncidentList(netA.ctx, filter, high)), Ok());
  ASSERT_EQ(high.total(), 1);
  ASSERT_EQ(high.incidents_size(), 1);
  EXPECT_EQ(high.incidents(0).incident_id(), "iA");
  EXPECT_TRUE(high.incidents(0).can_delete());

  struct Row {
    const char* name;
    Caller* who;
    std::string incident;
    Outcome want;
  };
  // The rows share one store and their order matters. The administrator has to be refused on iAq
  // while it is still firing, before the network administrator's row resolves it. That refusal
  // names "can_root_write": the service's own incident iA needs only the event.write point, but
  // one in the platform's namespace needs the root-write right too.
  std::vector<Row> rows = {
      {"unknown", &netA, "nope", Fails("shared.resource.not_found", {{"incidentId", "nope"}})},
      {"another root's", &netA, "iB", Fails("shared.resource.not_found", {{"incidentId", "iB"}})},
      {"the platform's namespace needs the root-write right", &admin, "iAq",
       Fails("shared.auth.permission_denied", {{"point", "can_root_write"}})},
      {"a service administrator resolves the service's own", &admin, "iA", Ok()},
      {"a network administrator resolves the platform's", &netA, "iAq", Ok()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::master::EvIncidentID id;
    id.set_incident_id(row.incident);
    ::master::EvIncident out;
    EXPECT_EQ(OutcomeOf(h.EventIncidentResolve(row.who->ctx, id, out)), row.want);
    // A resolved incident must come back with an end time as well as the new state; while firing,
    // the end time is the zero time.
    if (row.want == Ok()) {
      EXPECT_EQ(out.state(), "resolved");
      EXPECT_GT(out.end_time(), 0);
    }
  }
  ::master::EvIncidentID b;
  b.set_incident_id("iB");
  ::master::EvIncident out;
  EXPECT_EQ(OutcomeOf(h.EventIncidentGet(netA.ctx, b, out)), Fails("shared.resource.not_found", {{"incidentId", "iB"}}));
  auto kept = platform_->GetIncident("iB");
  ASSERT_TRUE(kept.ok() && *kept);
  // The earlier attempt on iB was answered as missing. This confirms that nothing was changed
  // behind that answer.
  EXPECT_EQ((*kept)->State, "firing");
  EXPECT_TRUE((*kept)->EndTime.IsZero());
  EXPECT_EQ(OutcomeOf(h.EventIncidentGet(netB.ctx, b, out)), Ok());
  EXPECT_EQ(out.root_name(), "Beta");
}

TEST_F(EventsTest, DeliveriesNeedARangeOfAtMost92Days) {
  auto& h = *handlers_;
  // Read once, so every row measures from the same instant and "exactly 92 days" stays exact.
  const int64_t now = quor::Time::Now().ToUnixMilli();
  // Milliseconds in a day. The 64-bit type is needed because 92 days come to 7,948,800,000, more
  // than 32 bits can hold.
  const int64_t day = 24LL * 3600 * 1000;
  struct Row {
    const char* name;
    int64_t start, end;
    Outcome want;
  };
  // A bound of zero or below counts as missing, which is why -5 gets the same answer as no start
  // at all. The limit itself is allowed and one second more is not. A reversed range has a
  // negative length, stays under the limit and goes to the platform as it is.
  std::vector<Row> rows = {
      {"no end", now - day, 0,
       Fails("shared.request.required_field_missing", {{"field", "startTime/endTime"}}, "a delivery list needs a time range")},
      {"no start", -5, now,
       Fails("shared.request.required_field_missing", {{"field", "startTime/endTime"}}, "a delivery list needs a time range")},
      {"92 days and a second", now - 92 * day - 1000, now,
       Fails("shared.request.param_invalid", {{"field", "time range"}}, "at most 92 days")},
      {"exactly 92 days", now - 92 * day, now, Ok()},
      {"an end before the start is passed on", now, now - day, Ok()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::master::EvDeliveryListRequest req;
    req.set_start_time(row.start);
    req.set_end_time(row.end);
    ::master::EvDeliveryList out;
    EXPECT_EQ(OutcomeOf(h.DeliveryList(viewA.ctx, req, out)), row.want);
  }
  ::master::EvDeliveryListRequest req;
  req.set_start_time(now - day);
  // The end lies a day ahead, so dA, 25 minutes old, falls well inside the range.
  req.set_end_time(now + day);
  ::master::EvDeliveryList out;
  ASSERT_EQ(OutcomeOf(h.DeliveryList(viewA.ctx, req, out)), Ok());
  ASSERT_EQ(out.total(), 1);  // root B's delivery is not shown
  EXPECT_EQ(out.deliveries(0).delivery_id(), "dA");
  EXPECT_EQ(out.deliveries(0).notify_rule_name(), "mail ops");
  ASSERT_EQ(out.deliveries(0).mails_size(), 1);
  EXPECT_EQ(out.deliveries(0).mails(0).addresses(0), "ops@a.example");
  // nrB is root B's notification rule. Asking for it narrows root A's deliveries down to none and
  // does not open root B's.
  req.set_notify_rule_id("nrB");
  ASSERT_EQ(OutcomeOf(h.DeliveryList(viewA.ctx, req, out)), Ok());
  EXPECT_EQ(out.total(), 0);
}

// Adds helpers that plant many incidents in root A and watch how the export pages through them.
// The export tests look at the calls the platform received as well as at the content produced.
class IncidentExport : public EventsTest {
 protected:
  // `count` incidents of root A starting at 08:00 in a zone two hours ahead of UTC, a second apart.
  void Fill(int count) {
    const quor::Time base = quor::Time::Unix(1714521600 + 6 * 3600);  // 2024-05-01T06:00:00Z = 08:00+02:00
    std::vector<quor::Incident> all;
    for (int i = 0; i < count; ++i) {
      quor::Incident inc;
      inc.ID = "x" + std::to_string(i);
      inc.RootID = "rA";
      // Only the first incident has quotes and a comma in its name, enough to test CSV quoting.
      // The others have a name that needs none.
      inc.RuleName = i == 0 ? "say \"hi\", then" : "bulk";
      inc.NodeID = "nA1";
      inc.Level = "low";
      inc.Item = "bulk.item";
      inc.State = "firing";
      // Start times grow with the index, so the newest-first export begins with the highest number
      // and x0 comes last.
      inc.StartTime = base.Add(std::chrono::seconds(i));
      all.push_back(inc);
    }
    ASSERT_FALSE(platform_->events().SeedIncidents(all));
  }
  std::vector<int64_t> ExportOffsets() {
    // Picks the offset out of each recorded ListIncidents call; the third argument holds it as
    // text. The tests clear the recorded calls before exporting, so the list shows that export's
    // reads only.
    std::vector<int64_t> offsets;
    for (const auto& c : platform_->CallsOf("ListIncidents")) offsets.push_back(std::stoll(c.args[2]));
    return offsets;
  }
  ::master::EvIncidentExportRequest Bulk(const std::string& format) {
    ::master::EvIncidentExportRequest req;
    req.set_format(format);
    // Limits the export to the incidents Fill made, so the seeded iA and iAq do not upset the row
    // counts.
    req.mutable_filter()->add_items("bulk.item");
    req.mutable_filter()->mutable_page()->set_page(9);  // not read
    return req;
  }
};

TEST_F(IncidentExport, ReadsPagesOf500UpToTheTotal) {
  Fill(1200);
  platform_->ClearCalls();
  ::master::EvIncidentExportResult out;
  // The format is accepted with surrounding blanks and in any case.
  ASSERT_EQ(OutcomeOf(handlers_->EventIncidentExport(netA.ctx, Bulk(" JSONL "), out)), Ok());
  EXPECT_EQ(out.rows(), 1200);
  // 1200 rows are read as 500, 500 and 200. There is no fourth read at offset 1500, since the
  // total has been reached.
  EXPECT_EQ(ExportOffsets(), (std::vector<int64_t>{0, 500, 1000}));
  EXPECT_EQ(exports_, (std::vector<std::string>{"rA:incident:1200"}));
  // Newest first: the last one filled leads.
  std::string first = out.content().substr(0, out.content().find('\n'));
  // x1199 starts 1199 seconds after 06:00:00, which is 06:19:59. An incident that is still firing
  // is written with the zero time as its end. The whole line is compared, so the order of the keys
  // is fixed as well.
  EXPECT_EQ(first,
            "{\"incident_id\":\"x1199\",\"rule_name\":\"bulk\",\"node_id\":\"nA1\",\"level\":\"low\",\"item\":\"bulk.item\","
            "\"status\":\"firing\",\"start_time\":\"2024-05-01T06:19:59Z\",\"end_time\":\"0001-01-01T00:00:00Z\"}");
}

TEST_F(IncidentExport, StopsAtExactly10000Rows) {
  Fill(12000);
  platform_->ClearCalls();
  ::master::EvIncidentExportResult out;
  ASSERT_EQ(OutcomeOf(handlers_->EventIncidentExport(netA.ctx, Bulk("csv"), out)), Ok());
  // The 12000 matches are cut to the newest 10000, x11999 down to x2000.
  EXPECT_EQ(out.rows(), 10000);
  auto offsets = ExportOffsets();
  ASSERT_EQ(offsets.size(), 20u);  // the 20th page fills the 10000th row
  // Twenty pages of 500 make 10000, and the last of them starts at 19 times 500.
  EXPECT_EQ(offsets.back(), 9500);
  // No exported cell holds a line break, so counting newlines counts lines, and the last row ends
  // with one too.
  size_t lines = std::count(out.content().begin(), out.content().end(), '\n');
  EXPECT_EQ(lines, 10001u);  // the header and 10000 rows
  EXPECT_EQ(out.content().substr(0, out.content().find('\n')),
            "incident_id,rule_name,node_id,level,item,status,start_time,end_time");
  // The oldest (x0, 06:00:00Z, with a quoted name) is beyond the cut.
  EXPECT_EQ(out.content().find("x0,"), std::string::npos);
  // The audit record states the rows written, not the 12000 that matched.
  EXPECT_EQ(exports_, (std::vector<std::string>{"rA:incident:10000"}));
}

TEST_F(IncidentExport, WritesUTCTimesAndQuotesCells) {
  Fill(1);
  ::master::EvIncidentExportResult out;
  // An empty format means CSV.
  ASSERT_EQ(OutcomeOf(handlers_->EventIncidentExport(netA.ctx, Bulk(""), out)), Ok());
  // A cell with a comma or a quote is wrapped in quotes and its inner quotes are doubled; the
  // other cells stay bare. The zone of the start time is UTC, as the trailing Z shows.
  EXPECT_EQ(out.content(),
            "incident_id,rule_name,node_id,level,item,status,start_time,end_time\n"
            "x0,\"say \"\"hi\"\", then\",nA1,low,bulk.item,firing,2024-05-01T06:00:00Z,0001-01-01T00:00:00Z\n");
  ::master::EvIncidentExportRequest bad = Bulk("xml");
  EXPECT_EQ(OutcomeOf(handlers_->EventIncidentExport(netA.ctx, bad, out)),
            Fails("shared.request.param_invalid", {{"field", "format"}}, "format is csv or jsonl"));
  // A viewer may read but not export; a failing platform read ends the export without an audit record.
  EXPECT_EQ(OutcomeOf(handlers_->EventIncidentExport(viewA.ctx, Bulk(""), out)),
            Fails("shared.auth.permission_denied", {{"point", "event.export"}}));
  // The successful export above left a record, which has to go before the check that a failed one
  // leaves none.
  exports_.clear();
  // Only the next ListIncidents call fails. Its text must come through as the reason of the
  // export's error.
  platform_->FailOnce("ListIncidents", quor::MakeError("store is down"));
  EXPECT_EQ(OutcomeOf(handlers_->EventIncidentExport(netA.ctx, Bulk(""), out)).reason, "store is down");
  EXPECT_TRUE(exports_.empty());
}

TEST_F(EventsTest, ListTotalsAreCappedAt10000) {
  // One more than the cap, so an uncapped total would show as at least 10001. They belong to root
  // B because netB does the reading.
  std::vector<quor::Incident> all(10001);
  for (size_t i = 0; i < all.size(); ++i) {
    all[i].ID = "c" + std::to_string(i);
    all[i].RootID = "rB";
  }
  ASSERT_FALSE(platform_->events().SeedIncidents(all));
  ::master::EvIncidentList list;
  ASSERT_EQ(OutcomeOf(handlers_->EventIncidentList(netB.ctx, {}, list)), Ok());
  EXPECT_EQ(list.total(), 10000);
  // No page was asked for, so the default page size of 20 applies; the cap on the total has no
  // bearing on it.
  EXPECT_EQ(list.incidents_size(), 20);
}

// ---- Notification rules and contact groups ---------------------------------------------------------

::master::EvNotifyRuleRequest NotifyReq(std::function<void(::master::EvNotifyRule&)> edit) {
  ::master::EvNotifyRuleRequest req;
  // A name is all a valid notification rule needs here, so each case adds just the field it is
  // about.
  req.mutable_rule()->set_name("page the team");
  edit(*req.mutable_rule());
  return req;
}

TEST_F(EventsTest, NotifyRuleWritesCheckInOrder) {
  auto& h = *handlers_;
  quor::EventRule ruleB = PutRule("rB", "beta rule");
  quor::ContactGroup groupB = PutGroup("rB", "beta team");
  quor::ContactGroup groupA = PutGroup("rA", "alpha team");
  struct Row {
    const char* name;
    Caller* who;
    ::master::EvNotifyRuleRequest req;
    Outcome want;
  };
  // The second row also blanks the name, yet the node is reported: the rule against nodes on a
  // platform rule runs before the name check. In the contact group row the caller's own group
  // comes first and passes, so the meta names the foreign one. Only identifiers known to belong to
  // another root are refused; those the platform does not know are accepted, as the last row
  // shows.
  std::vector<Row> creates = {
      {"a platform rule by a network administrator", &netA, NotifyReq([](auto& r) { r.set_root_id("platform"); }),
       Fails("shared.auth.permission_denied", {{"point", "notify.write"}})},
      {"a platform rule lists no node", &admin,
       NotifyReq([](auto& r) { r.set_root_id("platform"); r.add_node_ids("nA1"); r.set_name(""); }),
       Fails("shared.request.param_invalid", {{"field", "nodeIds"}}, "a platform notify rule lists no node")},
      {"the name", &netA, NotifyReq([](auto& r) { r.set_name(" "); }),
       Fails("shared.request.required_field_missing", {{"field", "name"}}, "a name is required")},
      {"another root's event rule", &netA, NotifyReq([&](auto& r) { r.add_rule_ids(ruleB.ID); }),
       Fails("shared.resource.not_found", {{"ruleIds", ruleB.ID}})},
      {"another root's node", &netA, NotifyReq([](auto& r) { r.add_node_ids("nB1"); }),
       Fails("shared.resource.not_found", {{"nodeIds", "nB1"}})},
      {"another root's contact group", &netA,
       NotifyReq([&](auto& r) { r.add_contact_group_ids(groupA.ID); r.add_contact_group_ids(groupB.ID); }),
       Fails("shared.resource.not_found", {{"contactGroupIds", groupB.ID}})},
      {"identifiers the platform does not know pass", &netA,
       NotifyReq([](auto& r) { r.add_rule_ids("later"); r.add_node_ids("nX"); r.add_contact_group_ids("gX"); }), Ok()},
  };
  for (auto& row : creates) {
    SCOPED_TRACE(row.name);
    ::master::EvNotifyRule out;
    EXPECT_EQ(OutcomeOf(h.NotifyRuleCreate(row.who->ctx, row.req, out)), row.want);
  }
  // Only the last row may reach the platform. The records planted above went in through other
  // calls and do not count here.
  EXPECT_TRUE(platform_->CallsOf("CreateNotifyRule").size() == 1);

  ::master::EvNotifyRule out;
  EXPECT_EQ(OutcomeOf(h.NotifyRuleUpdate(netA.ctx, NotifyReq([](auto& r) { r.set_name(""); }), out)),
            Fails("shared.request.required_field_missing", {{"field", "notifyRuleId"}}));
  EXPECT_EQ(OutcomeOf(h.NotifyRuleUpdate(netA.ctx, NotifyReq([](auto& r) { r.set_notify_rule_id("n"); r.set_name(""); }), out)),
            Fails("shared.request.required_field_missing", {{"field", "name"}}, "a name is required"));
  // With the identifier and the name both in order, the ownership check is reached and finds no
  // such rule.
  EXPECT_EQ(OutcomeOf(h.NotifyRuleUpdate(netA.ctx, NotifyReq([](auto& r) { r.set_notify_rule_id("n"); }), out)),
            Fails("shared.resource.not_found", {{"notifyRuleId", "n"}}));
  quor::NotifyRule platformRule = PutNotifyRule("platform", "everyone");
  // As with event rules, a stored platform rule is answered as forbidden and not as missing.
  EXPECT_EQ(OutcomeOf(h.NotifyRuleUpdate(netA.ctx, NotifyReq([&](auto& r) { r.set_notify_rule_id(platformRule.ID); }), out)),
            Fails("shared.auth.permission_denied", {{"point", "notify.write"}}));
  ::master::EvNotifyRuleEnable enable;
  enable.set_notify_rule_id(platformRule.ID);
  ::master::Empty none;
  EXPECT_EQ(OutcomeOf(h.NotifyRuleEnable(viewA.ctx, enable, none)),
            Fails("shared.auth.permission_denied", {{"point", "notify.write"}}));
  // The enable flag is left unset, so this stores false. What matters is that the service
  // administrator gets past the platform check.
  EXPECT_EQ(OutcomeOf(h.NotifyRuleEnable(admin.ctx, enable, none)), Ok());
}

TEST_F(EventsTest, NotifyRulesAreFiledUnderTheCallersRoot) {
  auto& h = *handlers_;
  ::master::EvNotifyRule created;
  // Root and identifier are the caller's wishes and are both overruled; the durations must be
  // kept.
  ASSERT_EQ(OutcomeOf(h.NotifyRuleCreate(netA.ctx, NotifyReq([](auto& r) {
                                            r.set_root_id("rB");
                                            r.set_notify_rule_id("mine");
                                            r.set_cooldown_seconds(300);
                                            r.set_min_interval_seconds(60);
                                            r.add_send_on("open");
                                          }),
                                          created)),
            Ok());
  EXPECT_NE(created.notify_rule_id(), "mine");
  EXPECT_EQ(created.root_id(), "rA");
  EXPECT_EQ(created.root_name(), "Alpha");
  // The wire shows "torvane" while the platform holds an empty service, as the read below
  // confirms. The two forms have to be converted in both directions.
  EXPECT_EQ(created.service(), "torvane");
  EXPECT_EQ(created.cooldown_seconds(), 300);
  EXPECT_TRUE(created.can_update() && created.can_delete());
  auto stored = platform_->GetNotifyRule(created.notify_rule_id());
  ASSERT_TRUE(stored.ok() && *stored);
  // 300 seconds on the wire are five minutes in the store.
  EXPECT_EQ((*stored)->Cooldown, std::chrono::minutes(5));
  EXPECT_EQ((*stored)->Service, "");

  ::master::EvNotifyRule platformRule;
  ASSERT_EQ(OutcomeOf(h.NotifyRuleCreate(admin.ctx, NotifyReq([](auto& r) { r.set_root_id("platform"); }), platformRule)),
            Ok());
  EXPECT_EQ(platformRule.root_id(), "platform");
  // "platform" is not a network, so no root name can be found for it.
  EXPECT_EQ(platformRule.root_name(), "");

  ::master::EvNotifyRuleList list;
  ASSERT_EQ(OutcomeOf(h.NotifyRuleList(viewA.ctx, {}, list)), Ok());
  EXPECT_EQ(list.total(), 2);  // the root's and the platform's
  EXPECT_FALSE(list.rules(0).can_update());

  ::master::EvNotifyRule updated;
  ASSERT_EQ(OutcomeOf(h.NotifyRuleUpdate(netA.ctx, NotifyReq([&](auto& r) {
                                            r.set_notify_rule_id(created.notify_rule_id());
                                            r.set_name("renamed");
                                          }),
                                          updated)),
            Ok());
  EXPECT_EQ(updated.name(), "renamed");
  auto after = platform_->GetNotifyRule(created.notify_rule_id());
  // The update request carries no create time, so it has to be taken over from the stored rule.
  EXPECT_EQ((*after)->CreateTime, (*stored)->CreateTime);
  ::master::EvNotifyRuleID id;
  id.set_notify_rule_id(created.notify_rule_id());
  ::master::Empty none;
  ASSERT_EQ(OutcomeOf(h.NotifyRuleDelete(netA.ctx, id, none)), Ok());
  // The read itself succeeds and yields an empty value, which is how the platform answers for a
  // rule that is gone.
  EXPECT_FALSE(*platform_->GetNotifyRule(created.notify_rule_id()));
}

TEST_F(EventsTest, NotifyRulesOfRootBStayOutOfRootA) {
  auto& h = *handlers_;
  quor::NotifyRule b = PutNotifyRule("rB", "beta pager");
  const Outcome missing = Fails("shared.resource.not_found", {{"notifyRuleId", b.ID}});
  ::master::EvNotifyRuleID id;
  id.set_notify_rule_id(b.ID);
  ::master::EvNotifyRuleEnable enable;
  enable.set_notify_rule_id(b.ID);
  enable.set_enable(true);
  ::master::Empty none;
  ::master::EvNotifyRule out;
  for (Caller* who : {&netA, &admin}) {
    EXPECT_EQ(OutcomeOf(h.NotifyRuleUpdate(who->ctx, NotifyReq([&](auto& r) { r.set_notify_rule_id(b.ID); }), out)),
              missing);
    EXPECT_EQ(OutcomeOf(h.NotifyRuleEnable(who->ctx, enable, none)), missing);
    EXPECT_EQ(OutcomeOf(h.NotifyRuleDelete(who->ctx, id, none)), missing);
    ::master::EvNotifyRuleList list;
    ASSERT_EQ(OutcomeOf(h.NotifyRuleList(who->ctx, {}, list)), Ok());
    // This test plants no rule for root A or the platform, so anything counted here would be root
    // B's.
    EXPECT_EQ(list.total(), 0);
  }
  auto after = platform_->GetNotifyRule(b.ID);
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_EQ((*after)->Name, "beta pager");
  // One of the refused calls tried to switch the rule on; it must still be off.
  EXPECT_FALSE((*after)->Enable);
}

::master::EvContactGroupRequest GroupReq(std::function<void(::master::EvContactGroup&)> edit) {
  ::master::EvContactGroupRequest req;
  // The name and one recipient make a valid group; an edit replaces only what its case needs.
  req.mutable_group()->set_name("on call");
  (*req.mutable_group()->mutable_to())["ops"] = "ops@a.example";
  edit(*req.mutable_group());
  return req;
}

TEST_F(EventsTest, ContactGroupsBelongToTheActiveRoot) {
  auto& h = *handlers_;
  ::master::EvContactGroup created;
  // Asks for the platform root, an identifier and the "quor" namespace. None of these may be taken
  // over: a contact group belongs to the caller's root and to this service.
  ASSERT_EQ(OutcomeOf(h.ContactGroupCreate(netA.ctx, GroupReq([](auto& g) {
                                              g.set_root_id("platform");
                                              g.set_group_id("mine");
                                              g.set_service("quor");
                                              g.set_name("  on call  ");
                                            }),
                                            created)),
            Ok());
  EXPECT_NE(created.group_id(), "mine");
  // The wire leaves the root identifier empty although the group is stored under rA; the root's
  // name is still filled in.
  EXPECT_EQ(created.root_id(), "");
  EXPECT_EQ(created.root_name(), "Alpha");
  EXPECT_EQ(created.service(), "torvane");
  EXPECT_EQ(created.name(), "on call");
  EXPECT_EQ(created.to().at("ops"), "ops@a.example");
  auto stored = platform_->GetContactGroup(created.group_id());
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->RootID, "rA");
  EXPECT_EQ((*stored)->Service, "");

  ::master::EvContactGroup out;
  // The name is blank too, so this shows that the identifier is checked first.
  EXPECT_EQ(OutcomeOf(h.ContactGroupUpdate(netA.ctx, GroupReq([](auto& g) { g.set_name(""); }), out)),
            Fails("shared.request.required_field_missing", {{"field", "groupId"}}));
  EXPECT_EQ(OutcomeOf(h.ContactGroupUpdate(netA.ctx, GroupReq([](auto& g) { g.set_group_id("x"); g.set_name(""); }), out)),
            Fails("shared.request.required_field_missing", {{"field", "name"}}, "a name is required"));
  EXPECT_EQ(OutcomeOf(h.ContactGroupCreate(netA.ctx, GroupReq([](auto& g) { g.set_name(std::string(129, 'y')); }), out)),
            Fails("shared.request.param_overflow", {{"field", "name"}}, "a name is at most 128 characters"));
  ASSERT_EQ(OutcomeOf(h.ContactGroupUpdate(netA.ctx, GroupReq([&](auto& g) {
                                              g.set_group_id(created.group_id());
                                              g.set_name("night shift");
                                            }),
                                            out)),
            Ok());
  EXPECT_EQ(out.name(), "night shift");

  // Ownership is found among all of the root's groups, not the first page.
  for (int i = 0; i < 520; ++i) PutGroup("rA", "filler " + std::to_string(i));
  // Root A now holds 522 groups: the one created above, 520 fillers and this one. That is more
  // than a single read of 500 returns.
  quor::ContactGroup last = PutGroup("rA", "the last one");
  ::master::EvContactGroupID id;
  id.set_group_id(last.ID);
  ::master::Empty none;
  platform_->ClearCalls();
  ASSERT_EQ(OutcomeOf(h.ContactGroupDelete(netA.ctx, id, none)), Ok());
  // The ownership check has to go on to a second page to find the group. Stopping after the first
  // would answer a group of the caller's own as missing.
  EXPECT_EQ(platform_->CallsOf("ListContactGroups").size(), 2u);
  EXPECT_FALSE(*platform_->GetContactGroup(last.ID));

  ::master::EvContactGroupListRequest page;
  page.mutable_page()->set_page(2);
  page.mutable_page()->set_page_size(500);
  ::master::EvContactGroupList list;
  ASSERT_EQ(OutcomeOf(h.ContactGroupList(viewA.ctx, page, list)), Ok());
  // 522 less the deleted one. The second page of 500 therefore holds the remaining 21.
  EXPECT_EQ(list.total(), 521);
  EXPECT_EQ(list.groups_size(), 21);
  EXPECT_FALSE(list.groups(0).can_update());
}

TEST_F(EventsTest, ContactGroupsOfRootBStayOutOfRootA) {
  auto& h = *handlers_;
  quor::ContactGroup b = PutGroup("rB", "beta team");
  const Outcome missing = Fails("shared.resource.not_found", {{"groupId", b.ID}});
  ::master::EvContactGroupID id;
  id.set_group_id(b.ID);
  ::master::Empty none;
  ::master::EvContactGroup out;
  for (Caller* who : {&netA, &admin}) {
    // The request is valid in itself, with a name and a recipient, so the foreign group is the
    // only thing that can stop it.
    EXPECT_EQ(OutcomeOf(h.ContactGroupUpdate(who->ctx, GroupReq([&](auto& g) { g.set_group_id(b.ID); }), out)), missing);
    EXPECT_EQ(OutcomeOf(h.ContactGroupDelete(who->ctx, id, none)), missing);
    ::master::EvContactGroupList list;
    ASSERT_EQ(OutcomeOf(h.ContactGroupList(who->ctx, {}, list)), Ok());
    EXPECT_EQ(list.total(), 0);
  }
  auto after = platform_->GetContactGroup(b.ID);
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_EQ((*after)->Name, "beta team");
  EXPECT_EQ((*after)->To.at("ops"), "ops@rB.example");
}

TEST_F(EventsTest, IncidentsAndDeliveriesOfRootBStayOutOfRootA) {
  auto& h = *handlers_;
  ::master::EvIncidentID id;
  id.set_incident_id("iB");
  ::master::EvIncident out;
  const Outcome missing = Fails("shared.resource.not_found", {{"incidentId", "iB"}});
  for (Caller* who : {&netA, &admin}) {
    EXPECT_EQ(OutcomeOf(h.EventIncidentGet(who->ctx, id, out)), missing);
    EXPECT_EQ(OutcomeOf(h.EventIncidentResolve(who->ctx, id, out)), missing);
    ::master::EvIncidentListRequest all;
    // iA and iB both carry the rule name "tamper". The keyword matches either, and only the
    // confinement to the root keeps iB out.
    all.set_keyword("tamper");
    ::master::EvIncidentList list;
    ASSERT_EQ(OutcomeOf(h.EventIncidentList(who->ctx, all, list)), Ok());
    for (const auto& i : list.incidents()) EXPECT_EQ(i.root_id(), "rA");
    ::master::EvIncidentExportRequest exp;
    ::master::EvIncidentExportResult file;
    // An export without a filter would pick up iB if the root came from the request; the content
    // is searched for its identifier.
    ASSERT_EQ(OutcomeOf(h.EventIncidentExport(who->ctx, exp, file)), Ok());
    EXPECT_EQ(file.content().find("iB"), std::string::npos);
  }
  // Both callers tried to resolve it above, so a firing state shows that neither attempt got
  // through.
  EXPECT_EQ((*platform_->GetIncident("iB"))->State, "firing");
}

}  // namespace
}  // namespace torvane::grpcapi
