// The service plumbing in process: a server whose overrides come from the
// method table, on 127.0.0.1 with an ephemeral port, called by full method
// name with raw payloads.
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/master/methods.hpp"
#include "proto/master/service.hpp"

namespace torvane::schema {
namespace {

// The number under which a reply carries the index of the entry that served it.
constexpr int kEchoField = 999;

// Snapshot of one request as the service saw it, built on a server thread and compared later on
// the test thread. `request_type` isn't owned: it points at the generated descriptor, one per
// message type for the life of the process, so comparing pointers compares types.
struct Call {
  MethodId id;
  const google::protobuf::Descriptor* request_type;
  std::string request_bytes;
  bool phone_present;  // only read for User.FlowInitRequest
};

// The base casts `this` to the class named in its template argument and calls `Unary` on it, so
// that argument must be this very class and `Unary` must stay public.
class RecordingService : public MasterService<RecordingService> {
 public:
  template <MethodId M>
  grpc::Status Unary(grpc::ServerContext*, const typename MethodTypes<M>::Request& request,
                     typename MethodTypes<M>::Reply* reply) {
    // Kept as bytes because `request` is only lent for the duration of the call, and bytes give
    // every request type one common form.
    Call call{M, request.GetDescriptor(), request.SerializeAsString(), false};
    // `M` is a compile-time value, so the branch is dropped for the other methods; a plain `if`
    // would require `has_phone()` on every request type.
    if constexpr (M == MethodId::kAuthFlowInit) call.phone_present = request.has_phone();
    {
      // Handlers may run on several threads, so the append is locked; the snapshot is already
      // built, which keeps the lock short.
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(call));
    }
    // An unknown field is serialised with any reply type, whatever fields it declares. With an `M`
    // of value 5 the reply is the three bytes B8 3E 05: the tag 999 << 3 = 7992 as a varint, then
    // 5.
    reply->GetReflection()->MutableUnknownFields(reply)->AddVarint(kEchoField, static_cast<int>(M));
    return grpc::Status::OK;
  }

  // Hands over the calls and leaves the list empty, so each check sees only what arrived since the
  // previous take.
  std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    // The system's choice for port 0 is written to `port` during this call, so `port` may only be
    // read afterwards. A failed start returns null.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no server.
    if (server_) server_->Shutdown();
  }

  // One unary call by full method name with a raw payload.
  grpc::Status CallRaw(const std::string& method, const std::string& payload, std::string* reply) {
    // The generic stub takes any method name and any bytes, which the typed stub would not let a
    // test send.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    grpc::Slice slice(payload);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    // The callback runs on a gRPC thread and uses locals of this function by reference; waiting
    // here keeps them alive until it has run.
    grpc::Status status = done.get_future().get();
    reply->clear();
    if (status.ok()) {
      std::vector<grpc::Slice> slices;
      EXPECT_TRUE(response.Dump(&slices).ok());
      // A response may arrive in several slices, so they are joined in order.
      for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return status;
  }

  // Declared before the server so that it is destroyed after it: the server holds a plain pointer
  // to the service.
  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServiceTest, EveryFullMethodNameReachesItsOwnEntry) {
  for (const MethodInfo& m : kMethods) {
    std::string reply_bytes;
    grpc::Status status = CallRaw(std::string(m.full_name), "", &reply_bytes);
    ASSERT_TRUE(status.ok()) << m.full_name << ": " << status.error_message();

    std::vector<Call> calls = service_.TakeCalls();
    ASSERT_EQ(calls.size(), 1u) << m.full_name;
    EXPECT_EQ(calls[0].id, m.id) << m.full_name;
    EXPECT_EQ(calls[0].request_type, m.request()) << m.full_name;

    // The reply decodes as the RPC's reply type and names the entry that served it.
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m.reply())->New());
    ASSERT_TRUE(reply->ParseFromString(reply_bytes)) << m.full_name;
    const auto& unknown = reply->GetReflection()->GetUnknownFields(*reply);
    // Exactly one unknown field also requires that no reply type declares number 999 itself.
    ASSERT_EQ(unknown.field_count(), 1) << m.full_name;
    EXPECT_EQ(unknown.field(0).number(), kEchoField);
    EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(m.id)) << m.full_name;
  }
}

TEST_F(ServiceTest, EmptyPayloadArrivesAsTheDefaultMessage) {
  std::string reply;
  ASSERT_TRUE(CallRaw("/master.TorvaneMaster/AuthFlowInit", "", &reply).ok());
  std::vector<Call> calls = service_.TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_bytes, "");
  EXPECT_FALSE(calls[0].phone_present);

  // A set field arrives as sent, so the empty case is not an accident of decoding.
  master::User_FlowInitRequest sent;
  sent.set_username("alice");
  sent.mutable_phone()->set_number("5550100");
  ASSERT_TRUE(CallRaw("/master.TorvaneMaster/AuthFlowInit", sent.SerializeAsString(), &reply).ok());
  calls = service_.TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_bytes, sent.SerializeAsString());
  EXPECT_TRUE(calls[0].phone_present);
}

TEST_F(ServiceTest, UndecodablePayloadGetsInternalWithoutReachingTheEntry) {
  // 0x12 is field 2, length-delimited; 0x08 is field 1, varint. The first literal is split because
  // "\x05ab" would read as one long hex escape.
  const std::string payloads[] = {
      std::string("\x12\x05" "ab", 4),  // field 2 announces 5 bytes, 2 follow
      std::string("\x12\x02\xff\xfe", 4),  // a proto3 text that is not UTF-8
      std::string("\x08", 1),              // a varint with no value
  };
  for (const std::string& payload : payloads) {
    std::string reply;
    grpc::Status status = CallRaw("/master.TorvaneMaster/AuthFlowInit", payload, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(service_.TakeCalls().empty());
  }
}

TEST_F(ServiceTest, NamesOutsideTheTableReachNoEntry) {
  // Paths match exactly: the first name differs in the method's case, the second in the service's,
  // and the third names no method.
  for (const char* name : {"/master.TorvaneMaster/getMasterVersion", "/master.torvaneMaster/GetMasterVersion",
                           "/master.TorvaneMaster/Nope"}) {
    std::string reply;
    EXPECT_EQ(CallRaw(name, "", &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
  }
  EXPECT_TRUE(service_.TakeCalls().empty());
}

TEST_F(ServiceTest, GeneratedClientStubReachesTheService) {
  auto stub = master::TorvaneMaster::NewStub(channel_);
  grpc::ClientContext context;
  master::Auth_Tokens request, reply;
  request.set_access_token("a");
  request.set_refresh_token("r");
  ASSERT_TRUE(stub->AuthRefreshToken(&context, request, &reply).ok());
  std::vector<Call> calls = service_.TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, MethodId::kAuthRefreshToken);
  EXPECT_EQ(calls[0].request_bytes, request.SerializeAsString());
}

}  // namespace
}  // namespace torvane::schema
