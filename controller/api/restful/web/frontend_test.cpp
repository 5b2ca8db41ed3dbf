/*
 * Drives the front end's routes through a real engine over a small static tree on disk and
 * compares status, body and headers with expected values. The fixture writes the tree first, then
 * registers the routes on a fresh engine. A request built by Do goes straight into ServeHTTP
 * without a socket, and Check holds the response against a Want. Two in-memory loggers sit behind
 * the log channels, so a test can also read what its requests logged.
 */
#include "controller/api/restful/web/frontend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/kit/memory_logger.hpp"

namespace torvane::restful::web {
namespace {

namespace fs = std::filesystem;

// Header names that are not listed go unchecked. A listed name with an empty value demands that
// the response give no value for it, which is how the cases show that a file was sent without gzip
// encoding.
struct Want {
  int status;
  std::string body;  // exact, unless it starts with "~" (then: contains)
  std::vector<std::pair<std::string, std::string>> headers;
};

// GoogleTest makes a new fixture object for each test, so a test may delete files or add routes
// without affecting the next one.
class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories. A leftover with the same name is removed before the tree is written.
    dir = fs::temp_directory_path() / ("torvane-web-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "manager" / "js");
    Write("manager/index.html", "<!doctype html><title>torvane</title>");
    Write("manager/js/app.js", "console.log(1)");
    Write("manager/js/app.js.gz", "GZ-app");
    // A name without an extension and the extension ".zzz" below both have a ".gz" sibling, yet
    // the plain file must be served. Each sibling has content of its own, so the body shows which
    // file was read.
    Write("manager/js/LICENSE", "plain");
    Write("manager/js/LICENSE.gz", "GZ-license");
    Write("manager/js/data.zzz", "zzz");
    Write("manager/js/data.zzz.gz", "GZ-zzz");
    // This lies beside "manager", inside the static path but outside the served tree. A path that
    // climbs one level too far would return "outside".
    Write("secret.txt", "outside");
    eng = std::make_unique<engine::Engine>(engine::EngineOptions{[](std::string_view) {}, [](std::string_view) {}});
    LoadFrontend(*eng, dir.string(), Logs());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Each channel function captures its own shared pointer to the logger and hands it out as the
  // base type, so it stays callable independently of the fixture's members.
  LogChannels Logs() {
    return LogChannels{[r = r_log] { return std::static_pointer_cast<quor::QuorLogger>(r); },
                       [a = a_log] { return std::static_pointer_cast<quor::QuorLogger>(a); }};
  }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(dir / rel, std::ios::binary) << content;
  }
  // Path and raw path get the same text, with no decoding or cleaning on the way, so ".." segments
  // and a NUL byte reach the engine as written.
  quor::HttpResponse Do(const std::string& method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    quor::HttpRequest req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.headers = std::move(headers);
    req.peer = "127.0.0.1:3000";
    quor::HttpResponse resp;
    eng->ServeHTTP(req, resp);
    return resp;
  }
  void Check(const quor::HttpResponse& r, const Want& w) {
    EXPECT_EQ(r.status, w.status);
    // With "~<a" the body only has to contain "<a". An empty expected body takes the other branch
    // and demands an empty response body.
    if (!w.body.empty() && w.body[0] == '~') {
      EXPECT_NE(r.body.find(w.body.substr(1)), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, w.body);
    }
    for (const auto& [k, v] : w.headers) EXPECT_EQ(r.Header(k), v) << k;
  }

