// The host's HTTP server (Boost.Beast): serves one quor::HttpHandler the way a
// platform's server would. It reads each request whole (header, then body up
// to a limit), decodes the path and names the peer. It runs one I/O thread
// per core, each with its own io_context; a connection stays on the thread
// that accepted it for good. A handler that never blocks (Nonblocking()) is
// served on the thread that read its request and answers through its
// responder, now or when its own I/O completes, so no thread sleeps per
// request in flight and a request costs no hand-off between threads. Any
// other handler runs on a pool of its own, so one that waits never stalls
// reading or writing of other connections; the pool, made at the first such
// request, grows while every handler thread is busy.
//
// A body over the limit is not read: the handler still runs, with an empty
// body and BodyState::kTooLarge, and the connection closes after the reply. A
// body that breaks off or is malformed after a complete header gives
// BodyState::kReadFailed the same way. A malformed request line or header, or
// a bad percent-escape in the path, is answered 400 by the server itself; a
// header over its limit 431. Nothing a client sends ends more than its own
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/http_limits.hpp"
#include "hostapi/error.hpp"
#include "hostapi/http.hpp"
#include "hostapi/service.hpp"

namespace host {

struct HttpServerOptions {
  // "host:port", "[v6]:port" or ":port" (every address); port 0 picks a free one.
  std::string address = "127.0.0.1:8080";
  size_t body_limit = 32u << 20;
  // Request line and header fields together, at most kMaxHeaderBytes; a
  // larger one is answered 431.
  size_t header_limit = kMaxHeaderBytes;
  // A new connection's whole request header, and a kept-alive one's from its
  // first byte, must arrive within `header_timeout`; a kept-alive connection
  // may wait `io_timeout` for its next request. Body and write time-outs are
  // `io_timeout`; a handler has none.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds io_timeout{60000};
  // I/O threads; 0: one per core the process may run on.
  int io_threads = 0;
  // For handlers that may block: threads that always run once the first such
  // request came, and the most there may be; one beyond the first number
  // leaves after `handler_idle` without a request.
  int handler_threads = 16;
  int max_handler_threads = 256;
  std::chrono::milliseconds handler_idle{30000};
  // Connections at once. Near the cap the oldest kept-alive connection that
  // waits for its next request makes room for a new one; at the cap, without
  // one, the oldest that waits for its first header. One whose request is
  // being served is never closed for it.
  size_t max_connections = 1024;
  // Out of file descriptors, the acceptor tries again after this; its I/O
  // thread serves its connections meanwhile.
  std::chrono::milliseconds accept_retry{10};
  // Hands free memory back to the system after a request or reply of a
  // megabyte or more, on a thread of its own (never an I/O thread); empty:
  // the allocator's own release (tcmalloc's when the program runs on it,
  // else malloc_trim).
  std::function<void()> return_memory;
};

class HttpServer {
 public:
  // Binds and starts serving; the error says why the address cannot be used.
  static quor::Result<std::unique_ptr<HttpServer>> Start(std::shared_ptr<quor::HttpHandler> handler,
                                                         HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Stops accepting, waits for running handlers and for every asynchronous
  // answer, closes every connection.
  void Stop();
  // The bound address as "host:port".
  std::string Address() const;
  uint16_t Port() const;

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Mounts the controller's web handler for `static_dir` on a new server, as the
// platform does once the controller runs.
quor::Result<std::unique_ptr<HttpServer>> ServeWebHandler(quor::QuorServiceController& controller,
                                                          const std::string& static_dir, HttpServerOptions options);

}  // namespace host
