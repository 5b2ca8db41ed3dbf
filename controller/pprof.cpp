// The profiling listener. CPU profiles come from gperftools' profiler (its
// format is what google-pprof reads; a remote fetch also needs the symbol
// route). Heap and allocation profiles come from tcmalloc when the host
// process runs with it: its entry points are looked up at run time, so the
// plug-in never links tcmalloc. The task profile lists the process's
// threads; there is no execution tracer in this runtime.
#include "controller/pprof.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "utils/thread_name.hpp"

namespace torvane::controller {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connections above this number are accepted and closed at once, which bounds the threads Serve
// can have running.
constexpr int kMaxConnections = 16;
constexpr int64_t kMaxProfileSeconds = 3600;
// 1 MiB, or 1048576 bytes. A larger body makes the read fail, and the connection then ends without
// a response.
constexpr size_t kMaxBody = 1 << 20;

std::atomic<int> g_connections{0};
std::mutex g_cpu_profile;  // one CPU profile at a time

void Text(quor::HttpResponse& resp, int status, const std::string& body) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = body;
}

// The name goes unescaped into a quoted header value, so it must contain no quote; the callers
// here pass fixed literals.
void Binary(quor::HttpResponse& resp, const std::string& name, std::string body) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "application/octet-stream");
  resp.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

// Returns the first match as raw text, without percent-decoding. "a=1&seconds=5" with the key
// "seconds" gives "5"; an absent key and a key without a value both give an empty string.
std::string QueryValue(const std::string& query, const std::string& key) {
  std::istringstream in(query);
  for (std::string pair; std::getline(in, pair, '&');) {
    auto eq = pair.find('=');
    // Without '=' eq is npos, so substr(0, eq) is the whole pair and a bare "seconds" still
    // matches.
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
  }
  return {};
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // Copies to the end of the stream instead of asking for a size first, because /proc files report
  // a length of zero.
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

void Index(quor::HttpResponse& resp) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nTypes of profiles available:\n<ul>\n"
      "<li><a href=\"allocs\">allocs</a>: sampled allocations (tcmalloc's heap profiler; 501 without it)</li>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of the process</li>\n"
      "<li><a href=\"goroutine\">goroutine</a>: the threads of the process with their names and states</li>\n"
      "<li><a href=\"heap\">heap</a>: sampled live allocations (tcmalloc; 501 without it)</li>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools); add ?seconds=N</li>\n"
      "<li><a href=\"symbol\">symbol</a>: address to function look-up (GET or POST)</li>\n"
      "<li><a href=\"trace\">trace</a>: execution trace (501: this runtime has no execution tracer)</li>\n"
      "</ul>\n</body></html>\n";
}

void Cmdline(quor::HttpResponse& resp) {
  std::string args;
  ReadFile("/proc/self/cmdline", &args);
  // Only the last terminator goes; the NULs between the arguments stay as separators.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  Text(resp, 200, args);
}

void CpuProfile(const quor::HttpRequest& req, quor::HttpResponse& resp) {
  // atoll gives 0 for missing or non-numeric text, so that case and negative numbers become 30,
  // while "7200" is cut to 3600.
  int64_t seconds = std::atoll(QueryValue(req.query, "seconds").c_str());
  if (seconds <= 0) seconds = 30;
  if (seconds > kMaxProfileSeconds) seconds = kMaxProfileSeconds;
  // Does not wait: a second request is refused at once. The lock is held until return, so it
  // covers the sleep and the reading of the file. The profiler's own state is checked as well,
  // since other code in the process may have started it without this mutex.
  std::unique_lock busy(g_cpu_profile, std::try_to_lock);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!busy.owns_lock() || state.enabled) {
    Text(resp, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvane-cpu-XXXXXX";
  // mkstemp replaces the X's in place, so afterwards path names the file that was created. The
  // descriptor is not needed, as the profiler opens the file by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    Text(resp, 500, "Could not enable CPU profiling: cannot create a temporary file\n");
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path.c_str())) {
    ::unlink(path.c_str());
    Text(resp, 500, "Could not enable CPU profiling: the profiler did not start\n");
    return;
  }
  // Blocks only this connection's thread; other connections have their own.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping flushes the samples to the file, so it must come before the read.
  ProfilerStop();
  std::string data;
  ReadFile(path, &data);
  ::unlink(path.c_str());
  Binary(resp, "profile", std::move(data));
}

void Symbol(const quor::HttpRequest& req, quor::HttpResponse& resp) {
  const std::string& words = req.method == "POST" ? req.body : req.query;
  Text(resp, 200, SymbolizeAddresses(words));
}

// tcmalloc's extension object, when the process runs with tcmalloc.
MallocExtension* Tcmalloc() {
  using InstanceFn = MallocExtension* (*)();
  // dlsym knows C++ functions only by their mangled names; this one is
  // MallocExtension::instance(). A null result means that no loaded library exports it.
  auto fn = reinterpret_cast<InstanceFn>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return fn ? fn() : nullptr;
}

void Heap(quor::HttpResponse& resp) {
  MallocExtension* ext = Tcmalloc();
  if (!ext) {
    Text(resp, 501,
         "heap profile not available: the process does not run with tcmalloc "
         "(start the host with LD_PRELOAD=libtcmalloc.so.4 and TCMALLOC_SAMPLE_PARAMETER=524288)\n");
    return;
  }
  std::string sample;
  // A virtual call goes through the object's vtable, so it needs no tcmalloc symbol at link time.
  ext->GetHeapSample(&sample);
  Binary(resp, "heap", std::move(sample));
}

