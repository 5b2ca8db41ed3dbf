// The caller's session through a real gRPC client on 127.0.0.1, over the
// Master, its UserManager and a scripted identity service: the token from
// the metadata, its verification, the MFA gate, the active root and the
// permission in it. A small service of the test calls the server's session
// helpers from behind the same pipeline the server uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include "controller/api/grpc/server.hpp"
#include "controller/server/device_store.hpp"
#include "controller/server/mirror_reconcile.hpp"
#include "controller/user/permission.hpp"
#include "controller/user/user_manager_fwd.hpp"
#include "host/platform.hpp"
#include "testdata/echo_test.grpc.pb.h"
#include "tests/kit/identity_fake.hpp"

namespace torvane::grpcapi {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::NiceMock;
using ::testing::Return;

const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: r1, name: Alpha, default: true}
  - {id: r2, name: Beta}
  - {id: r3, name: Gamma}
)";

quor::NetworkScope Scope(const std::string& root, const std::string& op) { return {root, root, {op}, true}; }

quor::Account Acct(const std::string& id, std::vector<quor::NetworkScope> scopes, bool serviceAdmin = false) {
  quor::Account a;
  a.ID = id;
  a.Username = "user-" + id;
  a.ManagedNetworks = std::move(scopes);
  a.ServiceAdmin = serviceAdmin;
  return a;
}

quor::TokenVerifyAnswer Verified(const std::string& account, const std::string& root, bool mfaOpen = false) {
  quor::TokenVerifyAnswer v;
  v.MfaNeeded = mfaOpen;
  v.AccountID = account;
  v.Username = "user-" + account;
  v.DeviceID = "dev-" + account;
  v.UserClaims = root.empty() ? "" : "{\"root_id\":\"" + root + "\"}";
  return v;
}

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
    host::PlatformOptions o;
    o.log_sink = std::make_shared<host::LogSink>();
    o.log_sink->SetEcho(false);
    platform = *host::StandInPlatform::Create(*seed, o);
    iam = std::make_shared<NiceMock<testkit::MockInstance>>();
    ON_CALL(*iam, TokenVerify(_)).WillByDefault(Return(quor::MakeError("token signature is invalid")));
    ON_CALL(*iam, TokenVerify("t-admin")).WillByDefault(Return(Verified("a1", "r2")));
    ON_CALL(*iam, TokenVerify("t-stale")).WillByDefault(Return(Verified("a2", "r2")));
    ON_CALL(*iam, TokenVerify("t-pending")).WillByDefault(Return(Verified("a1", "r2", true)));
    ON_CALL(*iam, TokenVerify("t-nothing")).WillByDefault(Return(Verified("a3", "")));
    ON_CALL(*iam, TokenVerify("t-service")).WillByDefault(Return(Verified("a4", "r3")));
    ON_CALL(*iam, AccountGet(Field(&quor::AccountKey::AccountID, "a1")))
        .WillByDefault(Return(Acct("a1", {Scope("r1", "view"), Scope("r2", "manage")})));
    ON_CALL(*iam, AccountGet(Field(&quor::AccountKey::AccountID, "a2"))).WillByDefault(Return(Acct("a2", {Scope("r3", "view")})));
    ON_CALL(*iam, AccountGet(Field(&quor::AccountKey::AccountID, "a3"))).WillByDefault(Return(Acct("a3", {})));
    ON_CALL(*iam, AccountGet(Field(&quor::AccountKey::AccountID, "a4"))).WillByDefault(Return(Acct("a4", {}, true)));
    ON_CALL(*iam, GroupList(_, _, _)).WillByDefault(Return(std::vector<quor::Group>{}));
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
  Outcome Ask(std::vector<std::string> tokens, const std::string& point = "") {
    grpc::ClientContext ctx;
    for (const auto& t : tokens) ctx.AddMetadata("authorization", t);
    grpcapi_test::EchoRequest req;
    req.set_text(point);
    grpcapi_test::Reply reply;
    grpc::Status s = stub->Call(&ctx, req, &reply);
    if (s.ok()) return {true, reply.inner().label(), {}, reply.state() == 1};
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    return {false, "", nlohmann::json::parse(s.error_message()), false};
  }

  std::shared_ptr<host::StandInPlatform> platform;
  std::shared_ptr<NiceMock<testkit::MockInstance>> iam;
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
  EXPECT_NE(Ask({"t-forged"}).record.value("reason", "").find("token signature is invalid"), std::string::npos);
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
  EXPECT_CALL(*iam, AccountGet(Field(&quor::AccountKey::AccountID, "a2")))
      .WillOnce(Return(Acct("a2", {Scope("r3", "view")})))
      .WillOnce(Return(Acct("a2", {})));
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
