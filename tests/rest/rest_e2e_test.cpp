// The REST routes end to end through the real host program: torvane-host runs
// as a child process (the plug-in, its gRPC server, the web handler on the
// host's HTTP server) with a seed of two root networks, a temporary data
// folder and the administrator's password in its environment. The test speaks
// HTTP to it over a socket as the front end does: sign in with a password,
// read the profile, switch the active root, log out; errors arrive in the
// reply envelope. Every wait is bounded and the child never outlives the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <ctime>
#include <filesystem>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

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

constexpr const char* kSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
  - {id: net-hq-lab, name: Lab, parent: net-hq}
  - {id: net-branch, name: Branch office}
nodes:
  - {id: node-hq-1, name: hq-gateway, network: net-hq, torvane: false}
admin:
  username: admin
  email: admin@torvane.local
)";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RandomHex(size_t bytes) {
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
int FreePort() {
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
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
      *why = "cannot open the host's log file or /dev/null";
      if (out >= 0) ::close(out);
      if (in >= 0) ::close(in);
      return false;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The host dies with this test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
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
  explicit Connection(int port) : port_(port), stream_(ioc_) {}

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
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// The keys of a JSON object in their order.
std::vector<std::string> Keys(const ojson& j) {
  std::vector<std::string> out;
  if (j.is_object())
    for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

const std::regex kTraceID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// A success envelope: status 200, JSON, the empty "errCode" and "resp" only.
ojson ExpectSuccess(const Reply& r) {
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
void ExpectError(const Reply& r, const Want& want) {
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

class RestE2E : public ::testing::Test {
 protected:
  // What a fixture may change: the seed file and flags beyond the common ones.
  virtual std::string SeedText() const { return kSeed; }
  virtual std::vector<std::string> ExtraArgs() const { return {}; }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rest-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    password_ = "e2e-" + RandomHex(12);
    std::ofstream(dir_ / "seed.yaml") << SeedText();
    fs::create_directories(dir_ / "static" / "manager");
    std::ofstream(dir_ / "static" / "manager" / "index.html") << "<!doctype html>torvane";
    config_text_ = ReadFile(fs::path(TORVANE_SOURCE_DIR) / "examples" / "torvane.yaml");
    ASSERT_NE(config_text_.find(kFixedGrpc), std::string::npos);

    // The host's environment: this one's, with the administrator's password
    // and without settings that would change what the host does.
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("TORVANE_ADMIN_PASSWORD=") || kv.starts_with("TORVANE_IDENTITY_KEY=") ||
          kv.starts_with("QUOR_PPROF_PORT="))
        continue;
      env_.emplace_back(kv);
    }
    env_.push_back("TORVANE_ADMIN_PASSWORD=" + password_);
    StartHost();
  }

  // Starts the host on the fixture's data folder (again, after a Stop).
  void StartHost() {
    port_ = 0;
    // The gateway dials the configured gRPC address, so the port is chosen
    // here; one taken in the meantime makes the host exit, and another is tried.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      int grpc_port = FreePort();
      ASSERT_GT(grpc_port, 0);
      std::string config = config_text_;
      config.replace(config.find(kFixedGrpc), std::string_view(kFixedGrpc).size(),
                     "127.0.0.1:" + std::to_string(grpc_port));
      std::ofstream(dir_ / "torvane.yaml") << config;
      host_ = std::make_unique<HostProcess>();
      std::string why;
      std::vector<std::string> args = {TORVANE_HOST_PATH, "--plugin", TORVANE_PLUGIN_PATH, "--config",
                                       (dir_ / "torvane.yaml").string(), "--seed", (dir_ / "seed.yaml").string(),
                                       "--http", "127.0.0.1:0", "--static", (dir_ / "static").string(), "--data",
                                       (dir_ / "data").string(), "--log-level", "trace"};
      for (const auto& a : ExtraArgs()) args.push_back(a);
      ASSERT_TRUE(host_->Spawn(args, env_, dir_, dir_ / "host.log", &why))
          << why;
      bool exited = false;
      port_ = host_->WaitForHttpPort(&exited);
      if (port_ == 0 && !exited) FAIL() << "the host did not come up in time:\n" << host_->Log();
    }
    ASSERT_GT(port_, 0) << "the host did not start:\n" << host_->Log();
  }

  void TearDown() override {
    host_.reset();  // kills the child when the test has not stopped it
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Reply Send(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
             const Headers& headers = {}) {
    return Connection(port_).Send(method, target, body, headers);
  }
  static Headers Token(const std::string& token) { return {{"x-auth-token", token}}; }

  // Starts a password flow for the administrator and answers its password.
  Reply PasswordSignIn(const std::string& password) {
    ojson init = ExpectSuccess(Send("POST", "/user/auth/flow/init", R"({"method":"username_password","username":"admin"})"));
    EXPECT_EQ(init.value("state", ""), "verify_required");
    const std::string flow = init.value("flowToken", "");
    EXPECT_FALSE(flow.empty());
    secrets_.push_back(flow);
    return Send("POST", "/user/auth/flow/verify", ojson{{"flowToken", flow}, {"password", password}}.dump());
  }

  // Stops the host (it must end cleanly) and checks that no secret reached its log.
  void StopAndCheckLog() {
    EXPECT_EQ(host_->Stop(), 0) << host_->Log();
    const std::string log = host_->Log();
    EXPECT_NE(log.find("Unary RPC: /master.TorvaneMaster/AuthFlowVerify"), std::string::npos);  // Trace lines ran
    secrets_.push_back(password_);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      for (const auto& s : secrets_) {
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << "a log line holds a secret: " << line;
        }
      }
  }

  static constexpr const char* kFixedGrpc = "localhost:9069";
  fs::path dir_;
  std::string password_;
  std::string config_text_;
  std::vector<std::string> env_;
  std::unique_ptr<HostProcess> host_;
  int port_ = 0;
  std::vector<std::string> secrets_;
};

