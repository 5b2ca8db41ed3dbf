#include "controller/api/restful/structs/request/bind.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/errormng/errormng.hpp"
#include "utils/format.hpp"

namespace torvane::restful::request {

namespace {

using json = nlohmann::ordered_json;

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

quor::Err TypeError(const json& v, std::string_view key, std::string_view want) {
  return quor::MakeError(util::Sprintf("json: cannot unmarshal %s into field %s of type %s", TypeName(v), key, want));
}

const Field* Find(std::span<const Field> fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;  // an exact match wins over a folded one
  for (const auto& f : fields)
    if (KeyEquals(f.key, key)) return &f;
  return nullptr;
}

quor::Err BindObject(const json& obj, std::span<const Field> fields);

quor::Err BindValue(const Field& f, const json& v) {
  if (v.is_null()) {
    if (f.kind == Kind::kPhone) static_cast<std::optional<Phone>*>(f.target)->reset();
    return nullptr;
  }
  switch (f.kind) {
    case Kind::kText:
      if (!v.is_string()) return TypeError(v, f.key, "string");
      *static_cast<std::string*>(f.target) = v.get<std::string>();
      return nullptr;
    case Kind::kBool:
      if (!v.is_boolean()) return TypeError(v, f.key, "bool");
      *static_cast<bool*>(f.target) = v.get<bool>();
      return nullptr;
    case Kind::kInt32: {
      constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(hi)) return TypeError(v, f.key, "int32");
        *static_cast<int32_t*>(f.target) = static_cast<int32_t>(v.get<uint64_t>());
        return nullptr;
      }
      if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n < lo || n > hi) return TypeError(v, f.key, "int32");
        *static_cast<int32_t*>(f.target) = static_cast<int32_t>(n);
        return nullptr;
      }
      return TypeError(v, f.key, "int32");  // fractions and exponents included
    }
    case Kind::kPhone: {
      if (!v.is_object()) return TypeError(v, f.key, "object");
      auto* phone = static_cast<std::optional<Phone>*>(f.target);
      if (!*phone) phone->emplace();
      const Field sub[] = {Text("countryCode", &(*phone)->CountryCode), Text("number", &(*phone)->Number)};
      return BindObject(v, sub);
    }
  }
  return nullptr;
}

quor::Err BindObject(const json& obj, std::span<const Field> fields) {
  for (const auto& [key, value] : obj.items()) {
    const Field* f = Find(fields, key);
    if (!f) continue;
    if (quor::Err e = BindValue(*f, value)) return e;
  }
  return nullptr;
}

}  // namespace

quor::Err BindJSON(std::string_view body, std::span<const Field> fields) {
  json value;
  try {
    // Reads the first value only; whatever follows it is left unread.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const json::parse_error& e) {
    // The library's own text quotes the body; ours gives only the place.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return quor::MakeError("EOF");
    return quor::MakeError(util::Sprintf("invalid JSON at byte %d", static_cast<int64_t>(e.byte)));
  } catch (const std::exception&) {
    return quor::MakeError("invalid JSON");
  }
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return TypeError(value, "(body)", "object");
  return BindObject(value, fields);
}

quor::Err BindBody(engine::Context& c, std::span<const Field> fields, quor::QuorLogger* log) {
  const auto& req = c.Request();
  quor::Err err;
  int status = 400;
  if (req.body_state == quor::BodyState::kTooLarge) {
    err = quor::MakeError("http: request body too large");
    status = 413;
  } else if (req.body_state == quor::BodyState::kReadFailed) {
    err = quor::MakeError("http: request body could not be read");
  } else {
    err = BindJSON(req.body, fields);
  }
  if (!err) return nullptr;
  c.Status(status);
  c.WriteHeaderNow();
  if (log) log->Warn(util::Sprintf("Bind body error: %v", err));
  return errormng::NewError("shared.request.param_invalid");
}

}  // namespace torvane::restful::request
