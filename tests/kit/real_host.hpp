// The real host program for end-to-end tests: torvane-host runs as a child
// process on ports and a data folder of its own, with the administrator's
// password in its environment; tests speak HTTP to it over a socket as the
// front end does. Every wait is bounded and the child never outlives the
// test. The including test defines TORVANE_HOST_PATH, TORVANE_PLUGIN_PATH and
// TORVANE_SOURCE_DIR and links tests_run_program (torvane_host_run_test does both).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/run_program.hpp"

namespace torvane::testkit {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartBound = 30s;
constexpr auto kStopBound = 15s;
constexpr auto kRequestBound = 15s;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

// A port that was free a moment ago; the host refuses to start when it is
// taken by then, and the caller tries another.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// torvane-host as a child process; its standard output and error go to a file.
class HostProcess {
 public:
  ~HostProcess() { Kill(); }

  // Starts the host; false with a message when it cannot be spawned.
  bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
             const fs::path& log, std::string* why) {
    log_ = log;
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
      *why = "cannot open the host's log file or /dev/null";
      if (out >= 0) ::close(out);
      if (in >= 0) ::close(in);
      return false;
    }
    // The host dies with this test.
    const pid_t pid = SpawnChild(args, env, {in, out, out}, cwd.c_str());
    ::close(out);
    ::close(in);
    if (pid < 0) {
      *why = "fork failed";
      return false;
    }
    pid_ = pid;
    return true;
  }

  // Polls the log until the web handler's address appears; 0 when the host
  // exits first or the bound passes (`exited` tells which).
  int WaitForHttpPort(bool* exited) {
    static const std::regex kReady("web handler on http://127\\.0\\.0\\.1:([0-9]+)/manager");
    *exited = false;
    const auto deadline = Clock::now() + kStartBound;
    while (Clock::now() < deadline) {
      std::smatch m;
      std::string text = Log();
      if (std::regex_search(text, m, kReady)) return std::stoi(m[1]);
      if (Reap(false)) {
        *exited = true;
        return 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  // SIGTERM, then the exit status within the bound (SIGKILL past it: -1).
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopBound;
    while (Clock::now() < deadline) {
      if (Reap(false)) return status_;
      std::this_thread::sleep_for(20ms);
    }
    Kill();
    return -1;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap(true);
  }

  std::string Log() const { return log_.empty() ? std::string() : ReadFile(log_); }
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

 private:
  // True once the child has ended; its exit code (or 128 + signal) is kept.
  bool Reap(bool block) {
    if (pid_ <= 0) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == 0) return false;
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  fs::path log_;
};

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string error;  // transport failure, "" when a reply arrived
  // The body as ordered JSON (null when it is not JSON).
  ojson Json() const {
    try {
      return ojson::parse(body);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 connection to the host; requests are written byte for byte as
// given (so a header may be repeated or hold any byte), each bounded in time.
class Connection {
 public:
  // `source`: the local address to connect from; any of 127.0.0.0/8 stands for
  // another client. "" lets the system choose.
  explicit Connection(int port, std::string source = "") : port_(port), source_(std::move(source)), stream_(ioc_) {}

  Reply Send(const std::string& method, const std::string& target, const std::optional<std::string>& body,
             const Headers& headers = {}, bool close = true) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (close) raw += "Connection: close\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    if (body) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    raw += "\r\n";
    if (body) raw += *body;

    Reply out;
    beast::error_code result = asio::error::timed_out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(8u << 20);
    stream_.expires_after(kRequestBound);
    auto read = [&] {
      http::async_read(stream_, buffer_, parser, [&](beast::error_code ec, size_t) { result = ec; });
    };
    auto write = [&] {
      asio::async_write(stream_, asio::buffer(raw), [&](beast::error_code ec, size_t) {
        if (ec) result = ec;
        else read();
      });
    };
    if (!connected_ && !source_.empty()) {
      beast::error_code ec;
      auto& sock = stream_.socket();
      sock.open(asio::ip::tcp::v4(), ec);
      if (!ec) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source_), 0), ec);
      if (ec) {
        out.error = "bind " + source_ + ": " + ec.message();
        return out;
      }
    }
    if (!connected_) {
      stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)),
                            [&](beast::error_code ec) {
                              if (ec) result = ec;
                              else {
                                connected_ = true;
                                write();
                              }
                            });
    } else {
      write();
    }
    ioc_.restart();
    ioc_.run_for(kRequestBound + 2s);
    if (result) {
      out.error = result.message();
      return out;
    }
    auto res = parser.release();
    out.status = res.result_int();
    out.content_type = std::string(res[http::field::content_type]);
    out.body = res.body();
    return out;
  }

 private:
  int port_;
  std::string source_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// The keys of a JSON object in their order.
