/*
 * Drives the engine mostly through its public entry points with hand-built requests, and checks
 * status, body, headers and log lines in memory, so no socket is opened. The router tests share
 * one fixture whose handlers echo their route and parameters, which turns a reply's body into
 * proof of which route won. The deferral tests add threads that finish a request after its handler
 * has returned, so the shared answer and log containers sit behind a mutex. The remaining tests
 * build their own engine or context, or call the address and log-line functions directly.
 */
#include "controller/api/restful/engine/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace torvane::restful::engine {
namespace {

// The same text goes into path and raw_path, so nothing is percent-decoded on the way: a test that
// wants a decoded path, such as "/user/a b", writes it decoded. The default peer carries a port
// because ClientIP answers "" for a bare address.
quor::HttpRequest Req(std::string method, std::string path, std::string peer = "10.0.0.9:4711") {
  quor::HttpRequest r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = path;
  r.peer = std::move(peer);
  return r;
}

// Routes registered in an order that puts parameters before the literals that
// must win over them, so precedence cannot come from the order.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions opts;
    opts.access_log = [this](std::string_view l) { access.emplace_back(l); };
    opts.error_log = [this](std::string_view l) { errors.emplace_back(l); };
    eng = std::make_unique<Engine>(opts);
    // "/a/:x/c" and "/a/b/d" overlap on purpose: "/a/b/c" first enters the literal "b", finds only
    // "d" below it, and has to come back to ":x" with x=b.
    for (const char* p : {"/user/:id", "/user/:id/books", "/user/info", "/user/info/settings", "/static/*filepath",
                          "/static/special", "/a/:x/c", "/a/b/d", "/files/:name/*rest", "/"}) {
      eng->GET(p, Tag(p));
    }
    auto user = eng->Group("/user");
    user.POST("/info", Tag("POST /user/info"));
    user.DELETE("/bind/email", Tag("DELETE /user/bind/email"));
    // An empty relative path registers the prefix itself, without a trailing slash: "/config"
    // matches and "/config/" does not.
    eng->Group("/config").GET("", Tag("/config"));
    // One check covers every registration above, since the engine keeps the first failure. A fatal
    // failure in SetUp also keeps the test body from running against a table that lacks a route.
    ASSERT_FALSE(eng->BuildError()) << eng->BuildError().Text();
  }

  HandlerFunc Tag(std::string name) {
    return [name](Context& c) {
      std::string body = name;
      for (const auto& [k, v] : c.AllParams()) body += " " + k + "=" + v;
      c.String(200, body);
    };
  }

  std::unique_ptr<Engine> eng;
  std::vector<std::string> access, errors;
};

// Sends each path through ServeHTTP, so matching, the handler and the default 404 are tested
// together. A catch-all's value keeps its leading slash: "/static/" gives filepath=/, while
// "/static" has no slash to give and matches nothing. A literal that ends too early also yields to
// the catch-all, as "/static/special/x" shows. An empty want can stand for "no route" because Tag
// never answers with an empty body.
TEST_F(RouterTest, MatchTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // body of the handler, "" for no route
  } cases[] = {
      {"GET", "/user/info", "/user/info"},
      {"GET", "/user/42", "/user/:id id=42"},
      {"GET", "/user/42/books", "/user/:id/books id=42"},
      {"GET", "/user/info/books", "/user/:id/books id=info"},  // literal branch fails, parameter takes over
      {"GET", "/user/info/settings", "/user/info/settings"},
      {"GET", "/a/b/c", "/a/:x/c x=b"},
      {"GET", "/a/b/d", "/a/b/d"},
      {"GET", "/static/special", "/static/special"},
      {"GET", "/static/", "/static/*filepath filepath=/"},
      {"GET", "/static/js/app.js", "/static/*filepath filepath=/js/app.js"},
      {"GET", "/static/special/x", "/static/*filepath filepath=/special/x"},
      {"GET", "/static//x", "/static/*filepath filepath=//x"},
      {"GET", "/files/f/a/b", "/files/:name/*rest name=f rest=/a/b"},
      {"GET", "/user/a b", "/user/:id id=a b"},  // the decoded path
      {"GET", "/", "/"},
      {"GET", "/config", "/config"},
      {"POST", "/user/info", "POST /user/info"},
      {"DELETE", "/user/bind/email", "DELETE /user/bind/email"},
      // no route: trailing slashes, empty parameters, other methods, HEAD, case
      {"GET", "/config/", ""},
      {"GET", "/user/", ""},
      {"GET", "/user/info/", ""},
      {"GET", "/user//books", ""},
      {"GET", "/static", ""},
      {"GET", "/files/f", ""},
      {"HEAD", "/user/info", ""},
      {"get", "/user/info", ""},
      {"PUT", "/user/info", ""},
      {"GET", "/bind/email", ""},
      {"OPTIONS", "*", ""},
      {"GET", "", ""},
      {"GET", "user/info", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    quor::HttpResponse resp;
    eng->ServeHTTP(Req(tc.method, tc.path), resp);
    if (*tc.want) {
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, tc.want);
    } else {
      EXPECT_EQ(resp.status, 404);
      EXPECT_EQ(resp.body, "404 page not found");
      // The built-in 404 has no charset parameter, unlike a reply made with Context::String.
      EXPECT_EQ(resp.Header("Content-Type"), "text/plain");
    }
  }
}

