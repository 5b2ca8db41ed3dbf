#include "host/http_server.hpp"

#include "host/handler_pool.hpp"
#include "host/host_port.hpp"
#include "host/http_reader.hpp"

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
#include <malloc.h>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/sniff.hpp"
#include "utils/text.hpp"
#include "utils/thread_name.hpp"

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

// tcmalloc's, when the process runs on it (the host program links it).
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

// Hands the allocator's free pages back to the system: after a request of
// many megabytes, so that one large body does not stay held for good.
void ReturnFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
  else malloc_trim(0);
}
constexpr size_t kLargeRequest = 1u << 20;

std::string PeerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// ---------------------------------------------------------------- server state

namespace {
class Session;
}

// The connections that wait for a request header, oldest first: kept-alive
// ones between requests (idle), and new ones or those part-way through a
// header (waiting). When the server nears its connection cap it closes the
// oldest idle one to let a new client in; at the cap, without an idle one,
// the oldest waiting one (a new client's header is on its way; the oldest
// has had the longest to send it). A connection whose request is in, whose
// handler runs or whose reply is written is never taken.
class WaitingList {
 public:
  using Entry = std::list<std::weak_ptr<Session>>::iterator;
  struct Mark {
    bool listed = false;
    bool idle = false;
    Entry at;
  };
  void Enter(const std::shared_ptr<Session>& s, Mark* m, bool idle) {
    std::lock_guard lock(mu_);
    LeaveLocked(m);
    auto& list = idle ? idle_ : waiting_;
    m->at = list.insert(list.end(), s);
    m->idle = idle;
    m->listed = true;
  }
  void Leave(Mark* m) {
    std::lock_guard lock(mu_);
    LeaveLocked(m);
  }
  // The oldest idle connection, or with `also_waiting` the oldest waiting
  // one when none is idle; taken off the list.
  std::shared_ptr<Session> TakeOldest(bool also_waiting);