  fs::path dir;
  std::shared_ptr<testkit::MemoryLogger> r_log = std::make_shared<testkit::MemoryLogger>("R");
  std::shared_ptr<testkit::MemoryLogger> a_log = std::make_shared<testkit::MemoryLogger>("A");
  std::unique_ptr<engine::Engine> eng;
};

const std::string kIndex = "<!doctype html><title>torvane</title>";
const std::pair<std::string, std::string> kHtml{"Content-Type", "text/html; charset=utf-8"};
const std::pair<std::string, std::string> kJs{"Content-Type", "text/javascript; charset=utf-8"};

// The repeated "accept-encoding" case sends "deflate" and then "gzip" and expects the plain file,
// so only the first of the two headers counts. The path with a NUL passes its length of 30 because
// a plain literal would end at the NUL, after 25 characters, and would name the existing app.js.
TEST_F(FrontendTest, RouteTable) {
  const std::vector<std::pair<std::string, std::string>> gzip = {{"accept-encoding", "gzip, deflate"}};
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    Want want;
  } cases[] = {
      {"GET", "/manager", {}, {200, kIndex, {kHtml}}},
      {"GET", "/manager/", {}, {200, kIndex, {kHtml}}},
      {"GET", "/manager/static/", {}, {200, kIndex, {kHtml}}},
      {"GET", "/manager/static/js/app.js", {}, {200, "console.log(1)", {kJs, {"Content-Encoding", ""}}}},
      {"GET", "/manager/static/js/app.js", gzip,
       {200, "GZ-app", {kJs, {"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}}}},
      {"GET", "/manager/static/js/app.js", {{"accept-encoding", "deflate"}, {"accept-encoding", "gzip"}},
       {200, "console.log(1)", {{"Content-Encoding", ""}}}},
      {"GET", "/manager/static/js/LICENSE", gzip, {200, "plain", {{"Content-Encoding", ""}}}},
      {"GET", "/manager/static/js/data.zzz", gzip, {200, "zzz", {{"Content-Encoding", ""}}}},
      {"GET", "/manager/static/js", {}, {301, "", {{"Location", "js/"}}}},
      {"GET", "/manager/static/js/missing.js", {}, {404, "404 page not found\n", {}}},
      {"GET", "/manager/static/js/missing.js", gzip, {404, "404 page not found\n", {{"Content-Encoding", ""}}}},
      // no route under "/manager": the index page, whatever the method
      {"POST", "/manager", {}, {200, kIndex, {kHtml}}},
      {"HEAD", "/manager", {}, {200, "", {kHtml, {"Content-Length", std::to_string(kIndex.size())}}}},
      {"OPTIONS", "/manager/static/js/app.js", {}, {200, kIndex, {kHtml}}},
      {"GET", "/managerial", {}, {200, kIndex, {kHtml}}},
      {"GET", "/manager/static", {}, {200, kIndex, {kHtml}}},
      {"GET", "/manager/index.html", {}, {301, "", {{"Location", "./"}}}},
      {"GET", "/manager/static/index.html", {}, {301, "", {{"Location", "./"}}}},
      // traversal
      {"GET", "/manager/static/../../secret.txt", {}, {400, "invalid URL path\n", {}}},
      {"GET", "/manager/static/js/../../../secret.txt", gzip, {400, "invalid URL path\n", {}}},
      {"GET", "/manager/../secret.txt", {}, {400, "invalid URL path\n", {}}},
      {"GET", "/manager/static/..", {}, {400, "invalid URL path\n", {}}},
      {"GET", std::string("/manager/static/js/app.js\0.txt", 30), gzip, {404, "404 page not found\n", {}}},
      // fixed routes
      {"GET", "/info", {}, {200, R"({"name":"torvane"})", {{"Content-Type", "application/json; charset=utf-8"}}}},
      {"GET", "/zuma/dict-table/list", {}, {200, R"({"errCode":"","resp":null})", {}}},
      // no route elsewhere
      {"GET", "/info/", {}, {404, "404 page not found", {{"Content-Type", "text/plain"}}}},
      {"OPTIONS", "/user/info", {}, {404, "404 page not found", {}}},
      {"POST", "/apple/redirect", {}, {404, "404 page not found", {}}},
      {"POST", "/info", {}, {404, "404 page not found", {}}},
  };
  // All cases run against one engine, so none may depend on an earlier one. The trace names the
  // failing request.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + (tc.headers.empty() ? "" : " +headers"));
    Check(Do(tc.method, tc.path, tc.headers), tc.want);
  }
}

// Both paths lack a route, but only the one starting with "/manager" gets the index page and so a
// line on the second channel. The newline in the other path must appear as a backslash and an "n",
// so that a request cannot split a log line.
TEST_F(FrontendTest, NoRouteLogs) {
  Do("GET", "/managerial");
  Do("GET", "/elsewhere\n");
  auto r = r_log->Lines();
  auto a = a_log->Lines();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "R DEBUG No route request: /managerial");
  EXPECT_EQ(r[1], "R DEBUG No route request: /elsewhere\\n");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], "A INFO [NoRoute] Serving manager index: " + (dir / "manager" / "index.html").string());
}

// The static route falls back to a listing of the directory, while "/manager" needs the index file
// itself and answers 404 without it.
TEST_F(FrontendTest, DirectoryWithoutIndexIsListed) {
  fs::remove(dir / "manager" / "index.html");
  Check(Do("GET", "/manager/static/"), {200, "~<a href=\"js/\">js/</a>", {kHtml}});
  Check(Do("GET", "/manager"), {404, "404 page not found\n", {}});
}

// SetUp does not register this route, which is why the route table expects 404 for it. Echoing the
// body in Location shows that the handler received it and that its status and header come back
// unchanged.
TEST_F(FrontendTest, AppleRedirectPassesThrough) {
  LoadAppleRedirect(*eng, [](const quor::HttpRequest& req, quor::HttpResponse& resp) {
    resp.status = 302;
    resp.SetHeader("Location", "https://example.invalid/done?body=" + req.body);
  });
  quor::HttpRequest req;
  req.method = "POST";
  req.path = "/apple/redirect";
  req.body = "code=1";
  quor::HttpResponse resp;
  eng->ServeHTTP(req, resp);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.Header("Location"), "https://example.invalid/done?body=code=1");
}

TEST_F(FrontendTest, EmptyStaticPathIsTheWorkingDirectory) {
  auto old = fs::current_path();
  // The working directory belongs to the whole process, so it is restored before the expectations
  // run and before TearDown deletes the directory. The channels are left unset here, and the index
  // page must be served all the same.
  fs::current_path(dir);
  engine::Engine relative(engine::EngineOptions{[](std::string_view) {}, [](std::string_view) {}});
  LoadFrontend(relative, "", LogChannels{});
  quor::HttpRequest req;
  req.method = "GET";
  req.path = "/manager";
  quor::HttpResponse resp;
  relative.ServeHTTP(req, resp);
  fs::current_path(old);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, kIndex);
}

}  // namespace
}  // namespace torvane::restful::web