TEST_F(RouterTest, MatchReportsPattern) {
  Params params;
  std::string pattern;
  ASSERT_NE(eng->Match("GET", "/user/7/books", &params, &pattern), nullptr);
  EXPECT_EQ(pattern, "/user/:id/books");
  EXPECT_EQ(params, (Params{{"id", "7"}}));
  // Reuses the params still holding id=7 from the match above: a failed match must leave them
  // empty, or a no-route handler could see values from another route.
  EXPECT_EQ(eng->Match("GET", "/nothing", &params, &pattern), nullptr);
  EXPECT_TRUE(params.empty());
}

// The no-route handler may decline by writing nothing, and the engine then gives its usual 404.
// The prefix test ignores segment borders and the method, so a POST to "/managerial" counts as
// under "/manager".
TEST_F(RouterTest, NoRouteHandlerDecides) {
  eng->NoRoute([](Context& c) {
    if (c.Request().path.rfind("/manager", 0) == 0) c.String(200, "index");
  });
  quor::HttpResponse a, b;
  eng->ServeHTTP(Req("POST", "/managerial"), a);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "index");
  eng->ServeHTTP(Req("GET", "/other"), b);
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.body, "404 page not found");
}

// Whatever the handler wrote before throwing is discarded, header and half body alike. Throwing an
// int checks that recovery does not depend on std::exception. Both requests still get their access
// line, and the line feed in the message is escaped so that a report stays on one line.
TEST_F(RouterTest, RecoveryAnswers500AndReports) {
  eng->GET("/boom", [](Context& c) {
    c.SetHeader("X-Partial", "1");
    c.Write("half");
    throw std::runtime_error("exploded\nsecond line");
  });
  eng->GET("/boom2", [](Context&) { throw 7; });
  for (const char* path : {"/boom", "/boom2"}) {
    quor::HttpResponse resp;
    eng->ServeHTTP(Req("GET", path), resp);
    EXPECT_EQ(resp.status, 500);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_TRUE(resp.headers.empty());
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("exploded\\nsecond line"), std::string::npos) << errors[0];
  ASSERT_EQ(access.size(), 2u);
  EXPECT_NE(access[0].find("| 500 |"), std::string::npos) << access[0];
}

