// The audit handlers over the host's stand-in platform (its audit store) and
// its identity service, with real accounts and tokens: the opening steps in
// their order, the filter and rows, the display names, the summary's
// defaults, the export's format rule, and saved filters kept to their root.
#include <gtest/gtest.h>


#include "controller/api/grpc/audit.hpp"
#include "controller/api/grpc/account.hpp"
#include "errors/error.hpp"
#include "tests/kit/stand_in.hpp"
#include "controller/server/master_identity.hpp"

namespace torvane::grpcapi {
namespace {

using errors::CodeOf;

// One day in milliseconds, the unit of the requests' time fields. The 64-bit type matters: 92 *
// kDay is 7948800000, which no longer fits in 32 bits.
constexpr int64_t kDay = 86400000;

// The tests lean on these details. r1 is the default network and the root their sessions work in.
// n1 belongs to r1 alone, so it can be named only there. No test account gets a role in r3, which
// makes it the root that is refused to anyone but the administrator.
constexpr const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: r1, name: Alpha, default: true}
  - {id: r2, name: Beta}
  - {id: r3, name: Gamma}
nodes:
  - {id: n1, name: gw-1, network: r1}
admin:
  username: admin
  email: admin@example.org
  password: Admin-pw-1
)";

// The parts of an error a test cares about. Meta lists only the keys to compare, so further keys
// on the error pass, and an empty reason means the reason is not checked.
struct Want {
  std::string code;
  std::map<std::string, std::string> meta = {};
  std::string reason = "";
};

// A failed ASSERT leaves only this helper, not the test that called it, so a table loop goes on
// with its next case after a mismatch.
void ExpectErr(const quor::Err& e, const Want& w) {
  ASSERT_TRUE(e) << "no error, wanted " << w.code;
  auto rec = e.As<errors::Error>();
  ASSERT_TRUE(rec) << e.Text();
  EXPECT_EQ(rec->Code, w.code) << e.Text();
  for (const auto& [k, v] : w.meta) EXPECT_EQ(rec->Meta[k], v) << k << " in " << e.Text();
  if (!w.reason.empty()) {
    EXPECT_EQ(rec->Reason, w.reason);
  }
}

class AuditFixture : public ::testing::Test {
 protected:
  // Builds the chain from the bottom up: seed, host kit, accounts, tokens, identity layer,
  // handlers. Accounts must exist before their sign-in, and the handlers get the same platform
  // object the tests write to and inspect.
  void SetUp() override {
    auto seed = host::ParseSeed(kSeed);
    ASSERT_TRUE(seed.ok()) << seed.error().Text();
    kit_ = std::make_unique<testkit::StandIn>(*seed);
    platform_ = kit_->platform;
    iam_ = kit_->iam;

    // The two roles differ on purpose. nadia manages r1 but only views r2, so she can query both
    // and export from r1 alone. victor only views r1, so he can query there but neither aggregate
    // nor export.
    netadmin_ = Account("nadia", {{"r1", "r1", {"manage"}, false}, {"r2", "r2", {"view"}, false}});
    viewer_ = Account("victor", {{"r1", "r1", {"view"}, false}});
    tNetadmin_ = SignIn("nadia");
    tViewer_ = SignIn("victor");
    tAdmin_ = SignIn("admin", "Admin-pw-1");

    server::MasterIdentityDeps deps;
    deps.Iam = iam_;
    deps.Quorc = platform_;
    identity_ = std::make_shared<server::MasterIdentity>(deps);
    h_ = std::make_unique<AuditHandlers>(AuditDeps{identitySessionSource(identity_, [] { return false; }), platform_,
                                                   identityAccountLister(identity_)});
    // Read once and kept, so that record times and range ends are offsets from the same instant
    // and can be compared exactly, as in now_ - 3000.
    now_ = quor::Time::Now().ToUnixMilli();
  }
  // Released from the users down to what they use: the handlers hold the identity layer and the
  // platform, and the identity layer holds the identity service. The kit goes last, so nothing
  // built on it is left when it is destroyed.
  void TearDown() override {
    h_.reset();
    identity_.reset();
    iam_.reset();
    platform_.reset();
    kit_.reset();
  }

