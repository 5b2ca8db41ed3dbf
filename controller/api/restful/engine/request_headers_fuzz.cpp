// Request headers that the engine and the file server parse: Range, the
// conditional headers and HTTP dates, the forwarding headers and the peer.
// The input is split at line feeds into peer, Range, If-Range,
// If-Modified-Since, X-Forwarded-For and X-Real-IP.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "controller/api/restful/engine/fileserver.hpp"

using namespace torvane::restful::engine;

namespace {
const std::string& File() {
  static const std::string path = [] {
    std::string p = "/tmp/torvane-fuzz-range-" + std::to_string(::getpid()) + ".bin";
    std::ofstream(p, std::ios::binary) << std::string(1000, 'r');
    return p;
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t pos = 0;
  while (parts.size() < 5) {
    size_t nl = input.find('\n', pos);
    if (nl == std::string::npos) break;
    parts.push_back(input.substr(pos, nl - pos));
    pos = nl + 1;
  }
  parts.push_back(input.substr(pos));
  parts.resize(6);

  quor::HttpRequest req;
  req.method = "GET";
  req.path = "/f.bin";
  req.peer = parts[0];
  req.headers = {{"range", parts[1]},          {"if-range", parts[2]},      {"if-modified-since", parts[3]},
                 {"x-forwarded-for", parts[4]}, {"x-real-ip", parts[5]}};
  std::string ip = ClientIP(req);
  if (!ip.empty() && !IsIP(ip)) std::abort();
  std::time_t t;
  (void)ParseHTTPDate(parts[3], &t);

  quor::HttpResponse resp;
  Context c(req, resp, ip);
  ServeFile(c, File(), "/tmp");
  if (resp.status == 206) {
    // The file's bytes go out at most once over all parts (a Range asking for
    // more gets the whole file with 200); each part of a multipart reply adds
    // its own small header, as many as the Range header names.
    size_t overhead = 0;
    const std::string ctype = resp.Header("Content-Type");
    if (size_t b = ctype.find("boundary="); b != std::string::npos) {
      const std::string delim = "--" + ctype.substr(b + 9);
      size_t parts = 0;
      for (size_t at = resp.body.find(delim); at != std::string::npos; at = resp.body.find(delim, at + 1)) ++parts;
      overhead = parts * (delim.size() + 128);
    }
    if (resp.body.size() > 1000 + overhead) std::abort();
  }
  return 0;
}
