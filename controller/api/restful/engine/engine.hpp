// The gateway's HTTP engine: a small router over our own HTTP contract
// (hostapi/http.hpp). No packaged router serves that contract, so this one is
// ours; it keeps only what the gateway needs:
// - route groups, literal segments, ":param" (one non-empty segment) and
//   "*catchall" (the rest of the path, "/" included, last segment only);
// - a literal segment wins over a parameter, a parameter over a catch-all,
//   whatever the order of registration; matching backtracks when a literal
//   branch leads nowhere;
// - exact method match (no HEAD for GET, no 405) and no trailing-slash or
//   path-correction redirects: anything unmatched goes to the no-route handler;
// - matching on the percent-decoded path;
// - every request passes the request log (one line on standard output) and
//   recovery (a handler that throws answers 500 with an empty body).
// The table is built once, before the first request, and only read afterwards,
// so serving takes no lock. A handler whose answer comes from I/O of its own
// (a gRPC call) defers it (Context::Defer) and returns at once; the engine
// answers when the last hold lets go, so no thread waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/http.hpp"

namespace torvane::restful::engine {

using Params = std::vector<std::pair<std::string, std::string>>;

// One request on its way through the engine. Status and headers can be
// "sent" early (WriteHeaderNow), as a streaming server would send them: from
// then on, later status and header changes do not reach the client, and only
// the body still grows.
class Context {
 public:
  Context(const quor::HttpRequest& req, quor::HttpResponse& resp, std::string client_ip)
      : req_(req), resp_(resp), client_ip_(std::move(client_ip)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Keeps the request open after its handler returns: the engine answers,
  // and writes the request log, when the last copy of the hold is let go;
  // the context and its request stay valid until then. Empty for a context
  // that the engine did not make, whose handler answers before it returns.
  using Hold = std::shared_ptr<void>;
  Hold Defer() const { return owner_.lock(); }
  // What a deferred part of the handler threw: the request is answered 500
  // and reported as recovery reports a handler that throws.
  void Recover(std::string_view what) {
    failed_ = true;
    failure_ = what;
  }

  const quor::HttpRequest& Request() const { return req_; }
  // The response itself, for handlers that write it whole (the Apple redirect).
  quor::HttpResponse& Response() { return resp_; }

  // The value of a path parameter or catch-all, "" when the route has none.
  std::string Param(std::string_view name) const;
  const Params& AllParams() const { return params_; }
  // The client's address (forwarding headers honoured); "" when the peer has no IP.
  const std::string& ClientIP() const { return client_ip_; }
  // The matched route's pattern, "" for the no-route handler.
  const std::string& FullPath() const { return full_path_; }

  void Status(int code);
  void SetHeader(const std::string& name, const std::string& value);
  void DeleteHeader(const std::string& name);
  std::string ResponseHeader(const std::string& name) const { return resp_.Header(name); }
  // Sends status and headers now; later changes to them are dropped.
  void WriteHeaderNow() { committed_ = true; }
  bool HeadersSent() const { return committed_; }
  bool Written() const { return committed_ || !resp_.body.empty(); }
  void Write(std::string_view data);

  // A whole reply: status, content type, body.
  void Data(int status, const std::string& content_type, std::string_view body);
  void JSON(int status, std::string_view json) { Data(status, kJSONType, json); }
  void String(int status, std::string_view text) { Data(status, "text/plain; charset=utf-8", text); }
  // Status and content type of a reply whose body the caller appends to the
  // returned text, so that a large reply is written once, in place.
  std::string& BeginBody(int status, const std::string& content_type);

  static const std::string kJSONType;  // "application/json; charset=utf-8"

 private:
  friend class Engine;
  const quor::HttpRequest& req_;
  quor::HttpResponse& resp_;
  std::string client_ip_;
  Params params_;
  std::string full_path_;
  bool committed_ = false;
  std::weak_ptr<void> owner_;  // the engine's exchange
  bool failed_ = false;
  std::string failure_;
};

using HandlerFunc = std::function<void(Context&)>;

class Engine;

// A path prefix under which routes are registered; groups may be opened more
// than once and nested, and all share the engine's one table.
class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}
  RouterGroup Group(const std::string& relative) const;
  void Handle(const std::string& method, const std::string& relative, HandlerFunc handler) const;
  void GET(const std::string& p, HandlerFunc h) const { Handle("GET", p, std::move(h)); }
  void POST(const std::string& p, HandlerFunc h) const { Handle("POST", p, std::move(h)); }
  void PUT(const std::string& p, HandlerFunc h) const { Handle("PUT", p, std::move(h)); }
  void DELETE(const std::string& p, HandlerFunc h) const { Handle("DELETE", p, std::move(h)); }
  const std::string& BasePath() const { return prefix_; }