  std::string Account(const std::string& name, std::vector<quor::NetworkScope> scopes) {
    return kit_->AddAccount(name, "Pw-" + name + "-1", name + "@example.org", scopes);
  }
  // An empty password stands for the one Account() derives from the name, for example Pw-nadia-1,
  // so the two patterns must stay alike. The seeded administrator has its own password and passes
  // it in. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string SignIn(const std::string& name, std::string password = "") {
    if (password.empty()) password = "Pw-" + name + "-1";
    std::string token = testkit::SignIn(*iam_, name, password).AccessToken;
    EXPECT_FALSE(token.empty()) << name;
    return token;
  }
  static CallContext As(const std::string& token) { return CallContext{true, {token}, ""}; }

  // Stores one record directly on the platform, bypassing the handlers. Only root, operation,
  // subject, time and node vary. The fixed level "info" and the tag Role=user are what the summary
  // test counts, and the subject doubles as the object.
  void Write(const std::string& root, int64_t op, const std::string& subject, int64_t ms,
             const std::string& node = "") {
    quor::AuditEvent e;
    e.Time_ = quor::Time::UnixMilli(ms);
    e.SubjectType = "account";
    e.SubjectID = subject;
    // The type follows from the operation: 27009 becomes torvane.audit and any other number
    // torvane.identity. The summary by type relies on this split.
    e.EventType = op == 27009 ? "torvane.audit" : "torvane.identity";
    e.Operation = op;
    e.Result = "success";
    e.RiskLevel = "info";
    e.ObjectType = "torvane.account";
    e.ObjectID = subject;
    e.NodeID = node;
    e.Tags["Role"] = "user";
    ASSERT_FALSE(platform_->WriteAudit(root, e));
  }

  ::master::AuditQueryRequest Day() const {
    ::master::AuditQueryRequest q;
    q.set_start_time(now_ - kDay);
    // The end lies one second past now_, so the range is 86401000 ms wide, slightly more than a
    // day. The summary test's bucket count depends on that extra second.
    q.set_end_time(now_ + 1000);
    return q;
  }

  std::unique_ptr<testkit::StandIn> kit_;
  std::shared_ptr<host::StandInPlatform> platform_;
  std::shared_ptr<host::identity::IdentityService> iam_;
  std::shared_ptr<server::MasterIdentity> identity_;
  std::unique_ptr<AuditHandlers> h_;
  // Account identifiers, used as record subjects; the matching access tokens are the t-prefixed
  // strings below.
  std::string netadmin_, viewer_;
  std::string tNetadmin_, tViewer_, tAdmin_;
  int64_t now_ = 0;
};

