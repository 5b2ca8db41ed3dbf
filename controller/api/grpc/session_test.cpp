/*
 * These tests drive the session helpers of the gRPC API through an in-memory `FakeBackend`:
 * verifying a call's token, opening an event session in the account's active root, checking
 * permission points, mapping service names and writing the export audit record. The fixture loads
 * the fake with two accounts states, a verified login and one still waiting for MFA, and each test
 * changes only the part it is about. A call then runs through token, root and permission lookups
 * in the fake, and the assertions read the refusal's code, reason and metadata. gtest builds a new
 * fixture for each test, so such changes do not carry over.
 */
#include "controller/api/grpc/session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "controller/user/permission.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {
namespace {

// The account every fake token names.
std::shared_ptr<const quor::Account> Alice() {
  auto a = std::make_shared<quor::Account>();
  a->ID = "acc-1";
  a->Username = "alice";
  return a;
}

// Stands in for the identity and permission services. Tests set the public members directly, and
// `verified` records the calls so that a test can also prove that no call was made.
class FakeBackend : public SessionBackend {
 public:
  std::map<std::string, VerifiedToken> tokens;  // token -> what verification says
  quor::Err verifyError;
  std::vector<std::string> verified;  // tokens asked about
  std::vector<std::string> visible;   // the account's visible roots, first is the fallback
  std::map<std::string, user::Role> roles;  // root -> the account's role there; no entry: no permission
  bool superService = false;

  quor::Result<VerifiedToken> VerifyToken(const std::string& t) override {
    // Recorded before any outcome is chosen, so refused tokens show up in the list too.
    verified.push_back(t);
    // A set `verifyError` wins over the token table, so even a known token such as "good" fails.
    if (verifyError) return verifyError;
    auto it = tokens.find(t);
    if (it == tokens.end()) return quor::MakeError("token signature invalid");
    return it->second;
  }
  // The claims must match the exact JSON text for a visible root, spacing included. With visible
  // r1 and r2, the claim for r2 gives r2; any other claim gives r1, the first. With nothing
  // visible the result is an empty string, not an error.
  quor::Result<std::string> ActiveRoot(const std::string&, const std::string& claims) override {
    for (const auto& r : visible)
      if (claims == "{\"root_id\":\"" + r + "\"}") return r;
    return visible.empty() ? std::string() : visible.front();
  }
  quor::Result<std::shared_ptr<user::AccountPermission>> PermissionInRoot(const std::string&,
                                                                          const std::string& root) override {
    auto it = roles.find(root);
    // A root without an entry gives a successful result holding a null pointer. That differs from
    // an entry with an empty role, which gives a record; the session code has to refuse both.
    if (it == roles.end()) return std::shared_ptr<user::AccountPermission>();
    auto p = std::make_shared<user::AccountPermission>(user::newAccountPermissionFor(Alice(), ""));
    p->ScopeToRoot(root, it->second);
    return p;
  }
  bool IsSuperService() const override { return superService; }
};

CallContext WithAuth(std::vector<std::string> values) {
  // `hasMetadata` keeps its default here, and the tests rely on that: a call with no values must
  // be refused for "empty authorization", not for missing metadata.
  CallContext c;
  c.authorization = std::move(values);
  return c;
}

// Pulls the coded error record out of an error, so that tests can compare its fields. It uses
// EXPECT because the ASSERT macros work only in functions returning void.
std::shared_ptr<errors::Error> Rec(const quor::Err& e) {
  auto r = e.As<errors::Error>();
  EXPECT_NE(r, nullptr) << e.Text();
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The claim names r2 although r1 comes first in `visible`, so a test can tell a claimed root
    // from the fallback.
    b.tokens["good"] = {false, "acc-1", "alice", "dev-1", "{\"root_id\":\"r2\"}"};
    b.tokens["pending"] = {true, "acc-1", "alice", "dev-1", ""};
    // The fake looks tokens up by their whole text, so the form with the scheme word needs its own
    // entry.
    b.tokens["Bearer good"] = b.tokens["good"];
    b.visible = {"r1", "r2"};
    b.roles["r1"] = user::RoleViewer;        // event.read among its points, not event.write
    b.roles["r2"] = user::RoleNetworkAdmin;  // event.read and event.write
  }
  FakeBackend b;
};

