/*
 * Builds the JSON envelope for REST replies and writes it into the response. Success text is
 * wrapped between a fixed head and a closing brace without being parsed again, while an error is
 * first turned into a record and then into an ordered object. Both paths go through
 * AppendHtmlSafe, so their escapes are the same.
 */
#include "controller/api/restful/grpc/envelope.hpp"

#include "common/errormng/errormng.hpp"

namespace torvane::restful::bridge {

namespace {
constexpr std::string_view kSuccessHead = R"({"errCode":"","resp":)";

// The strict default handler would throw on bytes that are not UTF-8.
std::string Dump(const ojson& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

void AppendHtmlSafe(std::string_view text, std::string* out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (i < text.size() && text[i] != '<' && text[i] != '>' && text[i] != '&' && text[i] != '\xE2') ++i;
    out->append(text.substr(run, i - run));
    if (i >= text.size()) break;
    char ch = text[i];
    if (ch == '<') out->append("\\u003c");
    else if (ch == '>') out->append("\\u003e");
    else if (ch == '&') out->append("\\u0026");
    else if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; two bytes are skipped here and the third by the
      // common step below.
      out->append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      // Another character led by E2, such as the euro sign E2 82 AC: its lead byte goes out alone
      // and the rest follows with the next run.
      out->push_back(ch);
    }
    ++i;
  }
}

std::string Marshal(const ojson& value) {
  std::string text = Dump(value);
  std::string out;
  out.reserve(text.size() + 16);
  AppendHtmlSafe(text, &out);
  return out;
}

void AppendSuccessEnvelope(std::string_view resp, std::string* out) {
  // The reply text must not be a view into the output string, since this may move its buffer.
  out->reserve(out->size() + kSuccessHead.size() + resp.size() + 16);
  out->append(kSuccessHead);
  AppendHtmlSafe(resp, out);
  out->push_back('}');
}

std::string Envelope(const errors::Error* err, const ojson& resp) {
  if (!err) {
    std::string out;
    AppendSuccessEnvelope(Dump(resp), &out);
    return out;
  }
  ojson env = ojson::object();
  env["errCode"] = err->Code;
  if (!err->Meta.empty()) {
    ojson meta = ojson::object();
    for (const auto& [k, v] : err->Meta) meta[k] = v;  // the map is ordered
    env["errMeta"] = std::move(meta);
  }
  if (!err->Reason.empty()) env["errReason"] = err->Reason;
  if (!err->TraceID.empty()) env["traceId"] = err->TraceID;
  env["resp"] = nullptr;
  return Marshal(env);
}

namespace {
void WriteEnvelope(engine::Context& c, const std::string& text) {
  // After a binding failure the status and headers have gone already; only
  // the body follows them.
  c.Data(200, engine::Context::kJSONType, text);
}
}  // namespace

void WriteSuccess(engine::Context& c, const ojson& resp) { WriteSuccessJSON(c, Dump(resp)); }

void WriteSuccessJSON(engine::Context& c, std::string_view resp_json) {
  AppendSuccessEnvelope(resp_json, &c.BeginBody(200, engine::Context::kJSONType));
}

errors::ErrorPtr ErrorRecordOf(const quor::Err& err) {
  if (auto rec = err.As<errors::Error>()) return rec;
  return errormng::FromWire(err);
}

void AppendErrorToRestful(engine::Context& c, const quor::Err& err) {
  auto rec = ErrorRecordOf(err);
  // A null record would make Envelope write a success, so an error without one gets the generic
  // code.
  if (!rec) rec = errormng::NewRecord("shared.system.internal");
  WriteEnvelope(c, Envelope(rec.get(), nullptr));
}

}  // namespace torvane::restful::bridge
