/*
 * Serves the manager's web pages from the "manager" directory under the static path, along with
 * two fixed JSON answers and an optional redirect handler. Asset requests prefer a ready-made
 * ".gz" neighbour of the file. Unmatched paths that begin with "/manager" receive the index page,
 * while others are left to the engine's 404.
 */
#include "controller/api/restful/web/frontend.hpp"

#include <sys/stat.h>

#include "controller/api/restful/engine/fileserver.hpp"
#include "utils/format.hpp"

namespace torvane::restful::web {

using engine::Context;

std::string EscapeForLog(std::string_view text) {
  std::string q = util::Quote(text);
  // Drops the surrounding quotes that Quote adds and keeps its escapes, so a line break in a
  // request path cannot start a new log line.
  return q.substr(1, q.size() - 2);
}

void ServeFileWithGzip(Context& c, const std::string& file_path, const std::string& root) {
  // Only the first Accept-Encoding value counts, as a plain header read gives.
  bool accepts_gzip = c.Request().Header("Accept-Encoding").find("gzip") != std::string::npos;
  // With a NUL in the name, stat would see only the part before it and test a different file.
  if (accepts_gzip && file_path.find('\0') == std::string::npos) {
    std::string ctype = engine::TypeByExtension(engine::Ext(file_path));
    struct stat st {};
    std::string gz = file_path + ".gz";
    if (!ctype.empty() && ::stat(gz.c_str(), &st) == 0) {
      // The type comes from the original name: for a.js.gz the browser must be told about a.js,
      // with the compression stated separately.
      c.SetHeader("Content-Type", ctype);
      c.SetHeader("Content-Encoding", "gzip");
      c.SetHeader("Vary", "Accept-Encoding");
      engine::ServeFile(c, gz, root);
      return;
    }
  }
  engine::ServeFile(c, file_path, root);
}

void LoadFrontend(engine::Engine& eng, const std::string& static_path, const LogChannels& logs) {
  const std::string root = engine::JoinPath({static_path, "manager"});
  const std::string index = engine::JoinPath({static_path, "manager", "index.html"});
  auto serve_index = [root, index](Context& c) { engine::ServeFile(c, index, root); };

  eng.NoRoute([logs, serve_index, index](Context& c) {
    const std::string& path = c.Request().path;
    if (logs.R) logs.R()->Debug(util::Sprintf("No route request: %s", EscapeForLog(path)));
    if (path.rfind("/manager", 0) != 0) return;  // the engine answers its 404
    if (logs.A) logs.A()->Info(util::Sprintf("[NoRoute] Serving manager index: %s", EscapeForLog(index)));
    serve_index(c);
  });
  eng.GET("/manager", serve_index);
  eng.GET("/manager/", serve_index);
  eng.GET("/manager/static/*filepath", [static_path, root](Context& c) {
    // The URL's "static" segment is no directory: /manager/static/js/a.js is manager/js/a.js.
    ServeFileWithGzip(c, engine::JoinPath({static_path, "manager", c.Param("filepath")}), root);
  });
  eng.GET("/info", [](Context& c) { c.JSON(200, R"({"name":"torvane"})"); });
  eng.GET("/zuma/dict-table/list", [](Context& c) { c.JSON(200, R"({"errCode":"","resp":null})"); });
}

void LoadAppleRedirect(engine::Engine& eng, quor::HttpHandlerFunc apple_redirect) {
  // Without a handler the route is not registered at all, so the path falls through to NoRoute.
  if (!apple_redirect) return;
  eng.POST("/apple/redirect", [apple_redirect](Context& c) { apple_redirect(c.Request(), c.Response()); });
}

}  // namespace torvane::restful::web
