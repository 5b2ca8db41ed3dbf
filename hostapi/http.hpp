// Our own HTTP contract between the platform's HTTP server and the handlers
// that the controller hands it: a request with its decoded path and body
// state, and a buffered response.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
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

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(const HttpRequest& req, HttpResponse& resp) = 0;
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
