// A synchronous gRPC server on one TCP address: plaintext, replies up to
// 1 GiB, requests up to 64 MiB and uncompressed, header lists up to 16 KiB,
// keepalive from the configuration, one background task that serves until a
// graceful stop. The service object is the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "controller/api/grpc/pipeline.hpp"
#include "controller/api/grpc/session.hpp"
#include "hostapi/error.hpp"

namespace torvane::grpcapi {

inline constexpr const char* kDefaultGrpcAddr = "localhost:9069";
inline constexpr int kMaxMessageBytes = 1073741824;  // replies: exports carry whole files
// Requests: the largest that the REST gateway forwards (its body limit is
// 32 MiB) with room to spare; no request of the API comes near it.
inline constexpr int kMaxReceiveBytes = 64 << 20;
// The request header list of one call: twice the longest token the gateway
// forwards, with room for the rest of its headers.
inline constexpr int kMaxMetadataBytes = 16 << 10;
static_assert(kMaxMetadataBytes >= 2 * kMaxAccessTokenBytes);
inline constexpr int kMaxIdleServerThreads = 16;

// The api.grpc settings; durations in whole seconds. A 0 leaves that option at
// gRPC's own default (for the connection limits: no limit).
struct ServerSettings {
  int64_t maxIdle = 0, maxAge = 0, maxAgeGrace = 0;
  int64_t keepAliveTime = 0, keepAliveTimeout = 0, keepAliveMinTime = 0;
  bool permitWithoutStream = true;
};

// Applies message and header-list sizes, compression, keepalive and the
// server's thread settings to a builder (also used by benchmarks, so that a comparison server is configured
// the same way).
void applySettings(grpc::ServerBuilder& builder, const ServerSettings& settings);

class Serving {
 public:
  // Listens on `addr` and serves `service` (kept alive by the caller until
  // Finish). On failure logs "Failed to listen gRPC addr <%s>: %v" and
  // returns the listener's error; nothing is left listening.
  static quor::Result<std::unique_ptr<Serving>> Start(const std::string& addr, const ServerSettings& settings,
                                                      grpc::Service* service, Pipeline::LoggerSource logger);
  ~Serving();

  // Graceful stop: no new calls; returns once running calls have answered.
  void Finish();
  // The port actually bound (useful with port 0).
  int port() const { return port_; }

 private:
  Serving() = default;
  std::unique_ptr<grpc::Server> server_;
  std::thread serve_;
  Pipeline::LoggerSource logger_;
  std::once_flag finished_;
  int port_ = 0;
};

// "host:port" split for the listener; host may be empty (every interface).
bool splitHostPort(const std::string& addr, std::string* host, std::string* port);

// The address that reaches, from this machine, a server listening on
// `listen` whose bound port is `port`: the loopback address for every
// address, "localhost" and an empty host (":p", "0.0.0.0:p", "[::]:p"); the
// listen host itself otherwise. The bound port, since a listen port of 0
// names none.
std::string loopbackTarget(const std::string& listen, int port);

}  // namespace torvane::grpcapi
