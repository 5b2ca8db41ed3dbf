// The server through a real gRPC client on 127.0.0.1: every method answered
// through the pipeline, validation before any handler, the Version RPC, and
// the session checks of a caller.
#include "controller/api/grpc/server.hpp"
#include "controller/api/grpc/logtext.hpp"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include "controller/logger/logger.hpp"
#include "host/logger.hpp"
#include "proto/master/master.grpc.pb.h"

namespace torvane::grpcapi {
namespace {

// Reads the JSON error record that a failed call carries in its status message, under the code
// UNKNOWN. Parsing runs with exceptions off, so a message that is not JSON fails the object check
// instead of throwing. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
nlohmann::json RecordOf(const grpc::Status& s) {
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << s.error_message();
  auto j = nlohmann::json::parse(s.error_message(), nullptr, false);
  EXPECT_TRUE(j.is_object()) << s.error_message();
  return j;
}

// Captures the process-wide logger's lines at every level.
class LogCapture {
 public:
  // Replaces the logger of the whole process, so lines logged by server threads are captured too.
  // Echo is off to keep them out of the test's output.
  LogCapture() {
    sink_ = std::make_shared<host::LogSink>(quor::LogLevel::kTrace);
    sink_->SetEcho(false);
    sink_->SetCapture(true);
    logger::SetLogger(host::MakeLoggers(sink_));
  }
  // Installs an empty set; the logger that was active before the capture is not put back.
  ~LogCapture() { logger::SetLogger(quor::LoggerSet{}); }
  bool Has(const std::string& needle) const {
    for (const auto& l : sink_->Captured())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<host::LogSink> sink_;
};

// Runs a server without a Master for each test. Member order matters: logs is built before SetUp
// starts the server and destroyed after the server, so start and stop are captured as well.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; the client then dials the one the server reports.
    auto s = TorvaneServer::Init("127.0.0.1:0", nullptr, nullptr, ServerSettings{});
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = *s;
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials());
    stub = master::TorvaneMaster::NewStub(ch);
  }
  void TearDown() override { server->Finish(); }

  LogCapture logs;
  std::shared_ptr<TorvaneServer> server;
  std::unique_ptr<master::TorvaneMaster::Stub> stub;
};

