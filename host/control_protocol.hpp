// The host's console protocol, spoken over a Unix socket in the data
// directory (nothing listens on a network port). One request per
// connection: the client writes one JSON object on one line, the host
// answers with one JSON object on one line and closes.
//
//   request  {"cmd": "<name>", ...arguments of the command}
//   reply    {"exit": 0, "out": "<text for standard output>"}
//            {"exit": 1 or 2, "error": "<one line>"}
//
// Byte strings that need not be UTF-8 (node payloads, operation texts)
// travel base64url-encoded under keys ending in "_b64". Both sides bound
// what they read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "hostapi/error.hpp"

namespace host::control {

inline constexpr const char* kSocketName = "control.sock";
inline constexpr size_t kMaxRequestBytes = size_t{16} << 20;
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// Exit codes the console gives: refused by the host or the controller, and bad usage.
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

std::string SocketPath(const std::string& data_dir);

// Reads up to the first line feed (not returned). A line longer than `limit`
// bytes, an end before the line feed, or a read error (a time-out included)
// is an error.
quor::Result<std::string> ReadLine(int fd, size_t limit);
quor::Err WriteAll(int fd, std::string_view data);

// A connected stream socket to `path`, or the connect error in the platform's form.
quor::Result<int> ConnectUnix(const std::string& path);

}  // namespace host::control
