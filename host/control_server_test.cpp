// The console's socket: its bounds (request size, silent clients, requests
// at once), its refusal to take over another host's socket, and the answers
// to requests the client never sends.
#include "host/control_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/control_protocol.hpp"

namespace host::control {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kSeed = R"(
services: [{name: torvane, version: v27.3.104}]
networks: [{id: r1, name: Root}]
nodes: [{id: a, name: node-a, network: r1, torvane: true}]
admin: {username: admin}
)";

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    PlatformOptions o;
    o.log_sink = std::make_shared<LogSink>();
    o.log_sink->SetEcho(false);
    platform_ = *StandInPlatform::Create(*ParseSeed(kSeed), o);
    options_.socket_path = SocketPath(dir_);
    options_.read_timeout = 300ms;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ControlServer> Serve() {
    auto s = ControlServer::Start({platform_, nullptr}, options_);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // The answer to what is written (the write end is then closed when `close` is set).
  json Exchange(const std::string& raw, bool close = true) {
    auto fd = ConnectUnix(options_.socket_path);
    EXPECT_TRUE(fd.ok());
    if (!fd.ok()) return nullptr;
    (void)WriteAll(*fd, raw);
    if (close) ::shutdown(*fd, SHUT_WR);
    auto line = ReadLine(*fd, kMaxReplyBytes);
    ::close(*fd);
    return line.ok() ? json::parse(*line, nullptr, false) : json(line.error().Text());
  }

  std::string dir_;
  std::shared_ptr<StandInPlatform> platform_;
  ControlServerOptions options_;
};

TEST_F(ControlServerTest, BoundsEveryRead) {
  options_.max_connections = 1;
  auto server = Serve();
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(options_.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  json r = Exchange(std::string(kMaxRequestBytes + 1, 'x') + "\n");
  EXPECT_EQ(r["exit"], kExitUsage);
  EXPECT_EQ(r["error"], "bad request: read: the line is longer than 16777216 bytes");

  // A client that says nothing is answered after the time-out, not waited for.
  auto start = std::chrono::steady_clock::now();
  r = Exchange("", false);
  EXPECT_EQ(r["error"], "bad request: read: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // While one request holds the only slot, the next is turned away at once.
  std::this_thread::sleep_for(50ms);  // the requests above leave their slot just after answering
  auto holder = ConnectUnix(options_.socket_path);
  ASSERT_TRUE(holder.ok());
  std::this_thread::sleep_for(50ms);
  r = Exchange(R"({"cmd":"points","collection":"x"})"
               "\n");
  EXPECT_EQ(r["exit"], kExitRefused);
  EXPECT_EQ(r["error"].get<std::string>().rfind("busy: ", 0), 0u) << r;
  ::close(*holder);
}

TEST_F(ControlServerTest, RequestsTheClientNeverSends) {
  auto server = Serve();
  ASSERT_TRUE(server);
  struct Case {
    std::string raw;
    int exit;
    std::string error;
  } cases[] = {
      {"not json\n", kExitUsage, "bad request: not JSON"},
      {"[1]\n", kExitUsage, "bad request: not a JSON object"},
      {R"({"cmd":7})"
       "\n",
       kExitUsage, "bad request: \"cmd\" must be a text"},
      {R"({"cmd":"format-disk"})"
       "\n",
       kExitUsage, "unknown command \"format-disk\""},
      {R"({"cmd":"node-config"})"
       "\n",
       kExitUsage, "bad request: \"node\" must be a text"},
      {R"({"cmd":"apply-ops","operation":"x","text_b64":"%%","scope":4,"targets":["a"]})"
       "\n",
       kExitUsage, "bad request: \"text_b64\" is no base64url text"},
      {R"({"cmd":"apply-ops","operation":"x","text_b64":"","scope":4,"targets":[1]})"
       "\n",
       kExitUsage, "bad request: \"targets\" must be a list of texts"},
      {R"({"cmd":"points","collection":"x","limit":5000})"
       "\n",
       kExitUsage, "the limit must lie between 1 and 1000"},
      {R"({"cmd":"catalog"})"
       "\n",
       kExitRefused, "the host runs no controller plug-in"},
      {R"({"cmd":"reconcile"})"
       "\n",
       kExitRefused, "the controller runs no reconcile loop"},
      {"{\"cmd\":\"points\"", kExitUsage, "bad request: read: the line ended before its line feed"},
  };
  for (const auto& c : cases) {
    json r = Exchange(c.raw);
    EXPECT_EQ(r["exit"], c.exit) << c.raw;
    EXPECT_EQ(r["error"], c.error) << c.raw;
  }
  EXPECT_EQ(Exchange(R"({"cmd":"points","collection":"empty"})"
                     "\n"),
            (json{{"exit", 0}, {"out", "[]\n"}}));
  // An empty operation text (an empty file pushed by a command) is still an operation.
  EXPECT_EQ(Exchange(R"({"cmd":"apply-ops","operation":"set_config","text_b64":"","scope":4,"targets":["a"]})"
                     "\n"),
            (json{{"exit", 0}, {"out", ""}}));
  ASSERT_EQ(platform_->AppliedOps("a")->size(), 1u);
  EXPECT_EQ(platform_->AppliedOps("a")->front().Text, "");
}

TEST_F(ControlServerTest, NeverTakesOverASocketOrAFile) {
  {
    auto server = Serve();
    ASSERT_TRUE(server);
    auto second = ControlServer::Start({platform_, nullptr}, options_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Text(), "control socket " + options_.socket_path + ": another host answers on it");
  }
  EXPECT_FALSE(std::filesystem::exists(options_.socket_path));  // removed at the end

  // A socket file left by a host that ended without cleaning up answers no one: it is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, options_.socket_path.data(), options_.socket_path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(options_.socket_path));
  {
    auto server = Serve();
    ASSERT_TRUE(server);
    EXPECT_EQ(Exchange(R"({"cmd":"points","collection":"x"})" "\n")["exit"], 0);
  }

  std::ofstream(options_.socket_path) << "not a socket";
  auto over_file = ControlServer::Start({platform_, nullptr}, options_);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().Text(), "control socket " + options_.socket_path + ": the file exists and is no socket");
  EXPECT_TRUE(std::filesystem::exists(options_.socket_path));
}

}  // namespace
}  // namespace host::control
