/*
 * Checks the profiling routes in two ways. Most tests fill in a request and call ServePprof
 * directly, with no socket involved; the last one starts the real listener and talks to it over
 * loopback. That listener runs on a detached thread until the test process ends, so the test picks
 * an unused port for it.
 */
#include "controller/pprof.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace torvane::controller {
namespace {

quor::HttpResponse Serve(const std::string& method, const std::string& path, const std::string& query = "",
                         const std::string& body = "") {
  quor::HttpRequest req;
  req.method = method;
  req.path = path;
  req.query = query;
  req.body = body;
  quor::HttpResponse resp;
  ServePprof(req, resp);
  return resp;
}

TEST(Pprof, PortMustBeOneTo65535) {
  EXPECT_FALSE(PprofPort(nullptr));
  EXPECT_FALSE(PprofPort(""));
  EXPECT_FALSE(PprofPort("0"));
  EXPECT_FALSE(PprofPort("65536"));
  EXPECT_FALSE(PprofPort("-1"));
  EXPECT_FALSE(PprofPort("80x"));
  // Does not fit in a long; parsing stops at the fifth digit, when the value reaches 99999.
  EXPECT_FALSE(PprofPort("99999999999999999999"));
  EXPECT_EQ(PprofPort("1"), 1);
  EXPECT_EQ(PprofPort("6060"), 6060);
  EXPECT_EQ(PprofPort("65535"), 65535);
}

TEST(Pprof, Routes) {
  struct Case {
    std::string path;
    int status;
    std::string contains;
  } cases[] = {
      {"/debug/pprof/", 200, "Types of profiles available"},
      {"/debug/pprof/trace", 501, "this runtime has no execution tracer"},
      {"/debug/pprof/goroutine", 200, "threads: "},
      {"/debug/pprof/nope", 404, "Unknown profile"},
      {"/elsewhere", 404, "404 page not found"},
      // This test binary runs without tcmalloc.
      {"/debug/pprof/heap", 501, "tcmalloc"},
      {"/debug/pprof/allocs", 501, "heap profiler"},
  };
  for (const auto& c : cases) {
    auto r = Serve("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << ": " << r.body;
  }
}

TEST(Pprof, CmdlineIsNulSeparated) {
  auto r = Serve("GET", "/debug/pprof/cmdline");
  EXPECT_EQ(r.status, 200);
  // Holds only while the test's command line contains this text, so renaming the binary breaks it.
  EXPECT_NE(r.body.find("pprof_test"), std::string::npos);
  EXPECT_NE(r.body.back(), '\0');
}

// Exists only to have an address whose function name the symbol test knows.
void ProbeTarget() {}

TEST(Pprof, SymbolGetAndPost) {
  auto get = Serve("GET", "/debug/pprof/symbol");
  EXPECT_EQ(get.body, "num_symbols: 1\n");
  char addr[32];
  // The '#' flag adds the "0x" prefix that the symbol route's address format uses.
  std::snprintf(addr, sizeof addr, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&ProbeTarget)));
  // Mixes a known address with one that belongs to no function here and a word that is no address;
  // the request as a whole must still succeed.
  auto post = Serve("POST", "/debug/pprof/symbol", "", std::string(addr) + "+0x1+garbage");
  EXPECT_EQ(post.status, 200);
  // rfind limited to position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(post.body.rfind("num_symbols: 1\n", 0), 0u);
  EXPECT_NE(post.body.find(std::string(addr) + " torvane::controller::(anonymous namespace)::ProbeTarget()"),
            std::string::npos)
      << post.body;
  auto query = Serve("GET", "/debug/pprof/symbol", addr);
  EXPECT_NE(query.body.find("ProbeTarget"), std::string::npos);
}

TEST(Pprof, CpuProfileIsAGperftoolsProfile) {
  // Really samples for one second. The status is asserted first, so an error text is never read as
  // profile words.
  auto r = Serve("GET", "/debug/pprof/profile", "seconds=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  // The legacy CPU profile starts with the header words 0, 3, 0 (machine words).
  ASSERT_GE(r.body.size(), 3 * sizeof(uintptr_t));
  const auto* words = reinterpret_cast<const uintptr_t*>(r.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
}

}  // namespace
}  // namespace torvane::controller

namespace torvane::controller {
namespace {

// A raw HTTP/1.0 GET on the loopback port; the status line, or "" on failure.
std::string StatusLine(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A refused connection leaves out empty, which the listener test takes as "not up yet" and
  // retries.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    char buf[512];
    // Only the status line is wanted, so one read of up to 512 bytes is enough and the rest is
    // dropped.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reports. The
// socket is closed so that the listener can bind that port itself.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(PprofListener, SecondListenerOnTheSamePortEndsSilently) {
  const uint16_t port = FreePort();
  ::setenv("QUOR_PPROF_PORT", std::to_string(port).c_str(), 1);
  // The variable is read before the call returns, so it can be unset right after both calls.
  // Either thread may win the port; the test needs only one to serve.
  startControllerPprof();
  startControllerPprof();  // cannot listen: ends without a word
  ::unsetenv("QUOR_PPROF_PORT");
  std::string status;
  // The listener comes up on another thread, so this polls: up to 100 tries with 20 ms between
  // them, about two seconds of waiting.
  for (int i = 0; i < 100 && status.empty(); ++i) {
    status = StatusLine(port, "/debug/pprof/cmdline");
    if (status.empty()) ::usleep(20000);
  }
  EXPECT_EQ(status, "HTTP/1.0 200 OK");
  EXPECT_EQ(StatusLine(port, "/debug/pprof/trace"), "HTTP/1.0 501 Not Implemented");
}

}  // namespace
}  // namespace torvane::controller
