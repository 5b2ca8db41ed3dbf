// Binding of a JSON request body into a REST request record, with the rules
// the front end relies on: the first JSON value of the body is read; object
// keys match the record's keys without regard to ASCII case; unknown keys
// are ignored; a missing key or null leaves a field empty; a value of the
// wrong JSON type, or a number that does not fit, fails the binding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/restful/engine/engine.hpp"
#include "hostapi/error.hpp"
#include "hostapi/logger.hpp"

namespace torvane::restful::request {

// A phone given as {"countryCode": ..., "number": ...}; absent or null is none.
struct Phone {
  std::string CountryCode;
  std::string Number;
};

enum class Kind { kText, kBool, kInt32, kPhone };

// One JSON key of a record and the member it fills.
struct Field {
  const char* key;
  Kind kind;
  void* target;  // std::string*, bool*, int32_t* or std::optional<Phone>*
};

inline Field Text(const char* key, std::string* t) { return {key, Kind::kText, t}; }
inline Field Bool(const char* key, bool* t) { return {key, Kind::kBool, t}; }
inline Field Int32(const char* key, int32_t* t) { return {key, Kind::kInt32, t}; }
inline Field PhoneField(const char* key, std::optional<Phone>* t) { return {key, Kind::kPhone, t}; }

// Binds `body` into the fields; the error text names the key and the JSON
// types, never a value from the body.
quor::Err BindJSON(std::string_view body, std::span<const Field> fields);

// bindBody: binds the request's body. On failure it answers 400 (413 when the
// server flagged the body as too large) at once, logs "Bind body error: %v"
// at Warn to `log` (when given) and returns "shared.request.param_invalid".
quor::Err BindBody(engine::Context& c, std::span<const Field> fields, quor::QuorLogger* log);

}  // namespace torvane::restful::request
