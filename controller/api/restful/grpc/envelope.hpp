// The reply envelope of every API route and the JSON form shared by the REST
// records: compact, keys in the order given, "<", ">", "&", U+2028 and U+2029
// as \u escapes, bytes that are not UTF-8 as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "controller/api/restful/engine/engine.hpp"
#include "errors/error.hpp"
#include "hostapi/error.hpp"

namespace torvane::restful::bridge {

using ojson = nlohmann::ordered_json;

// The compact, HTML-safe text of a JSON value.
std::string Marshal(const ojson& value);

// Appends JSON text with "<", ">", "&", U+2028 and U+2029 as \u escapes.
// Outside its strings JSON text holds only structure, numbers and literals,
// so the text is escaped as it stands, without parsing it.
void AppendHtmlSafe(std::string_view json, std::string* out);

// The envelope's text: success when `err` is null ("resp" holds `resp`), else
// the error's code, details, reason and trace identifier with "resp" null.
std::string Envelope(const errors::Error* err, const ojson& resp);

// Appends the success envelope around a reply that is compact JSON text
// already, with the HTML-safe escapes.
void AppendSuccessEnvelope(std::string_view resp_json, std::string* out);

// Status 200 and the success envelope (unless the status has already gone),
// written straight into the response body.
void WriteSuccess(engine::Context& c, const ojson& resp);
void WriteSuccessJSON(engine::Context& c, std::string_view resp_json);

// The error record an error stands for: the record it holds, else FromWire's.
errors::ErrorPtr ErrorRecordOf(const quor::Err& err);

// Status 200 (unless a status has already gone) and the error envelope.
void AppendErrorToRestful(engine::Context& c, const quor::Err& err);

}  // namespace torvane::restful::bridge
