/*
 * Looks up display names for a root network and its nodes, and validates names given by callers.
 * resolveNames fills the two maps, which the methods of names then read without further platform
 * calls. checkObjectName stands apart from them and reports a broken rule through NameError.
 */
#include "controller/api/grpc/names.hpp"

#include "common/errormng/errormng.hpp"
#include "utils/text.hpp"

namespace torvane::grpcapi {
namespace {

constexpr size_t kMaxNameChars = 128;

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
  // The result can be shorter than ids, so positions need not line up; a repeated known identifier
  // gives its name twice.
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
  std::string_view trimmed = util::TrimSpace(name);
  if (trimmed.empty()) return NameError("shared.request.required_field_missing", field, "a name is required");
  // The limit counts code points after trimming: 128 two-byte characters, 256 bytes, still pass.
  if (util::CodePointCount(trimmed) > kMaxNameChars)
    return NameError("shared.request.param_overflow", field, "a name is at most 128 characters");
  // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and be
  // caught by c < 32.
  for (unsigned char c : trimmed)
    if (c < 32 || c == 127)  // continuation bytes are >= 0x80, so bytes suffice here
      return NameError("shared.request.param_invalid", field, "a name holds no control character");
  return std::string(trimmed);
}

}  // namespace torvane::grpcapi
