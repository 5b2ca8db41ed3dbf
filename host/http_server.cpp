#include "host/http_server.hpp"

#include "host/handler_pool.hpp"
#include "host/host_port.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "utils/sniff.hpp"
#include "utils/text.hpp"

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace util = torvane::util;

// ---------------------------------------------------------------- helpers

bool DecodePath(std::string_view raw, std::string* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out->push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool SplitTarget(std::string_view target, std::string* raw_path, std::string* query) {
  if (target == "*") {
    *raw_path = "*";
    query->clear();
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && util::EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') {
        *raw_path = "/";
        *query = std::string(target.substr(1));
        return true;
      }
      break;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  *raw_path = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

namespace {

std::string_view SV(beast::string_view v) { return std::string_view(v.data(), v.size()); }

std::string HttpDate() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string PeerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// ---------------------------------------------------------------- server state

struct HttpServer::State {
  HttpServerOptions options;
  std::shared_ptr<quor::HttpHandler> handler;
  std::atomic<size_t> connections{0};
  std::atomic<bool> stopped{false};
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::optional<HandlerPool> pool;
  std::vector<std::thread> io_threads;
  tcp::endpoint bound;

  void Accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::State* state, tcp::socket socket) : state_(state), stream_(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? std::string() : PeerText(ep);
  }
  ~Session() { state_->connections.fetch_sub(1); }

  void Run() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); }); }

 private:
  const HttpServerOptions& opts() const { return state_->options; }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts().header_limit, UINT32_MAX)));
    // Checked by us once the header is in (a none limit compares wrong in this Beast).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(opts().io_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          ec == http::error::partial_message)
        return Close();
      if (ec == http::error::header_limit) return Plain(431, "431 Request Header Fields Too Large");
      return Plain(400, "400 Bad Request");
    }
    auto& req = parser_->get();
    if (auto cl = parser_->content_length(); cl && *cl > opts().body_limit) return Dispatch(quor::BodyState::kTooLarge);
    if (parser_->is_done()) return Dispatch(quor::BodyState::kOk);
    parser_->body_limit(static_cast<std::uint64_t>(opts().body_limit));
    auto expect = req[http::field::expect];
    if (req.version() >= 11 && util::EqualFold(SV(expect), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(opts().io_timeout);
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(opts().io_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) return self->Dispatch(quor::BodyState::kOk);
      if (ec == http::error::body_limit) return self->Dispatch(quor::BodyState::kTooLarge);
      if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == http::error::end_of_stream ||
          ec == asio::error::operation_aborted)
        return self->Close();
      self->Dispatch(quor::BodyState::kReadFailed);
    });
  }

  void Dispatch(quor::BodyState state) {
    auto& msg = parser_->get();
    quor::HttpRequest req;
    req.method = std::string(msg.method_string());
    if (!SplitTarget(SV(msg.target()), &req.raw_path, &req.query) || !DecodePath(req.raw_path, &req.path))
      return Plain(400, "400 Bad Request");
    for (const auto& f : msg) {
      req.headers.emplace_back(util::AsciiLower(SV(f.name_string())), std::string(f.value()));
    }
    req.body_state = state;
    if (state == quor::BodyState::kOk) req.body = std::move(msg.body());
    req.peer = peer_;
    head_ = msg.method() == http::verb::head;
    version_ = msg.version();
    // A body left unread or broken off leaves the stream unusable.
    keep_alive_ = msg.keep_alive() && state == quor::BodyState::kOk;
    linger_ = state != quor::BodyState::kOk;
    stream_.expires_never();
    state_->pool->Post([self = shared_from_this(), req = std::move(req)]() mutable {
      quor::HttpResponse resp;
      try {
        self->state_->handler->ServeHTTP(req, resp);
      } catch (...) {  // the contract forbids it; a platform still answers
        resp = quor::HttpResponse();
        resp.status = 500;
      }
      asio::post(self->stream_.get_executor(),
                 [self, resp = std::move(resp)]() mutable { self->Write(std::move(resp)); });
    });
  }

  void Write(quor::HttpResponse resp) {
    auto res = std::make_shared<http::response<http::string_body>>();
    int status = resp.status >= 100 && resp.status <= 999 ? resp.status : 500;
    res->result(static_cast<unsigned>(status));
    res->version(version_);
    std::string explicit_length;
    bool has_type = false, has_date = false;
    for (auto& [name, value] : resp.headers) {
      if (util::EqualFold(name, "Content-Length")) {
        explicit_length = value;
        continue;
      }
      if (util::EqualFold(name, "Transfer-Encoding") || util::EqualFold(name, "Connection")) continue;
      // A header value never carries a line break onto the wire.
      if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos)
        continue;
      has_type = has_type || util::EqualFold(name, "Content-Type");
      has_date = has_date || util::EqualFold(name, "Date");
      res->insert(name, value);
    }
    if (!has_date) res->set(http::field::date, HttpDate());
    bool bodiless = status < 200 || status == 204 || status == 304;
    if (bodiless) {
      resp.body.clear();
    } else {
      if (!has_type && !resp.body.empty()) res->set(http::field::content_type, util::SniffContentType(resp.body));
      if (head_ && !explicit_length.empty() && explicit_length.find_first_not_of("0123456789") == std::string::npos)
        res->set(http::field::content_length, explicit_length);
      else
        res->content_length(resp.body.size());
    }
    res->keep_alive(keep_alive_);
    if (!head_) res->body() = std::move(resp.body);
    stream_.expires_after(opts().io_timeout);
    auto done = [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (!self->keep_alive_) return self->linger_ ? self->LingerClose() : self->Close();
      self->ReadHeader();
    };
    if (head_) {
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      http::async_write_header(stream_, *sr, [done, sr](beast::error_code ec, size_t n) { done(ec, n); });
    } else {
      http::async_write(stream_, *res, done);
    }
  }

  // A reply of the server's own; the connection closes after it.
  void Plain(int status, std::string text) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::move(text);
    res->prepare_payload();
    stream_.expires_after(opts().io_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->LingerClose(); });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // Reads and drops what the client still sends (the unread body) for a
  // moment, so that closing does not reset the connection before the client
  // has read the reply.
  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }
  void Drain() {
    scratch_.resize(64 * 1024);
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (8u << 20)) return self->Close();
      self->Drain();
    });
  }

  HttpServer::State* state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  bool head_ = false;
  bool keep_alive_ = false;
  bool linger_ = false;
  unsigned version_ = 11;
  std::vector<char> scratch_;
  size_t drained_ = 0;
};

}  // namespace

