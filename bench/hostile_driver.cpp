// Hostile load against a running torvane-host (bench/hostile.sh starts one),
// loopback only, bounded in rounds and time. Three parts, each optional:
//
//   --rounds N: in each round 500 callers make ordinary REST calls (GET
//     /config: the router, the gateway, one RPC) for 12 s, each calling again
//     once answered, while, in the same round,
//     one call carries a 20 KB token, one a 64 KiB header, one gRPC call a
//     gzip bomb (1.5 MB inflating to 1.5 GiB), 1,000 sockets sit idle and 200
//     send their header a byte at a time (slowloris; both reconnect when the
//     server closes them). A probe asks GET /info every 200 ms. Reported:
//     failures among the ordinary calls, their p50 and p99, the probe's
//     slowest answer, the host's peak and current RSS.
//   --big-body MIB --big-count K: K pass-through calls at once whose body is
//     a JSON text of MIB MiB; the host's peak RSS during them and its RSS
//     after.
//   --grpc-calls N: N unary gRPC calls from 64 threads; the host's RSS after
//     10k calls and after N.
//
// The host's memory is read from /proc/<pid>/status; its peak is reset
// between parts through /proc/<pid>/clear_refs (the host is our child).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/master/master.grpc.pb.h"
#include "tests/kit/raw_h2.hpp"
#include "tests/kit/zip_bomb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  uint16_t http = 0, grpc = 0;
  int pid = 0;
  int rounds = 0, seconds = 12;
  int calls = 500, idle = 1000, slowloris = 200;
  int big_body_mib = 0, big_count = 1;
  long grpc_calls = 0;
};

long StatusKb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
long RssMb(int pid) { return StatusKb(pid, "VmRSS:") / 1024; }
long PeakMb(int pid) { return StatusKb(pid, "VmHWM:") / 1024; }
void ResetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// One request on a connection of its own (closed after the reply); the
// reply's status line and body, status 0 when none came.
struct Reply {
  int status = 0;
  std::string body;
};
Reply Exchange(uint16_t port, const std::string& request) {
  Reply r;
  int fd = Dial(port);
  if (fd < 0) return r;
  if (SendAll(fd, request)) {
    std::string in;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(in.c_str() + 9);
    size_t body = in.find("\r\n\r\n");
    if (body != std::string::npos) r.body = in.substr(body + 4);
  }
  ::close(fd);
  return r;
}
std::string Get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n" + headers + "\r\n";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sockets that hold the HTTP port: idle ones send nothing, slow ones a
// header byte now and then; both come back when the server closes them.
class Squatters {
 public:
  Squatters(uint16_t port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle; ++i) fds_.push_back({Dial(port), false, 0});
    for (int i = 0; i < slow; ++i) fds_.push_back({Dial(port), true, 0});
    thread_ = std::thread([this] { Loop(); });
  }
  ~Squatters() {
    stop_ = true;
    thread_.join();
    for (auto& s : fds_)
      if (s.fd >= 0) ::close(s.fd);
  }
  long reconnects() const { return reconnects_; }

 private:
  struct S {
    int fd;
    bool slow;
    int sent;
  };
  void Loop() {
    static const std::string kHeader = "GET /info HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
    auto next_byte = Clock::now();
    while (!stop_) {
      std::vector<pollfd> p;
      for (auto& s : fds_) p.push_back({s.fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 100);
      bool tick = Clock::now() >= next_byte;
      if (tick) next_byte = Clock::now() + 1s;
      for (size_t i = 0; i < fds_.size(); ++i) {
        S& s = fds_[i];
        bool dead = s.fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR));
        if (!dead && s.slow && tick) {
          char c = s.sent < static_cast<int>(kHeader.size()) ? kHeader[s.sent] : 'a';
          dead = ::send(s.fd, &c, 1, MSG_NOSIGNAL) != 1;
          ++s.sent;
        }
        if (dead) {
          if (s.fd >= 0) ::close(s.fd);
          s.fd = Dial(port_);
          s.sent = 0;
          ++reconnects_;
        }
      }
    }
  }
  uint16_t port_;
  std::vector<S> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
};

