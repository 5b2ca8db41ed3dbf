#include "host/http_server.hpp"

#include "host/handler_pool.hpp"
#include "host/host_port.hpp"
#include "host/http_reader.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <list>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/cores.hpp"
#include "utils/sniff.hpp"
#include "utils/text.hpp"
#include "utils/thread_name.hpp"

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace util = torvane::util;

namespace {

// The "Date" header, formatted once a second per I/O thread.
const std::string& HttpDate() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t == last) return text;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text = buf;
  last = t;
  return text;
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

// Runs the release of free memory on a thread of its own, made at the first
// ask: it walks the whole heap and may take milliseconds, which an I/O
// thread would take from every connection it serves. Asks that come while a
// release runs make one more release, not one each.
class MemoryReturner {
 public:
  explicit MemoryReturner(std::function<void()> release) : release_(std::move(release)) {}
  ~MemoryReturner() { Stop(); }
  void Ask() {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    asked_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    torvane::util::NameThisThread("tv-http-trim");
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return asked_ || stopping_; });
      if (stopping_) return;
      asked_ = false;
      lock.unlock();
      release_();
      lock.lock();
    }
  }
  const std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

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

// The connections of one I/O thread that wait for a request header, oldest
// first: kept-alive ones between requests (idle), and new ones or those
// part-way through a header (waiting). When the server nears its connection
// cap it closes the oldest idle one to let a new client in; at the cap,
// without an idle one, the oldest waiting one (a new client's header is on
// its way; the oldest has had the longest to send it). A connection whose
// request is in, whose handler runs or whose reply is written is never taken.
// One list per I/O thread, so that serving takes no lock another thread holds.
class WaitingList {
 public:
  struct Entry {
    std::weak_ptr<Session> session;
    uint64_t seq;  // server-wide order of entering
  };
  using At = std::list<Entry>::iterator;
  struct Mark {
    bool listed = false;
    bool idle = false;
    At at;
  };
  void Enter(const std::shared_ptr<Session>& s, Mark* m, bool idle, uint64_t seq) {
    std::lock_guard lock(mu_);
    LeaveLocked(m);
    auto& list = idle ? idle_ : waiting_;
    m->at = list.insert(list.end(), Entry{s, seq});
    m->idle = idle;
    m->listed = true;
  }
  void Leave(Mark* m) {
    std::lock_guard lock(mu_);
    LeaveLocked(m);
  }
  // The order of this list's oldest idle (or waiting) entry; none when empty.
  std::optional<uint64_t> OldestSeq(bool idle) {
    std::lock_guard lock(mu_);
    auto& list = idle ? idle_ : waiting_;
    if (list.empty()) return std::nullopt;
    return list.front().seq;
  }
  // The oldest idle (or waiting) connection still alive, taken off the list.
  std::shared_ptr<Session> TakeOldest(bool idle);

 private:
  void LeaveLocked(Mark* m) {
    if (!m->listed) return;
    (m->idle ? idle_ : waiting_).erase(m->at);
    m->listed = false;
  }
  std::mutex mu_;
  std::list<Entry> idle_, waiting_;
};

// Requests whose handlers have not answered yet. Stop closes it (no new
// request begins) and waits for them, so that no answer comes after the
// I/O threads are gone.
class InFlight {
 public:
  bool Begin() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++count_;
    return true;
  }
  void End() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void CloseAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
  bool closed_ = false;
};

// One I/O thread with its own io_context: a connection lives on one of them
// from accept to close, and its request is served on that thread.
struct IoShard {
  WaitingList waiting;
  // After `waiting`: destroying the context drops the connections still
  // queued on it, and they leave their list.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

struct HttpServer::State {
  HttpServerOptions options;
  std::shared_ptr<quor::HttpHandler> handler;
  std::atomic<size_t> connections{0};
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> seq{0};
  size_t next_shard = 0;  // the acceptor's thread only
  tcp::endpoint bound;
  InFlight in_flight;
  // For handlers that may block; made at the first such request.
  std::once_flag pool_once;
  std::optional<HandlerPool> pool;
  std::optional<MemoryReturner> memory;
  // Last: destroyed first, the acceptor and its retry timer before their context.
  std::vector<std::unique_ptr<IoShard>> shards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;  // the acceptor's thread only

