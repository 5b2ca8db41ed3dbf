#include "controller/api/grpc/session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "utils/format.hpp"

namespace torvane::grpcapi {
namespace {

struct FakePerm {
  std::string account = "acc-1", user = "alice", subjectRole = "user", role;
  bool all = false, superService = false;
  std::set<std::string> points;
};

}  // namespace

template <>
struct PermissionTraits<FakePerm> {
  static std::string roleInRoot(const FakePerm& p) { return p.role; }
  static bool hasAccess(const FakePerm& p, std::string_view point) {
    return p.all || p.points.count(std::string(point)) > 0;
  }
  static void setSuperService(FakePerm& p, bool on) { p.superService = on; }
  static bool hasAccount(const FakePerm& p) { return !p.account.empty(); }
  static std::string accountID(const FakePerm& p) { return p.account; }
  static std::string userName(const FakePerm& p) { return p.user; }
  static std::string subjectRole(const FakePerm& p) { return p.subjectRole; }
};

namespace {

class FakeBackend : public SessionBackend<FakePerm> {
 public:
  std::map<std::string, VerifiedToken> tokens;  // token -> what verification says
  quor::Err verifyError;
  std::vector<std::string> verified;  // tokens asked about
  std::vector<std::string> visible;   // the account's visible roots, first is the fallback
  std::map<std::string, FakePerm> perms;
  bool superService = false;

  quor::Result<VerifiedToken> VerifyToken(const std::string& t) override {
    verified.push_back(t);
    if (verifyError) return verifyError;
    auto it = tokens.find(t);
    if (it == tokens.end()) return quor::MakeError("token signature invalid");
    return it->second;
  }
  quor::Result<std::string> ActiveRoot(const std::string&, const std::string& claims) override {
    for (const auto& r : visible)
      if (claims == "{\"root_id\":\"" + r + "\"}") return r;
    return visible.empty() ? std::string() : visible.front();
  }
  quor::Result<std::shared_ptr<FakePerm>> PermissionInRoot(const std::string&, const std::string& root) override {
    auto it = perms.find(root);
    if (it == perms.end()) return std::shared_ptr<FakePerm>();
    return std::make_shared<FakePerm>(it->second);
  }
  bool IsSuperService() const override { return superService; }
};

CallContext WithAuth(std::vector<std::string> values) {
  CallContext c;
  c.authorization = std::move(values);
  return c;
}

std::shared_ptr<errors::Error> Rec(const quor::Err& e) {
  auto r = e.As<errors::Error>();
  EXPECT_NE(r, nullptr) << e.Text();
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.tokens["good"] = {false, "acc-1", "alice", "dev-1", "{\"root_id\":\"r2\"}"};
    b.tokens["pending"] = {true, "acc-1", "alice", "dev-1", ""};
    b.tokens["Bearer good"] = b.tokens["good"];
    b.visible = {"r1", "r2"};
    b.perms["r1"] = FakePerm{};
    b.perms["r1"].role = "viewer";
    b.perms["r1"].points = {"event.read"};
    b.perms["r2"] = FakePerm{};
    b.perms["r2"].role = "networkAdmin";
    b.perms["r2"].points = {"event.read", "event.write"};
  }
  FakeBackend b;
};

TEST_F(SessionTest, TokenVerifyRefusals) {
  CallContext none;
  none.hasMetadata = false;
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
  b.verifyError = util::Errorf("verify: %w", quor::Err(coded));
  auto t = tokenVerify(b, WithAuth({"good"}), false);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(Rec(t.error()), coded);
  EXPECT_FALSE(tokenParseOptional(b, WithAuth({"good"})).has_value());
}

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
  EXPECT_EQ(s->perm->role, "networkAdmin");
  EXPECT_FALSE(requirePoint(&*s, "event.write"));
}

TEST_F(SessionTest, EventSessionFallsBackToTheFirstVisibleRoot) {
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
  b.perms["r2"].role = "";
  s = eventSession(b, WithAuth({"good"}));
  ASSERT_FALSE(s.ok());
  auto r = Rec(s.error());
  EXPECT_EQ(r->Code, "shared.auth.permission_denied");
  EXPECT_EQ(r->Meta, (std::map<std::string, std::string>{{"rootId", "r2"}}));
  // No permission record at all.
  b.perms.erase("r2");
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

TEST_F(SessionTest, SuperServiceFlagAndServiceAdmin) {
  b.perms["r2"].all = true;
  b.perms["r2"].points.clear();
  for (bool super : {false, true}) {
    b.superService = super;
    auto s = eventSession(b, WithAuth({"good"}));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->perm->superService, super);
    for (const char* point : {"event.write", "logparser.write", "situation.export"})
      EXPECT_FALSE(requirePoint(&*s, point)) << point;
  }
  EXPECT_TRUE(requirePoint<FakePerm>(nullptr, "event.read"));
  EventSession<FakePerm> empty;
  EXPECT_TRUE(requirePoint(&empty, "event.read"));
}

TEST(NamespaceOf, Table) {
  struct Case {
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
  EventSession<FakePerm> s{std::make_shared<FakePerm>(), "r7", "root"};
  s.perm->subjectRole = "viewer";
  std::vector<std::pair<std::string, ExportAudit>> written;
  auto write = [&](const std::string& root, const ExportAudit& a) { written.emplace_back(root, a); };
  auditExport(write, &s, "log", 125);
  ASSERT_EQ(written.size(), 1u);
  const auto& [root, a] = written[0];
  EXPECT_EQ(root, "r7");
  EXPECT_EQ(a.operation, 27009);
  EXPECT_EQ(a.subject, "alice");
  EXPECT_EQ(a.subjectRole, "viewer");
  EXPECT_EQ(a.objectType, "torvane.account");
  EXPECT_EQ(a.objectID, "acc-1");
  EXPECT_EQ(a.objectPart, "log(125)");
  EXPECT_EQ(a.result, "success");
  EXPECT_EQ(a.riskLevel, "low");
  EXPECT_FALSE(a.time.IsZero());

  // No session, no permission, no account: nothing written.
  auditExport(write, static_cast<const EventSession<FakePerm>*>(nullptr), "log", 1);
  EventSession<FakePerm> noPerm;
  auditExport(write, &noPerm, "log", 1);
  s.perm->account.clear();
  auditExport(write, &s, "incident", 1);
  EXPECT_EQ(written.size(), 1u);
}

}  // namespace
}  // namespace torvane::grpcapi
