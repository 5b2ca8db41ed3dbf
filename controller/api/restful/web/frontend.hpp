// The front end's side of the web handler: the index page and files under
// "/manager", the no-route fallback to the index page, "/info",
// "/zuma/dict-table/list" and the Apple sign-in redirect.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "controller/api/restful/engine/engine.hpp"
#include "hostapi/http.hpp"
#include "hostapi/logger.hpp"

namespace torvane::restful::web {

// Where the front end's routes log: the process-wide channels, read at each use.
struct LogChannels {
  std::function<std::shared_ptr<quor::QuorLogger>()> R;
  std::function<std::shared_ptr<quor::QuorLogger>()> A;
};

// Registers the front end's routes and the no-route handler on `engine`.
void LoadFrontend(engine::Engine& engine, const std::string& static_path, const LogChannels& logs);

// POST "/apple/redirect", when a handler is given.
void LoadAppleRedirect(engine::Engine& engine, quor::HttpHandlerFunc apple_redirect);

// Serves one front-end file, preferring its ".gz" sibling when the client
// accepts gzip and the file's type is known; `root` bounds the path.
void ServeFileWithGzip(engine::Context& c, const std::string& file_path, const std::string& root);

// The text with control characters and invalid bytes escaped, for log lines.
std::string EscapeForLog(std::string_view text);

}  // namespace torvane::restful::web