inline std::vector<std::string> Keys(const ojson& j) {
  std::vector<std::string> out;
  if (j.is_object())
    for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

inline const std::regex kTraceID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// A success envelope: status 200, JSON, the empty "errCode" and "resp" only.
inline ojson ExpectSuccess(const Reply& r) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  ojson env = r.Json();
  EXPECT_EQ(Keys(env), (std::vector<std::string>{"errCode", "resp"})) << r.body;
  EXPECT_EQ(env.value("errCode", "?"), "") << r.body;
  if (!env.is_object() || !env.contains("resp") || !env["resp"].is_object()) {
    ADD_FAILURE() << "no reply record in " << r.body;
    return ojson::object();
  }
  return env["resp"];
}

struct Want {
  int status = 200;
  std::string code;
  std::map<std::string, std::string> meta = {};
  std::string reason = "";  // "" when "errReason" must be absent; "*" for any text
};

// An error envelope: "errCode", the meta and reason asked for, a trace
// identifier and a null "resp", keys in the envelope's order.
inline void ExpectError(const Reply& r, const Want& want) {
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, want.status) << r.body;
  ojson env = r.Json();
  ASSERT_TRUE(env.is_object()) << r.body;
  std::vector<std::string> keys = {"errCode"};
  if (!want.meta.empty()) keys.push_back("errMeta");
  if (!want.reason.empty()) keys.push_back("errReason");
  keys.push_back("traceId");
  keys.push_back("resp");
  EXPECT_EQ(Keys(env), keys) << r.body;
  EXPECT_EQ(env.value("errCode", ""), want.code) << r.body;
  using Meta = std::map<std::string, std::string>;
  if (!want.meta.empty()) {
    EXPECT_EQ(env["errMeta"].get<Meta>(), want.meta) << r.body;
  }
  if (!want.reason.empty() && want.reason != "*") {
    EXPECT_EQ(env.value("errReason", ""), want.reason) << r.body;
  }
  EXPECT_TRUE(std::regex_match(env.value("traceId", ""), kTraceID)) << r.body;
  EXPECT_TRUE(env.contains("resp") && env["resp"].is_null()) << r.body;
}