TEST_F(RestE2E, SignInReadProfileSwitchRootLogOut) {
  ojson version = ExpectSuccess(Send("GET", "/config"));
  EXPECT_EQ(version, ojson::parse(R"({"version":"v27.3.104","rename":false,"autoSignup":false})"));
  ojson methods = ExpectSuccess(Send("GET", "/user/login/methods"));
  ASSERT_TRUE(methods["methods"].is_array());
  EXPECT_EQ(methods["methods"].at(0), "username_password");

  // Sign in with the password.
  ojson in = ExpectSuccess(PasswordSignIn(password_));
  EXPECT_EQ(Keys(in), (std::vector<std::string>{"state", "accessToken", "refreshToken", "flowToken",
                                                "accountCreated", "availableMfaMethods", "availableSetupMethods"}));
  EXPECT_EQ(in["state"], "authenticated");
  EXPECT_EQ(in["accountCreated"], false);
  EXPECT_EQ(in["availableMfaMethods"], ojson::array());
  EXPECT_EQ(in["availableSetupMethods"], ojson::array());
  const std::string first = in.value("accessToken", "");
  const std::string first_refresh = in.value("refreshToken", "");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(first_refresh.empty());
  secrets_.insert(secrets_.end(), {first, first_refresh});

  // The profile: the default root is active; both roots are visible.
  ojson info = ExpectSuccess(Send("GET", "/user/info", std::nullopt, Token(first)));
  EXPECT_EQ(info["username"], "admin");
  EXPECT_EQ(info["email"], "admin@torvane.local");
  EXPECT_EQ(info["activeRootId"], "net-hq");
  EXPECT_EQ(info["activeRootRole"], "serviceAdmin");
  EXPECT_EQ(info["isSuperAdmin"], true);
  EXPECT_EQ(info["hasPassword"], true);
  EXPECT_EQ(info["needMfa"], false);
  EXPECT_TRUE(info["accesses"].is_null());  // a service administrator gets no list
  EXPECT_TRUE(info["phone"].is_null());
  EXPECT_EQ(info["passkeyCount"], 0);
  EXPECT_EQ(info["visiblePages"], ojson::parse(R"(["situation","scan"])"));
  const ojson roots = ojson::parse(
      R"([{"rootId":"net-hq","name":"Headquarters","isDefault":true,"role":"serviceAdmin"},)"
      R"({"rootId":"net-branch","name":"Branch office","isDefault":false,"role":"serviceAdmin"}])");
  EXPECT_EQ(info["roots"], roots);
  ojson listed = ExpectSuccess(Send("GET", "/network-scope/roots", std::nullopt, Token(first)));
  EXPECT_EQ(listed["roots"], roots);
  EXPECT_EQ(listed["activeRootId"], "net-hq");

  // The header given twice: its first value is the one sent.
  ExpectSuccess(Send("GET", "/user/info", std::nullopt, {{"x-auth-token", first}, {"X-Auth-Token", "other"}}));
  ExpectError(Send("GET", "/user/info", std::nullopt, {{"x-auth-token", "other"}, {"x-auth-token", first}}),
              {200, "shared.auth.access_token_invalid", {}, "*"});

  // A root that is not visible, and an empty one, are refused; nothing changes.
  ExpectError(Send("POST", "/network-scope/active", R"({"rootId":"net-elsewhere"})", Token(first)),
              {200, "shared.auth.permission_denied", {{"rootId", "net-elsewhere"}}});
  ExpectError(Send("POST", "/network-scope/active", R"({"rootId":"  "})", Token(first)),
              {200, "shared.request.required_field_missing", {{"field", "rootId"}}, "root id is required"});

  // Switch the active root: a new pair carries it.
  ojson chosen = ExpectSuccess(Send("POST", "/network-scope/active",
                                    ojson{{"rootId", " net-branch "}, {"refreshToken", first_refresh}}.dump(),
                                    Token(first)));
  EXPECT_EQ(Keys(chosen), (std::vector<std::string>{"activeRootId", "tokens"}));
  EXPECT_EQ(chosen["activeRootId"], "net-branch");
  ASSERT_TRUE(chosen["tokens"].is_object());
  const std::string token = chosen["tokens"].value("accessToken", "");
  ASSERT_FALSE(token.empty());
  EXPECT_NE(token, first);
  secrets_.insert(secrets_.end(), {token, chosen["tokens"].value("refreshToken", "")});

  info = ExpectSuccess(Send("GET", "/user/info", std::nullopt, Token(token)));
  EXPECT_EQ(info["activeRootId"], "net-branch");
  EXPECT_EQ(info["activeRootRole"], "serviceAdmin");
  ojson me = ExpectSuccess(Send("GET", "/user/current-user", std::nullopt, Token(token)));
  EXPECT_EQ(me["rootId"], "net-branch");
  EXPECT_EQ(me["role"], "serviceAdmin");
  EXPECT_EQ(me["isServiceAdmin"], true);
  EXPECT_EQ(me["isSuperService"], true);
  EXPECT_EQ(me["modules"].size(), 7u);
  listed = ExpectSuccess(Send("GET", "/network-scope/roots", std::nullopt, Token(token)));
  EXPECT_EQ(listed["activeRootId"], "net-branch");

  // Log out: the route reads no body, and "resp" is the empty object.
  EXPECT_EQ(ExpectSuccess(Send("POST", "/user/logout", "not json", Token(token))), ojson::object());

  // The sign-in has ended: both tokens are refused, by every route.
  for (const auto& old : {token, first}) {
    ExpectError(Send("GET", "/user/info", std::nullopt, Token(old)), {200, "shared.auth.access_token_invalid", {}, "*"});
    ExpectError(Send("GET", "/network-scope/roots", std::nullopt, Token(old)),
                {200, "shared.auth.access_token_invalid", {}, "*"});
  }
  ExpectError(Send("POST", "/network-scope/active", R"({"rootId":"net-hq"})", Token(token)),
              {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("POST", "/user/logout", std::nullopt, Token(token)),
              {200, "shared.auth.access_token_invalid", {}, "*"});

  StopAndCheckLog();
}

TEST_F(RestE2E, ErrorsArriveInTheEnvelope) {
  // A wrong password: the flow's error in the envelope, no tokens.
  secrets_.push_back("wrong-" + password_);
  ExpectError(PasswordSignIn("wrong-" + password_), {200, "shared.auth.credential_invalid", {}, "*"});

  // Tokens that are missing, not tokens, or not sendable as gRPC metadata
  // (the host must survive the last one).
  ExpectError(Send("GET", "/user/info"), {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("GET", "/user/info", std::nullopt, Token("")), {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("GET", "/user/current-user", std::nullopt, Token("not-a-token")),
              {200, "shared.auth.access_token_invalid", {}, "*"});
  ExpectError(Send("GET", "/user/info", std::nullopt, Token("t\xC3\xA9")), {200, "shared.system.internal", {}, "*"});
  ExpectError(Send("POST", "/user/logout", std::nullopt, Token("a\tb")), {200, "shared.system.internal", {}, "*"});
  ExpectError(Send("GET", "/network-scope/roots", std::nullopt, Token("\xFF")), {200, "shared.system.internal", {}, "*"});
  ExpectSuccess(Send("GET", "/config"));

  // Bodies that cannot be bound: 400 and the envelope without meta or reason.
  const struct {
    std::string method, target;
    std::optional<std::string> body;
  } unbound[] = {
      {"POST", "/user/auth/flow/init", "not json"},
      {"POST", "/user/auth/flow/init", ""},
      {"POST", "/user/auth/flow/init", std::nullopt},
      {"POST", "/user/auth/flow/init", R"({"username":"admin","deviceCategory":"1"})"},
      {"POST", "/user/auth/flow/init", R"({"username":"admin","deviceCategory":2147483648})"},
      {"POST", "/user/auth/flow/init", R"({"phone":"+86 1"})"},
      {"POST", "/user/auth/flow/verify", R"(["flowToken"])"},
      {"POST", "/network-scope/active", R"({"rootId":7})"},
      {"POST", "/auth/refreshToken", "{"},
      {"DELETE", "/user/bind/passkey", std::nullopt},
  };
  for (const auto& tc : unbound) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body.value_or("(none)"));
    ExpectError(Send(tc.method, tc.target, tc.body), {400, "shared.request.param_invalid"});
  }

  // A body over the host's limit (32 MiB) is not read: 413 and the same envelope.
  ExpectError(Send("POST", "/user/auth/flow/init", std::nullopt, {{"Content-Length", std::to_string((32u << 20) + 1)}}),
              {413, "shared.request.param_invalid"});

  // A method name that is no login method: refused before any call.
  ExpectError(Send("POST", "/user/auth/flow/init", R"({"method":"carrier_pigeon","username":"admin"})"),
              {200, "shared.request.param_invalid", {{"field", "method"}}, "unknown login method: carrier_pigeon"});

  // A 400 leaves the connection usable for the next request.
  Connection conn(port_);
  ExpectError(conn.Send("POST", "/user/auth/flow/init", std::string("nope"), {}, false),
              {400, "shared.request.param_invalid"});
  ExpectSuccess(conn.Send("GET", "/config", std::nullopt, {}, true));

  // Paths and methods that no route has: the engine's 404, no envelope.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/user/bind/email"}, {"GET", "/config/"}, {"PUT", "/network-scope/active"}, {"GET", "/nope"}}) {
    Reply r = Send(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_TRUE(r.Json().is_null()) << r.body;
  }

  // The right password still signs in after all of this.
  ojson in = ExpectSuccess(PasswordSignIn(password_));
  EXPECT_EQ(in["state"], "authenticated");
  secrets_.insert(secrets_.end(), {in.value("accessToken", ""), in.value("refreshToken", "")});

  StopAndCheckLog();
}

// Choosing the active root writes an audit record to that root; the audit
// routes find it, export it, and still do after the host has restarted on
// the same data folder. Sign-ins are filed under no root and never listed.
TEST_F(RestE2E, AuditRecordsAreQueriedExportedAndKept) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const ojson range = {{"startTime", now - 600000}, {"endTime", now + 600000}};
  auto signIn = [&] {
    ojson in = ExpectSuccess(PasswordSignIn(password_));
    secrets_.insert(secrets_.end(), {in.value("accessToken", ""), in.value("refreshToken", "")});
    return in;
  };
  auto exportAs = [&](const std::string& token, ojson filter) {
    return ExpectSuccess(Send("POST", "/log/audit/export", ojson{{"filter", filter}, {"format", "csv"}}.dump(),
                              Token(token)));
  };

  ojson in = signIn();
  ojson chosen = ExpectSuccess(Send("POST", "/network-scope/active",
                                    ojson{{"rootId", "net-branch"}, {"refreshToken", in.value("refreshToken", "")}}.dump(),
                                    Token(in.value("accessToken", ""))));
  const std::string token = chosen["tokens"].value("accessToken", "");
  secrets_.insert(secrets_.end(), {token, chosen["tokens"].value("refreshToken", "")});

  ojson rows = ExpectSuccess(Send("GET", "/log/audit/records", range.dump(), Token(token)));
  ASSERT_EQ(rows["records"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["total"], "1");
  const ojson rec = rows["records"][0];
  EXPECT_EQ(rec["operation"], "27003");
  EXPECT_EQ(rec["eventType"], "torvane.identity");
  EXPECT_EQ(rec["subjectId"], "admin");
  EXPECT_EQ(rec["rootId"], "net-branch");
  EXPECT_EQ(rec["rootName"], "Branch office");
  EXPECT_EQ(rec["service"], "torvane");
  EXPECT_EQ(rec["tags"]["Role"], "user");

  ojson exported = exportAs(token, range);
  EXPECT_EQ(exported["rows"], "1");
  const std::string content = exported.value("content", "");
  EXPECT_EQ(content.rfind("time,service,root_id,", 0), 0u) << content;
  EXPECT_NE(content.find(",torvane,net-branch,,,torvane.identity,27003,account,admin,"), std::string::npos) << content;
  ExpectError(Send("POST", "/log/audit/export", ojson{{"filter", range}, {"format", "CSV"}}.dump(), Token(token)),
              {200, "shared.request.param_invalid", {{"field", "format"}}, "format is csv or jsonl"});
  ExpectError(Send("GET", "/log/audit/records", R"({"startTime":"1"})", Token(token)),
              {200, "shared.request.required_field_missing", {{"field", "startTime/endTime"}}, "a time range is required"});
  ojson saved = ExpectSuccess(Send("POST", "/log/audit/filters",
                                   R"({"filter":{"name":" branch ","scope":"root"}})", Token(token)));
  EXPECT_EQ(saved["name"], "branch");
  EXPECT_EQ(saved["rootId"], "net-branch");

  StopAndCheckLog();
  StartHost();
  ASSERT_GT(port_, 0);

  // A new sign-in works in the default root; the branch's record is read by naming it.
  in = signIn();
  const std::string again = in.value("accessToken", "");
  ojson branch = range;
  branch["rootIds"] = ojson::array({"net-branch"});
  rows = ExpectSuccess(Send("GET", "/log/audit/records", branch.dump(), Token(again)));
  ASSERT_EQ(rows["records"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["records"][0]["operation"], "27003");
  EXPECT_EQ(rows["records"][0]["time"], rec["time"]);
  EXPECT_EQ(rows["records"][0].value("rootName", ""), "");  // not the session's root
  EXPECT_NE(exportAs(again, branch).value("content", "").find(",27003,account,admin,"), std::string::npos);
  // The default root has no records of its own: the sign-ins are kept under no root.
  rows = ExpectSuccess(Send("GET", "/log/audit/records", range.dump(), Token(again)));
  EXPECT_EQ(rows.value("records", ojson::array()).size(), 0u) << rows.dump();
  // The branch's saved filter is kept, and stays the branch's.
  ojson filters = ExpectSuccess(Send("GET", "/log/audit/filters", R"({"scope":"root"})", Token(again)));
  EXPECT_EQ(filters.value("filters", ojson::array()).size(), 0u) << filters.dump();

  StopAndCheckLog();
}

// ---- Logs: syslog from a node's address over UDP and TCP, found by query and export ----

constexpr const char* kLogsSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
nodes:
  - {id: node-hq-1, name: hq-gateway, network: net-hq, torvane: true, addresses: [127.0.0.1]}
  - {id: node-hq-2, name: hq-spare, network: net-hq, torvane: true}
logs:
  - {node: node-hq-2, time: "2026-03-01T10:00:00Z", tags: {Severity: warning}, fields: {message: seeded record}}
admin:
  username: admin
  email: admin@torvane.local
)";

class LogsE2E : public RestE2E {
 protected:
  std::string SeedText() const override { return kLogsSeed; }
  std::vector<std::string> ExtraArgs() const override {
    return {"--syslog-udp", "127.0.0.1:0", "--syslog-tcp", "127.0.0.1:0"};
  }

  // The port the host logged for a syslog listener ("udp" or "tcp").
  int SyslogPort(const std::string& proto) {
    std::smatch m;
    std::string log = host_->Log();
    if (!std::regex_search(log, m, std::regex("syslog on " + proto + " 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::stoi(m[1]);
  }

  static void SendUdp(int port, const std::string& message) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(message.size()));
    ::close(fd);
  }

  static void SendTcp(int port, const std::string& stream) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
    ::close(fd);
  }

  // A query of the last hour (and the next) with a keyword, as JSON.
  static std::string Query(const std::string& keyword) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return ojson{{"startTime", std::to_string(now - 3600000)},
                 {"endTime", std::to_string(now + 3600000)},
                 {"keyword", keyword},
                 {"item", "syslog"}}
        .dump();
  }
};

