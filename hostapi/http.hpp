// Our own HTTP contract between the platform's HTTP server and the handlers
// that the controller hands it: a request with its decoded path and body
// state, and a buffered response, written either before the handler returns
// or, by a handler that waits on I/O of its own, later through a responder,
// so that no thread of the server sleeps while a request is in flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quor {

enum class BodyState { kOk, kTooLarge, kReadFailed };

struct HttpRequest {
  std::string method;
  std::string path;      // percent-decoded
  std::string raw_path;  // as received, without the query
  std::string query;     // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case, in order
  std::string body;
  BodyState body_state = BodyState::kOk;
  std::string peer;  // "host:port" of the client

  // The first value of a header (name in any case), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(const std::string& name, const std::string& value);
  std::string Header(const std::string& name) const;
};

// Answers one request once, from any thread. One dropped without an answer
// answers 500, so a path of a handler that forgets to reply cannot leave its
// client waiting for good.
class HttpResponder {
 public:
  using Sink = std::function<void(HttpResponse&&)>;
  HttpResponder() = default;
  explicit HttpResponder(Sink sink) : sink_(std::move(sink)) {}
  HttpResponder(HttpResponder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  HttpResponder& operator=(HttpResponder&& other) noexcept {
    if (this != &other) {
      Abandon();
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;
  ~HttpResponder() { Abandon(); }

  // The answer; a second one is dropped.
  void Send(HttpResponse resp) {
    if (Sink sink = std::exchange(sink_, nullptr)) sink(std::move(resp));
  }

 private:
  void Abandon() {
    if (!sink_) return;
    HttpResponse resp;
    resp.status = 500;
    Send(std::move(resp));
  }
  Sink sink_;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // The buffered form: the response is complete when it returns. It may
  // block; the server runs it on a thread that may wait.
  virtual void ServeHTTP(const HttpRequest& req, HttpResponse& resp) = 0;

  // Whether ServeAsync never blocks its caller (asked per request). Then the
  // server calls it on the thread that read the request; otherwise on one
  // that may wait.
  virtual bool Nonblocking() const { return false; }
  // The asynchronous form: answers through `reply`, before it returns or
  // later from any thread; the request lives as long as the handler keeps
  // it. The default answers with ServeHTTP.
  virtual void ServeAsync(std::shared_ptr<const HttpRequest> req, HttpResponder reply) {
    HttpResponse resp;
    ServeHTTP(*req, resp);
    reply.Send(std::move(resp));
  }
};

using HttpHandlerFunc = std::function<void(const HttpRequest&, HttpResponse&)>;

class FuncHandler : public HttpHandler {
 public:
  explicit FuncHandler(HttpHandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(const HttpRequest& req, HttpResponse& resp) override { f_(req, resp); }

 private:
  HttpHandlerFunc f_;
};

namespace detail {
inline bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

inline std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (detail::EqualFold(k, name)) return v;
  return {};
}

inline bool HttpRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (detail::EqualFold(k, name)) return true;
  return false;
}

inline void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (detail::EqualFold(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

inline std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (detail::EqualFold(k, name)) return v;
  return {};
}

}  // namespace quor
