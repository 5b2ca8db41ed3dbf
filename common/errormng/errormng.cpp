/*
 * Turns errors of several shapes into one kind of record that carries a string code. Normalize and
 * FromWire take an error, choose the text to read from it, and try that text first as a JSON
 * message with an old numeric code, then against two fixed phrases; whatever matches neither goes
 * to the registered factory. Numeric codes are translated through a constant table checked at
 * compile time and indexed on first use. The factory and the index are the only shared state, and
 * both are built once, on demand.
 */
#include "common/errormng/errormng.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "errors/status.hpp"

namespace torvane::errormng {
namespace {

struct Legacy {
  long long number;
  const char* code;
};

// Several numbers may share one code, so the mapping can't be reversed: 10001, 10004 and 900100
// all give shared.system.internal.
constexpr Legacy kLegacy[] = {
    {10001, "shared.system.internal"},
    {10002, "shared.request.param_invalid"},
    {10003, "shared.auth.permission_denied"},
    {10004, "shared.system.internal"},
    {10101, "shared.auth.access_token_invalid"},
    {10102, "shared.auth.access_token_expired"},
    {10103, "torvane.account.email_already_used"},
    {10104, "torvane.account.email_not_bound"},
    {10105, "shared.auth.mfa.needed"},
    {10201, "torvane.device_group.already_exists"},
    {10202, "torvane.device_group.not_found"},
    {10203, "torvane.device_group.limit_reached"},
    {10204, "torvane.device.type_conflict"},
    {10205, "torvane.device_group.name_invalid"},
    {10206, "shared.resource.not_found"},
    {10301, "torvane.node.no_torvane"},
    {10302, "torvane.node.delete_not_allowed"},
    {10401, "shared.resource.not_found"},
    {10501, "torvane.log_parser.invalid_parameter"},
    {10502, "torvane.log_parser.invalid_parameter"},
    {10503, "torvane.log_parser.invalid_parameter"},
    {10504, "torvane.log_parser.invalid_parameter"},
    {10505, "torvane.log_parser.invalid_parameter"},
    {10506, "torvane.log_parser.invalid_parameter"},
    {10507, "torvane.log_parser.running"},
    {10508, "torvane.log_parser.same_log_path"},
    {10509, "torvane.log_parser.device_in_use"},
    {10510, "torvane.log_parser.creation_failed"},
    {10511, "torvane.log_parser.start_failed"},
    {10512, "torvane.log_parser.not_found"},
    {10513, "torvane.log_parser.already_exists"},
    {10601, "torvane.scanner.invalid_parameter"},
    {10602, "torvane.scanner.invalid_risk_level"},
    {10603, "torvane.scanner.invalid_operate"},
    {10604, "torvane.scanner.invalid_path_type"},
    {10605, "torvane.scanner.invalid_property"},
    {900100, "shared.system.internal"},
    {900101, "shared.system.unavailable"},
    {900200, "shared.resource.not_found"},
    {900201, "torvane.device.name_already_used"},
    {900202, "shared.resource.not_found"},
    {900203, "torvane.device.state_invalid"},
    {900204, "torvane.device.type_conflict"},
    {900300, "torvane.device_group.not_found"},
    {900301, "torvane.device_group.already_exists"},
    {900302, "torvane.device_group.limit_reached"},
    {900400, "torvane.log_parser.invalid_parameter"},
    {900401, "torvane.log_parser.creation_failed"},
    {900402, "torvane.log_parser.start_failed"},
    {900403, "torvane.log_parser.not_found"},
    {900404, "torvane.log_parser.already_exists"},
    {900405, "torvane.log_parser.app_log_name_taken"},
    {900406, "torvane.log_parser.log_path_taken"},
    {900500, "torvane.log_template.invalid_operator"},
    {900501, "torvane.log_template.invalid_time"},
    {900502, "torvane.log_template.invalid_id"},
    {900600, "torvane.scanner.invalid_parameter"},
    {900601, "torvane.scanner.creation_failed"},
    {900602, "torvane.scanner.invalid_property"},
    {900603, "torvane.scanner.invalid_operate"},
    {900604, "torvane.scanner.invalid_risk_level"},
    {900605, "torvane.scanner.invalid_path_type"},
    {900606, "torvane.scanner.name_already_used"},
    {900700, "shared.query.page_too_large"},
    {900800, "torvane.log_header.already_exists"},
};

// Runs at compile time, so a malformed code in the table stops the build instead of surfacing when
// an old error arrives.
constexpr bool AllLegacyCodesValid() {
  for (const auto& l : kLegacy)
    if (!errors::ValidCode(l.code)) return false;
  return true;
}
// Counts rows, not distinct numbers; adding or removing a row means changing this figure too.
static_assert(std::size(kLegacy) == 65);
static_assert(AllLegacyCodesValid());

// The map is allocated once and never freed, so lookups still work while other statics are being
// destroyed. With a repeated number, emplace would keep the first row and drop the later one.
const std::unordered_map<long long, std::string>& CodeStrings() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<long long, std::string>();
    for (const auto& l : kLegacy) t->emplace(l.number, l.code);
    return t;
  }();
  return *table;
}