TEST_F(LogsE2E, SyslogFromANodeIsFoundByQueryAndExport) {
  const int udp = SyslogPort("udp"), tcp = SyslogPort("tcp");
  ASSERT_GT(udp, 0) << host_->Log();
  ASSERT_GT(tcp, 0) << host_->Log();
  ojson in = ExpectSuccess(PasswordSignIn(password_));
  const std::string token = in.value("accessToken", "");
  ASSERT_FALSE(token.empty());

  // RFC 3164 over UDP (stamped now, in UTC), RFC 5424 octet-counted over TCP.
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  SendUdp(udp, std::string("<11>") + stamp + " gw sshd[42]: e2e-marker over udp");
  const std::string framed = "<14>1 - gw cron 7 - - e2e-marker over tcp";
  SendTcp(tcp, std::to_string(framed.size()) + " " + framed);

  // Stored asynchronously: poll, bounded.
  ojson list;
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    list = ExpectSuccess(Send("GET", "/log/query", Query("e2e-marker"), Token(token)));
    if (list.value("total", "0") == "2") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list.value("total", ""), "2") << list.dump();
  std::set<std::string> messages;
  for (const auto& r : list["records"]) {
    EXPECT_EQ(r.value("nodeId", ""), "node-hq-1");
    EXPECT_EQ(r.value("item", ""), "syslog");
    messages.insert(r.value("message", ""));
  }
  EXPECT_EQ(messages, (std::set<std::string>{"e2e-marker over udp", "e2e-marker over tcp"}));

  ojson exported = ExpectSuccess(Send(
      "POST", "/log/export", ojson{{"query", ojson::parse(Query("e2e-marker"))}, {"format", "csv"}}.dump(),
      Token(token)));
  EXPECT_EQ(exported.value("rows", ""), "2");
  const std::string csv = exported.value("content", "");
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "time,node_id,item,severity,facility,parser,message");
  EXPECT_NE(csv.find(",node-hq-1,syslog,err,user,,e2e-marker over udp\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",node-hq-1,syslog,info,user,,e2e-marker over tcp\n"), std::string::npos) << csv;

  // A rule of the query is checked before the platform is asked.
  ExpectError(Send("GET", "/log/query", Query("ab"), Token(token)),
              {200, "shared.request.param_invalid", {{"field", "keyword"}}, "a keyword is at least three characters"});
  StopAndCheckLog();
}

TEST_F(LogsE2E, SaveAndDeleteAParserReadACollection) {
  ojson in = ExpectSuccess(PasswordSignIn(password_));
  const std::string token = in.value("accessToken", "");
  ASSERT_FALSE(token.empty());

  ojson saved = ExpectSuccess(Send("PUT", "/log/parsers",
                                   R"({"name":"app","path":"/var/log/app.log","patterns":["^(?P<message>.*)$"],)"
                                   R"("fields":[{"name":"message","label":{"en-US":"Message"},"type":"string"}]})",
                                   Token(token)));
  const std::string id = saved.value("parserId", "");
  ASSERT_FALSE(id.empty()) << saved.dump();
  ojson got = ExpectSuccess(Send("GET", "/log/parsers/" + id, std::nullopt, Token(token)));
  EXPECT_EQ(got.value("name", ""), "app");
  EXPECT_EQ(got["fields"][0]["label"]["en-US"], "Message");
  ExpectSuccess(Send("DELETE", "/log/parsers/" + id, std::nullopt, Token(token)));
  ExpectError(Send("GET", "/log/parsers/" + id, std::nullopt, Token(token)),
              {200, "shared.resource.not_found", {{"parserId", id}}});
  ojson parsers = ExpectSuccess(Send("GET", "/log/parsers", std::nullopt, Token(token)));
  ASSERT_TRUE(parsers["parsers"].is_array());
  for (const auto& p : parsers["parsers"]) EXPECT_EQ(p.value("builtin", false), true) << p.dump();

  // The service administrator reads a node's collection; setting it needs the
  // root-write right, which only a network administrator holds.
  ojson read = ExpectSuccess(Send("GET", "/log/system-config/node-hq-1", std::nullopt, Token(token)));
  EXPECT_EQ(read, ojson::parse(R"({"nodeId":"node-hq-1"})"));
  ExpectError(Send("PUT", "/log/system-config", R"({"nodeId":"node-hq-1","remoteProtocol":"udp","remotePort":5514})",
                   Token(token)),
              {200, "shared.auth.permission_denied", {{"point", "log.write"}}});
  ExpectError(Send("GET", "/log/system-config/node-elsewhere", std::nullopt, Token(token)),
              {200, "shared.resource.not_found", {{"nodeId", "node-elsewhere"}}});
  StopAndCheckLog();
}

}  // namespace