void Allocs(quor::HttpResponse& resp) {
  using RunningFn = int (*)();
  using ProfileFn = char* (*)();
  auto running = reinterpret_cast<RunningFn>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto profile = reinterpret_cast<ProfileFn>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  // tcmalloc alone is not enough: its heap profiler must also be running, which Heap does not
  // require.
  if (!running || !profile || !running()) {
    Text(resp, 501,
         "allocation profile not available: it needs tcmalloc's heap profiler "
         "(start the host with LD_PRELOAD=libtcmalloc.so.4 and HEAPPROFILE=<file prefix>)\n");
    return;
  }
  char* text = profile();
  std::string body = text ? text : "";
  // GetHeapProfile hands over a malloc'ed buffer, released here once body has its copy. Freeing
  // null does nothing.
  std::free(text);
  Binary(resp, "allocs", std::move(body));
}

std::string StateName(char s) {
  switch (s) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "unknown";
  }
}

void Tasks(quor::HttpResponse& resp) {
  std::ostringstream out;
  std::vector<std::string> lines;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      // A thread may end between the listing and these reads. Both strings then stay empty, and
      // the thread is still listed, with state '?' and "unknown".
      std::string comm, stat;
      ReadFile(dir + "/comm", &comm);
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      ReadFile(dir + "/stat", &stat);
      // The state follows the name's closing parenthesis.
      char state = '?';
      // Searches from the right because a thread name may itself contain ')'. In "12 (a) b) S 1"
      // the last one is at index 8, so the state 'S' is at index 10.
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
      lines.push_back(std::string("thread ") + e->d_name + " \"" + comm + "\" " + state + " (" + StateName(state) +
                      ")\n");
    }
    ::closedir(d);
  }
  // The lines were gathered first because their count is printed ahead of them.
  out << "threads: " << lines.size() << "\n\n";
  for (const auto& l : lines) out << l;
  Text(resp, 200, out.str());
}

// Runs on a thread of its own and serves requests one after another until a read or write fails or
// the client does not want the connection kept alive.
void HandleConnection(tcp::socket socket) {
  util::NameThisThread("tv-pprof-conn");
  // Idle or slow clients do not hold a connection slot for ever.
  timeval tv{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Lives outside the loop because a read may already take in bytes of the next request, which the
  // next round must find here.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    // A Beast parser handles one message only, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const auto& in = parser.get();
    quor::HttpRequest req;
    req.method = std::string(in.method_string());
    std::string target(in.target());
    auto q = target.find('?');
    // Splits at the first '?': "/debug/pprof/profile?seconds=5" gives that path and the query
    // "seconds=5". Without '?' q is npos and the whole target is the path.
    req.path = target.substr(0, q);
    req.raw_path = req.path;
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.body = in.body();
    quor::HttpResponse out;
    ServePprof(req, out);
    // Echoes the request's HTTP version, so a 1.0 client gets a 1.0 status line.
    http::response<http::string_body> res{static_cast<http::status>(out.status), in.version()};
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.body() = std::move(out.body);
    res.keep_alive(in.keep_alive());
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void Serve(uint16_t port) {
  util::NameThisThread("tv-pprof");
  net::io_context ioc{1};
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  // Binding to loopback keeps the listener out of reach of other hosts.
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  // Must precede bind: it allows the port to be taken again while old connections linger in
  // TIME_WAIT. Each step runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return;  // cannot listen: end silently
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      // The pause keeps a lasting error, such as running out of file descriptors, from turning the
      // loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // fetch_add returns the count before the increment: 15 admits the sixteenth connection, while
    // 16 is over the limit and the increment is undone. Counting happens before the thread starts,
    // so a burst of accepts cannot pass the limit.
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      g_connections.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    // The thread owns the socket and gives its slot back when the handler returns. The socket
    // depends on ioc, which stays alive because the accept loop never exits.
    std::thread([s = std::move(socket)]() mutable {
      HandleConnection(std::move(s));
      g_connections.fetch_sub(1);
    }).detach();
  }
}

}  // namespace

// Accepts decimal digits only, so signs and spaces are refused, while leading zeros pass: "080"
// gives 80.
std::optional<uint16_t> PprofPort(const char* text) {
  if (!text || !*text) return std::nullopt;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so v never exceeds 655359 and a long digit string cannot overflow
    // it.
    if (v > 65535) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return static_cast<uint16_t>(v);
}

void ServePprof(const quor::HttpRequest& req, quor::HttpResponse& resp) {
  static const std::string kPrefix = "/debug/pprof/";
  const std::string& path = req.path;
  // compare copes with a path shorter than the prefix, so "/debug/pprof" without the last slash
  // simply gets the 404.
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
    Text(resp, 404, "404 page not found\n");
    return;
  }
  const std::string name = path.substr(kPrefix.size());
  if (name.empty()) return Index(resp);
  if (name == "cmdline") return Cmdline(resp);
  if (name == "profile") return CpuProfile(req, resp);
  if (name == "symbol") return Symbol(req, resp);
  if (name == "trace") {
    return Text(resp, 501, "execution trace not available: this runtime has no execution tracer\n");
  }
  if (name == "heap") return Heap(resp);
  if (name == "allocs") return Allocs(resp);
  if (name == "goroutine") return Tasks(resp);
  Text(resp, 404, "Unknown profile\n");
}

void startControllerPprof() {
  auto port = PprofPort(std::getenv("QUOR_PPROF_PORT"));
  if (!port) return;
  // Serves until the process ends; the plug-in is never unloaded while it runs.
  std::thread([p = *port] { Serve(p); }).detach();
}

}  // namespace torvane::controller
