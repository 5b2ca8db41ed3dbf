/*
 * Turns failures into coded records and back, and reports them to log functions chosen by code. A
 * record is made by Instance::New, or as an internal one from an error or text that holds none; a
 * received record is found by Parse or through the error chain and completed by Adopt. Both paths
 * end in LogEvent, where Resolve picks the functions under a reader lock and the calls follow
 * after its release. Marshal and UnmarshalJSON are the two halves of the JSON form, and Parse
 * relies on the latter. The logger tables are shared state guarded by mu_.
 */
#include "errors/error.hpp"

#include <execinfo.h>
#include <uuid/uuid.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "errors/status.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::errors {
namespace {

using ojson = nlohmann::ordered_json;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Without this check an all-blank text would call substr at npos, which throws.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Reads an optional text member: absent or null leaves `out` empty; another type fails.
bool ReadText(const nlohmann::json& obj, const char* key, std::string* out, bool* present = nullptr) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  // Set for an actual string only, so {"code":""} counts as present while {"code":null} does not;
  // Parse depends on the difference.
  if (present) *present = true;
  return true;
}

bool ReadChain(const nlohmann::json& obj, std::optional<std::vector<std::string>>* out, bool* present) {
  auto it = obj.find("chain");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> chain;
  for (const auto& v : *it) {
    if (v.is_null()) {
      // A null entry is kept as an empty name, so the services after it keep their positions.
      chain.emplace_back();
      continue;
    }
    if (!v.is_string()) return false;
    chain.push_back(v.get<std::string>());
  }
  *out = std::move(chain);
  *present = true;
  return true;
}

// Entries are written as they are read, so a failure midway leaves some of them in out;
// UnmarshalJSON therefore passes a scratch record.
bool ReadMeta(const nlohmann::json& obj, std::map<std::string, std::string>* out) {
  auto it = obj.find("meta");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (v.is_null()) {
      (*out)[k] = "";
      continue;
    }
    if (!v.is_string()) return false;
    (*out)[k] = v.get<std::string>();
  }
  return true;
}

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  // Starts at 1 to leave out the frame of StackText itself.
  for (int i = 1; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  // backtrace_symbols returns one allocated block that also holds the strings, so a single free
  // releases them all. If it returned null, the frames were written as "?" and free does nothing.
  free(names);
  return out;
}

}  // namespace

std::string NewTraceID() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for 36 characters of UUID text and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string Error::Message() const {
  std::string out = Code;
  if (!Meta.empty()) {
    out += " {";
    bool first = true;
    for (const auto& [k, v] : Meta) {
      if (!first) out += ',';
      first = false;
      out += k + "=" + v;
    }
    out += '}';
  }
  if (Chain && !Chain->empty()) {
    out += " [";
    for (size_t i = 0; i < Chain->size(); ++i) {
      if (i) out += '>';
      out += (*Chain)[i];
    }
    out += ']';
  }
  if (!TraceID.empty()) out += " trace=" + TraceID;
  if (!Reason.empty()) out += ": " + Reason;
  return out;
}

std::string Error::Origin() const { return Chain && !Chain->empty() ? Chain->front() : std::string(); }

