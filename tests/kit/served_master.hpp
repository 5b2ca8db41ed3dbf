// The controller's gRPC service over a real Master, the stand-in platform and
// the host's identity service (StandInMaster), in this process: a client on
// 127.0.0.1 signs in with a password and calls the service as any client
// would. Header-only; the including test links torvane_grpcapi,
// torvane_schema, torvane_host_identity_attach and torvane_host_accounts.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "controller/api/grpc/server.hpp"
#include "controller/config/config.hpp"
#include "proto/master/master.grpc.pb.h"
#include "tests/kit/stand_in_master.hpp"

namespace torvane::testkit {

class ServedMaster : public StandInMaster {
 protected:
  using Stub = ::master::TorvaneMaster::Stub;

  // The seed's administrator must carry `password: admin-Pw-1`.
  void Serve(const std::string& seed_text, const std::string& config_text = "") {
    Build(seed_text, {});
    if (HasFatalFailure()) return;
    Listen(config_text);
    if (HasFatalFailure()) return;
    token_ = SignIn("admin", "admin-Pw-1");
  }

  // Loads the configuration and serves the built Master on 127.0.0.1; stub_ calls it.
  void Listen(const std::string& config_text) {
    ASSERT_FALSE(config::LoadConfig(config_text));
    auto srv = grpcapi::TorvaneServer::Init("127.0.0.1:0", master_, nullptr, grpcapi::ServerSettings{});
    ASSERT_TRUE(srv.ok()) << srv.error().Text();
    server_ = *srv;
    stub_ = ::master::TorvaneMaster::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (server_) server_->Finish();
    server_.reset();
    StandInMaster::TearDown();
  }

  // One call with the token as "authorization"; "" on success, else the error record's JSON.
  template <class Req, class Rep>
  std::string Call(grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Rep*), const Req& req, Rep* rep,
                   const std::string& token) {
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    grpc::Status st = ((*stub_).*fn)(&ctx, req, rep);
    return st.ok() ? "" : (st.error_message().empty() ? "?" : st.error_message());
  }
  template <class Req, class Rep>
  std::string Call(grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Rep*), const Req& req, Rep* rep) {
    return Call(fn, req, rep, token_);
  }
  // The error record of a failed call: its code, meta and reason.
  template <class Req, class Rep>
  nlohmann::json Fail(grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Rep*), const Req& req) {
    Rep rep;
    std::string msg = Call(fn, req, &rep);
    EXPECT_NE(msg, "") << "the call succeeded";
    auto j = nlohmann::json::parse(msg, nullptr, false);
    return j.is_object() ? j : nlohmann::json{{"code", msg}};
  }

  // A password sign-in: the access token (the refresh token in refresh_).
  std::string SignIn(const std::string& user, const std::string& password) {
    ::master::User_FlowInitRequest init;
    init.set_method(::master::User_LoginMethod_LOGIN_METHOD_USERNAME_PASSWORD);
    init.set_username(user);
    ::master::User_FlowInitResult started;
    EXPECT_EQ(Call(&Stub::AuthFlowInit, init, &started, ""), "");
    ::master::User_FlowVerifyRequest verify;
    verify.set_flow_token(started.flow_token());
    verify.set_password(password);
    ::master::User_FlowResult out;
    EXPECT_EQ(Call(&Stub::AuthFlowVerify, verify, &out, ""), "");
    refresh_ = out.refresh_token();
    return out.access_token();
  }

  std::shared_ptr<grpcapi::TorvaneServer> server_;
  std::unique_ptr<Stub> stub_;
  std::string token_;
  std::string refresh_;  // of the last sign-in
};

}  // namespace torvane::testkit