int Rounds(const Options& o) {
  std::printf("building the gzip bomb...\n");
  const std::string bomb = torvane::testkit::ZipBomb(size_t{1536} << 20, true);
  std::printf("bomb: %zu bytes inflating to 1536 MiB\n", bomb.size());
  ResetPeak(o.pid);
  int total_failures = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    Squatters squat(o.http, o.idle, o.slowloris);
    std::this_thread::sleep_for(1s);  // the squatters are in before the calls come

    std::atomic<bool> probing{true};
    std::vector<double> probe_ms;
    std::thread probe([&] {
      while (probing) {
        auto t0 = Clock::now();
        Reply r = Exchange(o.http, Get("/info"));
        probe_ms.push_back(r.status == 200 ? Ms(Clock::now() - t0) : 1e9);
        std::this_thread::sleep_for(200ms);
      }
    });

    std::string attacks;
    std::mutex attacks_mu;
    auto note = [&](const std::string& s) {
      std::lock_guard lock(attacks_mu);
      attacks += s;
    };
    std::vector<std::thread> attackers;
    attackers.emplace_back([&] {
      Reply r = Exchange(o.http, Get("/config", "X-Auth-Token: " + std::string(20000, 't') + "\r\n"));
      note(" long-token:" + std::string(r.body.find("access_token_invalid") != std::string::npos ? "refused" : "NOT REFUSED"));
    });
    attackers.emplace_back([&] {
      Reply r = Exchange(o.http, Get("/info", "X-A: " + std::string(65534, 'a') + "\r\n"));
      note(" 64KiB-header:" + std::to_string(r.status));
    });
    attackers.emplace_back([&] {
      torvane::testkit::RawH2 h2;
      if (!h2.Connect(o.grpc)) return note(" bomb:no-connection");
      uint32_t id = h2.Open("/master.TorvaneMaster/GetMasterVersion", {{"grpc-encoding", "gzip"}});
      h2.Send(id, torvane::testkit::RawH2::Prefix(true, static_cast<uint32_t>(bomb.size())) + bomb, true, 30s);
      const auto& s = h2.Await(id, 30s);
      note(" bomb:grpc-status-" + std::to_string(s.grpc_status.value_or(-1)));
    });

    // 500 callers at once, each calling again as soon as it has its answer,
    // for longer than the header deadline, so that every squatter has met it.
    std::vector<std::vector<double>> per(o.calls);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    const auto until = Clock::now() + std::chrono::seconds(o.seconds);
    for (int i = 0; i < o.calls; ++i)
      callers.emplace_back([&, i] {
        while (Clock::now() < until) {
          auto t0 = Clock::now();
          Reply r = Exchange(o.http, Get("/config", "X-Auth-Token: ordinary-caller\r\n"));
          per[i].push_back(Ms(Clock::now() - t0));
          if (r.status != 200 || r.body.find("\"errCode\":\"\"") == std::string::npos) failures++;
        }
      });
    for (auto& t : callers) t.join();
    std::vector<double> ms;
    for (auto& v : per) ms.insert(ms.end(), v.begin(), v.end());
    for (auto& t : attackers) t.join();
    probing = false;
    probe.join();

    std::sort(ms.begin(), ms.end());
    double slowest_probe = probe_ms.empty() ? 0 : *std::max_element(probe_ms.begin(), probe_ms.end());
    total_failures += failures;
    std::printf(
        "round %d: %zu ordinary calls from %d callers, %d failed, p50 %.1f ms, p99 %.1f ms; probe: %zu asked, slowest %.1f ms; "
        "squatters reconnected %ld times;%s; host RSS %ld MB, peak %ld MB\n",
        round, ms.size(), o.calls, failures.load(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], probe_ms.size(),
        slowest_probe, squat.reconnects(), attacks.c_str(), RssMb(o.pid), PeakMb(o.pid));
  }
  return total_failures == 0 ? 0 : 1;
}

