#include "controller/api/restful/engine/fileserver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "utils/sniff.hpp"

namespace torvane::restful::engine {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, CleanJoinWithin) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(JoinPath({"", "manager", "index.html"}), "manager/index.html");
  EXPECT_EQ(JoinPath({"static", "manager", "/"}), "static/manager");
  EXPECT_EQ(JoinPath({"/srv/s", "manager", "/js/a.js"}), "/srv/s/manager/js/a.js");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(Ext("a/b.c/file"), "");
  EXPECT_EQ(Ext("a/app.min.js"), ".js");
  EXPECT_EQ(Ext("a/.hidden"), ".hidden");
  EXPECT_TRUE(Within("s/manager/a", "s/manager"));
  EXPECT_TRUE(Within("s/manager", "s/manager"));
  EXPECT_FALSE(Within("s/managerx", "s/manager"));
  EXPECT_FALSE(Within("s/manager/../x", "s/manager"));
  EXPECT_TRUE(Within("manager/a", "."));
  EXPECT_FALSE(Within("../a", "."));
  EXPECT_FALSE(Within("/etc", "."));
  EXPECT_TRUE(Within("/etc", "/"));
  EXPECT_TRUE(ContainsDotDot("/a/../b"));
  EXPECT_TRUE(ContainsDotDot(".."));
  EXPECT_TRUE(ContainsDotDot("/a/.."));
  EXPECT_FALSE(ContainsDotDot("/a/..b/c.."));
}

TEST(DatesTest, FormatsAndParses) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    std::time_t t = 0;
    ASSERT_TRUE(ParseHTTPDate(text, &t)) << text;
    EXPECT_EQ(t, 784111777) << text;
  }
  std::time_t t;
  for (const char* bad : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC"})
    EXPECT_FALSE(ParseHTTPDate(bad, &t)) << bad;
}

TEST(TypesTest, ExtensionAndSniff) {
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".nope"), "");
  EXPECT_EQ(TypeByExtension(""), "");
  EXPECT_EQ(util::SniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(util::SniffContentType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(util::SniffContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

// A directory of files and requests against it.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("torvane-fs-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    Write("data.bin", "0123456789");
    Write("noext", "hello there");
    Write("sub/<b>&\"x'.txt", "x");
    fs::create_directories(dir / "sub" / "a:b");
    struct stat st {};
    ::stat((dir / "data.bin").c_str(), &st);
    mtime = st.st_mtime;
  }
  void TearDown() override { fs::remove_all(dir); }

  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(dir / rel, std::ios::binary) << content;
  }

  quor::HttpResponse Get(const std::string& url, const std::string& file,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         const std::string& method = "GET") {
    quor::HttpRequest req;
    req.method = method;
    req.path = url;
    req.headers = std::move(headers);
    quor::HttpResponse resp;
    Context c(req, resp, "127.0.0.1");
    ServeFile(c, file.empty() ? dir.string() : (dir / file).string(), dir.string());
    return resp;
  }

  fs::path dir;
  std::time_t mtime = 0;
};