// Sends an empty request to each method in the table. Only GetMasterVersion succeeds; any other
// call may end at validation, at the session check or at a family that is absent here, and each of
// these gives its own code.
TEST_F(ServerTest, EveryMethodIsAnsweredThroughThePipeline) {
  int answered = 0;
// server.hpp undefines this macro after its own pass over the table, so it can be defined again
// here with a different body.
#define TORVANE_MASTER_METHOD(name, request_type, reply_type)                                          \
  {                                                                                                    \
    grpc::ClientContext ctx;                                                                           \
    master::request_type req;                                                                          \
    master::reply_type reply;                                                                          \
    grpc::Status s = stub->name(&ctx, req, &reply);                                                    \
    ++answered;                                                                                        \
    if (std::string_view(#name) == "GetMasterVersion") {                                               \
      EXPECT_TRUE(s.ok()) << s.error_message();                                                        \
    } else {                                                                                           \
      auto rec = RecordOf(s);                                                                          \
      std::string code = rec.value("code", "");                                                        \
      /* Families that run here ask for the caller first; the rest say they are not served. */         \
      EXPECT_TRUE(code == "shared.system.unavailable" || code == "shared.request.param_invalid" ||      \
                  code == "shared.auth.access_token_invalid")                                          \
          << #name << ": " << s.error_message();                                                       \
      if (code == "shared.system.unavailable") {                                                       \
        /* A method is unavailable here only for want of a Master. */                                  \
        EXPECT_EQ(rec["meta"]["method"], "/master.TorvaneMaster/" #name);                              \
        EXPECT_NE(rec.value("reason", "").find(#name " is not served by this build"), std::string::npos); \
      }                                                                                                \
    }                                                                                                  \
  }
#include "proto/master/methods.def"
#undef TORVANE_MASTER_METHOD
  // Pins the size of the table: adding or removing a method means changing this number.
  EXPECT_EQ(answered, 81);
}

// Tests both sides of the password's length rule: five characters stop at the validator, six get
// through to the missing family's refusal.
TEST_F(ServerTest, ABrokenRuleIsRefusedBeforeTheHandler) {
  grpc::ClientContext ctx;
  master::User_SetPasswordRequest req;
  req.set_password("12345");
  master::Empty reply;
  auto rec = RecordOf(stub->UserSetPassword(&ctx, req, &reply));
  EXPECT_EQ(rec["code"], "shared.request.param_invalid");
  // The validator's text: the rule's path and message; no meta.
  EXPECT_NE(rec.value("reason", "").find("password"), std::string::npos) << rec.dump();
  EXPECT_FALSE(rec.contains("meta"));
  EXPECT_TRUE(logs.Has("Unary RPC: /master.TorvaneMaster/UserSetPassword validation failed: validation error: password"));
  // The pipeline logs a "returns" line for an answered call, so its absence shows that this one
  // stopped at validation.
  EXPECT_FALSE(logs.Has("/master.TorvaneMaster/UserSetPassword returns"));

  // Six characters pass the rule and reach the method (not served here).
  grpc::ClientContext ok;
  // A ClientContext serves a single call, hence the second one for this request.
  req.set_password("123456");
  EXPECT_EQ(RecordOf(stub->UserSetPassword(&ok, req, &reply))["code"], "shared.system.unavailable");
}

TEST_F(ServerTest, VersionAnswersTheBuildVersion) {
  grpc::ClientContext ctx;
  master::Empty req;
  master::Version reply;
  auto s = stub->GetMasterVersion(&ctx, req, &reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(reply.version(), server::GetMasterVersion()->ToString());
  // rfind with position 0 can match only at the start, so this checks for a leading "v".
  EXPECT_EQ(reply.version().rfind("v", 0), 0u);
  EXPECT_TRUE(logs.Has("Unary RPC: /master.TorvaneMaster/GetMasterVersion returns response: version: \""));
}

// Fills the sensitive fields of two replies with recognisable values and looks for them in the log
// text, while the state must stay readable.
TEST(ReplyLogText, AFlowResultShowsItsStateButNoToken) {
  master::User_FlowResult r;
  r.set_state(master::User_FlowState_FLOW_STATE_AUTHENTICATED);
  r.set_access_token("eyJ.access.secret");
  r.set_refresh_token("eyJ.refresh.secret");
  r.set_flow_token("flow-secret");
  master::User_FlowMfaSetupResult setup;
  setup.set_totp_secret("JBFHX9CSUMMI2IFV");
  setup.set_totp_qr_png("iVBORw0KGgo");
  setup.set_code("123456");
  std::string text = logText(r) + " " + logText(setup);
  EXPECT_NE(text.find("FLOW_STATE_AUTHENTICATED"), std::string::npos) << text;
  // The word "secret" occurs in all three token values, so one search covers them. It would also
  // match the field name totp_secret, so that label must be missing from the text too.
  for (const char* secret : {"secret", "JBFHX9CSUMMI2IFV", "iVBORw0KGgo", "123456"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  // Producing the log text must leave the reply itself intact, since the client still needs its
  // tokens.
  EXPECT_EQ(r.access_token(), "eyJ.access.secret");
}

// The first server must still be running when the second asks for its port, or there would be no
// conflict. The validator's address is taken before the first server stops and compared after
// another has started, which shows that it belongs to no single server.
TEST(ServerLife, AnAddressInUseFailsAndTwoServersShareTheValidator) {
  auto a = TorvaneServer::Init("127.0.0.1:0", nullptr, nullptr, ServerSettings{});
  ASSERT_TRUE(a.ok());
  const auto* validator = &getProtoValidator();
  auto b = TorvaneServer::Init("127.0.0.1:" + std::to_string((*a)->port()), nullptr, nullptr, ServerSettings{});
  ASSERT_FALSE(b.ok());
  // The listener's own reason has to survive in the error text that Init returns.
  EXPECT_NE(b.error().Text().find("address already in use"), std::string::npos);
  (*a)->Finish();
  auto c = TorvaneServer::Init("127.0.0.1:0", nullptr, nullptr, ServerSettings{});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(validator, &getProtoValidator());
  (*c)->Finish();
}

}  // namespace
}  // namespace torvane::grpcapi