int BigBodies(const Options& o) {
  // A pass-through route: the body is read in the protobuf JSON mapping, so
  // a long text field goes through every layer to the server.
  std::string body = "{\"keyword\":\"" + std::string(static_cast<size_t>(o.big_body_mib) << 20, 'k') + "\"}";
  std::string request = "GET /event/rules HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nX-Auth-Token: t\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  long before = RssMb(o.pid);
  ResetPeak(o.pid);
  std::vector<std::thread> t;
  std::vector<int> status(o.big_count);
  for (int i = 0; i < o.big_count; ++i) t.emplace_back([&, i] { status[i] = Exchange(o.http, request).status; });
  for (auto& x : t) x.join();
  long peak = PeakMb(o.pid);
  std::this_thread::sleep_for(2s);
  std::printf("big bodies: %d at once of %d MiB (status %d): host RSS before %ld MB, peak %ld MB, after %ld MB\n",
              o.big_count, o.big_body_mib, status[0], before, peak, RssMb(o.pid));
  return 0;
}

int GrpcChurn(const Options& o) {
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(o.grpc), grpc::InsecureChannelCredentials());
  auto stub = master::TorvaneMaster::NewStub(ch);
  std::atomic<long> done{0}, failed{0};
  long at_10k = -1;
  constexpr int kThreads = 64;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      master::Empty req;
      while (done.fetch_add(1) < o.grpc_calls) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        master::Version out;
        if (!stub->GetMasterVersion(&ctx, req, &out).ok()) failed++;
      }
    });
  long next_report = 10000;
  while (done.load() < o.grpc_calls) {
    std::this_thread::sleep_for(50ms);
    if (done.load() >= next_report) {
      long rss = RssMb(o.pid);
      if (next_report == 10000) at_10k = rss;
      std::printf("grpc: %ld calls, host RSS %ld MB, threads %ld\n", next_report, rss, StatusKb(o.pid, "Threads:"));
      next_report = next_report < 100000 ? 100000 : next_report + 100000;
    }
  }
  for (auto& t : threads) t.join();
  long end = RssMb(o.pid);
  std::printf("grpc: %ld calls in %.1f s, %ld failed; host RSS after 10k %ld MB, after all %ld MB (ratio %.2f)\n",
              o.grpc_calls, Ms(Clock::now() - t0) / 1000, failed.load(), at_10k, end,
              at_10k > 0 ? double(end) / double(at_10k) : 0.0);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::atol(argv[i + 1]);
    if (k == "--http") o.http = static_cast<uint16_t>(v);
    else if (k == "--grpc") o.grpc = static_cast<uint16_t>(v);
    else if (k == "--pid") o.pid = static_cast<int>(v);
    else if (k == "--rounds") o.rounds = static_cast<int>(v);
    else if (k == "--calls") o.calls = static_cast<int>(v);
    else if (k == "--seconds") o.seconds = static_cast<int>(v);
    else if (k == "--idle") o.idle = static_cast<int>(v);
    else if (k == "--slowloris") o.slowloris = static_cast<int>(v);
    else if (k == "--big-body") o.big_body_mib = static_cast<int>(v);
    else if (k == "--big-count") o.big_count = static_cast<int>(v);
    else if (k == "--grpc-calls") o.grpc_calls = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (!o.http || !o.grpc || !o.pid) {
    std::fprintf(stderr, "usage: hostile_driver --http PORT --grpc PORT --pid HOSTPID [--rounds N] "
                         "[--big-body MIB --big-count K] [--grpc-calls N]\n");
    return 2;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  int rc = 0;
  if (o.rounds > 0) rc |= Rounds(o);
  if (o.big_body_mib > 0 && o.big_count > 0) rc |= BigBodies(o);
  if (o.grpc_calls > 0) rc |= GrpcChurn(o);
  return rc;
}
