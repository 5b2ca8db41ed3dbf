#include "controller/api/restful/grpc/envelope.hpp"

#include "common/errormng/errormng.hpp"

namespace torvane::restful::bridge {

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
      out->append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out->push_back(ch);
    }
    ++i;
  }
}

std::string Marshal(const ojson& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  AppendHtmlSafe(text, &out);
  return out;
}

std::string Envelope(const errors::Error* err, const ojson& resp) {
  ojson env = ojson::object();
  if (!err) {
    env["errCode"] = "";
    env["resp"] = resp;
    return Marshal(env);
  }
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
  c.Data(200, "application/json; charset=utf-8", text);
}
}  // namespace

void WriteSuccess(engine::Context& c, const ojson& resp) { WriteEnvelope(c, Envelope(nullptr, resp)); }

errors::ErrorPtr ErrorRecordOf(const quor::Err& err) {
  if (auto rec = err.As<errors::Error>()) return rec;
  return errormng::FromWire(err);
}

void AppendErrorToRestful(engine::Context& c, const quor::Err& err) {
  auto rec = ErrorRecordOf(err);
  if (!rec) rec = errormng::NewRecord("shared.system.internal");
  WriteEnvelope(c, Envelope(rec.get(), nullptr));
}

}  // namespace torvane::restful::bridge