// Pins the order in which a request is refused: token, time range, point in the session's root,
// then the point in the other named roots. A row that tests the order breaks two rules at once and
// expects the error of the earlier one, so swapping two checks in the handlers makes it fail.
TEST_F(AuditFixture, OpeningStepsInTheirOrder) {
  enum Op { kQuery, kAggregate, kExport };
  struct Case {
    const char* name;
    // A pointer, because the rows refer to the fixture's tokens and to the local bad one, which
    // must outlive the table.
    std::string* token;
    Op op;
    std::function<void(::master::AuditQueryRequest&)> edit;
    Want want;  // empty code: accepted
  };
  std::string bad = "not-a-token";
  // The range limit is inclusive: 7948800000 ms passes and one more is refused. An end one
  // millisecond before the start gives a width of -1, which is under the limit, and both ends are
  // set, so it is accepted. Among r1 and r3 the error names r3, the root that failed. r2 passes
  // for a query and fails for an export, since the point is looked up for the operation in each
  // root.
  const Case cases[] = {
      {"the token before the range", &bad, kAggregate, [](auto& q) { q.set_end_time(0); },
       {"shared.auth.access_token_invalid"}},
      {"the range before the point", &tViewer_, kAggregate, [](auto& q) { q.set_end_time(0); },
       {"shared.request.required_field_missing", {{"field", "startTime/endTime"}}, "a time range is required"}},
      {"a negative start", &tNetadmin_, kQuery, [](auto& q) { q.set_start_time(-1); },
       {"shared.request.required_field_missing", {{"field", "startTime/endTime"}}}},
      {"the point", &tViewer_, kAggregate, [](auto&) {}, {"shared.auth.permission_denied", {{"point", "audit.export"}}}},
      {"a viewer exports nothing", &tViewer_, kExport, [](auto&) {},
       {"shared.auth.permission_denied", {{"point", "audit.export"}}}},
      {"a viewer queries", &tViewer_, kQuery, [](auto&) {}, {}},
      {"exactly 92 days", &tNetadmin_, kQuery, [](auto& q) { q.set_end_time(q.start_time() + 92 * kDay); }, {}},
      {"92 days and a millisecond", &tNetadmin_, kQuery,
       [](auto& q) { q.set_end_time(q.start_time() + 92 * kDay + 1); },
       {"shared.request.param_invalid", {{"field", "time range"}}, "at most 92 days; split the range"}},
      {"a stop before the start passes here", &tNetadmin_, kQuery,
       [](auto& q) { q.set_end_time(q.start_time() - 1); }, {}},
      {"a root without a role", &tNetadmin_, kQuery, [](auto& q) { q.add_root_ids("r1"), q.add_root_ids("r3"); },
       {"shared.auth.permission_denied", {{"rootId", "r3"}}}},
      {"the range before the roots", &tNetadmin_, kQuery,
       [](auto& q) { q.add_root_ids("r3"), q.set_end_time(q.start_time() + 93 * kDay); },
       {"shared.request.param_invalid", {{"field", "time range"}}}},
      {"the point before the roots", &tViewer_, kAggregate, [](auto& q) { q.add_root_ids("r3"); },
       {"shared.auth.permission_denied", {{"point", "audit.export"}}}},
      {"a root read but not exported", &tNetadmin_, kExport, [](auto& q) { q.add_root_ids("r2"); },
       {"shared.auth.permission_denied", {{"rootId", "r2"}}}},
      {"a root where the point is held", &tNetadmin_, kQuery, [](auto& q) { q.add_root_ids("r2"); }, {}},
      {"a service administrator reads every root", &tAdmin_, kAggregate, [](auto& q) { q.add_root_ids("r3"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each row, so one row's edit cannot leak into the next.
    auto q = Day();
    c.edit(q);
    quor::Err err;
    if (c.op == kQuery) {
      ::master::AuditRows out;
      err = h_->AuditQuery(As(*c.token), q, out);
    } else if (c.op == kAggregate) {
      ::master::AuditAggRequest req;
      *req.mutable_filter() = q;
      ::master::AuditAggregateResult out;
      err = h_->AuditAggregate(As(*c.token), req, out);
    } else {
      ::master::AuditCSVRequest req;
      *req.mutable_filter() = q;
      // A valid format, so that a refusal in these rows can only come from the opening steps.
      req.set_format("csv");
      ::master::AuditExportResult out;
      err = h_->AuditExport(As(*c.token), req, out);
    }
    if (c.want.code.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ExpectErr(err, c.want);
    }
  }
  // A missing filter counts as an empty one, so it has no range.
  ::master::AuditAggregateResult out;
  ExpectErr(h_->AuditAggregate(As(tNetadmin_), {}, out), {"shared.request.required_field_missing"});
}

// With no root named, the query covers r1 alone. Of the six records written here, the operation
// filter drops 27009, the root drops the r2 record and the one without a root, and the range drops
// the one two days old. Two remain.
TEST_F(AuditFixture, QueryFiltersPagesAndNames) {
  Write("r1", 27001, netadmin_, now_ - 3000, "n1");
  Write("r1", 27009, netadmin_, now_ - 2000);
  Write("r1", 27001, "unknown-subject", now_ - 1000);
  Write("r2", 27001, viewer_, now_ - 500, "n-beta");
  Write("", 27001, netadmin_, now_ - 100);  // a sign-in: identity records carry no root
  Write("r1", 27001, netadmin_, now_ - 2 * kDay);

  auto q = Day();
  q.add_operations("27001");
  // Not a number, so it is skipped and 27001 still filters alone. The keyword set next must not
  // narrow the result either.
  q.add_operations("twenty");
  q.set_keyword("ignored");
  ::master::AuditRows rows;
  ASSERT_FALSE(h_->AuditQuery(As(tNetadmin_), q, rows));
  ASSERT_EQ(rows.records_size(), 2);
  EXPECT_EQ(rows.total(), 2);
  // Rows come newest first, so index 0 is the record from one second ago. Its subject matches no
  // account, which leaves the name empty instead of failing the query.
  const auto& newest = rows.records(0);
  EXPECT_EQ(newest.subject_id(), "unknown-subject");
  EXPECT_EQ(newest.subject_name(), "");
  const auto& first = rows.records(1);
  EXPECT_EQ(first.operation(), 27001);
  EXPECT_EQ(first.root_id(), "r1");
  EXPECT_EQ(first.root_name(), "Alpha");
  EXPECT_EQ(first.node_id(), "n1");
  EXPECT_EQ(first.node_name(), "gw-1");
  EXPECT_EQ(first.subject_name(), "nadia@example.org");  // e-mail before the user name
  EXPECT_EQ(first.service(), "torvane");
  EXPECT_EQ(first.time(), now_ - 3000);
  EXPECT_EQ(first.tags().at("Role"), "user");
  EXPECT_EQ(first.record_id(), "");

  // Another root: its rows, without names of the session's root.
  q = Day();
  // Naming a root replaces the session's root instead of adding to it, so only the r2 record comes
  // back. Account names do not depend on the root and are still filled in.
  q.add_root_ids("r2");
  rows.Clear();
  ASSERT_FALSE(h_->AuditQuery(As(tNetadmin_), q, rows));
  ASSERT_EQ(rows.records_size(), 1);
  EXPECT_EQ(rows.records(0).root_name(), "");
  EXPECT_EQ(rows.records(0).node_name(), "");
  EXPECT_EQ(rows.records(0).subject_name(), "victor@example.org");

  // Paging: the page size and page of the request; the total of every match.
  q = Day();
  // r1 has three records in the range. Newest first with two to a page, page 2 holds just the
  // oldest, the 27001 from three seconds ago, while the total stays 3.
  q.mutable_page()->set_page(2);
  q.mutable_page()->set_page_size(2);
  rows.Clear();
  ASSERT_FALSE(h_->AuditQuery(As(tNetadmin_), q, rows));
  ASSERT_EQ(rows.records_size(), 1);
  EXPECT_EQ(rows.records(0).operation(), 27001);
  EXPECT_EQ(rows.total(), 3);
  auto calls = platform_->CallsOf("ListAuditRecords");
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"2", "2"}));

  // A failed account look-up leaves the names empty and the rows answered.
  platform_->ClearCalls();
  rows.Clear();
  // Shares the identity layer and platform with the fixture's handlers and replaces only the
  // account look-up, so the session still opens and the names are the one thing that can fail.
  auto failing = std::make_unique<AuditHandlers>(
      AuditDeps{identitySessionSource(identity_, [] { return false; }), platform_,
                [](const std::vector<std::string>&) -> quor::Result<std::vector<quor::Account>> {
                  return quor::MakeError("identity service down");
                }});
  ASSERT_FALSE(failing->AuditQuery(As(tNetadmin_), Day(), rows));
  EXPECT_EQ(rows.records_size(), 3);
  for (const auto& r : rows.records()) EXPECT_EQ(r.subject_name(), "");
}

