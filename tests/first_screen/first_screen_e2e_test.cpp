// The first screen of the real host program: once its servers listen it says
// where REST, the front end and gRPC are, who signs in with which password,
// which seed accounts exist, where codes land, and only then how to stop. A
// password file that a change or reset has outdated is said to be so. The
// host's own threads carry names that `top -H` shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "tests/kit/real_host.hpp"

namespace {

using namespace torvane::testkit;

class FirstScreenE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The example seed as `make run` uses it: one seed account has its
    // password variable set, the other not.
    ::setenv("TORVANE_HQ_ADMIN_PASSWORD", "hq-admin-e2e-pass", 1);
    ::unsetenv("TORVANE_BRANCH_VIEWER_PASSWORD");
    std::string tmpl = (fs::temp_directory_path() / "torvane-pwfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    pw_dir_ = tmpl;
    pw_file_ = pw_dir_ / "admin-password";
    std::ofstream(pw_file_) << file_password_ << "\n";  // a trailing newline, as editors leave one
    const std::string seed = ReadFile(fs::path(TORVANE_SOURCE_DIR) / "examples" / "seed.yaml");
    ASSERT_EQ(real_.Start(seed, {"--admin-password-file", pw_file_.string(), "--syslog-udp", "127.0.0.1:0",
                                 "--syslog-tcp", "127.0.0.1:0"}),
              "");
  }
  void TearDown() override {
    ::unsetenv("TORVANE_HQ_ADMIN_PASSWORD");
    std::error_code ec;
    fs::remove_all(pw_dir_, ec);
  }

  // The screen: from its first line to "Stop with Ctrl-C.", waited for.
  std::string Screen() {
    const auto deadline = Clock::now() + kStartBound;
    while (Clock::now() < deadline) {
      std::string log = real_.Log();
      auto from = log.find("torvane-host is serving\n");
      auto to = log.find("Stop with Ctrl-C.\n", from == std::string::npos ? 0 : from);
      if (from != std::string::npos && to != std::string::npos) return log.substr(from, to + 18 - from);
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no first screen in:\n" << real_.Log();
    return "";
  }

  RealHost real_;
  fs::path pw_dir_, pw_file_;
  const std::string file_password_ = "from-the-file-" + RandomHex(6);
};

TEST_F(FirstScreenE2E, SaysWhereEverythingIsOnceTheServersListen) {
  const std::string screen = Screen();
  const std::string web = "127.0.0.1:" + std::to_string(real_.port());
  EXPECT_NE(screen.find("REST            http://" + web + "  (routes: docs/rest-routes.md)\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("front end       http://" + web + "/manager  ("), std::string::npos) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex("gRPC            127\\.0\\.0\\.1:[0-9]+  \\(master\\.TorvaneMaster")))
      << screen;
  EXPECT_NE(screen.find("administrator   admin, password: in " + pw_file_.string() + "\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("hq-admin: network administrator of Headquarters (net-hq), password from "
                        "TORVANE_HQ_ADMIN_PASSWORD at its first start\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("branch-viewer: viewer of Branch office (net-branch); not created: set "
                        "TORVANE_BRANCH_VIEWER_PASSWORD and start again\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("codes           written to " + (real_.dir() / "data" / "outbox").string() + "/"),
            std::string::npos)
      << screen;

  // Stopping is offered once, after the servers said they listen.
  const std::string log = real_.Log();
  EXPECT_EQ(log.find("Ctrl-C"), log.rfind("Ctrl-C")) << log;
  EXPECT_LT(log.find("web handler on http://"), log.find("Ctrl-C")) << log;
  EXPECT_LT(log.find("GRPC server listening on"), log.find("Ctrl-C")) << log;

  // The file's password is the one that signs in (over TORVANE_ADMIN_PASSWORD).
  EXPECT_NE(real_.SignIn("admin", file_password_), "");

  // The host's own threads, by name. (Its web handler never blocks, so the
  // HTTP server makes no handler threads: requests are served on tv-http-io.)
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(real_.process().Pid()) + "/task")) {
    std::string name = ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  for (const char* want : {"tv-http-io", "tv-grpc-serve", "tv-reconcile", "tv-console",
                           "tv-syslog-udp", "tv-syslog-tcp", "tv-syslog-write"})
    EXPECT_TRUE(names.count(want)) << want << " missing among the host's threads";
}

TEST_F(FirstScreenE2E, SaysThePasswordFileNoLongerHoldsThePasswordAfterAChange) {
  ASSERT_NE(Screen(), "");
  const std::string token = real_.SignIn("admin", file_password_);
  ASSERT_NE(token, "");
  ExpectSuccess(real_.Send("PUT", "/user/password", ojson{{"password", "changed-" + RandomHex(6)}}.dump(),
                           RealHost::Token(token)));

  ASSERT_EQ(real_.Restart(), "");
  const std::string screen = Screen();
  EXPECT_NE(screen.find("administrator   admin, password: the one set last; " + pw_file_.string() +
                        " no longer holds it (it was changed or reset)\n"),
            std::string::npos)
      << screen;
}

}  // namespace
