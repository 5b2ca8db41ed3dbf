/*
 * Renders a value as plain text by switching on its type and appending to one output string.
 * Arrays and objects call Append again for their elements, so nesting depth becomes call depth.
 * The ValueText overloads supply the empty string and handle a null pointer.
 */
#include "utils/value_text.hpp"

#include "utils/format.hpp"

namespace torvane::util {
namespace {

void Append(const quor::Value& v, std::string* out) {
  switch (v.type()) {
    case quor::Value::value_t::null:
    case quor::Value::value_t::discarded: *out += "<nil>"; return;
    // Text goes in without quotes or escapes, so the string "2" and the number 2 read the same.
    case quor::Value::value_t::string: *out += v.get_ref<const std::string&>(); return;
    case quor::Value::value_t::boolean: *out += v.get<bool>() ? "true" : "false"; return;
    case quor::Value::value_t::number_integer: *out += std::to_string(v.get<int64_t>()); return;
    case quor::Value::value_t::number_unsigned: *out += std::to_string(v.get<uint64_t>()); return;
    case quor::Value::value_t::number_float: *out += FormatReal(v.get<double>()); return;
    case quor::Value::value_t::binary: *out += "[binary]"; return;
    case quor::Value::value_t::array: {
      *out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) *out += ' ';
        first = false;
        // Writes into the same string, so a list holding 1 and the list 2, 3 gives "[1 [2 3]]".
        Append(e, out);
      }
      *out += ']';
      return;
    }
    case quor::Value::value_t::object: {
      // nlohmann keeps object keys sorted, as Go prints a map.
      *out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) *out += ' ';
        first = false;
        *out += k;
        *out += ':';
        Append(e, out);
      }
      *out += ']';
      return;
    }
  }
}

}  // namespace

std::string ValueText(const quor::Value& v) {
  std::string out;
  Append(v, &out);
  return out;
}

std::string ValueText(const quor::Value* v) { return v ? ValueText(*v) : std::string("<nil>"); }

}  // namespace torvane::util