// One host on a data folder of its own. Start writes the seed and a
// configuration whose gRPC port is chosen here (the gateway dials it), and
// tries another port when the one chosen is taken by then; Restart starts a
// new process on the same folder, so what the host stored must be there.
class RealHost {
 public:
  ~RealHost() {
    process_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // "" once the host serves, else why it did not start.
  std::string Start(const std::string& seed, std::vector<std::string> extra_args = {}) {
    std::string tmpl = (fs::temp_directory_path() / "torvane-e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
    dir_ = tmpl;
    password_ = "e2e-" + RandomHex(12);
    extra_args_ = std::move(extra_args);
    std::ofstream(dir_ / "seed.yaml") << seed;
    fs::create_directories(dir_ / "static" / "manager");
    std::ofstream(dir_ / "static" / "manager" / "index.html") << "<!doctype html>torvane";
    return Spawn(true);
  }

  // `with_password` false starts it without TORVANE_ADMIN_PASSWORD.
  std::string Restart(bool with_password = true) {
    if (int st = Stop(); st != 0) return "the host did not stop cleanly (status " + std::to_string(st) + "):\n" + Log();
    return Spawn(false, with_password);
  }

  // SIGTERM, then the exit status within the bound (-1 when it had to be killed).
  int Stop() { return process_ ? process_->Stop() : -1; }

  Reply Send(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
             const Headers& headers = {}) const {
    return Connection(port_).Send(method, target, body, headers);
  }
  static Headers Token(const std::string& token) { return {{"x-auth-token", token}}; }

  // A password sign-in (no second factor): the access token, or "" with a test failure.
  std::string SignIn(const std::string& username, const std::string& password) const {
    ojson init = ExpectSuccess(
        Send("POST", "/user/auth/flow/init", ojson{{"method", "username_password"}, {"username", username}}.dump()));
    ojson in = ExpectSuccess(Send("POST", "/user/auth/flow/verify",
                                  ojson{{"flowToken", init.value("flowToken", "")}, {"password", password}}.dump()));
    EXPECT_EQ(in.value("state", ""), "authenticated") << in.dump();
    return in.value("accessToken", "");
  }
  std::string SignInAdmin() const { return SignIn("admin", password_); }

  const fs::path& dir() const { return dir_; }
  const std::string& password() const { return password_; }
  int port() const { return port_; }
  HostProcess& process() { return *process_; }
  std::string Log() const { return process_ ? process_->Log() : std::string(); }

 private:
  std::string Spawn(bool fresh_port, bool with_password = true) {
    const std::string config_text = ReadFile(fs::path(TORVANE_SOURCE_DIR) / "examples" / "torvane.yaml");
    const std::string fixed = "localhost:9069";
    if (config_text.find(fixed) == std::string::npos) return "examples/torvane.yaml no longer names " + fixed;
    // The host's environment: this one's, with the administrator's password
    // and without settings that would change what the host does.
    std::vector<std::string> env = ThisEnvironment();
    std::erase_if(env, [](const std::string& kv) {
      return kv.starts_with("TORVANE_ADMIN_PASSWORD=") || kv.starts_with("TORVANE_IDENTITY_KEY=") ||
             kv.starts_with("QUOR_PPROF_PORT=");
    });
    if (with_password) env.push_back("TORVANE_ADMIN_PASSWORD=" + password_);
    port_ = 0;
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      if (fresh_port || attempt > 0 || grpc_port_ == 0) grpc_port_ = FreePort();
      if (grpc_port_ == 0) return "no free port";
      std::string config = config_text;
      config.replace(config.find(fixed), fixed.size(), "127.0.0.1:" + std::to_string(grpc_port_));
      std::ofstream(dir_ / "torvane.yaml") << config;
      process_ = std::make_unique<HostProcess>();
      std::vector<std::string> args = {TORVANE_HOST_PATH, "--plugin", TORVANE_PLUGIN_PATH, "--config",
                                       (dir_ / "torvane.yaml").string(), "--seed", (dir_ / "seed.yaml").string(),
                                       "--http", "127.0.0.1:0", "--static", (dir_ / "static").string(), "--data",
                                       (dir_ / "data").string(), "--log-level", "trace"};
      args.insert(args.end(), extra_args_.begin(), extra_args_.end());
      std::string why;
      if (!process_->Spawn(args, env, dir_, dir_ / "host.log", &why)) return why;
      bool exited = false;
      port_ = process_->WaitForHttpPort(&exited);
      if (port_ == 0 && !exited) return "the host did not come up in time:\n" + process_->Log();
    }
    return port_ > 0 ? "" : "the host did not start:\n" + process_->Log();
  }

  fs::path dir_;
  std::string password_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<HostProcess> process_;
  int port_ = 0;
  int grpc_port_ = 0;
};

}  // namespace torvane::testkit