TEST_F(SessionTest, TokenVerifyRefusals) {
  CallContext none;
  none.hasMetadata = false;
  // The rows pass `acceptMfa` as true except for the MFA row, so the other refusals cannot come
  // from the MFA gate. In the third row a valid token stands second and must not rescue an empty
  // first value. The last token is 8192 + 1 = 8193 bytes long.
  struct Case {
    CallContext ctx;
    bool acceptMfa;
    std::string code, reason;
  } cases[] = {
      {none, true, "shared.auth.access_token_invalid", "empty incoming metadata"},
      {WithAuth({}), true, "shared.auth.access_token_invalid", "empty authorization"},
      {WithAuth({"", "good"}), true, "shared.auth.access_token_invalid", "empty authorization"},
      {WithAuth({"forged"}), true, "shared.auth.access_token_invalid", "token signature invalid"},
      {WithAuth({"pending"}), false, "shared.auth.mfa.needed", ""},
      {WithAuth({std::string(kMaxAccessTokenBytes + 1, 't')}), true, "shared.auth.access_token_invalid",
       "the access token has 8193 bytes, more than the 8192 that a call may carry"},
  };
  // Row order matters for the check after the loop, which expects exactly the two tokens that got
  // as far as the backend, in this order.
  for (const auto& c : cases) {
    auto t = tokenVerify(b, c.ctx, c.acceptMfa);
    ASSERT_FALSE(t.ok()) << c.code;
    auto r = Rec(t.error());
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Reason, c.reason);
    EXPECT_TRUE(r->Meta.empty());
  }
  // Without a token the identity service is never asked.
  EXPECT_EQ(b.verified, (std::vector<std::string>{"forged", "pending"}));
}

TEST_F(SessionTest, TokenVerifyAccepts) {
  // With `acceptMfa` true the pending login is let through, but its flag stays set for the caller
  // to see.
  auto t = tokenVerify(b, WithAuth({"pending"}), true);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->MfaNeeded);
  // Only the first value counts, and it is passed on unchanged (scheme word included).
  t = tokenVerify(b, WithAuth({"Bearer good", "other"}), false);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "Bearer good");
  EXPECT_EQ(t->AccountID, "acc-1");
  EXPECT_EQ(t->Username, "alice");
  EXPECT_EQ(t->DeviceId, "dev-1");
  EXPECT_EQ(b.verified.back(), "Bearer good");
}

TEST_F(SessionTest, CodedVerifyErrorsPassUnchanged) {
  auto coded = errormng::NewRecord("shared.auth.token_expired", {errormng::WithReason("expired")});
  // The record is wrapped in another error, to show that it is still found beneath the added text.
  b.verifyError = util::Errorf("verify: %w", quor::Err(coded));
  auto t = tokenVerify(b, WithAuth({"good"}), false);
  ASSERT_FALSE(t.ok());
  // This compares pointers: the very same record must come back, not a new one with an equal code.
  EXPECT_EQ(Rec(t.error()), coded);
  EXPECT_FALSE(tokenParseOptional(b, WithAuth({"good"})).has_value());
}

// The optional form turns a missing or refused token into an empty result, so the caller sees no
// error.
TEST_F(SessionTest, TokenParseOptional) {
  EXPECT_FALSE(tokenParseOptional(b, WithAuth({})).has_value());
  EXPECT_FALSE(tokenParseOptional(b, WithAuth({"forged"})).has_value());
  auto t = tokenParseOptional(b, WithAuth({"pending"}));  // no MFA gate here
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->MfaNeeded);
}

TEST_F(SessionTest, EventSessionUsesTheClaimedRootWhileVisible) {
  auto s = eventSession(b, WithAuth({"good"}));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->rootID, "r2");
  EXPECT_EQ(s->scope, "root");
  EXPECT_EQ(s->perm->RoleInRoot(), "networkAdmin");
  // `requirePoint` returns an error, so false means that the point is granted.
  EXPECT_FALSE(requirePoint(&*s, "event.write"));
}

TEST_F(SessionTest, EventSessionFallsBackToTheFirstVisibleRoot) {
  // The token still claims r2, so the session must move to r1, where alice is only a viewer.
  // Opening it succeeds, and only the write point is refused.
  b.visible = {"r1"};  // r2 no longer visible
  auto s = eventSession(b, WithAuth({"good"}));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->rootID, "r1");
  auto refused = requirePoint(&*s, "event.write");
  ASSERT_TRUE(refused);
  auto r = Rec(refused);
  EXPECT_EQ(r->Code, "shared.auth.permission_denied");
  EXPECT_EQ(r->Meta, (std::map<std::string, std::string>{{"point", "event.write"}}));
}

