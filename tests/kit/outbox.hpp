// The identity service's outbox as the person at the machine reads it: the
// one-time codes in its messages and whom each went to.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace torvane::testkit {

// A code the identity service wrote to its outbox (the message's "To:" and its code).
struct SentCode {
  std::string to, code;
};

// The codes of the messages in the outbox folder `dir`, oldest first.
inline std::vector<SentCode> SentCodes(const std::filesystem::path& dir) {
  // Files are named "<milliseconds>-<pid>-<sequence>-<channel>.txt".
  std::vector<std::tuple<long long, long long, SentCode>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    long long ms = 0, pid = 0, seq = 0;
    if (std::sscanf(e.path().filename().c_str(), "%lld-%lld-%lld-", &ms, &pid, &seq) != 3) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch to, code;
    std::regex_search(text, to, std::regex("^To: ([^\n]*)"));
    std::regex_search(text, code, std::regex("code is ([0-9]{6})"));
    found.emplace_back(ms, seq, SentCode{to.size() > 1 ? to[1].str() : "", code.size() > 1 ? code[1].str() : ""});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<SentCode> out;
  for (auto& f : found) out.push_back(std::move(std::get<2>(f)));
  return out;
}

// The code of the newest message in `dir` ("" when there is none); `to`, when
// given, gets its addressee.
inline std::string LastOutboxCode(const std::filesystem::path& dir, std::string* to = nullptr) {
  auto codes = SentCodes(dir);
  if (codes.empty()) return "";
  if (to) *to = codes.back().to;
  return codes.back().code;
}

}  // namespace torvane::testkit