TEST_F(RouterTest, AccessLogOneEscapedLineWithoutQuery) {
  // The path holds a line feed, control bytes and a byte outside ASCII, but no further slash, so
  // it is one segment and matches "/user/:id" with status 200. Unescaped, the line feed would let
  // a client forge a second log entry.
  auto r = Req("GET", "/user/a\nFAKE 200\x01\x7f\xff");
  r.query = "token=secret";
  r.headers = {{"x-auth-token", "secret-token"}};
  r.body = "password=hunter2";
  quor::HttpResponse resp;
  eng->ServeHTTP(r, resp);
  ASSERT_EQ(access.size(), 1u);
  const std::string& line = access[0];
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // In the raw string the backslashes are literal: the log must show the escapes as text, inside
  // quotes.
  EXPECT_NE(line.find(R"("/user/a\nFAKE 200\x01\x7f\xff")"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos);
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_NE(line.find("| 200 |"), std::string::npos);
  EXPECT_NE(line.find("10.0.0.9"), std::string::npos);
  EXPECT_NE(line.find("GET "), std::string::npos);
}

TEST(EngineLog, LineOnlyWhenWanted) {
  std::vector<std::string> lines;
  bool wanted = false;
  EngineOptions opts;
  opts.access_log = [&](std::string_view l) { lines.emplace_back(l); };
  opts.access_log_wanted = [&] { return wanted; };
  Engine eng(opts);
  eng.GET("/x", [](Context& c) { c.String(200, "x"); });
  // The wish flips between requests to one engine: asking only once, at construction, would give
  // no line at all, and asking per request gives exactly one. The reply is the same either way.
  for (bool w : {false, true, false}) {
    wanted = w;
    quor::HttpResponse resp;
    eng.ServeHTTP(Req("GET", "/x"), resp);
    EXPECT_EQ(resp.body, "x");
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos);
}

// A handler that defers: it returns at once and another thread answers
// later. The engine answers, and writes the request log with the final
// status, only when that hold lets go; one that throws on its deferred path
// answers 500 and is reported like a handler that throws.
TEST(EngineDefer, TheAnswerGoesWhenTheLastHoldLetsGo) {
  std::mutex mu;  // the answers and logs come from other threads
  std::vector<std::string> access, errors;
  EngineOptions opts;
  opts.access_log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    access.emplace_back(l);
  };
  opts.error_log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    errors.emplace_back(l);
  };
  opts.nonblocking = true;
  Engine eng(opts);
  // Filled by the handlers, which run on the thread that calls the engine. Every thread must be
  // joined before the vector goes, since destroying a joinable std::thread ends the program.
  std::vector<std::thread> later;
  auto deferred = [&](bool fail) {
    // fail is copied because the factory's parameter is gone by the time the handler runs; the
    // rest refers to locals of the test, which outlive the joined threads.
    return [&, fail](Context& c) {
      Context::Hold hold = c.Defer();
      ASSERT_TRUE(hold);
      // The thread may use the context by reference only because it owns a hold. Letting go of it
      // comes last: that is what sends the answer, and the context may be gone afterwards.
      later.emplace_back([&c, fail, hold = std::move(hold)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The 201 written next does not undo this: a request marked as failed answers 500 with an
        // empty body whatever the handler writes.
        if (fail) c.Recover("late failure");
        c.String(201, "late " + c.Param("id"));
        hold.reset();
      });
    };
  };
  eng.GET("/late/:id", deferred(false));
  eng.GET("/fails", deferred(true));
  ASSERT_TRUE(eng.Nonblocking());

  std::map<std::string, quor::HttpResponse> answers;  // by path
  auto serve = [&](std::string path) {
    // The request is shared because it must outlive this call, and the responder copies path for
    // the same reason: it runs later, on the thread that lets go of the last hold.
    eng.ServeAsync(std::make_shared<const quor::HttpRequest>(Req("GET", path)),
                   quor::HttpResponder([&, path](quor::HttpResponse&& r) {
                     std::lock_guard lock(mu);
                     answers[path] = std::move(r);
                   }));
  };
  serve("/late/7");
  {
    // The handler has returned, but its thread is still in the 20 ms sleep, so neither the answer
    // nor the log line may exist yet.
    std::lock_guard lock(mu);
    EXPECT_TRUE(answers.empty()) << "answered before the deferred part";
    EXPECT_TRUE(access.empty());
  }
  serve("/fails");
  // The answer and its log line are produced while the hold is let go, so after the joins both are
  // complete and can be read without the mutex.
  for (auto& t : later) t.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers["/late/7"].status, 201);
  EXPECT_EQ(answers["/late/7"].body, "late 7");
  EXPECT_EQ(answers["/fails"].status, 500);
  EXPECT_TRUE(answers["/fails"].body.empty());
  ASSERT_EQ(access.size(), 2u);
  for (const auto& line : access) {
    // The two threads may finish in either order, so the expected status is picked by the path in
    // the line, not by its position.
    bool late = line.find("/late/7") != std::string::npos;
    EXPECT_NE(line.find(late ? "| 201 |" : "| 500 |"), std::string::npos) << line;
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("late failure"), std::string::npos);

  // The buffered form waits for the deferred answer.
  quor::HttpResponse resp;
  eng.ServeHTTP(Req("GET", "/late/8"), resp);
  // ServeHTTP returns once the hold is gone, which can be shortly before the thread itself ends.
  // The two earlier threads were already joined, and joining them again would throw.
  for (auto& t : later)
    if (t.joinable()) t.join();
  EXPECT_EQ(resp.body, "late 8");
}

// A context the engine did not make has nothing to hold: its handler answers
// before it returns.
TEST(EngineDefer, AContextOfNoEngineHasNoHold) {
  quor::HttpRequest req = Req("GET", "/");
  quor::HttpResponse resp;
  Context c(req, resp, "");
  EXPECT_FALSE(c.Defer());
}