TEST_F(SessionTest, EventSessionRefusals) {
  // MFA still open.
  auto s = eventSession(b, WithAuth({"pending"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(Rec(s.error())->Code, "shared.auth.mfa.needed");
  // No role in the active root.
  b.roles["r2"] = "";
  s = eventSession(b, WithAuth({"good"}));
  ASSERT_FALSE(s.ok());
  auto r = Rec(s.error());
  EXPECT_EQ(r->Code, "shared.auth.permission_denied");
  EXPECT_EQ(r->Meta, (std::map<std::string, std::string>{{"rootId", "r2"}}));
  // No permission record at all.
  b.roles.erase("r2");
  s = eventSession(b, WithAuth({"good"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(Rec(s.error())->Meta.at("rootId"), "r2");
  // Nothing visible.
  b.visible.clear();
  s = eventSession(b, WithAuth({"good"}));
  ASSERT_FALSE(s.ok());
  r = Rec(s.error());
  EXPECT_EQ(r->Code, "shared.resource.not_found");
  EXPECT_EQ(r->Reason, "no root network is visible to this account");
}

TEST_F(SessionTest, EventSessionWithAPointRefusesTheSessionFirst) {
  // Alice lacks the write point here, so the "pending" row has two grounds for refusal. Expecting
  // the MFA code proves that the session is checked before the point.
  b.visible = {"r1"};  // the root where alice holds no write point
  struct Case {
    const char* token;
    const char* point;
    const char* code;  // "" for a session
    std::map<std::string, std::string> meta;
  } cases[] = {
      {"pending", "event.write", "shared.auth.mfa.needed", {}},
      {"good", "event.write", "shared.auth.permission_denied", {{"point", "event.write"}}},
      {"good", "event.read", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.point);
    auto s = eventSession(b, WithAuth({c.token}), c.point);
    if (!*c.code) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ(s->rootID, "r1");
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(Rec(s.error())->Code, c.code);
    // Empty `meta` in a row means that the metadata is not compared, not that it must be empty.
    if (!c.meta.empty()) {
      EXPECT_EQ(Rec(s.error())->Meta, c.meta);
    }
  }
}

TEST_F(SessionTest, SuperServiceFlagAndServiceAdmin) {
  b.roles["r2"] = user::RoleServiceAdmin;  // every point, without a list
  // The backend's flag must reach the permission record in both states, while the role grants the
  // points either way.
  for (bool super : {false, true}) {
    b.superService = super;
    auto s = eventSession(b, WithAuth({"good"}));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->perm->IsSuperService(), super);
    for (const char* point : {"event.write", "logparser.write", "situation.export"})
      EXPECT_FALSE(requirePoint(&*s, point)) << point;
  }
  // A missing session and a session without a permission record are both refused rather than
  // dereferenced.
  EXPECT_TRUE(requirePoint(nullptr, "event.read"));
  EventSession empty;
  EXPECT_TRUE(requirePoint(&empty, "event.read"));
}

TEST(NamespaceOf, Table) {
  struct Case {
    // `want` is the resulting namespace when `ok` is true, and the expected error reason
    // otherwise. The rows show that names are case-sensitive and that quotes and line breaks are
    // escaped in the reason.
    std::string in, want;
    bool ok;
  } cases[] = {
      {"", "", true}, {"torvane", "", true}, {"quor", "quor", true},
      {"Quor", "service \"Quor\" is not readable here", false},
      {"a\"b\n", "service \"a\\\"b\\n\" is not readable here", false},
  };
  for (const auto& c : cases) {
    auto got = namespaceOf(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    auto r = Rec(got.error());
    EXPECT_EQ(r->Code, "shared.request.param_invalid");
    EXPECT_EQ(r->Meta.at("field"), "service");
    EXPECT_EQ(r->Reason, c.want);
  }
}

TEST(AuditExport, WritesOneRecordForTheSessionRoot) {
  EventSession s{std::make_shared<user::AccountPermission>(user::newAccountPermissionFor(Alice(), "")), "r7", "root"};
  s.perm->SubjectRole = "viewer";
  std::vector<std::pair<std::string, server::AuditEntry>> written;
  // The writer keeps copies of its arguments, so the records can be inspected after the call.
  auto write = [&](const std::string& root, const server::AuditEntry& a) { written.emplace_back(root, a); };
  auditExport(write, &s, "log", 125);
  ASSERT_EQ(written.size(), 1u);
  const auto& [root, a] = written[0];
  EXPECT_EQ(root, "r7");
  EXPECT_EQ(a.Operation, 27009);
  EXPECT_EQ(a.Subject, "alice");
  EXPECT_EQ(a.SubjectRole, "viewer");
  EXPECT_EQ(a.ObjectType, "torvane.account");
  EXPECT_EQ(a.ObjectID, "acc-1");
  // The object part joins the exported kind and the row count, here "log" and 125.
  EXPECT_EQ(a.ObjectPart, "log(125)");
  EXPECT_EQ(a.Result, "success");
  EXPECT_EQ(a.RiskLevel, "low");
  EXPECT_FALSE(a.At.IsZero());

  // No session, no permission, no account: nothing written.
  auditExport(write, static_cast<const EventSession*>(nullptr), "log", 1);
  EventSession noPerm;
  auditExport(write, &noPerm, "log", 1);
  s.perm->Account = nullptr;
  auditExport(write, &s, "incident", 1);
  // Still one record: none of the three calls above reached the writer.
  EXPECT_EQ(written.size(), 1u);
}

}  // namespace
}  // namespace torvane::grpcapi
