// The caller's session through a real gRPC client on 127.0.0.1, over the
// Master, its UserManager and the host's identity service: the token from
// the metadata, its verification, the MFA gate, the active root and the
// permission in it. A small service of the test calls the server's session
// helpers from behind the same pipeline the server uses.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <map>

#include <nlohmann/json.hpp>

#include "controller/api/grpc/server.hpp"
#include "controller/server/device_store.hpp"
#include "controller/server/mirror_reconcile.hpp"
#include "controller/user/permission.hpp"
#include "controller/user/user_manager_fwd.hpp"
#include "host/identity/service.hpp"
#include "host/platform.hpp"
#include "tests/kit/stand_in.hpp"
#include "testdata/echo_test.grpc.pb.h"

namespace torvane::grpcapi {
namespace {

const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: r1, name: Alpha, default: true}
  - {id: r2, name: Beta}
  - {id: r3, name: Gamma}
)";
const char* kPassword = "Session-pw-4417";

quor::NetworkScope Scope(const std::string& root, const std::string& op) { return {root, root, {op}, true}; }

// Answers with the caller's session: the active root in `inner.label`, or the error.
class SessionProbe : public grpcapi_test::Echo::Service {
 public:
  SessionProbe(TorvaneServer& server, const Pipeline& pipeline) : server_(server), pipeline_(pipeline) {}
  grpc::Status Call(grpc::ServerContext* ctx, const grpcapi_test::EchoRequest* req, grpcapi_test::Reply* resp) override {
    return pipeline_.Unary(ctx, "/grpcapi_test.Echo/Call", req, resp,
                           [this](const CallContext& c, const grpcapi_test::EchoRequest& r,
                                  grpcapi_test::Reply& out) -> quor::Err {
                             auto s = server_.eventSession(c);
                             if (!s.ok()) return s.error();
                             if (!r.text().empty())
                               if (auto refused = requirePoint(&*s, r.text())) return refused;
                             out.mutable_inner()->set_label(s->rootID);
                             out.set_state(s->perm->IsSuperService() ? 1 : 0);
                             return nullptr;
                           });
  }

 private:
  TorvaneServer& server_;
  const Pipeline& pipeline_;
};

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seed = host::ParseSeed(kSeed);
    ASSERT_TRUE(seed.ok()) << seed.error().Text();
    kit = std::make_unique<testkit::StandIn>(*seed);
    platform = kit->platform;
    Account("a1", {Scope("r1", "view"), Scope("r2", "manage")});
    a2 = Account("a2", {Scope("r3", "view")});
    Account("a3", {});
    Account("a4", {});
    ASSERT_FALSE(kit->iam->SeedAdministrator("user-a4", "", ""));  // a4 becomes a service administrator
    tokens["t-admin"] = SignIn("a1", R"({"root_id":"r2"})");
    tokens["t-stale"] = SignIn("a2", R"({"root_id":"r2"})");
    tokens["t-nothing"] = SignIn("a3", "");
    tokens["t-service"] = SignIn("a4", R"({"root_id":"r3"})");
    tokens["t-pending"] = SignIn("a1", R"({"root_id":"r2"})");
    kit->OweSecondFactor(tokens["t-pending"]);  // opens the identity service again
    iam = kit->iam;
    // A token whose signature is not the service's: the signature's first
    // character changes (the last may hold unused bits).
    std::string forged = tokens["t-admin"];
    char& c = forged[forged.rfind('.') + 1];
    c = c == 'A' ? 'B' : 'A';
    tokens["t-forged"] = forged;
    master = std::make_shared<server::Master>(platform, user::NewUserManager(iam), iam, nullptr, nullptr);

    auto srv = TorvaneServer::Init("127.0.0.1:0", master, nullptr, ServerSettings{});
    ASSERT_TRUE(srv.ok()) << srv.error().Text();
    server = *srv;
    pipeline = std::make_unique<Pipeline>(getProtoValidator(), controllerLogger());
    probe = std::make_unique<SessionProbe>(*server, *pipeline);
    auto s = Serving::Start("127.0.0.1:0", ServerSettings{}, probe.get(), nullptr);
    ASSERT_TRUE(s.ok());
    serving = std::move(s).value();
    stub = grpcapi_test::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(serving->port()), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (serving) serving->Finish();
    if (server) server->Finish();
  }

  // The session's root, or the error record's JSON.
  struct Outcome {
    bool ok;
    std::string root;
    nlohmann::json record;
    bool super;
  };
  Outcome Ask(std::vector<std::string> names, const std::string& point = "") {
    grpc::ClientContext ctx;
    for (const auto& n : names) ctx.AddMetadata("authorization", tokens.count(n) ? tokens[n] : n);
    grpcapi_test::EchoRequest req;
    req.set_text(point);
    grpcapi_test::Reply reply;
    grpc::Status s = stub->Call(&ctx, req, &reply);
    if (s.ok()) return {true, reply.inner().label(), {}, reply.state() == 1};
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    return {false, "", nlohmann::json::parse(s.error_message()), false};
  }

  // An account "user-<name>" with these network scopes; its identifier.
  std::string Account(const std::string& name, const std::vector<quor::NetworkScope>& scopes) {
    return kit->AddAccount("user-" + name, kPassword, "", scopes);
  }
  // A password sign-in, its access token carrying `claims`.
  std::string SignIn(const std::string& name, const std::string& claims) {
    std::string token = testkit::SignIn(*kit->iam, "user-" + name, kPassword, claims).AccessToken;
    EXPECT_FALSE(token.empty()) << name;
    return token;
  }

  std::unique_ptr<testkit::StandIn> kit;
  std::shared_ptr<host::StandInPlatform> platform;
  std::shared_ptr<host::identity::IdentityService> iam;
  std::map<std::string, std::string> tokens;  // by the name the cases use
  std::string a2;  // the viewer whose role goes
  std::shared_ptr<server::Master> master;
  std::shared_ptr<TorvaneServer> server;
  std::unique_ptr<Pipeline> pipeline;
  std::unique_ptr<SessionProbe> probe;
  std::unique_ptr<Serving> serving;
  std::unique_ptr<grpcapi_test::Echo::Stub> stub;
};

