// The file server for the front end's files, with the rules a platform's
// file server follows: ".." in the URL path refused, "/index.html" redirected
// to its directory, directories redirected to their slash form and served by
// their index.html or a listing, content types by extension, Last-Modified,
// conditional requests and byte ranges.
//
// Paths from the URL never reach the file system unchecked: a ".." segment
// answers 400 "invalid URL path", a NUL byte 404, and the file's path must stay
// under the root its caller names.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "controller/api/restful/engine/engine.hpp"

namespace torvane::restful::engine {

// Serves the file or directory `name` (a file-system path, already joined and
// cleaned by the caller) for the request; `root` is the directory that `name`
// must stay in ("" for no such check).
void ServeFile(Context& c, const std::string& name, const std::string& root);

// A plain-text error reply: the text and a line feed, "nosniff".
void Error(Context& c, std::string_view text, int status);

// Lexical path helpers with the semantics of Go's path/filepath on Unix.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> elements);
// The extension of the last element, from its last "." on; "" without one.
std::string Ext(std::string_view path);
// Whether `path` is `root` or lies below it, lexically.
bool Within(std::string_view path, std::string_view root);

// Whether a slash-separated URL path has a ".." element.
bool ContainsDotDot(std::string_view url_path);

// The MIME type of an extension (".js"), "" when the table has none.
std::string TypeByExtension(std::string_view ext);

// HTTP dates (RFC 9110: IMF-fixdate, RFC 850 and asctime forms).
std::string FormatHTTPDate(std::time_t t);
bool ParseHTTPDate(std::string_view text, std::time_t* out);

}  // namespace torvane::restful::engine
