// The host's console, server side: a Unix socket in the data directory
// (mode 0600, and only the host's own user is served) through which
// `torvane-host ctl` delivers node messages, applies command operations,
// reads the catalogue, metrics, nodes' configuration operations and time
// series, and asks for a reconcile pass. Each request is a thin call into
// the stand-in platform or the controller it runs.
//
// Bounds: a request line of at most kMaxRequestBytes, read with a time-out;
// at most `max_connections` requests at once (more are answered "busy");
// a reconcile request waits at most `reconcile_wait` for its pass.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/platform.hpp"
#include "hostapi/error.hpp"
#include "hostapi/service.hpp"

namespace host::control {

struct ControlTarget {
  std::shared_ptr<StandInPlatform> platform;
  quor::QuorServiceController* controller = nullptr;  // null when the host runs without a plug-in
};

struct ControlServerOptions {
  std::string socket_path;
  int max_connections = 8;
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds reconcile_wait{120000};
};

struct ControlReply {
  int exit = 0;
  std::string out;    // for standard output when exit is 0
  std::string error;  // one line otherwise
};

// Answers one request; what the server runs for each connection.
// `stopping` ends a long wait early (the server is closing).
ControlReply HandleControlRequest(const ControlTarget& target, const nlohmann::json& request,
                                  const ControlServerOptions& options, const std::atomic<bool>& stopping);

class ControlServer {
 public:
  // Creates the socket, refusing to replace a live one (another host
  // answers on it) or a file that is no socket, and starts serving.
  static quor::Result<std::unique_ptr<ControlServer>> Start(ControlTarget target, ControlServerOptions options);
  // Stops accepting, waits for the requests under way, removes the socket file.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const;

  struct State;

 private:
  explicit ControlServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace host::control