 private:
  void LeaveLocked(Mark* m) {
    if (!m->listed) return;
    (m->idle ? idle_ : waiting_).erase(m->at);
    m->listed = false;
  }
  std::mutex mu_;
  std::list<std::weak_ptr<Session>> idle_, waiting_;
};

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
  WaitingList waiting;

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
  ~Session() {
    state_->waiting.Leave(&mark_);
    state_->connections.fetch_sub(1);
  }

  void Run() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); }); }

  // Closes the connection if it still waits for a request header.
  void Evict() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reader_ && !self->reader_->HeaderDone()) self->Close();
    });
  }
  WaitingList::Mark& mark() { return mark_; }

 private:
  const HttpServerOptions& opts() const { return state_->options; }

  void ReadHeader() {
    reader_.emplace(opts().header_limit, opts().body_limit);
    // A connection kept alive may wait for its next request; a new one, and
    // one whose request has begun, gets the short header deadline.
    stream_.expires_after(served_ ? opts().io_timeout : opts().header_timeout);
    state_->waiting.Enter(shared_from_this(), &mark_, /*idle=*/served_);
    ReadMore();
  }

  void ReadMore() {
    size_t room = reader_->ReadRoom();
    auto buf = reader_->Buffer().prepare(room);
    stream_.async_read_some(buf, [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec) {
      state_->waiting.Leave(&mark_);
      return Close();  // end of stream, reset, time-out or eviction
    }
    reader_->Buffer().commit(n);
    if (n > 0 && served_ && !reader_->Started() && !reader_->HeaderDone()) {
      // The first bytes of a request on a kept-alive connection: from now
      // on its header has the short deadline, and it is idle no more.
      stream_.expires_after(opts().header_timeout);
      state_->waiting.Enter(shared_from_this(), &mark_, /*idle=*/false);
    }
    Step();
  }

  void Step() {
    using S = RequestReader::Step;
    switch (reader_->Parse()) {
      case S::kNeedMore:
        return ReadMore();
      case S::kRefused:
        state_->waiting.Leave(&mark_);
        return Plain(reader_->RefusalStatus(), reader_->RefusalText());
      case S::kDone:
        state_->waiting.Leave(&mark_);
        return Dispatch();
      case S::kHeaderDone:
        state_->waiting.Leave(&mark_);
        reader_->Continue();
        stream_.expires_after(opts().io_timeout);
        if (reader_->ExpectsContinue()) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->Close();
            self->Step();
          });
          return;
        }
        return Step();
    }
  }

  void Dispatch() {
    quor::HttpRequest req;
    if (!reader_->Take(peer_, &req)) return Plain(400, "400 Bad Request");
    head_ = reader_->IsHead();
    version_ = reader_->Version();
    keep_alive_ = reader_->KeepAlive();
    linger_ = reader_->BodyState() != quor::BodyState::kOk;
    reader_.reset();  // the request's buffers go with it
    served_ = true;
    stream_.expires_never();
    state_->pool->Post([self = shared_from_this(), req = std::move(req)]() mutable {
      quor::HttpResponse resp;
      try {
        self->state_->handler->ServeHTTP(req, resp);
      } catch (...) {  // the contract forbids it; a platform still answers
        resp = quor::HttpResponse();
        resp.status = 500;
      }
      // A large request's memory goes back before the reply is written.
      bool large = req.body.size() >= kLargeRequest || resp.body.size() >= kLargeRequest;
      req = quor::HttpRequest();
      asio::post(self->stream_.get_executor(), [self, large, resp = std::move(resp)]() mutable {
        self->large_ = large;
        self->Write(std::move(resp));
      });
    });
  }

  void Write(quor::HttpResponse resp) {
    auto res = std::make_shared<http::response<http::string_body>>();
    try {
      Compose(std::move(resp), *res);
    } catch (const std::exception&) {  // a header Beast cannot hold
      keep_alive_ = false;
      return Plain(500, "500 Internal Server Error");
    }
    stream_.expires_after(opts().io_timeout);
    auto done = [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (self->large_) {
        res->body() = std::string();
        self->large_ = false;
        ReturnFreeMemory();
      }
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

  void Compose(quor::HttpResponse resp, http::response<http::string_body>& out) {
    int status = resp.status >= 100 && resp.status <= 999 ? resp.status : 500;
    out.result(static_cast<unsigned>(status));
    out.version(version_);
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
      out.insert(name, value);
    }
    if (!has_date) out.set(http::field::date, HttpDate());
    bool bodiless = status < 200 || status == 204 || status == 304;
    if (bodiless) {
      resp.body.clear();
    } else {
      if (!has_type && !resp.body.empty()) out.set(http::field::content_type, util::SniffContentType(resp.body));
      if (head_ && !explicit_length.empty() && explicit_length.find_first_not_of("0123456789") == std::string::npos)
        out.set(http::field::content_length, explicit_length);
      else
        out.content_length(resp.body.size());
    }
    out.keep_alive(keep_alive_);
    if (!head_) out.body() = std::move(resp.body);
  }

  // A reply of the server's own; the connection closes after it.
  void Plain(int status, std::string text) {
    reader_.reset();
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
  std::optional<RequestReader> reader_;
  WaitingList::Mark mark_;
  std::string peer_;
  bool served_ = false;
  bool large_ = false;  // the request or its reply took megabytes
  bool head_ = false;
  bool keep_alive_ = false;
  bool linger_ = false;
  unsigned version_ = 11;
  std::vector<char> scratch_;
  size_t drained_ = 0;
};

}  // namespace

std::shared_ptr<Session> WaitingList::TakeOldest(bool also_waiting) {
  std::lock_guard lock(mu_);
  for (auto* list : {&idle_, &waiting_}) {
    if (list == &waiting_ && !also_waiting) break;
    while (!list->empty()) {
      auto s = list->front().lock();
      list->pop_front();
      if (!s) continue;
      s->mark().listed = false;
      return s;
    }
  }
  return nullptr;
}

void HttpServer::State::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopped.load()) return;
    if (!ec) {
      size_t cap = std::max<size_t>(1, options.max_connections);
      size_t now = connections.fetch_add(1);
      // Near the cap the oldest idle connection makes room; at the cap also
      // the oldest one still waiting for its header. Without either the new
      // client is turned away.
      bool admit = now < cap;
      if (now + std::max<size_t>(1, cap / 16) >= cap) {
        if (auto victim = waiting.TakeOldest(/*also_waiting=*/!admit)) {
          victim->Evict();
          admit = true;
        }
      }
      if (!admit) {
        connections.fetch_sub(1);
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(this, std::move(socket))->Run();
      }
    } else if (ec == asio::error::no_descriptors) {
      // Out of file descriptors: take a breath rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    state->io_threads.emplace_back([s = state.get()] {
      torvane::util::NameThisThread("tv-http-io");
      // Whatever escapes a connection's handler ends that connection (its
      // handler, holding it, is gone), never the server.
      while (true) {
        try {
          s->ioc.run();
          return;
        } catch (...) {
        }
      }
    });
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