  HandlerPool& Pool() {
    std::call_once(pool_once, [this] {
      pool.emplace(static_cast<size_t>(std::max(1, options.handler_threads)),
                   static_cast<size_t>(std::max(1, options.max_handler_threads)), options.handler_idle);
    });
    return *pool;
  }
  // The oldest idle connection of any thread, or with `also_waiting` the
  // oldest waiting one when none is idle.
  std::shared_ptr<Session> TakeOldest(bool also_waiting);
  void Accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::State* state, IoShard* shard, tcp::socket socket)
      : state_(state), shard_(shard), stream_(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? std::string() : PeerText(ep);
  }
  ~Session() {
    shard_->waiting.Leave(&mark_);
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
  void EnterList(bool idle) { shard_->waiting.Enter(shared_from_this(), &mark_, idle, state_->seq.fetch_add(1)); }

  void ReadHeader() {
    reader_.emplace(opts().header_limit, opts().body_limit);
    // A connection kept alive may wait for its next request; a new one, and
    // one whose request has begun, gets the short header deadline.
    stream_.expires_after(served_ ? opts().io_timeout : opts().header_timeout);
    EnterList(/*idle=*/served_);
    ReadMore();
  }

  void ReadMore() {
    size_t room = reader_->ReadRoom();
    auto buf = reader_->Buffer().prepare(room);
    stream_.async_read_some(buf, [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec) {
      shard_->waiting.Leave(&mark_);
      return Close();  // end of stream, reset, time-out or eviction
    }
    reader_->Buffer().commit(n);
    if (n > 0 && served_ && !reader_->Started() && !reader_->HeaderDone()) {
      // The first bytes of a request on a kept-alive connection: from now
      // on its header has the short deadline, and it is idle no more.
      stream_.expires_after(opts().header_timeout);
      EnterList(/*idle=*/false);
    }
    Step();
  }

  void Step() {
    using S = RequestReader::Step;
    const S step = reader_->Parse();
    // A header that has come in (or been refused) is no longer waited for.
    if (step != S::kNeedMore) shard_->waiting.Leave(&mark_);
    switch (step) {
      case S::kNeedMore:
        return ReadMore();
      case S::kRefused:
        return Plain(reader_->RefusalStatus(), reader_->RefusalText());
      case S::kDone:
        return Dispatch();
      case S::kHeaderDone:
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
    auto req = std::make_shared<quor::HttpRequest>();
    if (!reader_->Take(peer_, req.get())) return Plain(400, "400 Bad Request");
    head_ = reader_->IsHead();
    version_ = reader_->Version();
    keep_alive_ = reader_->KeepAlive();
    linger_ = reader_->BodyState() != quor::BodyState::kOk;
    reader_.reset();  // the request's buffers go with it
    served_ = true;
    stream_.expires_never();  // a handler has no deadline
    const bool large_request = req->body.size() >= kLargeRequest;
    HttpServer::State* state = state_;
    if (!state->in_flight.Begin()) return Close();  // the server stops
    // The answer goes back to this connection's thread, from whichever
    // thread gives it; at once when that is this one.
    quor::HttpResponder reply([self = shared_from_this(), large_request](quor::HttpResponse&& resp) {
      bool large = large_request || resp.body.size() >= kLargeRequest;
      HttpServer::State* state = self->state_;
      auto executor = self->stream_.get_executor();
      asio::dispatch(executor, [self = std::move(self), large, resp = std::move(resp)]() mutable {
        self->large_ = large;
        self->Write(std::move(resp));
      });
      state->in_flight.End();
    });
    quor::HttpHandler& handler = *state->handler;
    if (handler.Nonblocking()) {
      // Whatever a handler throws is the contract broken; the responder it
      // dropped on the way answers 500.
      try {
        handler.ServeAsync(std::move(req), std::move(reply));
      } catch (...) {
      }
      return;
    }
    auto held = std::make_shared<quor::HttpResponder>(std::move(reply));  // the pool's tasks are copyable
    state->Pool().Post([&handler, req = std::move(req), held = std::move(held)]() mutable {
      quor::HttpResponse resp;
      try {
        handler.ServeHTTP(*req, resp);
      } catch (...) {  // the contract forbids it; a platform still answers
        resp = quor::HttpResponse();
        resp.status = 500;
      }
      // A large request's memory goes back before the reply is written.
      req.reset();
      held->Send(std::move(resp));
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
        self->state_->memory->Ask();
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
  IoShard* shard_;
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

std::shared_ptr<Session> WaitingList::TakeOldest(bool idle) {
  std::lock_guard lock(mu_);
  auto& list = idle ? idle_ : waiting_;
  while (!list.empty()) {
    auto s = list.front().session.lock();
    list.pop_front();
    if (!s) continue;
    s->mark().listed = false;
    return s;
  }
  return nullptr;
}

std::shared_ptr<Session> HttpServer::State::TakeOldest(bool also_waiting) {
  for (bool idle : {true, false}) {
    if (!idle && !also_waiting) break;
    // Two passes: the thread whose list holds the oldest entry, then its
    // oldest; a list that emptied meanwhile sends us round once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      IoShard* oldest = nullptr;
      uint64_t best = 0;
      for (auto& shard : shards) {
        auto seq = shard->waiting.OldestSeq(idle);
        if (seq && (!oldest || *seq < best)) {
          oldest = shard.get();
          best = *seq;
        }
      }
      if (!oldest) break;
      if (auto s = oldest->waiting.TakeOldest(idle)) return s;
    }
  }
  return nullptr;
}

void HttpServer::State::Accept() {
  // Connections go round the I/O threads; each stays on its own.
  IoShard& target = *shards[next_shard];
  next_shard = (next_shard + 1) % shards.size();
  acceptor->async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopped.load()) return;
    if (!ec) {
      size_t cap = std::max<size_t>(1, options.max_connections);
      size_t now = connections.fetch_add(1);
      // Near the cap the oldest idle connection makes room; at the cap also
      // the oldest one still waiting for its header. Without either the new
      // client is turned away.
      bool admit = now < cap;
      if (now + std::max<size_t>(1, cap / 16) >= cap) {
        if (auto victim = TakeOldest(/*also_waiting=*/!admit)) {
          victim->Evict();
          admit = true;
        }
      }
      if (!admit) {
        connections.fetch_sub(1);
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(this, &target, std::move(socket))->Run();
      }
    } else if (ec == asio::error::no_descriptors) {
      // Out of file descriptors: try again in a moment rather than spin,
      // serving this thread's connections meanwhile.
      accept_retry->expires_after(options.accept_retry);
      accept_retry->async_wait([this](beast::error_code ec) {
        if (!ec && !stopped.load()) Accept();
      });
      return;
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
  size_t threads = options.io_threads > 0 ? static_cast<size_t>(options.io_threads) : util::UsableCores();
  for (size_t i = 0; i < threads; ++i) state->shards.push_back(std::make_unique<IoShard>());
  asio::io_context& first = state->shards.front()->ioc;
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoi(port)));
  } else {
    tcp::resolver resolver(first);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return quor::MakeError("http server: cannot resolve \"" + options.address + "\": " + ec.message());
    ep = results.begin()->endpoint();
  }
  state->memory.emplace(options.return_memory ? options.return_memory : std::function<void()>(&ReturnFreeMemory));
  auto& acc = state->acceptor.emplace(first);
  state->accept_retry.emplace(first);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return quor::MakeError("http server: cannot listen on \"" + options.address + "\": " + ec.message());
  state->bound = acc.local_endpoint(ec);
  state->Accept();
  for (auto& shard : state->shards) {
    shard->work.emplace(shard->ioc.get_executor());
    shard->thread = std::thread([ioc = &shard->ioc] {
      torvane::util::NameThisThread("tv-http-io");
      // Whatever escapes a connection's handler ends that connection (its
      // handler, holding it, is gone), never the server.
      while (true) {
        try {
          ioc->run();
          return;
        } catch (...) {
        }
      }
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  Stop();
  // Destroying the io_contexts drops the connections still queued on them.
  state_.reset();
}

void HttpServer::Stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  asio::post(state_->shards.front()->ioc, [s = state_.get()] {
    beast::error_code ec;
    s->acceptor->close(ec);
    s->accept_retry->cancel();
  });
  // Running handlers finish, waiting ones and asynchronous ones answer;
  // their replies are dropped with the io_contexts. A request read from now
  // on is not served. The pool exists, if at all, since before the last
  // request that used it ended.
  state_->in_flight.CloseAndWait();
  if (state_->pool) state_->pool->Join();
  for (auto& shard : state_->shards) {
    shard->work.reset();
    shard->ioc.stop();
  }
  for (auto& shard : state_->shards)
    if (shard->thread.joinable()) shard->thread.join();
  state_->memory->Stop();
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
