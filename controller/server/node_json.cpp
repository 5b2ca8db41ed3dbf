/*
 * Turns a node's payload into a JSON tree and, through ToValue, into the platform's value type.
 * Parse checks size and nesting before the parser runs and returns parser exceptions as errors.
 * ToValue recurses once per level, so for parsed payloads the nesting limit also bounds its stack
 * use.
 */
#include "controller/server/node_json.hpp"

#include "utils/text.hpp"

namespace torvane::server::nodejson {
namespace {

// The deepest nesting of arrays and objects, counted without parsing.
bool DepthWithin(std::string_view s, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // Skips the escaped character, so in "\"[" the inner quote does not end the string and the
      // bracket is not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

bool KeyIs(std::string_view key, std::string_view field) { return util::EqualFold(key, field); }

quor::Result<Json> Parse(std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes)
    return util::Errorf("json: payload of %d bytes exceeds the limit of %d bytes", payload.size(), kMaxPayloadBytes);
  if (!DepthWithin(payload, kMaxDepth)) return quor::MakeError("json: exceeded max depth");
  try {
    return Json::parse(util::ValidUtf8(payload));
  } catch (const std::exception& e) {
    return quor::MakeError(e.what());
  }
}

quor::Value ToValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return nullptr;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::string: return v.get_ref<const std::string&>();
    // Integers become doubles too, so beyond 2^53 they may be rounded: 9007199254740993 turns into
    // 9007199254740992.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::array: {
      quor::Value out = quor::Value::array();
      for (const auto& e : v) out.push_back(ToValue(e));
      return out;
    }
    case Json::value_t::object: {
      quor::Value out = quor::Value::object();
      for (const auto& [k, e] : v.items()) out[k] = ToValue(e);
      return out;
    }
    default: return nullptr;  // binary and discarded values do not come out of the parser
  }
}

}  // namespace torvane::server::nodejson