TEST(AuditDisplayName, TheFirstThatApplies) {
  auto base = [] {
    quor::Account a;
    a.Username = "u-123";
    return a;
  };
  struct Case {
    const char* name;
    std::function<void(quor::Account&)> edit;
    std::string want;
  };
  // Most rows fill a lower-ranked source as well, to prove the rank and not just the fallback. An
  // empty WeChat nickname or Google name is passed over, and the Google e-mail is never used in
  // its place: with an empty Google name the account's own e-mail wins over g@x.
  const Case cases[] = {
      {"a user name the user chose", [](auto& a) {
         a.UsernameModified = true, a.WeChat = quor::WeChatIdentity{"app", "open", "wx"}, a.Email = "e@x";
       }, "u-123"},
      {"the WeChat nickname", [](auto& a) {
         a.WeChat = quor::WeChatIdentity{"app", "open", "wx"}, a.Google = quor::GoogleIdentity{"s", "G", "g@x"};
       }, "wx"},
      {"the Google name", [](auto& a) {
         a.WeChat = quor::WeChatIdentity{"app", "open", ""}, a.Google = quor::GoogleIdentity{"s", "G", "g@x"},
         a.Apple = quor::AppleIdentity{"s", "a@x"};
       }, "G"},
      {"the Apple e-mail", [](auto& a) { a.Apple = quor::AppleIdentity{"s", "a@x"}, a.Email = "e@x"; }, "a@x"},
      {"the e-mail", [](auto& a) { a.Google = quor::GoogleIdentity{"s", "", "g@x"}, a.Email = "e@x"; }, "e@x"},
      {"the user name", [](auto&) {}, "u-123"},
  };
  for (const auto& c : cases) {
    auto a = base();
    c.edit(a);
    EXPECT_EQ(accountDisplayName(a), c.want) << c.name;
  }
}

