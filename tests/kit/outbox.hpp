// The identity service's outbox as the person at the machine reads it: the
// one-time code in the newest message, and whom that message went to.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>

namespace torvane::testkit {

// The code of the newest message in `dir` ("" when there is none); `to`, when
// given, gets its addressee.
inline std::string LastOutboxCode(const std::filesystem::path& dir, std::string* to = nullptr) {
  std::filesystem::path newest;  // the file names sort by the time they were written
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (newest.empty() || e.path().filename().string() > newest.filename().string()) newest = e.path();
  if (newest.empty()) return "";
  std::ifstream in(newest);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (to) *to = std::regex_search(text, m, std::regex("To: ([^\n]*)")) ? std::string(m[1]) : std::string();
  return std::regex_search(text, m, std::regex("code is ([0-9]{6})")) ? std::string(m[1]) : std::string();
}

}  // namespace torvane::testkit