 private:
  Engine* engine_;
  std::string prefix_;
};

struct EngineOptions {
  // Where the request log goes, one line per call; standard output when empty.
  std::function<void(std::string_view line)> access_log;
  // Where recovery reports a failing handler; standard error when empty.
  std::function<void(std::string_view report)> error_log;
  // Every handler returns without waiting (one that waits on I/O defers its
  // answer), so the server may serve on the thread that read the request.
  bool nonblocking = false;
  // Whether the line is wanted at all, asked per request; always when empty.
  // A line that nobody reads is not built.
  std::function<bool()> access_log_wanted = nullptr;
};

class Engine : public quor::HttpHandler {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  RouterGroup Group(const std::string& prefix) { return RouterGroup(this, prefix); }
  // Registers a route. A pattern that cannot be registered (no leading "/",
  // a catch-all before the end, a parameter name that clashes with another at
  // the same place, a route given twice, an empty parameter name) is kept as
  // the engine's build error and the route is dropped.
  void Handle(const std::string& method, const std::string& pattern, HandlerFunc handler);
  void GET(const std::string& p, HandlerFunc h) { Handle("GET", p, std::move(h)); }
  void POST(const std::string& p, HandlerFunc h) { Handle("POST", p, std::move(h)); }
  void PUT(const std::string& p, HandlerFunc h) { Handle("PUT", p, std::move(h)); }
  void DELETE(const std::string& p, HandlerFunc h) { Handle("DELETE", p, std::move(h)); }
  // The handler for anything that matches no route; without one, 404 "404 page not found".
  void NoRoute(HandlerFunc handler) { no_route_ = std::move(handler); }
  // The first registration failure, if any.
  quor::Err BuildError() const { return build_error_; }
  size_t RouteCount() const { return route_count_; }

  // The route for a method and decoded path: its handler (null when none), with
  // the parameters and the route's pattern filled in.
  const HandlerFunc* Match(std::string_view method, std::string_view path, Params* params,
                           std::string* pattern) const;

  // Waits for a deferred answer.
  void ServeHTTP(const quor::HttpRequest& req, quor::HttpResponse& resp) override;
  bool Nonblocking() const override { return options_.nonblocking; }
  // The engine outlives the answers of the requests it was given.
  void ServeAsync(std::shared_ptr<const quor::HttpRequest> req, quor::HttpResponder reply) override;

 private:
  struct Node;
  struct Exchange;
  void Dispatch(Context& c) const;
  void Complete(Exchange& x) const noexcept;

  EngineOptions options_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // one per method
  HandlerFunc no_route_;
  quor::Err build_error_;
  size_t route_count_ = 0;
};

// The client's address: the peer's IP, unless "X-Forwarded-For" or then
// "X-Real-IP" holds only IP addresses, whose first entry is taken (every peer
// counts as a trusted proxy). "" when the peer's address is no IP.
std::string ClientIP(const quor::HttpRequest& req);

// The IP part of a "host:port" peer text in its usual form, "" when it is no IP.
std::string PeerIP(std::string_view peer);

// Whether a text is an IPv4 or IPv6 address (no zone, no brackets).
bool IsIP(std::string_view text);

// The request log's line (without the line feed).
std::string AccessLogLine(std::chrono::system_clock::time_point when, int status,
                          std::chrono::nanoseconds latency, std::string_view client_ip,
                          std::string_view method, std::string_view path);

}  // namespace torvane::restful::engine
