// Reading the JSON that nodes send: record keys match field names without
// regard to letter case, unknown keys are ignored, a value of the wrong kind
// fails the whole payload, and JSON null leaves a field as it is. Payloads
// are bounded in size and nesting before anything is built from them.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapi/doc.hpp"
#include "hostapi/error.hpp"
#include "hostapi/time.hpp"
#include "utils/format.hpp"

namespace torvane::server::nodejson {

using Json = nlohmann::ordered_json;  // keeps the payload's key order: a later key wins

inline constexpr size_t kMaxPayloadBytes = size_t{64} << 20;
inline constexpr int kMaxDepth = 1000;

// Parses a payload; bytes that are not UTF-8 become U+FFFD, as the nodes' own decoder does.
quor::Result<Json> Parse(std::string_view payload);

// ASCII case-insensitive equality of a key and a field name.
bool KeyIs(std::string_view key, std::string_view field);

// "string", "number", "bool", "array", "object" or "null": the kind named in errors.
template <class J>
std::string KindOf(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

inline quor::Err Mismatch(const std::string& kind, std::string_view field, std::string_view type) {
  return util::Errorf("json: cannot unmarshal %s into field %s of type %s", kind, field, type);
}

template <class J>
quor::Err DecodeString(const J& v, std::string_view field, std::string* out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return Mismatch(KindOf(v), field, "string");
  *out = v.template get_ref<const std::string&>();
  return nullptr;
}

template <class J>
quor::Err DecodeInt64(const J& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return nullptr;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.template get<int64_t>();
    return nullptr;
  }
  if (v.is_number_unsigned() && v.template get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.template get<uint64_t>());
    return nullptr;
  }
  return Mismatch(KindOf(v), field, "int64");
}

template <class J>
quor::Err DecodeFloat64(const J& v, std::string_view field, double* out) {
  if (v.is_null()) return nullptr;
  if (!v.is_number()) return Mismatch(KindOf(v), field, "float64");
  double d = v.template get<double>();
  if (d - d != 0) return Mismatch(KindOf(v), field, "float64");  // out of range
  *out = d;
  return nullptr;
}

template <class J>
quor::Err DecodeStrings(const J& v, std::string_view field, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return nullptr;
  }
  if (!v.is_array()) return Mismatch(KindOf(v), field, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    if (quor::Err err = DecodeString(e, field, &s)) return err;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return nullptr;
}

template <class J>
quor::Err DecodeTime(const J& v, std::string_view field, quor::Time* out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return Mismatch(KindOf(v), field, "time");
  const auto& s = v.template get_ref<const std::string&>();
  if (!quor::ParseRFC3339(s, out)) return util::Errorf("parsing time %q as RFC 3339 failed", s);
  return nullptr;
}

template <class J>
quor::Err DecodeStringMap(const J& v, std::string_view field, std::map<std::string, std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return nullptr;
  }
  if (!v.is_object()) return Mismatch(KindOf(v), field, "map[string]string");
  for (const auto& [k, e] : v.items()) {
    std::string s;
    if (quor::Err err = DecodeString(e, field, &s)) return err;
    (*out)[k] = std::move(s);
  }
  return nullptr;
}

// Any JSON value as the platform holds it: every number a 64-bit float.
quor::Value ToValue(const Json& v);

}  // namespace torvane::server::nodejson