void HttpServer::State::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopped.load()) return;
    if (!ec) {
      if (connections.fetch_add(1) >= options.max_connections) {
        connections.fetch_sub(1);
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(this, std::move(socket))->Run();
      }
    }
    Accept();
  });
}

// ---------------------------------------------------------------- life cycle

quor::Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::shared_ptr<quor::HttpHandler> handler,
                                                            HttpServerOptions options) {
  if (!handler) return quor::MakeError("http server: no handler");
  std::string host, port;
  if (!SplitHostPort(options.address, &host, &port))
    return quor::MakeError("http server: bad listen address \"" + options.address + "\"");
  auto state = std::make_unique<State>();
  state->options = options;
  state->handler = std::move(handler);
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoi(port)));
  } else {
    tcp::resolver resolver(state->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return quor::MakeError("http server: cannot resolve \"" + options.address + "\": " + ec.message());
    ep = results.begin()->endpoint();
  }
  auto& acc = state->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return quor::MakeError("http server: cannot listen on \"" + options.address + "\": " + ec.message());
  state->bound = acc.local_endpoint(ec);
  state->pool.emplace(static_cast<size_t>(std::max(1, options.handler_threads)),
                      static_cast<size_t>(std::max(1, options.max_handler_threads)), options.handler_idle);
  state->work.emplace(state->ioc.get_executor());
  state->Accept();
  for (int i = 0; i < std::max(1, options.io_threads); ++i)
    state->io_threads.emplace_back([s = state.get()] { s->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  Stop();
  // Destroying the io_context drops the connections still queued on it.
  state_.reset();
}

void HttpServer::Stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  asio::post(state_->ioc, [s = state_.get()] {
    beast::error_code ec;
    s->acceptor.close(ec);
  });
  // Running handlers finish; their replies are dropped with the io_context.
  state_->pool->Join();
  state_->work.reset();
  state_->ioc.stop();
  for (auto& t : state_->io_threads) t.join();
  state_->io_threads.clear();
}

quor::Result<std::unique_ptr<HttpServer>> ServeWebHandler(quor::QuorServiceController& controller,
                                                          const std::string& static_dir, HttpServerOptions options) {
  auto resource = controller.StaticResource();
  if (!resource) return quor::MakeError("the controller has no static resource");
  auto handler = resource->WebHandler(static_dir);
  if (!handler) return quor::WrapErr("WebHandler: " + handler.error().Text(), handler.error());
  return HttpServer::Start(*handler, std::move(options));
}

std::string HttpServer::Address() const { return PeerText(state_->bound); }
uint16_t HttpServer::Port() const { return state_->bound.port(); }

}  // namespace host