TEST_F(AuditFixture, AggregateDefaultsAndFigures) {
  Write("r1", 27001, netadmin_, now_ - 3000);
  Write("r1", 27009, netadmin_, now_ - 2000);
  ::master::AuditAggRequest req;
  *req.mutable_filter() = Day();
  req.set_bucket_seconds(0);
  req.set_top(0);
  ::master::AuditAggregateResult out;
  ASSERT_FALSE(h_->AuditAggregate(As(tNetadmin_), req, out));
  // A bucket of 0 becomes one hour, handed to the platform in nanoseconds (3600 s is
  // 3600000000000), and a top of 0 becomes 10.
  EXPECT_EQ(platform_->CallsOf("SummarizeAudit").back().args, (std::vector<std::string>{"3600000000000", "10"}));
  EXPECT_EQ(out.by_level().at("info"), 2);
  EXPECT_EQ(out.events_by_type().at("torvane.audit"), 1);
  EXPECT_EQ(out.by_tag().at("Role").counts().at("user"), 2);
  // 86401000 ms over 3600000 ms is a little more than 24, so a 25th bucket covers the last second.
  ASSERT_EQ(out.trend_size(), 25);  // a day and a second in hours
  int64_t events = 0;
  // The sum equals the number of records written, so none is lost or counted in two buckets.
  for (const auto& b : out.trend()) events += b.events();
  EXPECT_EQ(events, 2);
  // Buckets are laid from the start of the range, not aligned to full clock hours.
  EXPECT_EQ(out.trend(0).start_time(), now_ - kDay);
  EXPECT_EQ(out.trend(1).start_time() - out.trend(0).start_time(), 3600000);

  // A negative bucket gets the same default as zero, while a positive top is passed on as given.
  req.set_bucket_seconds(-5);
  req.set_top(3);
  out.Clear();
  ASSERT_FALSE(h_->AuditAggregate(As(tNetadmin_), req, out));
  EXPECT_EQ(platform_->CallsOf("SummarizeAudit").back().args, (std::vector<std::string>{"3600000000000", "3"}));
  // The platform's refusal comes back unchanged.
  req.set_bucket_seconds(1);
  // One-second buckets over this range would come to 86401.
  out.Clear();
  ExpectErr(h_->AuditAggregate(As(tNetadmin_), req, out), {"shared.request.param_overflow"});
}

