#include "controller/api/grpc/serving.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>

#include "utils/format.hpp"
#include "utils/sys_error.hpp"
#include "utils/thread_name.hpp"

namespace torvane::grpcapi {
namespace {

using util::Errorf;

// gRPC reports no reason when it cannot bind, so the address is tried first
// with a plain socket to learn the system's error text.
quor::Err ProbeListen(const std::string& addr, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("listen tcp %s: lookup %s: %s", addr, host, gai_strerror(rc));
  quor::Err err;
  int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0) {
    err = Errorf("listen tcp %s: socket: %s", addr, util::ErrnoText(errno));
  } else {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0)
      err = Errorf("listen tcp %s: bind: %s", addr, util::ErrnoText(errno));
    else if (listen(fd, 1) != 0)
      err = Errorf("listen tcp %s: listen: %s", addr, util::ErrnoText(errno));
    close(fd);
  }
  freeaddrinfo(res);
  return err;
}

int Millis(int64_t seconds) {
  int64_t ms = seconds * 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

bool splitHostPort(const std::string& addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string::npos) return false;  // a bare IPv6 address needs brackets
  *host = h;
  *port = addr.substr(colon + 1);
  return !port->empty();
}

std::string loopbackTarget(const std::string& listen, int port) {
  std::string host, ignored;
  if (!splitHostPort(listen, &host, &ignored)) return listen;
  // A wildcard listener on [::] takes IPv4 too; 127.0.0.1 also answers
  // where the machine has no IPv6.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "localhost") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

void applySettings(grpc::ServerBuilder& b, const ServerSettings& s) {
  // A request over the limit is refused before it is parsed. (gRPC 1.51
  // checks only once the whole message is in: it buffers what a message's
  // length prefix announces, and no server option changes that; a memory
  // quota would cancel streams of the oldest connection, the gateway's.)
  b.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // No request is compressed by our clients; accepting none means no
  // request is inflated (gRPC inflates a message whole before its limit).
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // The header list each call may send. gRPC 1.51 ends the connection (and
  // fails the calls on it) on a list beyond this, so it is set well above
  // what the gateway forwards, which refuses a long token itself.
  b.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
  b.SetMaxSendMessageSize(kMaxMessageBytes);
  // Two servers must never share a port silently.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto opt = [&](const char* key, int64_t seconds) {
    if (seconds > 0) b.AddChannelArgument(key, Millis(seconds));
  };
  opt(GRPC_ARG_MAX_CONNECTION_IDLE_MS, s.maxIdle);
  opt(GRPC_ARG_MAX_CONNECTION_AGE_MS, s.maxAge);
  opt(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, s.maxAgeGrace);
  opt(GRPC_ARG_KEEPALIVE_TIME_MS, s.keepAliveTime);
  opt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, s.keepAliveTimeout);
  opt(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, s.keepAliveMinTime);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, s.permitWithoutStream ? 1 : 0);
  // The synchronous server keeps at most this many threads waiting for calls
  // and ends any thread beyond it once its call is done; with gRPC's default
  // of 2, threads are ended and made again whenever more than two calls run
  // at once. Idle threads only wake at the completion queue's time-out.
  b.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, kMaxIdleServerThreads);
}

quor::Result<std::unique_ptr<Serving>> Serving::Start(const std::string& addr, const ServerSettings& settings,
                                                       grpc::Service* service, Pipeline::LoggerSource logger) {
  auto log = logger ? logger() : nullptr;
  auto fail = [&](quor::Err err) -> quor::Result<std::unique_ptr<Serving>> {
    if (log) log->Error(util::Sprintf("Failed to listen gRPC addr <%s>: %v", addr, err));
    return err;
  };
  // Debian's abseil keeps its debug lock-order checks on: every lock that
  // gRPC takes, here and in the REST gateway's client, also updates one
  // process-wide graph under a spin lock, which cost a fifth of a
  // pass-through request. It is a debugging aid; the controller runs without.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string host, port;
  if (!splitHostPort(addr, &host, &port)) return fail(Errorf("listen tcp %s: address %s: missing port in address", addr, addr));
  if (quor::Err err = ProbeListen(addr, host, port)) return fail(err);

  grpc::ServerBuilder builder;
  applySettings(builder, settings);
  std::unique_ptr<Serving> s(new Serving());
  std::string target = host.empty() ? "[::]:" + port : addr;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials(), &s->port_);
  builder.RegisterService(service);
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || s->port_ == 0) {
    if (s->server_) s->server_->Shutdown();
    return fail(Errorf("listen tcp %s: the gRPC server could not bind", addr));
  }
  s->logger_ = std::move(logger);
  // The port is bound once BuildAndStart returns: say so before returning,
  // so that the line comes before whatever the caller prints next.
  if (log) log->Info(util::Sprintf("GRPC server listening on %s", addr));
  s->serve_ = std::thread([srv = s.get()] {
    util::NameThisThread("tv-grpc-serve");
    srv->server_->Wait();
  });
  return s;
}

void Serving::Finish() {
  std::call_once(finished_, [this] {
    server_->Shutdown();  // no deadline: running calls finish first
    if (serve_.joinable()) serve_.join();
    if (auto l = logger_ ? logger_() : nullptr) l->Info("Torvane master gRPC server stopped");
  });
}

Serving::~Serving() { Finish(); }

}  // namespace torvane::grpcapi