TEST_F(SessionE2E, TokenRefusals) {
  struct Case {
    std::vector<std::string> tokens;
    std::string code, reason;
  } cases[] = {
      {{}, "shared.auth.access_token_invalid", "empty authorization"},
      {{""}, "shared.auth.access_token_invalid", "empty authorization"},
      {{"t-forged"}, "shared.auth.access_token_invalid", ""},
      {{"t-pending"}, "shared.auth.mfa.needed", ""},
      {{"t-nothing"}, "shared.resource.not_found", "no root network is visible to this account"},
  };
  for (const auto& c : cases) {
    auto o = Ask(c.tokens);
    ASSERT_FALSE(o.ok) << c.code;
    EXPECT_EQ(o.record["code"], c.code);
    if (!c.reason.empty()) {
      EXPECT_EQ(o.record["reason"], c.reason);
    }
  }
  // The identity service's own text stays the reason of an invalid token.
  EXPECT_NE(Ask({"t-forged"}).record.value("reason", "").find("the token's signature is not valid"),
            std::string::npos);
}

TEST_F(SessionE2E, TheClaimedRootWhileVisibleElseTheFirstVisible) {
  auto o = Ask({"t-admin"}, "event.write");
  ASSERT_TRUE(o.ok) << o.record.dump();
  EXPECT_EQ(o.root, "r2");
  // Only the first authorization value counts.
  o = Ask({"t-admin", "t-forged"});
  ASSERT_TRUE(o.ok);
  // a2 claims r2 but sees only r3 now.
  o = Ask({"t-stale"});
  ASSERT_TRUE(o.ok) << o.record.dump();
  EXPECT_EQ(o.root, "r3");
}

TEST_F(SessionE2E, PermissionRefusals) {
  // A viewer lacks the write point.
  auto o = Ask({"t-stale"}, "event.write");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.record["code"], "shared.auth.permission_denied");
  EXPECT_EQ(o.record["meta"]["point"], "event.write");
  EXPECT_TRUE(Ask({"t-stale"}, "event.read").ok);

  // The role is gone by the time the permission is built: no role in the active root.
  // The root list is read after the active root is chosen and before the permission.
  platform->BeforeNext("GetNetworks", [this] { ASSERT_FALSE(iam->SetNetworkScopes(a2, {})); });
  o = Ask({"t-stale"});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.record["code"], "shared.auth.permission_denied");
  EXPECT_EQ(o.record["meta"]["rootId"], "r3");
}

TEST_F(SessionE2E, AServiceAdministratorHoldsEveryPointAndTheSuperFlag) {
  ASSERT_FALSE(master->RefreshSuperService());
  for (const char* point : {"event.write", "logparser.write", "situation.export"}) {
    auto o = Ask({"t-service"}, point);
    ASSERT_TRUE(o.ok) << point << ": " << o.record.dump();
    EXPECT_EQ(o.root, "r3");
    EXPECT_TRUE(o.super);
  }
}

}  // namespace
}  // namespace torvane::grpcapi