// The two platform texts with fixed codes; matched whole and case-sensitively.
const char* KnownSharedFromText(const std::string& text) {
  if (text == "account does not exist") return "shared.account.not_found";
  if (text == "new password cannot be the same as old password") return "shared.auth.password_reused";
  return nullptr;
}

// An optional integer member: absent or null is 0; any other kind fails.
bool ReadInt(const nlohmann::json& j, const char* key, long long* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // JSON integers without a minus sign are held as unsigned; one above the signed maximum is
    // refused here, since the conversion below would change its value.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > 0x7fffffffffffffffULL) return false;
    *out = it->get<long long>();
    return true;
  }
  return false;
}

// Same contract as ReadInt: absent or null succeeds and leaves *out as the caller set it, so
// callers must initialise it.
bool ReadText(const nlohmann::json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Checks the shape only and hands nothing back: the list's contents don't reach the record. Null
// elements are accepted beside strings.
bool ReadTextList(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it)
    if (!v.is_null() && !v.is_string()) return false;
  return true;
}

// Steps shared by Normalize and FromWire after their first checks.
ErrorPtr FromText(const quor::Err* err, const std::string& text) {
  // The order matters: the factory accepts any text, so the specific forms must be tried before
  // it. A null err means that only the text may be used.
  if (auto rec = TryLegacyMessage(text)) return rec;
  if (const char* code = KnownSharedFromText(text)) return NewRecord(code, {WithReason(text)});
  if (err) return Factory().FromError(*err);
  return Factory().FromErrorString(text);
}

}  // namespace

// Registration happens at the first call, and the static pointer keeps the instance alive for the
// references handed out.
const errors::Instance& Factory() {
  static const std::shared_ptr<errors::Instance> eh = errors::Register(kServiceName).value();
  return *eh;
}

ErrorPtr NewRecord(std::string code, const std::vector<Option>& options) {
  return Factory().New(std::move(code), options);
}

quor::Err NewError(std::string code, const std::vector<Option>& options) {
  return quor::Err(NewRecord(std::move(code), options));
}

// An empty result means the number is unknown; no row of the table has an empty code.
std::string LegacyCode(long long number) {
  auto it = CodeStrings().find(number);
  return it == CodeStrings().end() ? std::string() : it->second;
}

size_t LegacyTableSize() { return CodeStrings().size(); }

// Returns null whenever the text is not an old-style message, which tells FromText to go on to its
// next step.
ErrorPtr TryLegacyMessage(std::string_view raw) {
  const char* ws = " \t\n\r\v\f";
  auto b = raw.find_first_not_of(ws);
  if (b == std::string_view::npos) return nullptr;
  auto text = raw.substr(b, raw.find_last_not_of(ws) - b + 1);
  // With exceptions turned off, ordinary non-JSON text yields a discarded value, so plain messages
  // pass through here without a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return nullptr;
  if (j.is_null()) return nullptr;
  long long code = 0, code_sn = 0;
  std::string msg, msg_sn, reason, reason_sn;
  // One member of the wrong kind rejects the whole message, even if its code is usable:
  // {"errorCode":10302,"errorMsg":5} returns null.
  if (!ReadInt(j, "errorCode", &code) || !ReadInt(j, "error_code", &code_sn) || !ReadText(j, "errorMsg", &msg) ||
      !ReadText(j, "error_msg", &msg_sn) || !ReadText(j, "errorReason", &reason) ||
      !ReadText(j, "error_reason", &reason_sn) || !ReadTextList(j, "parameters"))
    return nullptr;
  // The camel-case code wins unless it is zero or absent: {"errorCode":0,"error_code":10302} gives
  // 10302, hence torvane.node.delete_not_allowed.
  long long number = code != 0 ? code : code_sn;
  if (number == 0) return nullptr;
  std::string mapped = LegacyCode(number);
  // An unlisted nonzero number still counts as an old-style message, so its reason text is kept
  // under a general code.
  if (mapped.empty()) mapped = "shared.system.internal";
  std::string why;
  // The first non-empty text wins, and either spelling of the reason goes before either message.
  // If all four are empty, the record gets an empty reason.
  for (const std::string* s : {&reason, &reason_sn, &msg, &msg_sn}) {
    if (!s->empty()) {
      why = *s;
      break;
    }
  }
  return NewRecord(mapped, {WithReason(why)});
}

ErrorPtr Normalize(const quor::Err& err) {
  if (!err) return nullptr;
  // An error that already links to a record gives back that same record, so its code and details
  // are not derived again from text.
  if (auto rec = std::dynamic_pointer_cast<errors::Error>(err.Link())) return rec;
  return FromText(&err, err.Text());
}

ErrorPtr FromWire(const quor::Err& err) {
  if (!err) return nullptr;
  if (auto st = err.As<errors::StatusError>()) {
    // A wrapped status is read through the whole text of the outer error.
    std::string message = st == err.Link() ? st->message() : err.Text();
    // Passing null keeps the status object out of the result: unmatched text goes to
    // FromErrorString with the message chosen above, not to FromError.
    return FromText(nullptr, message);
  }
  return FromText(&err, err.Text());
}

}  // namespace torvane::errormng
