// Any method and path against a table shaped like the gateway's: matching
// must not crash, and what it reports must be consistent with the path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controller/api/restful/engine/engine.hpp"

using torvane::restful::engine::Context;
using torvane::restful::engine::Engine;
using torvane::restful::engine::EngineOptions;
using torvane::restful::engine::Params;

namespace {
// Literal, named and catch-all segments overlap here, as /user/info does with /user/:id and /a/b/d
// with /a/:x/c, so inputs reach the choices between them.
Engine* Build() {
  EngineOptions opts;
  opts.access_log = [](std::string_view) {};
  opts.error_log = [](std::string_view) {};
  auto* eng = new Engine(opts);
  auto h = [](Context& c) { c.String(200, "ok"); };
  for (const char* p : {"/manager", "/manager/", "/manager/static/*filepath", "/info", "/user/info", "/user/:id",
                        "/user/:id/books", "/event/rules/:id", "/event/rules", "/log/parsers/:id/*rest", "/config",
                        "/a/:x/c", "/a/b/d", "/"})
    eng->GET(p, h);
  for (const char* p : {"/user/bind/email", "/user/bind/:kind", "/event/rules/:id"}) eng->POST(p, h);
  if (eng->BuildError()) std::abort();
  return eng;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine* eng = Build();
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find(' ');
  // The first space splits the input: "POST /user/bind/x" gives POST and /user/bind/x, while
  // "/info" alone is taken as a GET. Later spaces stay in the path.
  std::string method = split == std::string::npos ? "GET" : input.substr(0, split);
  std::string path = split == std::string::npos ? input : input.substr(split + 1);
  Params params;
  std::string pattern;
  if (eng->Match(method, path, &params, &pattern)) {
    if (pattern.empty()) std::abort();
    for (const auto& [name, value] : params) {
      if (name == "filepath" || name == "rest") {
        // A catch-all value must be a suffix of the path, slash included: /log/parsers/5/a/b gives
        // rest = /a/b. The size test comes before the subtraction, which would otherwise wrap and
        // make compare throw.
        if (value.empty() || value.front() != '/' || path.size() < value.size() ||
            path.compare(path.size() - value.size(), value.size(), value) != 0)
          std::abort();
      } else if (value.empty() || value.find('/') != std::string::npos) {
        // A named parameter covers exactly one non-empty segment.
        std::abort();
      }
    }
  } else if (!params.empty() || !pattern.empty()) {
    // A failed match must leave both outputs empty, as they came in.
    std::abort();
  }
  quor::HttpRequest req;
  req.method = method;
  req.path = path;
  req.peer = "127.0.0.1:1";
  quor::HttpResponse resp;
  eng->ServeHTTP(req, resp);
  return 0;
}
