/*
 * Routes HTTP requests to handlers and sends back one buffered response for each. Handle builds a
 * tree of path segments per method, and Dispatch walks it through Match and runs the handler on a
 * Context. ServeAsync keeps request, response and Context together in a shared Exchange; when its
 * last holder lets go, the destructor calls Complete, which logs and replies. ServeHTTP is the
 * blocking form of the same path. The route trees have no lock, so routes must be registered
 * before requests are served.
 */
#include "controller/api/restful/engine/engine.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "utils/awaited.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::restful::engine {

// ---------------------------------------------------------------- Context

std::string Context::Param(std::string_view name) const {
  // The first entry with the name wins. A missing parameter gives an empty string, the same as one
  // with an empty value.
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Context::Status(int code) {
  // Once the body has begun, a new status is dropped without an error; headers follow the same
  // rule.
  if (!committed_) resp_.status = code;
}

void Context::SetHeader(const std::string& name, const std::string& value) {
  if (!committed_) resp_.SetHeader(name, value);
}

void Context::DeleteHeader(const std::string& name) {
  if (committed_) return;
  // Removes each header with this name whatever its letter case, not just the first.
  std::erase_if(resp_.headers, [&](const auto& h) { return util::EqualFold(h.first, name); });
}

void Context::Write(std::string_view data) {
  // Even an empty write commits, so it freezes the status and headers without adding to the body.
  committed_ = true;
  resp_.body.append(data);
}

const std::string Context::kJSONType = "application/json; charset=utf-8";

void Context::Data(int status, const std::string& content_type, std::string_view body) {
  BeginBody(status, content_type).append(body);
}

// The status and type must be set before committed_, as both setters do nothing afterwards. The
// caller appends straight to the returned buffer. On a response that is already committed, the old
// status and type stay and the text is added to the existing body.
std::string& Context::BeginBody(int status, const std::string& content_type) {
  static const std::string kContentType = "Content-Type";
  Status(status);
  SetHeader(kContentType, content_type);
  committed_ = true;
  return resp_.body;
}

// ---------------------------------------------------------------- route table

struct Engine::Node {
  // The transparent comparator allows a lookup by string_view, so matching a path segment needs no
  // temporary string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  // One name for the whole node: routes that share this position must use the same parameter name,
  // which Handle enforces.
  std::string param_name;
  HandlerFunc handler;  // a route ends here
  std::string pattern;
  HandlerFunc catchall;  // "*name" as the next and last segment
  std::string catchall_name;
  std::string catchall_pattern;
};

namespace {

// Puts exactly one slash at the seam when one side or both bring it: "/api/" with "/users" and
// "/api" with "users" both give "/api/users". An empty base adds nothing, so "users" stays without
// a slash and Handle refuses it.
std::string JoinPaths(const std::string& base, const std::string& relative) {
  if (relative.empty()) return base;
  if (!base.empty() && base.back() == '/' && relative.front() == '/') return base + relative.substr(1);
  if (!base.empty() && base.back() != '/' && relative.front() != '/') return base + "/" + relative;
  return base + relative;
}

// Needs a pattern that begins with a slash, which is skipped. A trailing slash gives a last empty
// segment: "/a/" becomes "a" and "", so it is a different route from "/a".
std::vector<std::string_view> SplitSegments(std::string_view pattern) {
  std::vector<std::string_view> out;
  size_t pos = 1;
  while (true) {
    size_t end = pattern.find('/', pos);
    if (end == std::string_view::npos) {
      out.push_back(pattern.substr(pos));
      return out;
    }
    out.push_back(pattern.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

RouterGroup RouterGroup::Group(const std::string& relative) const {
  return RouterGroup(engine_, JoinPaths(prefix_, relative));
}

void RouterGroup::Handle(const std::string& method, const std::string& relative, HandlerFunc handler) const {
  engine_->Handle(method, JoinPaths(prefix_, relative), std::move(handler));
}

Engine::Engine(EngineOptions options) : options_(std::move(options)) {}
Engine::~Engine() = default;

// Walks the segments and creates missing nodes, then puts the handler on the last one. Errors are
// recorded, not thrown. Nodes made before a failure stay in the tree, but without a handler they
// match nothing.
void Engine::Handle(const std::string& method, const std::string& pattern, HandlerFunc handler) {
  auto fail = [&](const std::string& why) {
    // Keeps only the first failure, so later ones cannot hide it.
    if (!build_error_)
      build_error_ = quor::MakeError(util::Sprintf("route %s %q: %s", method, pattern, why));
  };
  if (method.empty()) return fail("empty method");
  if (pattern.empty() || pattern.front() != '/') return fail("the path must begin with \"/\"");
  if (!handler) return fail("no handler");
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segments = SplitSegments(pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    bool last = i + 1 == segments.size();
    // The catch-all is stored on the current node, not in a child, because it takes the rest of
    // the path in one piece.
    if (!seg.empty() && seg.front() == '*') {
      std::string name(seg.substr(1));
      if (name.empty()) return fail("a catch-all needs a name");
      if (!last) return fail("a catch-all must end the path");
      if (node->catchall) return fail(node->catchall_name == name ? "registered twice"
                                                                  : "catch-all clashes with *" + node->catchall_name);
      node->catchall = std::move(handler);
      node->catchall_name = std::move(name);
      node->catchall_pattern = pattern;
      ++route_count_;
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) return fail("a parameter needs a name");
      // A second name is refused because matching records the value once, under the node's single
      // name.
      if (node->param && node->param_name != name)
        return fail("parameter :" + name + " clashes with :" + node->param_name);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      }
      node = node->param.get();
    } else {
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  // Reached for literal and parameter endings alike; a node may exist already as part of a longer
  // route, so only a handler counts as a duplicate.
  if (node->handler) return fail("registered twice");
  node->handler = std::move(handler);
  node->pattern = pattern;
  ++route_count_;
}

namespace {

// Depth-first with backtracking; the depth is bounded by the longest pattern,
// not by the path, since it only descends along existing nodes.
template <class Node>
const HandlerFunc* MatchAt(const Node* node, std::string_view path, size_t pos, Params* params,
                           std::string* pattern) {
  // Tries a literal first, then the parameter, then the catch-all. With "/users/new" and
  // "/:kind/list", the path "/users/list" enters "users", finds no "list" there, comes back and
  // matches with kind = "users".
  size_t end = path.find('/', pos);
  bool last = end == std::string_view::npos;
  if (last) end = path.size();
  std::string_view seg = path.substr(pos, end - pos);

  auto descend = [&](const Node* child) -> const HandlerFunc* {
    if (last) {
      // A path that ends on an inner node is no match, so the caller goes on to its next choice.
      if (!child->handler) return nullptr;
      *pattern = child->pattern;
      return &child->handler;
    }
    return MatchAt(child, path, end + 1, params, pattern);
  };

  if (auto it = node->literals.find(seg); it != node->literals.end()) {
    if (const HandlerFunc* h = descend(it->second.get())) return h;
  }
  // A parameter never takes an empty segment, so "/users/" does not match "/users/:id".
  if (node->param && !seg.empty()) {
    // Added before the descent so that values stand in path order, and removed again if the branch
    // fails, or a later match would carry a value from the abandoned one.
    params->emplace_back(node->param_name, std::string(seg));
    if (const HandlerFunc* h = descend(node->param.get())) return h;
    params->pop_back();
  }
  if (node->catchall) {
    params->emplace_back(node->catchall_name, std::string(path.substr(pos - 1)));
    *pattern = node->catchall_pattern;
    return &node->catchall;
  }
  return nullptr;
}

}  // namespace

// The result points into the tree and stays valid as long as the engine. Each method has its own
// tree and there is no fallback between them: a path registered only for GET is not found for
// HEAD.
const HandlerFunc* Engine::Match(std::string_view method, std::string_view path, Params* params,
                                 std::string* pattern) const {
  params->clear();
  pattern->clear();
  if (path.empty() || path.front() != '/') return nullptr;
  auto it = trees_.find(method);
  if (it == trees_.end()) return nullptr;
  const HandlerFunc* h = MatchAt(it->second.get(), path, 1, params, pattern);
  if (!h) params->clear();
  return h;
}

// ---------------------------------------------------------------- serving

void Engine::Dispatch(Context& c) const {
  if (const HandlerFunc* h = Match(c.Request().method, c.Request().path, &c.params_, &c.full_path_)) {
    (*h)(c);
    return;
  }
  // Set before the fallback handler runs, so that handler starts from 404 and may change it.
  c.Status(404);
  if (no_route_) no_route_(c);
  // The default text is added only if nothing was written and the status is still 404; a fallback
  // that merely set another status keeps its empty body.
  if (c.Written() || c.resp_.status != 404) return;
  c.Data(404, "text/plain", "404 page not found");
}

namespace {

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

// The lock covers write and flush, so lines from different threads do not mix. It is shared by
// both output streams.
void WriteStream(FILE* f, std::string_view text) {
  std::lock_guard lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string LocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Fills the caller's own struct, unlike localtime, whose shared buffer other threads could
  // overwrite.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

// Picks the largest unit that keeps the number at 1 or more: 999 ns gives "999ns" and 1500 ns
// gives "1.500µs".
std::string Latency(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  char buf[32];
  if (ns < 1e3) std::snprintf(buf, sizeof buf, "%.0fns", ns);
  else if (ns < 1e6) std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
  else if (ns < 1e9) std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
  else std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
  return buf;
}

// Tests for the characters HTTP allows in a method name. Empty text is no token, so it is logged
// as a quoted empty string.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string AccessLogLine(std::chrono::system_clock::time_point when, int status, std::chrono::nanoseconds latency,
                          std::string_view client_ip, std::string_view method, std::string_view path) {
  // The path is quoted, so control characters and invalid bytes are escaped
  // and a line can never be split or forged; the query is left out because it
  // may carry credentials.
  char head[96];
  std::snprintf(head, sizeof head, "[TORVANE] %s | %3d | %12s | %15s | ", LocalTime(when).c_str(), status,
                Latency(latency).c_str(), IsIP(client_ip) ? std::string(client_ip).c_str() : "");
  std::string line = head;
  if (IsToken(method)) {
    line += method;
    // Pads short methods to seven characters so the paths line up; "GET" gets four blanks.
    if (method.size() < 7) line.append(7 - method.size(), ' ');
  } else {
    line += util::Quote(method);
  }
  line += ' ';
  line += util::Quote(path);
  return line;
}

// One request from the handler's call to its answer: the engine's own hold,
// and any a deferring handler took, keep it; the last one to let go answers.
struct Engine::Exchange {
  Exchange(const Engine* e, std::shared_ptr<const quor::HttpRequest> r, quor::HttpResponder done)
      : engine(e), req(std::move(r)), ctx(*req, resp, ClientIP(*req)), reply(std::move(done)) {}
  // Sending from the destructor ties the reply to the last reference, so no handler has to send
  // it. The engine is held by plain pointer and must outlive each exchange.
  ~Exchange() { engine->Complete(*this); }

  const Engine* engine;
  // The request and the response must stay declared above the context, which is built on them;
  // members are initialised in declaration order.
  std::shared_ptr<const quor::HttpRequest> req;
  quor::HttpResponse resp;
  Context ctx;
  quor::HttpResponder reply;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  // The latency comes from this steady clock, as a change of the system time would distort a
  // difference of wall times.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

void Engine::ServeAsync(std::shared_ptr<const quor::HttpRequest> req, quor::HttpResponder reply) {
  auto x = std::make_shared<Exchange>(this, std::move(req), std::move(reply));
  // Must be set before Dispatch, because the handler may already want to keep the exchange alive
  // during its call.
  x->ctx.owner_ = x;
  // No exception leaves this function: its text goes to Recover, and the reply is still sent when
  // the last reference goes.
  try {
    Dispatch(x->ctx);
  } catch (const std::exception& e) {
    x->ctx.Recover(e.what());
  } catch (...) {
    x->ctx.Recover("unknown exception");
  }
}

// Runs from a destructor, so nothing may be thrown out of it. The failed case comes first so that
// the access log shows the final status of 500.
void Engine::Complete(Exchange& x) const noexcept {
  const quor::HttpRequest& req = *x.req;
  quor::HttpResponse& resp = x.resp;
  try {
    if (x.ctx.failed_) {
      // Nothing has left yet (the response is buffered), so the client gets
      // a clean 500 rather than half a reply, also when a deferred part of
      // the handler wrote on.
      resp = quor::HttpResponse();
      resp.status = 500;
      std::string report = "[Recovery] " + LocalTime(x.wall) + " panic recovered: " + util::Quote(x.ctx.failure_) +
                           " in " + util::Quote(req.method) + " " + util::Quote(req.path) + "\n";
      if (options_.error_log) options_.error_log(report);
      else WriteStream(stderr, report);
    }
    // Without a callback each request is logged; with one, the line is not even built when it
    // declines.
    if (!options_.access_log_wanted || options_.access_log_wanted()) {
      auto latency =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - x.start);
      std::string line = AccessLogLine(x.wall, resp.status, latency, x.ctx.ClientIP(), req.method, req.path);
      if (options_.access_log) {
        options_.access_log(line);
      } else {
        line += '\n';
        WriteStream(stdout, line);
      }
    }
  } catch (...) {  // the log is no reason to lose the answer
  }
  // Comes last because it moves the response away, and the log still needs its status.
  x.reply.Send(std::move(resp));
}

// ServeAsync shares ownership of the request, so it gets a copy. The callback refers to the local
// answer, which is alive because Wait blocks until it is set, also when a handler defers its work.
void Engine::ServeHTTP(const quor::HttpRequest& req, quor::HttpResponse& resp) {
  util::Awaited<quor::HttpResponse> answer;
  ServeAsync(std::make_shared<const quor::HttpRequest>(req),
             quor::HttpResponder([&answer](quor::HttpResponse&& r) { answer.Set(std::move(r)); }));
  resp = answer.Wait();
}

// ---------------------------------------------------------------- client address

namespace {

// The address in Go's usual text form: IPv4 (also an IPv4-mapped IPv6) dotted.
std::string CanonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only the last four bytes carry the IPv4 address, so they are printed alone in dotted form.
    if (std::equal(buf, buf + 12, kMapped)) {
      inet_ntop(AF_INET, buf + 12, out, sizeof out);
      return out;
    }
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return out;
  }
  return {};
}

}  // namespace

bool IsIP(std::string_view text) {
  // A NUL byte has to be refused here: inet_pton stops at it and would accept an address followed
  // by other text.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Accepts "host:port" and "[host]:port" and gives an empty string for other forms. The port itself
// is not checked.
std::string PeerIP(std::string_view peer) {
  peer = util::TrimAsciiSpace(peer);
  std::string_view host;
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    if (close == std::string_view::npos || close + 1 >= peer.size() || peer[close + 1] != ':') return {};
    host = peer.substr(1, close - 1);
  } else {
    size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = peer.substr(0, colon);
    // A second colon means an IPv6 address without brackets, where the port cannot be told from
    // the address.
    if (host.find(':') != std::string_view::npos) return {};
  }
  if (!IsIP(host)) return {};
  return CanonicalIP(host);
}

namespace {

// The first entry of a forwarding header whose entries are all IP addresses.
bool ForwardedIP(const quor::HttpRequest& req, std::string_view name, std::string* out) {
  std::string joined;
  bool any = false;
  // Repeated headers are joined with commas in the order received, which HTTP defines as equal to
  // a single list.
  for (const auto& [k, v] : req.headers) {
    if (!util::EqualFold(k, name)) continue;
    if (any) joined += ',';
    joined += v;
    any = true;
  }
  if (joined.empty()) return false;
  std::vector<std::string_view> items;
  std::string_view rest = joined;
  while (true) {
    size_t comma = rest.find(',');
    items.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Goes from the last entry to the first, so index 0 is reached only when the others were valid.
  // One entry that is no address rejects the whole header.
  for (size_t i = items.size(); i-- > 0;) {
    std::string_view ip = util::TrimAsciiSpace(items[i]);
    if (!IsIP(ip)) return false;
    if (i == 0) {
      *out = std::string(ip);
      return true;
    }
  }
  return false;
}

}  // namespace

// Without a readable peer address the headers are not consulted at all. Otherwise X-Forwarded-For
// comes before X-Real-IP, and the peer is used when neither gives an address.
std::string ClientIP(const quor::HttpRequest& req) {
  std::string peer = PeerIP(req.peer);
  if (peer.empty()) return {};
  std::string ip;
  if (ForwardedIP(req, "X-Forwarded-For", &ip)) return ip;
  if (ForwardedIP(req, "X-Real-IP", &ip)) return ip;
  return peer;
}

}  // namespace torvane::restful::engine