TEST_F(AuditFixture, ExportFormatIsExact) {
  Write("r1", 27003, netadmin_, now_ - 3000);
  const size_t before = platform_->Audits().size();
  // The match is exact: no change of case, no trimming, and no default for an empty format.
  for (const char* bad : {"CSV", "", " csv", "json", "Jsonl"}) {
    ::master::AuditCSVRequest req;
    *req.mutable_filter() = Day();
    req.set_format(bad);
    ::master::AuditExportResult out;
    ExpectErr(h_->AuditExport(As(tNetadmin_), req, out),
              {"shared.request.param_invalid", {{"field", "format"}}, "format is csv or jsonl"});
  }
  for (const char* good : {"csv", "jsonl"}) {
    ::master::AuditCSVRequest req;
    *req.mutable_filter() = Day();
    req.set_format(good);
    ::master::AuditExportResult out;
    ASSERT_FALSE(h_->AuditExport(As(tNetadmin_), req, out)) << good;
    EXPECT_EQ(out.rows(), 1);
    EXPECT_NE(out.content().find(netadmin_), std::string::npos);
  }
  EXPECT_EQ(platform_->Audits().size(), before);  // this export leaves no record of its own
}

// nadia's session works in r1. The name is stored trimmed, and a root-scoped filter that names no
// root is kept under the session's root.
TEST_F(AuditFixture, SavedFilters) {
  ::master::AuditSavedRequest req;
  auto* f = req.mutable_filter();
  f->set_name("  failed sign-ins  ");
  f->set_scope("root");
  f->set_preset("p1");
  *f->mutable_filter() = Day();
  // The root, node and tag are set so that their absence below shows they were dropped on saving,
  // not just never given.
  f->mutable_filter()->add_root_ids("r2");
  f->mutable_filter()->add_node_ids("n1");
  f->mutable_filter()->add_operations("27001");
  (*f->mutable_filter()->mutable_tags())["Role"] = "user";
  ::master::SavedAuditFilter saved;
  ASSERT_FALSE(h_->AuditFilterSave(As(tNetadmin_), req, saved));
  EXPECT_FALSE(saved.filter_id().empty());
  EXPECT_EQ(saved.name(), "failed sign-ins");
  EXPECT_EQ(saved.root_id(), "r1");  // the session's root
  EXPECT_EQ(saved.preset(), "p1");
  EXPECT_EQ(saved.filter().root_ids_size(), 0);
  EXPECT_EQ(saved.filter().node_ids_size(), 0);
  EXPECT_EQ(saved.filter().tags_size(), 0);
  EXPECT_EQ(saved.filter().operations(0), "27001");
  EXPECT_EQ(saved.filter().start_time(), now_ - kDay);

  ::master::AuditSavedListRequest list;
  list.set_scope("root");
  ::master::AuditSavedFilters listed;
  ASSERT_FALSE(h_->AuditFilterList(As(tViewer_), list, listed));  // a viewer of the same root sees it
  ASSERT_EQ(listed.filters_size(), 1);
  EXPECT_EQ(listed.filters(0).filter_id(), saved.filter_id());

  struct Case {
    const char* name;
    std::function<void(::master::SavedAuditFilter&)> edit;
    Want want;
  };
  // Each row spoils one otherwise valid request, except the one that sets two faults to show the
  // name is checked before the scope. The r3 row leaves the scope empty, so a named root is
  // checked even when the filter is not root-scoped.
  const Case refused[] = {
      {"platform scope", [](auto& s) { s.set_scope("platform"); }, {"shared.auth.permission_denied", {{"scope", "platform"}}}},
      {"blank name", [](auto& s) { s.set_name("   "); }, {"shared.request.required_field_missing", {{"field", "name"}}}},
      {"a name before the scope", [](auto& s) { s.set_name(""), s.set_scope("platform"); },
       {"shared.request.required_field_missing", {{"field", "name"}}}},
      {"a root without a role", [](auto& s) { s.set_root_id("r3"); }, {"shared.auth.permission_denied", {{"rootId", "r3"}}}},
      {"a query without its range", [](auto& s) { s.mutable_filter()->set_end_time(0); },
       {"shared.request.required_field_missing", {{"field", "startTime/endTime"}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ::master::AuditSavedRequest r;
    r.mutable_filter()->set_name("n");
    *r.mutable_filter()->mutable_filter() = Day();
    c.edit(*r.mutable_filter());
    ::master::SavedAuditFilter out;
    ExpectErr(h_->AuditFilterSave(As(tNetadmin_), r, out), c.want);
  }
  ::master::AuditSavedFilters none_listed;
  list.set_scope("platform");
  ExpectErr(h_->AuditFilterList(As(tNetadmin_), list, none_listed),
            {"shared.auth.permission_denied", {{"scope", "platform"}}});
  ::master::AuditSavedID del;
  // No identifier is set, yet the answer is about the scope, so the scope is checked before the
  // filter is looked for.
  del.set_scope("platform");
  ::master::Empty none;
  ExpectErr(h_->AuditFilterDelete(As(tNetadmin_), del, none), {"shared.auth.permission_denied", {{"scope", "platform"}}});

  // A filter saved without a query and without a scope: shared, no range needed.
  ::master::AuditSavedRequest plain;
  // Leaving the query out is accepted, whereas a query that is present must carry its full range,
  // as the refused row above shows.
  plain.mutable_filter()->set_name("everything");
  ::master::SavedAuditFilter shared;
  ASSERT_FALSE(h_->AuditFilterSave(As(tViewer_), plain, shared));
  EXPECT_EQ(shared.scope(), "service");
  EXPECT_EQ(shared.root_id(), "");
  EXPECT_EQ(shared.filter().start_time(), 0);
}

TEST_F(AuditFixture, SavedFiltersOfAnotherRootStayThere) {
  // Root B's filter, as someone working in r2 saved it.
  auto theirs = platform_->SaveAuditFilter({"", "beta only", "root", "r2", {}, ""});
  ASSERT_TRUE(theirs.ok()) << theirs.error().Text();

  ::master::AuditSavedListRequest list;
  list.set_scope("root");
  ::master::AuditSavedFilters listed;
  // nadia may view r2, yet the list is empty: the session's root decides what a root-scoped call
  // sees, not the roles held elsewhere.
  ASSERT_FALSE(h_->AuditFilterList(As(tNetadmin_), list, listed));
  EXPECT_EQ(listed.filters_size(), 0);

  ::master::AuditSavedID del;
  del.set_filter_id(theirs->ID);
  del.set_scope("root");
  ::master::Empty none;
  ExpectErr(h_->AuditFilterDelete(As(tNetadmin_), del, none), {"shared.resource.not_found"});

  // Rewriting it under its identifier from root A is refused too.
  ::master::AuditSavedRequest req;
  req.mutable_filter()->set_filter_id(theirs->ID);
  req.mutable_filter()->set_name("mine now");
  req.mutable_filter()->set_scope("root");
  ::master::SavedAuditFilter out;
  // The answer is not found, the same as for the delete, and not a permission error.
  ExpectErr(h_->AuditFilterSave(As(tNetadmin_), req, out), {"shared.resource.not_found"});
  // Read from the platform directly, past the session's root. One filter with its old name shows
  // that it was neither deleted, rewritten nor duplicated.
  auto still = platform_->ListAuditFilters("root", "r2");
  ASSERT_TRUE(still.ok());
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ((*still)[0].Name, "beta only");
}

}  // namespace
}  // namespace torvane::grpcapi