TEST_F(FileServerTest, RangesAndConditions) {
  std::string lm = FormatHTTPDate(mtime);
  std::string earlier = FormatHTTPDate(mtime - 10);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{}, 200, "0123456789", ""},
      {{{"range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {{{"range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"range", "bytes=-100"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {{{"range", "lines=1-2"}}, 416, "invalid range\n", ""},
      {{{"range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},  // more than the file: ignored
      {{{"if-modified-since", lm}}, 304, "", ""},
      {{{"if-modified-since", earlier}}, 200, "0123456789", ""},
      {{{"if-unmodified-since", earlier}}, 412, "", ""},
      {{{"if-match", "\"abc\""}}, 412, "", ""},
      {{{"if-match", "*"}}, 200, "0123456789", ""},
      {{{"if-none-match", "*"}}, 304, "", ""},
      {{{"if-none-match", "\"abc\""}, {"if-modified-since", lm}}, 200, "0123456789", ""},
      {{{"range", "bytes=0-0"}, {"if-range", lm}}, 206, "0", "bytes 0-0/10"},
      {{{"range", "bytes=0-0"}, {"if-range", earlier}}, 200, "0123456789", ""},
      {{{"range", "bytes=0-0"}, {"if-range", "\"etag\""}}, 200, "0123456789", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers.empty() ? "plain" : tc.headers[0].first + ": " + tc.headers[0].second);
    auto r = Get("/data.bin", "data.bin", tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Content-Range"), tc.content_range);
    if (tc.status == 200) {
      EXPECT_EQ(r.Header("Last-Modified"), lm);
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Header("Content-Length"), "10");
    }
  }
}

TEST_F(FileServerTest, MultipleRangesAreMultipart) {
  auto r = Get("/data.bin", "data.bin", {{"range", "bytes=0-1,5-6"}});
  EXPECT_EQ(r.status, 206);
  std::string ct = r.Header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_NE(r.body.find("--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8"
                        "\r\n\r\n01\r\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("Content-Range: bytes 5-6/10\r\n"), std::string::npos);
  EXPECT_EQ(r.body.substr(r.body.size() - boundary.size() - 6), "--" + boundary + "--\r\n");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(FileServerTest, HeadKeepsLengthWithoutBody) {
  auto r = Get("/data.bin", "data.bin", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "10");
}

TEST_F(FileServerTest, TypesRedirectsErrorsAndListing) {
  auto sniffed = Get("/noext", "noext");
  EXPECT_EQ(sniffed.Header("Content-Type"), "text/plain; charset=utf-8");

  auto missing = Get("/nope", "nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("X-Content-Type-Options"), "nosniff");

  auto under_file = Get("/data.bin/x", "data.bin/x");
  EXPECT_EQ(under_file.status, 404);

  quor::HttpRequest req;
  req.method = "GET";
  req.path = "/sub";
  req.query = "a=1";
  quor::HttpResponse redirect;
  {
    Context c(req, redirect, "");
    ServeFile(c, (dir / "sub").string(), dir.string());
  }
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "sub/?a=1");

  auto index_redirect = Get("/x/index.html", "data.bin");
  EXPECT_EQ(index_redirect.status, 301);
  EXPECT_EQ(index_redirect.Header("Location"), "./");

  auto listing = Get("/sub/", "sub");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listing.body.find("&lt;b&gt;&amp;&#34;x&#39;.txt</a>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("href=\"%3Cb%3E&amp;%22x%27.txt\""), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("href=\"./a:b/\""), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("<b>"), std::string::npos);

  if (::geteuid() != 0) {  // root reads anything
    Write("secret", "s");
    fs::permissions(dir / "secret", fs::perms::none);
    auto forbidden = Get("/secret", "secret");
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body, "403 Forbidden\n");
  }
}

TEST_F(FileServerTest, TraversalNeverReachesTheFileSystem) {
  struct Case {
    std::string url;
    std::string file;
    int status;
    std::string body;
  } cases[] = {
      {"/a/../data.bin", "data.bin", 400, "invalid URL path\n"},
      {"/..", "data.bin", 400, "invalid URL path\n"},
      {"/ok", "../etc/passwd", 400, "invalid URL path\n"},
      {"/ok", std::string("data.bin\0x", 10), 404, "404 page not found\n"},
      {std::string("/data.bin\0", 10), "data.bin", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto r = Get(tc.url, tc.file);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST_F(FileServerTest, ErrorDropsContentEncoding) {
  quor::HttpRequest req;
  req.method = "GET";
  req.path = "/gone.js";
  quor::HttpResponse resp;
  Context c(req, resp, "");
  c.SetHeader("Content-Encoding", "gzip");
  ServeFile(c, (dir / "gone.js.gz").string(), dir.string());
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.Header("Content-Encoding"), "");
}

}  // namespace
}  // namespace torvane::restful::engine