// Clashes concern one place in the tree: ":x" against ":y" fails even though the full patterns
// differ. The last row shows what may share a place: a parameter, a literal and a catch-all side
// by side, and "/a" added after its own children.
TEST(EngineBuild, RegistrationErrors) {
  struct Case {
    std::vector<std::string> patterns;
    bool fails;
  } cases[] = {
      {{"/a/:x", "/a/:y/b"}, true},
      {{"/a/*x", "/a/*y"}, true},
      {{"/a/*x/b"}, true},
      {{"/a/:"}, true},
      {{"/a/*"}, true},
      {{"a"}, true},
      {{""}, true},
      {{"/a", "/a"}, true},
      {{"/a/:x", "/a/:x/b", "/a/lit", "/a/*rest", "/a"}, false},
  };
  for (const auto& tc : cases) {
    // A fresh engine per row, as a build error stays once it is set.
    Engine eng;
    for (const auto& p : tc.patterns) eng.GET(p, [](Context&) {});
    EXPECT_EQ(static_cast<bool>(eng.BuildError()), tc.fails) << tc.patterns.front();
  }
  Engine eng;
  // A null handler is refused at registration, not when a request first reaches it.
  eng.GET("/x", nullptr);
  EXPECT_TRUE(eng.BuildError());
}

// After the early send, JSON's 200 and its content type are both dropped, yet its body is still
// appended: the client gets 400 with the JSON text.
TEST(ContextTest, HeadersSentEarlyKeepTheirStatus) {
  quor::HttpRequest req = Req("POST", "/x");
  quor::HttpResponse resp;
  Context c(req, resp, "1.2.3.4");
  c.Status(400);
  c.WriteHeaderNow();
  c.JSON(200, R"({"errCode":"x"})");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.Header("Content-Type"), "");
  EXPECT_EQ(resp.body, R"({"errCode":"x"})");
}

TEST(ClientIPTest, Table) {
  struct Case {
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {"10.1.2.3:5000", {}, "10.1.2.3"},
      {"[::1]:5000", {}, "::1"},
      {"[::ffff:10.1.2.3]:5000", {}, "10.1.2.3"},
      {"[2001:DB8::1]:80", {}, "2001:db8::1"},
      {"10.1.2.3", {}, ""},              // no port
      {"/run/torvane.sock", {}, ""},     // a local socket
      {"", {{"x-forwarded-for", "1.1.1.1"}}, ""},
      {"[fe80::1%eth0]:80", {}, ""},
      {"010.1.2.3:80", {}, ""},
      {"10.1.2.3:5000", {{"x-forwarded-for", "1.1.1.1, 2.2.2.2"}}, "1.1.1.1"},
      {"10.1.2.3:5000", {{"X-Forwarded-For", " 1.1.1.1 "}}, "1.1.1.1"},
      {"10.1.2.3:5000", {{"x-forwarded-for", "1.1.1.1"}, {"x-forwarded-for", "3.3.3.3"}}, "1.1.1.1"},
      {"10.1.2.3:5000", {{"x-forwarded-for", "bogus, 2.2.2.2"}, {"x-real-ip", "4.4.4.4"}}, "4.4.4.4"},
      {"10.1.2.3:5000", {{"x-forwarded-for", "1.1.1.1,"}, {"x-real-ip", "4.4.4.4"}}, "4.4.4.4"},
      {"10.1.2.3:5000", {{"x-forwarded-for", "bogus"}, {"x-real-ip", "nope"}}, "10.1.2.3"},
      {"10.1.2.3:5000", {{"x-forwarded-for", ""}, {"x-real-ip", "::1"}}, "::1"},
      {"10.1.2.3:5000", {{"x-real-ip", "1.1.1.1\n2.2.2.2"}}, "10.1.2.3"},
  };
  for (const auto& tc : cases) {
    quor::HttpRequest r = Req("GET", "/", tc.peer);
    r.headers = tc.headers;
    EXPECT_EQ(ClientIP(r), tc.want) << tc.peer;
  }
}

TEST(AccessLogLineTest, PadsAndQuotes) {
  auto when = std::chrono::system_clock::from_time_t(0);
  // 1500 microseconds must print as "1.500ms". A method with a line feed is quoted and escaped
  // like the path, so neither can break the line.
  std::string line = AccessLogLine(when, 404, std::chrono::microseconds(1500), "::1", "BAD\nMETHOD", "/p\"q");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("\"BAD\\nMETHOD\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"/p\\\"q\""), std::string::npos) << line;
  EXPECT_NE(line.find("1.500ms"), std::string::npos) << line;
}

}  // namespace
}  // namespace torvane::restful::engine
