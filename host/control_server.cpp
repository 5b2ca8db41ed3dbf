/*
 * Answers one JSON request per connection on a Unix socket with one JSON line. Start claims the
 * path, binds and listens, then hands a shared State to the Accept thread, which gives each
 * admitted connection its own detached Serve thread. Serve reads the line, HandleControlRequest
 * picks the handler for its command, and Answer writes the resulting ControlReply back. The
 * handlers run side by side on the same platform and controller, as the lock in State covers only
 * the count of active requests. Shutdown depends on order: the acceptor is joined first, so that
 * the count can only fall while the destructor waits for zero.
 */
#include "host/control_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/console_json.hpp"
#include "host/control_protocol.hpp"
#include "host/identity/crypto.hpp"
#include "utils/format.hpp"
#include "utils/sys_error.hpp"
#include "utils/thread_name.hpp"

namespace host::control {

using json = nlohmann::json;
using torvane::util::Errorf;
using torvane::util::Sprintf;
using torvane::util::ErrnoText;

namespace {

// Applies when a points request has no limit. The ctl client sends its own default, also 20, so
// the two should change together.
constexpr int64_t kDefaultPoints = 20;
constexpr int64_t kMaxPoints = 1000;

ControlReply Ok(std::string out) { return {0, std::move(out), {}}; }
// Refused is for a request that is well formed but cannot be carried out, Usage for one that is
// malformed, unknown or out of range. The ctl client returns the code as its own exit status, so
// scripts can tell the two apart.
ControlReply Refused(const std::string& why) { return {kExitRefused, {}, why}; }
ControlReply Usage(const std::string& why) { return {kExitUsage, {}, why}; }
// The closing line feed is part of the output, because the client writes `out` exactly as it
// comes.
ControlReply Printed(const nlohmann::ordered_json& j) { return Ok(j.dump(2) + "\n"); }

// A text argument of the request; false (and `*bad`) when missing or of another kind.
bool Arg(const json& req, const char* key, std::string* out, ControlReply* bad) {
  // find is used because operator[] on a const object has undefined behaviour for a missing key.
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) {
    *bad = Usage(Sprintf("bad request: %q must be a text", key));
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool BytesArg(const json& req, const char* key, std::string* out, ControlReply* bad) {
  std::string encoded;
  // On failure Arg has already filled `*bad`, so it is passed on untouched.
  if (!Arg(req, key, &encoded, bad)) return false;
  if (!identity::Base64UrlDecode(encoded, out)) {
    *bad = Usage(Sprintf("bad request: %q is no base64url text", key));
    return false;
  }
  return true;
}

bool NetworkKnown(const StandInPlatform& p, const std::string& id) {
  for (const auto& n : p.seed().networks)
    if (n.ID == id) return true;
  return false;
}

ControlReply NodeMessage(const ControlTarget& t, const json& req) {
  ControlReply bad;
  std::string node, type, payload;
  // The checks run from left to right and stop at the first failure, so `bad` describes the first
  // wrong argument.
  if (!Arg(req, "node", &node, &bad) || !Arg(req, "type", &type, &bad) || !BytesArg(req, "payload_b64", &payload, &bad))
    return bad;
  // The platform delivers messages only from the nodes it knows.
  if (!t.platform->KnowsNode(node)) return Refused(Sprintf("node %q not found", node));
  if (quor::Err e = t.controller->HandleMessageFromNode(node, type, payload)) return Refused(e.Text());
  return Ok("ok\n");
}

ControlReply ApplyOps(const ControlTarget& t, const json& req) {
  ControlReply bad;
  std::string operation, text;
  if (!Arg(req, "operation", &operation, &bad) || !BytesArg(req, "text_b64", &text, &bad)) return bad;
  auto scope = req.find("scope");
  auto targets = req.find("targets");
  if (scope == req.end() || !scope->is_number_integer()) return Usage("bad request: \"scope\" must be an integer");
  if (targets == req.end() || !targets->is_array()) return Usage("bad request: \"targets\" must be a list of texts");
  std::vector<std::string> ids;
  // Every target is checked before the platform is called, so one bad entry, as in ["a", 1],
  // refuses the whole request and nothing is applied.
  for (const auto& id : *targets) {
    if (!id.is_string()) return Usage("bad request: \"targets\" must be a list of texts");
    ids.push_back(id.get<std::string>());
  }
  auto sc = static_cast<quor::ServiceScope>(scope->get<int64_t>());
  if (quor::Err e = t.platform->ApplyOps(sc, ids, operation, text)) return Refused(e.Text());
  return Ok("");
}

ControlReply Catalog(const ControlTarget& t) {
  auto res = t.controller->StaticResource();
  // A controller without a static resource and a resource without a catalogue end in the same
  // refusal.
  const quor::ServiceCatalog* c = res ? res->Catalog() : nullptr;
  if (!c) return Refused("the controller has no catalogue");
  return Printed(CatalogJson(*c));
}

ControlReply Metrics(const ControlTarget& t, const json& req) {
  ControlReply bad;
  std::string id;
  if (!Arg(req, "target", &id, &bad)) return bad;
  quor::MetricsTarget target;
  // Nodes are tried first, so an identifier that names both a node and a network gives the node's
  // metrics. Just one of the two fields is set.
  if (t.platform->KnowsNode(id))
    target.NodeID = id;
  else if (NetworkKnown(*t.platform, id))
    target.NetworkID = id;
  else
    return Refused(Sprintf("no node or network %q", id));
  auto values = t.controller->GetMetrics(target, "");
  if (!values) return Refused(values.error().Text());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Each value goes through its text form to become ordered_json, the type that Printed takes.
  for (const auto& [k, v] : *values) out[k] = nlohmann::ordered_json::parse(v.dump());
  return Printed(out);
}

ControlReply MetricsTemplate(const ControlTarget& t) {
  auto tmpl = t.controller->GetMetricsTemplate(quor::MetricsTarget{});
  if (!tmpl) return Refused(tmpl.error().Text());
  // Having no template is a success, not a refusal: the client prints the JSON value null.
  if (!*tmpl) return Ok("null\n");
  return Printed(MetricsTemplateJson(**tmpl));
}

ControlReply NodeConfig(const ControlTarget& t, const json& req) {
  ControlReply bad;
  std::string node;
  if (!Arg(req, "node", &node, &bad)) return bad;
  if (!t.platform->KnowsNode(node)) return Refused(Sprintf("node %q not found", node));
  auto all = t.platform->ConfigOps();
  auto it = all.find(node);
  auto applied = t.platform->AppliedOps(node);
  if (!applied) return Refused(applied.error().Text());
  // A known node without an entry in ConfigOps is shown with an empty list rather than refused.
  return Printed(NodeConfigJson(node, it == all.end() ? std::vector<quor::ConfigOp>{} : it->second, *applied));
}

ControlReply Reconcile(const ControlTarget& t, const ControlServerOptions& o, const std::atomic<bool>& stopping) {
  // The answer may come after this request gave up waiting: it owns its state.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    quor::Err err;
  };
  auto w = std::make_shared<Wait>();
  // The callback holds its own reference to the Wait, so it can still store its result after this
  // function has timed out and returned.
  quor::Err asked = t.platform->RequestResync([w](quor::Err e) {
    {
      std::lock_guard l(w->mu);
      w->done = true;
      w->err = std::move(e);
    }
    w->cv.notify_all();
  });
  if (asked) return Refused(asked.Text());
  auto deadline = std::chrono::steady_clock::now() + o.reconcile_wait;
  // The lock is taken only after the request was made, so a callback that runs inside
  // RequestResync itself cannot deadlock on it.
  std::unique_lock l(w->mu);
  // `done` is tested before the deadline and `stopping`, so a pass that has ended is reported as
  // ended even when time ran out in the same moment.
  while (!w->done) {
    if (stopping.load() || std::chrono::steady_clock::now() >= deadline)
      return Refused("the pass was asked for and has not ended yet (a node may not have answered)");
    // The closing server sets `stopping` but does not notify this condition variable, so the wait
    // is cut into slices of 100 ms to notice the flag soon. Spurious wake-ups only repeat the
    // loop.
    w->cv.wait_for(l, std::chrono::milliseconds(100));
  }
  // `asked` tells that the pass could not be requested; this error comes from the pass itself.
  if (w->err) return Refused(w->err.Text());
  return Ok("reconcile pass done\n");
}

ControlReply Points(const ControlTarget& t, const json& req) {
  ControlReply bad;
  std::string name;
  if (!Arg(req, "collection", &name, &bad)) return bad;
  int64_t limit = kDefaultPoints;
  if (auto it = req.find("limit"); it != req.end()) {
    if (!it->is_number_integer()) return Usage("bad request: \"limit\" must be an integer");
    limit = it->get<int64_t>();
  }
  // Checked before the store is opened: 0 and 1001 are usage errors, 1 and 1000 pass.
  if (limit < 1 || limit > kMaxPoints) return Usage(Sprintf("the limit must lie between 1 and %d", kMaxPoints));
  auto db = t.platform->InitTSDB("");
  if (!db) return Refused(db.error().Text());
  // A name without points is no error; the client then gets an empty list.
  auto coll = (*db)->FindOrCreateCollection(name, {});
  if (!coll) return Refused(coll.error().Text());
  quor::TSQuery q;
  q.Desc = true;
  q.Limit = limit;
  auto points = (*coll)->Query(q);
  if (!points) return Refused(points.error().Text());
  return Printed(PointsJson(*points));
}

}  // namespace

ControlReply HandleControlRequest(const ControlTarget& t, const json& req, const ControlServerOptions& o,
                                  const std::atomic<bool>& stopping) {
  if (!req.is_object()) return Usage("bad request: not a JSON object");
  auto cmd_it = req.find("cmd");
  if (cmd_it == req.end() || !cmd_it->is_string()) return Usage("bad request: \"cmd\" must be a text");
  const std::string cmd = cmd_it->get<std::string>();
  if (!t.platform) return Refused("no platform");
  if (cmd == "apply-ops") return ApplyOps(t, req);
  if (cmd == "node-config") return NodeConfig(t, req);
  if (cmd == "points") return Points(t, req);
  if (cmd == "reconcile") return Reconcile(t, o, stopping);
  // The commands above work without a plug-in. Unknown names are settled before the controller is
  // tested, so a misspelt command is a usage error even on a host that runs no controller.
  bool needs_controller = cmd == "node-message" || cmd == "catalog" || cmd == "metrics" || cmd == "metrics-template";
  if (!needs_controller) return Usage(Sprintf("unknown command %q", cmd));
  if (!t.controller) return Refused("the host runs no controller plug-in");
  if (cmd == "node-message") return NodeMessage(t, req);
  if (cmd == "catalog") return Catalog(t);
  if (cmd == "metrics") return Metrics(t, req);
  // Only metrics-template is left here. A new name added to needs_controller must get its own line
  // above, or it would be answered with the template.
  return MetricsTemplate(t);
}

// --- the socket ---

struct ControlServer::State {
  // Start fills the target, the options, the descriptors and the file's identity before the
  // acceptor exists. The threads only read them afterwards, which is why they take no lock for
  // them.
  ControlTarget target;
  ControlServerOptions options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written to stop the acceptor
  // Device and inode of the socket file that Start made, by which the destructor recognises it.
  dev_t dev = 0;
  ino_t ino = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`. Accept raises it before the thread starts; Serve lowers it on leaving, or
  // Accept does when no thread could be started.
  int active = 0;  // requests under way
};

namespace {

void Answer(int fd, const ControlReply& r) {
  // The reply is dumped without indentation, so its only line feed is the one that ends it, as the
  // client's ReadLine needs. Bytes that are not valid UTF-8 are replaced, because dump would
  // otherwise throw on them.
  json j = r.exit == 0 ? json{{"exit", 0}, {"out", r.out}} : json{{"exit", r.exit}, {"error", r.error}};
  (void)WriteAll(fd, j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // Splits the time into seconds and microseconds: 10000 ms gives 10 s and 0 us, 300 ms gives 0 s
  // and 300000 us. A zero time would mean no time-out at all.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Serve(std::shared_ptr<ControlServer::State> st, int fd) {
  torvane::util::NameThisThread("tv-console-conn");
  // Gives back the descriptor and the slot on each way out of Serve, including the early returns.
  struct Leave {
    ControlServer::State& st;
    int fd;
    ~Leave() {
      ::close(fd);
      {
        std::lock_guard l(st.mu);
        --st.active;
      }
      // Once the count is zero the destructor of ControlServer may finish before this line runs.
      // The condition variable still exists then, because Serve's own shared_ptr keeps the State
      // alive until the thread is done.
      st.cv.notify_all();
    }
  } leave{*st, fd};
  ControlReply reply;
  // An exception that left this detached thread would terminate the whole host, so it becomes a
  // refusal for this one client.
  try {
    auto line = ReadLine(fd, kMaxRequestBytes);
    if (!line) {
      Answer(fd, Usage("bad request: " + line.error().Text()));
      return;
    }
    // With exceptions switched off, bad JSON yields a discarded value instead of a throw.
    json req = json::parse(*line, nullptr, false);
    if (req.is_discarded()) {
      Answer(fd, Usage("bad request: not JSON"));
      return;
    }
    reply = HandleControlRequest(st->target, req, st->options, st->stopping);
  } catch (const std::exception& e) {
    reply = Refused(Sprintf("internal error: %s", e.what()));
  }
  Answer(fd, reply);
}

// Only the host's own user is served; the file mode already keeps others out.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed lookup counts as another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void Accept(std::shared_ptr<ControlServer::State> st) {
  torvane::util::NameThisThread("tv-console");
  for (;;) {
    pollfd fds[2] = {{st->listen_fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listener, so a stop wins over connections that are still queued.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait a little rather than spin on a socket that stays readable.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Set before anything is written, because the refusals below are sent from the accepting
    // thread, and a client that does not read must not hold it up without limit.
    SetTimeouts(fd, st->options.read_timeout);
    if (!SameUser(fd)) {
      Answer(fd, Refused("the control socket serves only the user that runs the host"));
      ::close(fd);
      continue;
    }
    {
      std::lock_guard l(st->mu);
      // With the default of 8, the ninth simultaneous request is told "busy". The slot is taken
      // here and not in Serve, so that after the acceptor is joined the count covers every thread
      // it started.
      if (st->active >= st->options.max_connections) {
        Answer(fd, Refused(Sprintf("busy: %d requests under way", st->active)));
        ::close(fd);
        continue;
      }
      ++st->active;
    }
    try {
      // If the thread cannot start, Serve never runs its cleanup, so the slot and the descriptor
      // are given back below.
      std::thread(Serve, st, fd).detach();
    } catch (const std::exception&) {
      {
        std::lock_guard l(st->mu);
        --st->active;
      }
      Answer(fd, Refused("busy: cannot start a thread"));
      ::close(fd);
    }
  }
}

// A socket file that answers belongs to a running host; one that refuses
// is left over from a host that ended, and may go.
quor::Err ClaimPath(const std::string& path) {
  struct stat s;
  // lstat does not follow a symbolic link, so a link at this path is refused as no socket, even if
  // it points to one.
  if (::lstat(path.c_str(), &s) != 0) {
    if (errno == ENOENT) return nullptr;
    return Errorf("control socket %s: %s", path, ErrnoText(errno));
  }
  if (!S_ISSOCK(s.st_mode)) return Errorf("control socket %s: the file exists and is no socket", path);
  auto probe = ConnectUnix(path);
  if (probe) {
    ::close(*probe);
    return Errorf("control socket %s: another host answers on it", path);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errorf("control socket %s: remove the stale socket: %s", path, ErrnoText(errno));
  return nullptr;
}

}  // namespace

quor::Result<std::unique_ptr<ControlServer>> ControlServer::Start(ControlTarget target, ControlServerOptions options) {
  // A copy, since `options` is moved into the State below while `path` is still needed for
  // messages and cleanup.
  const std::string path = options.socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path is kept for the closing zero, which the zeroed `addr` supplies: an array
  // of 108 bytes takes a path of at most 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Errorf("control socket %s: the path must have 1 to %d bytes", path, sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (quor::Err e = ClaimPath(path)) return e;

  auto st = std::make_shared<State>();
  st->target = std::move(target);
  st->options = std::move(options);
  auto fail = [&](const char* step) {
    // The message is built first, because close may change errno. Descriptors not opened yet are
    // still -1 and are skipped.
    quor::Err e = Errorf("control socket %s: %s: %s", path, step, ErrnoText(errno));
    if (st->listen_fd >= 0) ::close(st->listen_fd);
    for (int fd : st->wake)
      if (fd >= 0) ::close(fd);
    return e;
  };
  st->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st->listen_fd < 0) return fail("socket");
  // When bind fails the file is not ours, so it stays. The later failures remove it, as by then
  // this call has created it.
  if (::bind(st->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  // The data directory is the owner's alone; the socket is made so too before it listens.
  struct stat s;
  if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &s) != 0) {
    quor::Err e = fail("chmod");
    ::unlink(path.c_str());
    return e;
  }
  st->dev = s.st_dev;
  st->ino = s.st_ino;
  if (::listen(st->listen_fd, 16) != 0 || ::pipe2(st->wake, O_CLOEXEC) != 0) {
    quor::Err e = fail("listen");
    ::unlink(path.c_str());
    return e;
  }
  // Started last: from here on the thread reads the State, and no later step can fail and close
  // its descriptors.
  st->acceptor = std::thread(Accept, st);
  return std::unique_ptr<ControlServer>(new ControlServer(st));
}

ControlServer::~ControlServer() {
  auto& st = *state_;
  // Lets a waiting reconcile request give up early; the byte written to the pipe wakes the
  // acceptor out of its poll.
  st.stopping = true;
  char one = 1;
  (void)!::write(st.wake[1], &one, 1);
  // The join comes before the listener is closed, so the acceptor never polls a closed descriptor
  // or one reused for something else.
  if (st.acceptor.joinable()) st.acceptor.join();
  ::close(st.listen_fd);
  // Remove the file only while it is still ours.
  struct stat s;
  if (::stat(st.options.socket_path.c_str(), &s) == 0 && s.st_dev == st.dev && s.st_ino == st.ino)
    ::unlink(st.options.socket_path.c_str());
  std::unique_lock l(st.mu);
  // The controller is a plain pointer owned elsewhere. After this wait no request uses it any
  // more, so the caller may release it once the destructor returns.
  st.cv.wait(l, [&] { return st.active == 0; });
  ::close(st.wake[0]);
  ::close(st.wake[1]);
}

const std::string& ControlServer::path() const { return state_->options.socket_path; }

}  // namespace host::control