std::string Error::Marshal() const {
  try {
    // The ordered JSON type keeps insertion order, so the order of these assignments is the order
    // of the keys in the output. Empty meta and reason are left out, while code, chain and
    // trace_id are written even when empty.
    ojson j;
    j["code"] = util::ValidUtf8(Code);
    if (!Meta.empty()) {
      ojson meta = ojson::object();
      for (const auto& [k, v] : Meta) meta[util::ValidUtf8(k)] = util::ValidUtf8(v);
      j["meta"] = std::move(meta);
    }
    if (!Reason.empty()) j["reason"] = util::ValidUtf8(Reason);
    if (Chain) {
      ojson chain = ojson::array();
      for (const auto& c : *Chain) chain.push_back(util::ValidUtf8(c));
      j["chain"] = std::move(chain);
    } else {
      j["chain"] = nullptr;
    }
    j["trace_id"] = util::ValidUtf8(TraceID);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

// A JSON null succeeds and leaves the record as it was. An object that reads well replaces all
// five fields, so an absent key clears its field.
quor::Err Error::UnmarshalJSON(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return quor::MakeError("invalid JSON");
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return quor::MakeError("json: cannot unmarshal " + std::string(j.type_name()) + " into Error");
  // Filled aside and moved over only after the last field has been read, so a wrong type leaves
  // this record untouched.
  Error e;
  bool present = false;
  if (!ReadText(j, "code", &e.Code) || !ReadMeta(j, &e.Meta) || !ReadText(j, "reason", &e.Reason) ||
      !ReadChain(j, &e.Chain, &present) || !ReadText(j, "trace_id", &e.TraceID))
    return quor::MakeError("json: a field of Error has the wrong type");
  Code = std::move(e.Code);
  Meta = std::move(e.Meta);
  Reason = std::move(e.Reason);
  Chain = std::move(e.Chain);
  TraceID = std::move(e.TraceID);
  return nullptr;
}

Option WithReason(std::string reason) {
  return [reason = std::move(reason)](Error& e) { e.Reason = reason; };
}

Option WithMeta(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Error& e) { e.Meta[key] = value; };
}

std::string CodeOf(const quor::Err& err) {
  if (auto rec = err.As<Error>()) return rec->Code;
  return {};
}

quor::Result<std::shared_ptr<Instance>> Register(std::string service) {
  if (!ValidServiceName(service)) return quor::MakeError("errors: invalid service name " + util::Quote(service));
  // The constructor is private and open to Register as a friend, which make_shared is not, hence
  // the plain new.
  return std::shared_ptr<Instance>(new Instance(std::move(service)));
}

ErrorPtr Instance::New(std::string code, const std::vector<Option>& options) const {
  auto e = std::make_shared<Error>();
  e->Code = code;
  e->Chain = std::vector<std::string>{service_};
  for (const auto& opt : options) opt(*e);
  // Set after the options, so an option cannot replace the trace id; the chain, set before them,
  // can still be changed by one.
  e->TraceID = NewTraceID();
  // A bad code does not fail the call: "shared.auth" has two segments instead of three, so the
  // record becomes an internal one and the given code moves to Meta and Reason. A reason set by an
  // option is kept behind the new text.
  if (!ValidCode(code)) {
    std::string given_reason = e->Reason;
    e->Code = "shared.system.internal";
    e->Meta["invalid_code"] = code;
    e->Reason = util::Sprintf("invalid error code %q", code);
    if (!given_reason.empty()) e->Reason += ": " + given_reason;
  }
  LogEvent(e, true);
  return e;
}

void Instance::Adopt(Error& e) const {
  if (e.Code.empty()) e.Code = "shared.system.internal";
  if (!e.Chain) e.Chain.emplace();
  // Compares just the last entry: ["a", "b"] adopted by "a" becomes ["a", "b", "a"], which keeps
  // the route of a returning record. The test for an empty chain must come first, because back()
  // needs an entry.
  if (e.Chain->empty() || e.Chain->back() != service_) e.Chain->push_back(service_);
  if (e.TraceID.empty()) e.TraceID = NewTraceID();
}

// Returns the held record itself and not a copy, so other holders see what Adopt changes. Text
// added by wrapping errors is not carried over.
ErrorPtr Instance::FromError(const quor::Err& err) const {
  if (!err) return nullptr;
  if (auto rec = err.As<Error>()) {
    Adopt(*rec);
    LogEvent(rec, false);
    return rec;
  }
  return FromErrorString(err.Text());
}

ErrorPtr Instance::FromErrorString(std::string_view text) const {
  if (auto rec = Parse(text)) {
    Adopt(*rec);
    LogEvent(rec, false);
    return rec;
  }
  auto e = std::make_shared<Error>();
  e->Code = "shared.system.internal";
  e->Reason = std::string(text);
  e->Chain = std::vector<std::string>{service_};
  e->TraceID = NewTraceID();
  LogEvent(e, true);
  return e;
}

ErrorPtr Parse(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '{') return nullptr;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  // First look only at the three keys that mark a record.
  std::string code, trace;
  std::optional<std::vector<std::string>> chain;
  bool has_code = false, has_chain = false, has_trace = false;
  if (!ReadText(j, "code", &code, &has_code) || !ReadChain(j, &chain, &has_chain) ||
      !ReadText(j, "trace_id", &trace, &has_trace))
    return nullptr;
  // One present key is enough: {"chain":[]} is a record, whereas {"other":1} is not, and
  // FromErrorString then keeps it as the reason.
  if (!has_code && !has_chain && !has_trace) return nullptr;
  auto e = std::make_shared<Error>();
  // A true result is an error here: meta and reason were not looked at above and may still have a
  // wrong type.
  if (e->UnmarshalJSON(text)) return nullptr;
  return e;
}

Instance& Instance::SetDefaultLogger(LogFunc err, LogFunc stack) {
  util::WriterLock lock(mu_);
  default_ = {std::move(err), std::move(stack)};
  return *this;
}

Instance& Instance::SetLogger(std::string pattern, LogFunc err, LogFunc stack) {
  util::WriterLock lock(mu_);
  Loggers lg{std::move(err), std::move(stack)};
  // The star is cut off and the rest kept as a plain prefix: "shared.*" is stored as "shared.",
  // and "*" as an empty prefix that fits every code. A known prefix is replaced in place, so none
  // is stored twice.
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.pop_back();
    for (auto& w : wildcard_) {
      if (w.first == pattern) {
        w.second = std::move(lg);
        return *this;
      }
    }
    wildcard_.emplace_back(std::move(pattern), std::move(lg));
    return *this;
  }
  if (!exact_) exact_.emplace();
  (*exact_)[pattern] = std::move(lg);
  return *this;
}

Instance::Loggers Instance::Resolve(const std::string& code) const {
  // An exact entry wins even if its functions are null, which silences that code instead of
  // passing it on to a wildcard.
  if (exact_) {
    auto it = exact_->find(code);
    if (it != exact_->end()) return it->second;
  }
  const Loggers* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, lg] : wildcard_) {
    if (code.compare(0, prefix.size(), prefix) != 0) continue;
    // The null test lets the empty prefix match, since its length 0 is not greater than the
    // initial best_len of 0.
    if (!best || prefix.size() > best_len) {
      best = &lg;
      best_len = prefix.size();
    }
  }
  return best ? *best : default_;
}

void Instance::LogEvent(const ErrorPtr& e, bool origin) const {
  Loggers lg;
  {
    // The functions are copied under the lock and called after it is released, so a log function
    // may itself call SetLogger without blocking on mu_.
    util::ReaderLock lock(mu_);
    lg = Resolve(e->Code);
  }
  if (lg.err) lg.err({std::any(e)});
  if (origin && lg.stack) lg.stack({std::any(StackText())});
}

// The index is the gRPC status number, so the order of the names must not change. A number outside
// 0 to 16 is written out, as in "Code(17)".
std::string StatusCodeName(int code) {
  static const char* names[] = {"OK",       "Canceled",          "Unknown",          "InvalidArgument",
                                "DeadlineExceeded", "NotFound", "AlreadyExists",    "PermissionDenied",
                                "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
                                "Unauthenticated"};
  if (code >= 0 && code < 17) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string StatusError::Message() const {
  return "rpc error: code = " + StatusCodeName(code_) + " desc = " + message_;
}

}  // namespace torvane::errors
