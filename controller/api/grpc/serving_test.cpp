// The gRPC server's limits through a real socket, as a hostile client meets
// them (raw HTTP/2 frames): header lists beyond the metadata limit,
// compressed requests, messages and announced lengths beyond the message
// limit. Each is refused; the server goes on serving other connections.
#include "controller/api/grpc/serving.hpp"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "controller/api/grpc/server.hpp"
#include "proto/master/master.grpc.pb.h"
#include "tests/kit/raw_h2.hpp"
#include "tests/kit/zip_bomb.hpp"

namespace torvane::grpcapi {
namespace {

using testkit::RawH2;
using namespace std::chrono_literals;

constexpr const char* kVersion = "/master.TorvaneMaster/GetMasterVersion";

class ServingLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TorvaneServer::Init("127.0.0.1:0", nullptr, nullptr, ServerSettings{});
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = *s;
  }
  void TearDown() override { server->Finish(); }
  uint16_t Port() const { return static_cast<uint16_t>(server->port()); }

  // A call on a connection of its own, with `authorization`.
  grpc::Status Call(const std::string& authorization = "") {
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(Port()), grpc::InsecureChannelCredentials());
    auto stub = master::TorvaneMaster::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!authorization.empty()) ctx.AddMetadata("authorization", authorization);
    master::Empty req;
    master::Version out;
    auto st = stub->GetMasterVersion(&ctx, req, &out);
    if (st.ok() && out.version().empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "no version");
    return st;
  }

  std::shared_ptr<TorvaneServer> server;
};

TEST_F(ServingLimitsTest, CompressedRequestsAreRefusedUninflated) {
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "deflate");
    // 64 MiB of zeros in 64 KiB.
    std::string bomb = testkit::ZipBomb(size_t{64} << 20, gzip);
    RawH2 h2;
    ASSERT_TRUE(h2.Connect(Port()));
    uint32_t id = h2.Open(kVersion, {{"grpc-encoding", gzip ? "gzip" : "deflate"}});
    h2.Send(id, RawH2::Prefix(true, static_cast<uint32_t>(bomb.size())) + bomb, true);
    const auto& s = h2.Await(id);
    ASSERT_TRUE(s.ended);
    EXPECT_EQ(s.grpc_status, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
    EXPECT_NE(s.grpc_message.find("is disabled"), std::string::npos) << s.grpc_message;
  }
  EXPECT_TRUE(Call().ok());
}

TEST_F(ServingLimitsTest, AMessageOverTheRequestLimitIsRefused) {
  RawH2 h2;
  ASSERT_TRUE(h2.Connect(Port()));
  uint32_t id = h2.Open(kVersion, {});
  const uint32_t length = kMaxReceiveBytes + 1;
  h2.Send(id, RawH2::Prefix(false, length) + std::string(length, '\0'), true);
  const auto& s = h2.Await(id, 30s);
  ASSERT_TRUE(s.ended);
  EXPECT_TRUE(s.reset || s.grpc_status == static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED))
      << s.grpc_status.value_or(-1) << " " << s.grpc_message;
  EXPECT_TRUE(Call().ok());
}

// Header lists up to the server's limit are served (gRPC's own default is
// 8 KiB, below the longest token the gateway forwards); one beyond it fails
// its call; another client's connection is untouched.
TEST_F(ServingLimitsTest, HeaderListsUpToTheLimitAreServedAndALargerOneFailsItsCall) {
  EXPECT_TRUE(Call(std::string(kMaxAccessTokenBytes + 2000, 't')).ok());

  RawH2 other;
  ASSERT_TRUE(other.Connect(Port()));
  uint32_t waiting = other.Open(kVersion, {{"authorization", "short"}});

  RawH2 h2;
  ASSERT_TRUE(h2.Connect(Port()));
  uint32_t big = h2.Open(kVersion, {{"authorization", std::string(kMaxMetadataBytes * 3, 't')}});
  h2.Send(big, RawH2::Prefix(false, 0), true);
  const auto& s = h2.Await(big);
  ASSERT_TRUE(s.ended);
  EXPECT_TRUE(s.reset || s.grpc_status.value_or(0) != 0);

  ASSERT_TRUE(other.Send(waiting, RawH2::Prefix(false, 0), true));
  EXPECT_EQ(other.Await(waiting).grpc_status, 0);
  EXPECT_TRUE(Call().ok());
}

}  // namespace
}  // namespace torvane::grpcapi
