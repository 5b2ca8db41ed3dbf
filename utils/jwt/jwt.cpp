/*
 * Splits a token at its dots, decodes the middle part from base64url and parses it as JSON into a
 * claims table. Each stage returns its own error text, and a success always holds an object whose
 * numbers are all reals.
 */
#include "utils/jwt/jwt.hpp"

#include <vector>

#include "utils/format.hpp"

namespace torvane::jwt {
namespace {

// Gives -1 outside the URL alphabet, which includes "+", "/" and the padding "=".
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Numbers read as reals, as the claims table holds them.
void NumbersToReals(nlohmann::json& j) {
  // Covers unsigned integers too. Above 2^53 a double cannot hold every integer, so large ids sent
  // as numbers may be rounded.
  if (j.is_number_integer()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& v : j) NumbersToReals(v);
  }
}

}  // namespace

quor::Result<std::string> DecodeBase64URLRaw(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;  // sextets in the current quantum
  size_t last = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\n' || c == '\r') continue;
    int v = Sextet(c);
    if (v < 0) return util::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    // Old bits may shift out of the top: at most 12 are pending at once, and only those are read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    n = (n + 1) % 4;
    last = i;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone sextet cannot hold a byte.
  if (n == 1) return util::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(last));
  return out;
}

quor::Result<Claims> ParseJWTToken(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    // A fourth piece already settles the failure, so a token full of dots is not split further.
    if (parts.size() > 3) break;
  }
  if (parts.size() != 3) return quor::MakeError("invalid JWT format");
  auto payload = DecodeBase64URLRaw(parts[1]);
  if (!payload) return util::Errorf("base64 decode failed: %v", payload.error());
  // With exceptions turned off, bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(*payload, nullptr, false);
  if (j.is_discarded()) return util::Errorf("json unmarshal failed: %v", quor::MakeError("invalid JSON"));
  // A JSON null counts as a table without claims, not as an error.
  if (j.is_null()) return Claims::object();
  if (!j.is_object())
    return util::Errorf("json unmarshal failed: %v",
                        quor::MakeError(std::string("cannot unmarshal ") + j.type_name() + " into a claims table"));
  NumbersToReals(j);
  return j;
}

}  // namespace torvane::jwt
