#include "controller/api/grpc/names.hpp"

#include <cstdint>

#include "common/errormng/errormng.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {
namespace {

constexpr size_t kMaxNameChars = 128;

// One code point at `i`; `*len` is 0 for a byte that is not valid UTF-8.
uint32_t Decode(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  *len = 0;
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  size_t n;
  uint32_t cp, min;
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *len = n;
  return cp;
}

// Unicode White_Space.
bool IsSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    uint32_t cp = Decode(s, b, &n);
    if (n == 0 || !IsSpace(cp)) break;
    b += n;
  }
  // From the back: find the last code point that is not white space.
  size_t end = b;
  for (size_t i = b; i < s.size();) {
    size_t n;
    uint32_t cp = Decode(s, i, &n);
    size_t step = n ? n : 1;
    if (n == 0 || !IsSpace(cp)) end = i + step;
    i += step;
  }
  return s.substr(b, end - b);
}

quor::Err NameError(const char* code, const std::string& field, const char* reason) {
  return errormng::NewError(code, {errormng::WithMeta("field", field), errormng::WithReason(reason)});
}

}  // namespace

std::string names::root(const std::string& id) const {
  auto it = roots.find(id);
  return it == roots.end() ? std::string() : it->second;
}

std::string names::node(const std::string& id) const {
  auto it = nodes.find(id);
  return it == nodes.end() ? std::string() : it->second;
}

std::vector<std::string> names::nodeNames(const std::vector<std::string>& ids) const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (auto it = nodes.find(id); it != nodes.end()) out.push_back(it->second);
  return out;
}

names resolveNames(quor::QuorController& platform, const std::string& rootID) {
  names out;
  if (rootID.empty()) return out;
  quor::NetworkFilter filter;
  filter.IDs = {rootID};
  if (auto nets = platform.ListNetworks(filter, quor::Page{0, 1}); nets.ok())
    for (const auto& n : nets->Networks) out.roots[n.ID] = n.Name;
  if (auto nodes = platform.GetNodesOfNetwork(rootID, false, false); nodes.ok())
    for (const auto& n : nodes->Nodes) out.nodes[n.ID] = n.Name;
  return out;
}

quor::Result<std::string> checkObjectName(const std::string& field, std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return NameError("shared.request.required_field_missing", field, "a name is required");
  if (util::CodePointCount(trimmed) > kMaxNameChars)
    return NameError("shared.request.param_overflow", field, "a name is at most 128 characters");
  for (unsigned char c : trimmed)
    if (c < 32 || c == 127)  // continuation bytes are >= 0x80, so bytes suffice here
      return NameError("shared.request.param_invalid", field, "a name holds no control character");
  return std::string(trimmed);
}

}  // namespace torvane::grpcapi
