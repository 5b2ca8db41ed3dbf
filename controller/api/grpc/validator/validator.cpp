/*
 * Compiles the `buf.validate` rules found in a message type's descriptor into a `Plan`, then walks
 * messages against that plan and collects violations as data. Compiling happens once per type
 * under the factory's lock: `BuildLocked` reads each field through `CompileRules` and recurses
 * into the message types it reaches. `Validate` fetches the plan, returns its compile error if it
 * has one, and otherwise lets a `Walker` visit the planned fields by reflection. A rule that
 * cannot be honoured therefore surfaces as an error of the type, apart from the violations of a
 * message.
 */
#include "controller/api/grpc/validator/validator.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>

#include <google/protobuf/unknown_field_set.h>

#include "buf/validate/validate.pb.h"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::validate {

namespace pb = google::protobuf;

namespace {

// The published rule ids and violation texts, one row per rule.
enum class Rule {
  // Not stored as a `Check`: `CompileRules` keeps it in `FieldPlan::required`, because it is
  // decided before the other rules are looked at.
  kRequired,
  kStringMinLen,
  kStringMaxLen,
  kStringIn,
  kStringEmail,
  // Never compiled into a plan. `CheckString` reports it in place of `kStringEmail` when the value
  // is empty.
  kStringEmailEmpty,
  kInt32Gte,
  kInt32Lte,
  kInt32GteLte,
  kEnumDefinedOnly,
  kRepeatedMinItems,
};

// Formats with placeholders are filled in once, when the plan is built. Those without are used as
// they stand and do not go through `Sprintf`.
struct RuleText {
  Rule rule;
  const char* id;
  const char* format;
};

constexpr RuleText kRuleTexts[] = {
    {Rule::kRequired, "required", "value is required"},
    {Rule::kStringMinLen, "string.min_len", "must be at least %d characters"},
    {Rule::kStringMaxLen, "string.max_len", "must be at most %d characters"},
    {Rule::kStringIn, "string.in", "must be in list [%s]"},
    {Rule::kStringEmail, "string.email", "must be a valid email address"},
    {Rule::kStringEmailEmpty, "string.email_empty", "value is empty, which is not a valid email address"},
    {Rule::kInt32Gte, "int32.gte", "must be greater than or equal to %d"},
    {Rule::kInt32Lte, "int32.lte", "must be less than or equal to %d"},
    {Rule::kInt32GteLte, "int32.gte_lte", "must be greater than or equal to %d and less than or equal to %d"},
    {Rule::kEnumDefinedOnly, "enum.defined_only", "value must be one of the defined enum values"},
    {Rule::kRepeatedMinItems, "repeated.min_items", "must contain at least %d item(s)"},
};

constexpr const RuleText& TextOf(Rule r) { return kRuleTexts[static_cast<int>(r)]; }
// `TextOf` indexes by enum value without searching, so a row out of order would pair a rule with
// another rule's id and text. This stops the build instead.
static_assert([] {
  for (int i = 0; i < static_cast<int>(std::size(kRuleTexts)); ++i) {
    if (static_cast<int>(kRuleTexts[i].rule) != i) return false;
  }
  return true;
}());

// The published definition of a valid address is the HTML5 "valid e-mail
// address" pattern:
//   ^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?
//   (?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$
// Matched by hand rather than with RE2: the same language in one pass, at a
// fraction of a regex call, which keeps validation cheaper than decoding the
// request. The test checks it against the pattern itself.
//
// The pattern's character classes: bit 1 letters and digits, bit 2 what the
// part before the "@" may hold.
constexpr std::array<unsigned char, 256> kEmailClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Letters and digits get both bits (1 + 2 = 3), since they may stand on either side of the
    // "@". The punctuation added below gets only bit 2.
    t[c] = alnum ? 3 : 0;
  }
  for (char c : std::string_view(".!#$%&'*+/=?^_`{|}~-")) t[static_cast<unsigned char>(c)] |= 2;
  return t;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where `char` is signed. Their
// class is 0, so non-ASCII text fails on both sides of the "@".
bool IsAlnum(char c) { return kEmailClasses[static_cast<unsigned char>(c)] & 1; }
bool IsLocalChar(char c) { return kEmailClasses[static_cast<unsigned char>(c)] & 2; }

}  // namespace

bool IsEmailAddress(std::string_view s) {
  // Splitting at the first "@" is enough, because a second one lands in a label and is refused
  // there: "a@b@c" gives the label "b@c", whose middle character is neither alphanumeric nor a
  // hyphen.
  const size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  for (size_t i = 0; i < at; ++i) {
    if (!IsLocalChar(s[i])) return false;
  }
  // One or more labels of 1 to 63 letters, digits and hyphens, separated by
  // dots, each beginning and ending with a letter or digit.
  size_t start = at + 1;
  while (true) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const size_t len = end - start;
    // This must come before the reads of `s[start]` and `s[end - 1]`, which need a label of at
    // least one character. It catches "a@", "a@b..c" and "a@b.", where the label after the last
    // dot has start = end = 4.
    if (len < 1 || len > 63) return false;
    if (!IsAlnum(s[start]) || !IsAlnum(s[end - 1])) return false;
    for (size_t i = start + 1; i + 1 < end; ++i) {
      if (!IsAlnum(s[i]) && s[i] != '-') return false;
    }
    // The last label ends the address. No dot is needed, so "a@localhost" is valid.
    if (end == s.size()) return true;
    start = end + 1;
  }
}

namespace {

// The rule fields this validator implements; a set field outside it makes
// compiling fail, so extending validate.proto without the code here is caught.
const std::set<std::string>& KnownRuleFields() {
  static const std::set<std::string> known = {
      "buf.validate.FieldRules.required",   "buf.validate.FieldRules.int32",
      "buf.validate.FieldRules.string",     "buf.validate.FieldRules.enum",
      "buf.validate.FieldRules.repeated",   "buf.validate.Int32Rules.gte",
      "buf.validate.Int32Rules.lte",        "buf.validate.StringRules.min_len",
      "buf.validate.StringRules.max_len",   "buf.validate.StringRules.in",
      "buf.validate.StringRules.email",     "buf.validate.EnumRules.defined_only",
      "buf.validate.RepeatedRules.min_items",
  };
  return known;
}

// Finds a rule this validator does not implement, anywhere in `rules`.
quor::Err FindUnknownRule(const pb::Message& rules, const pb::FieldDescriptor* field) {
  const pb::Reflection* refl = rules.GetReflection();
  const pb::UnknownFieldSet& unknown = refl->GetUnknownFields(rules);
  // A rule number that the linked validate.proto does not define is kept by protobuf as an unknown
  // field. It would not appear in `ListFields`, so it has to be looked for separately.
  if (unknown.field_count() > 0) {
    return util::Errorf("field %s: unsupported validation rule: field %d of %s", field->full_name(),
                        unknown.field(0).number(), rules.GetDescriptor()->full_name());
  }
  std::vector<const pb::FieldDescriptor*> set;
  refl->ListFields(rules, &set);
  for (const pb::FieldDescriptor* f : set) {
    if (!KnownRuleFields().count(f->full_name())) {
      return util::Errorf("field %s: unsupported validation rule %s", field->full_name(), f->full_name());
    }
    // Steps into set rule messages, for example from `FieldRules.string` to `StringRules.min_len`,
    // so that each level is held against the known list.
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      if (quor::Err err = FindUnknownRule(refl->GetMessage(rules, f), field)) return err;
    }
  }
  return nullptr;
}

}  // namespace

// One check of one field, with its violation text made when the plan is built.
struct Check {
  Rule rule = Rule::kRequired;
  uint64_t count = 0;  // min_len, max_len, min_items
  int32_t low = 0, high = 0;
  std::vector<std::string> in;
  std::string message;
};

struct FieldPlan {
  const pb::FieldDescriptor* field = nullptr;
  // Facts of the field, read once: descriptor accessors are not free.
  pb::FieldDescriptor::CppType cpp_type = pb::FieldDescriptor::CPPTYPE_INT32;
  bool repeated = false;
  bool map = false;
  // Tells whether unset can be told from the zero value. With presence, an unset field skips its
  // checks.
  bool presence = false;
  bool required = false;
  std::vector<Check> checks;     // in the order of the rule fields' numbers
  // Borrowed from the factory's map, which owns all plans. Null when there is nothing to check
  // inside the value.
  const Plan* nested = nullptr;  // the message type to walk into: the field's, an element's, a map value's
};

struct Plan {
  std::vector<FieldPlan> fields;  // only fields with something to check, in declaration order
  quor::Err error;                // the rules of the type cannot be compiled
  // True while `BuildLocked` is filling `fields`. It lets a recursive visit tell a plan that is
  // empty so far from one that is finished and has no rules.
  bool building = false;
};

namespace {

Check MakeCheck(Rule rule, std::string message) {
  Check c;
  c.rule = rule;
  c.message = std::move(message);
  return c;
}

quor::Err Mismatch(const pb::FieldDescriptor* field, const char* rules) {
  return util::Errorf("field %s: %s rules do not apply to a %s%s field", field->full_name(), rules,
                      field->is_repeated() ? "repeated " : "", field->type_name());
}

// Reads the rules of one field into `fp`.
quor::Err CompileRules(const pb::FieldDescriptor* field, FieldPlan* fp) {
  const pb::FieldOptions& options = field->options();
  if (!options.HasExtension(buf::validate::field)) return nullptr;
  const buf::validate::FieldRules& rules = options.GetExtension(buf::validate::field);
  // Done before any rule is read, since the branches below look only at the rules they know and
  // would silently pass over another.
  if (quor::Err err = FindUnknownRule(rules, field)) return err;

  const bool singular = !field->is_repeated();
  fp->required = rules.required();
  if (rules.has_string()) {
    // The declared type must match exactly, not just the C++ type: a bytes field also has the C++
    // type string, but is refused here.
    if (!singular || field->type() != pb::FieldDescriptor::TYPE_STRING) return Mismatch(field, "string");
    const buf::validate::StringRules& s = rules.string();
    if (s.has_min_len()) {
      Check c = MakeCheck(Rule::kStringMinLen, util::Sprintf(TextOf(Rule::kStringMinLen).format, s.min_len()));
      c.count = s.min_len();
      fp->checks.push_back(std::move(c));
    }
    if (s.has_max_len()) {
      Check c = MakeCheck(Rule::kStringMaxLen, util::Sprintf(TextOf(Rule::kStringMaxLen).format, s.max_len()));
      c.count = s.max_len();
      fp->checks.push_back(std::move(c));
    }
    // An empty list adds no check, so it does not mean that every value is refused.
    if (s.in_size() > 0) {
      std::string list;
      for (const std::string& v : s.in()) list += (list.empty() ? "" : ", ") + v;
      Check c = MakeCheck(Rule::kStringIn, util::Sprintf(TextOf(Rule::kStringIn).format, list));
      c.in.assign(s.in().begin(), s.in().end());
      fp->checks.push_back(std::move(c));
    }
    if (s.email()) {
      fp->checks.push_back(MakeCheck(Rule::kStringEmail, TextOf(Rule::kStringEmail).format));
    }
  } else if (rules.has_int32()) {
    // For the same reason sint32 and sfixed32 fields are refused, although they too are read as
    // int32.
    if (!singular || field->type() != pb::FieldDescriptor::TYPE_INT32) return Mismatch(field, "int32");
    const buf::validate::Int32Rules& r = rules.int32();
    if (r.has_gte() && r.has_lte()) {
      // Bounds in reverse order ask for values outside a range, which is not implemented. For
      // example gte 10 with lte 5 makes the type fail with "outside [5, 10]". Equal bounds pass
      // and allow exactly one value.
      if (r.gte() > r.lte()) {
        return util::Errorf("field %s: unsupported validation rule: int32 range outside [%d, %d]",
                            field->full_name(), r.lte(), r.gte());
      }
      // Both bounds become a single check, so a value out of range gives one violation, not one
      // per side.
      Check c = MakeCheck(Rule::kInt32GteLte, util::Sprintf(TextOf(Rule::kInt32GteLte).format, r.gte(), r.lte()));
      c.low = r.gte();
      c.high = r.lte();
      fp->checks.push_back(std::move(c));
    } else if (r.has_gte()) {
      Check c = MakeCheck(Rule::kInt32Gte, util::Sprintf(TextOf(Rule::kInt32Gte).format, r.gte()));
      c.low = r.gte();
      fp->checks.push_back(std::move(c));
    } else if (r.has_lte()) {
      Check c = MakeCheck(Rule::kInt32Lte, util::Sprintf(TextOf(Rule::kInt32Lte).format, r.lte()));
      c.high = r.lte();
      fp->checks.push_back(std::move(c));
    }
  } else if (rules.has_enum_()) {
    if (!singular || field->type() != pb::FieldDescriptor::TYPE_ENUM) return Mismatch(field, "enum");
    if (rules.enum_().defined_only()) {
      fp->checks.push_back(MakeCheck(Rule::kEnumDefinedOnly, TextOf(Rule::kEnumDefinedOnly).format));
    }
  } else if (rules.has_repeated()) {
    // A map field also counts as repeated in its descriptor, so it has to be excluded by name.
    if (singular || field->is_map()) return Mismatch(field, "repeated");
    if (rules.repeated().has_min_items()) {
      const uint64_t n = rules.repeated().min_items();
      Check c = MakeCheck(Rule::kRepeatedMinItems, util::Sprintf(TextOf(Rule::kRepeatedMinItems).format, n));
      c.count = n;
      fp->checks.push_back(std::move(c));
    }
  }
  return nullptr;
}

// The message type whose fields are checked inside this field's values.
const pb::Descriptor* WalkedType(const pb::FieldDescriptor* field) {
  if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
  if (field->is_map()) {
    const pb::FieldDescriptor* value = field->message_type()->map_value();
    return value->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE ? value->message_type() : nullptr;
  }
  return field->message_type();
}

// Holds the state of one validation: the output list, which the caller owns, and the path to the
// message being visited. `Walk` and `Descend` call each other down the message tree, so the depth
// follows the data, and a recursive type ends where the message does.
class Walker {
 public:
  explicit Walker(Violations* out) : out_(out) {}

  void Walk(const Plan& plan, const pb::Message& message) {
    const pb::Reflection* refl = message.GetReflection();
    for (const FieldPlan& fp : plan.fields) {
      const pb::FieldDescriptor* f = fp.field;
      // Lists and maps go first, because the presence test below uses `HasField`, which protobuf
      // allows only on singular fields.
      if (fp.repeated) {
        WalkRepeated(fp, message, refl);
        continue;
      }
      if (fp.required || fp.presence) {
        // For a field without presence, "set" means "not its zero value".
        const bool set = refl->HasField(message, f);
        if (fp.required && !set) {
          Add(f, TextOf(Rule::kRequired).id, TextOf(Rule::kRequired).format);
          // A missing required field gets just this violation. Its other rules would only complain
          // about the zero value.
          continue;
        }
        // Also keeps an unset message field from being walked, since `GetMessage` would return the
        // type's default instance and its fields would be reported as broken.
        if (!set) continue;
      }
      switch (fp.cpp_type) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          if (fp.nested != nullptr) Descend(*fp.nested, refl->GetMessage(message, f), f->name(), "");
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          // Needed by `GetStringReference` as storage in case the field is not held as a plain
          // string. The reference may point at it, so it has to live until the check is done.
          std::string scratch;
          CheckString(fp, refl->GetStringReference(message, f, &scratch));
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT32:
          CheckInt32(fp, refl->GetInt32(message, f));
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM:
          CheckEnum(fp, refl->GetEnumValue(message, f));
          break;
        // Other types can carry no rule but `required`, which was settled above.
        default:
          break;
      }
    }
  }

 private:
  void WalkRepeated(const FieldPlan& fp, const pb::Message& message, const pb::Reflection* refl) {
    const pb::FieldDescriptor* f = fp.field;
    const int n = refl->FieldSize(message, f);
    if (fp.required && n == 0) {
      Add(f, TextOf(Rule::kRequired).id, TextOf(Rule::kRequired).format);
      // Returns so that an empty list which is both required and has `min_items` is reported once.
      return;
    }
    for (const Check& c : fp.checks) {
      if (c.rule == Rule::kRepeatedMinItems && static_cast<uint64_t>(n) < c.count) Add(f, c);
    }
    if (fp.nested == nullptr) return;
    if (fp.map) {
      WalkMap(fp, message, refl, n);
      return;
    }
    for (int i = 0; i < n; ++i) {
      // The subscript is the zero-based position, as in "parsers[0]".
      Descend(*fp.nested, refl->GetRepeatedMessage(message, f, i), f->name(), "[" + std::to_string(i) + "]");
    }
  }

  // Map entries come in no fixed order; they are checked in the order of their keys.
  void WalkMap(const FieldPlan& fp, const pb::Message& message, const pb::Reflection* refl, int n) {
    // A sortable copy of the key beside a pointer to the entry. All keys of a map share one type,
    // so only one of the three key members varies and the other two compare equal.
    struct Entry {
      std::string text_key;
      int64_t signed_key = 0;
      uint64_t unsigned_key = 0;
      const pb::Message* entry;
    };
    std::vector<Entry> entries;
    entries.reserve(n);
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = refl->GetRepeatedMessage(message, fp.field, i);
      const pb::Reflection* er = entry.GetReflection();
      const pb::FieldDescriptor* key = entry.GetDescriptor()->map_key();
      Entry e{"", 0, 0, &entry};
      switch (key->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING: e.text_key = er->GetString(entry, key); break;
        case pb::FieldDescriptor::CPPTYPE_INT32: e.signed_key = er->GetInt32(entry, key); break;
        case pb::FieldDescriptor::CPPTYPE_INT64: e.signed_key = er->GetInt64(entry, key); break;
        case pb::FieldDescriptor::CPPTYPE_UINT32: e.unsigned_key = er->GetUInt32(entry, key); break;
        case pb::FieldDescriptor::CPPTYPE_UINT64: e.unsigned_key = er->GetUInt64(entry, key); break;
        // False becomes 0 and true 1, so the false entry is checked first.
        case pb::FieldDescriptor::CPPTYPE_BOOL: e.unsigned_key = er->GetBool(entry, key); break;
        default: break;
      }
      entries.push_back(std::move(e));
    }
    // Integer keys sort as numbers, so 9 comes before 10, while string keys sort by their bytes,
    // so "10" comes before "9". Fixed ordering gives the same message the same violations in the
    // same sequence each time.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.text_key, a.signed_key, a.unsigned_key) < std::tie(b.text_key, b.signed_key, b.unsigned_key);
    });
    for (const Entry& e : entries) {
      // An entry without its value holds an empty message, which is checked as one.
      const pb::Message& value = e.entry->GetReflection()->GetMessage(*e.entry, e.entry->GetDescriptor()->map_value());
      Descend(*fp.nested, value, fp.field->name(), "[" + KeyText(*e.entry) + "]");
    }
  }

  // The key as it appears between the brackets of a path. Strings are quoted, which sets the key
  // "1" apart from the number 1.
  static std::string KeyText(const pb::Message& entry) {
    const pb::Reflection* r = entry.GetReflection();
    const pb::FieldDescriptor* key = entry.GetDescriptor()->map_key();
    switch (key->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING:
        return util::Quote(r->GetString(entry, key));
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(r->GetInt32(entry, key));
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(r->GetInt64(entry, key));
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(r->GetUInt32(entry, key));
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(r->GetUInt64(entry, key));
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return r->GetBool(entry, key) ? "true" : "false";
      default:
        return "";
    }
  }

  void Descend(const Plan& plan, const pb::Message& message, const std::string& name,
               const std::string& subscript) {
    // The prefix is one shared buffer, extended on the way down and cut back on the way up.
    // Entering element 0 of `parsers` makes it "parsers[0].", a broken `status` is then reported
    // as "parsers[0].status", and the resize restores the caller's prefix for its next field.
    const size_t keep = prefix_.size();
    prefix_ += name;
    prefix_ += subscript;
    prefix_ += '.';
    Walk(plan, message);
    prefix_.resize(keep);
  }

  void CheckString(const FieldPlan& fp, const std::string& value) {
    // A code point takes 1 to 4 bytes, so the byte count often decides alone.
    size_t length = std::string::npos;  // counted once, on first need
    // Shared by the length checks, so a value with both a minimum and a maximum is counted at most
    // once. `npos` marks "not counted yet".
    auto code_points = [&] {
      if (length == std::string::npos) length = util::CodePointCount(value);
      return static_cast<uint64_t>(length);
    };
    const uint64_t bytes = value.size();
    for (const Check& c : fp.checks) {
      switch (c.rule) {
        case Rule::kStringMinLen:
          // Fewer bytes than `count` is certainly too short, and `count` times 4 bytes or more is
          // certainly long enough. Only between those is counting needed: with a minimum of 2, "é"
          // has 2 bytes, 2 / 4 = 0 is below 2, and the count of 1 breaks the rule.
          if (bytes < c.count || (bytes / 4 < c.count && code_points() < c.count)) Add(fp.field, c);
          break;
        case Rule::kStringMaxLen:
          // A value with no more bytes than the limit cannot have more characters than it, so
          // ordinary short ASCII text is never counted.
          if (bytes > c.count && code_points() > c.count) Add(fp.field, c);
          break;
        case Rule::kStringIn: {
          bool found = false;
          for (const std::string& v : c.in) found = found || v == value;
          if (!found) Add(fp.field, c);
          break;
        }
        case Rule::kStringEmail:
          // A field without presence that the sender left out arrives here as an empty string, so
          // `email` alone already makes such a field mandatory.
          if (value.empty()) {
            Add(fp.field, TextOf(Rule::kStringEmailEmpty).id, TextOf(Rule::kStringEmailEmpty).format);
          } else if (!IsEmailAddress(value)) {
            Add(fp.field, c);
          }
          break;
        default:
          break;
      }
    }
  }

  void CheckInt32(const FieldPlan& fp, int32_t value) {
    for (const Check& c : fp.checks) {
      const bool bad = (c.rule == Rule::kInt32Gte && value < c.low) ||
                       (c.rule == Rule::kInt32Lte && value > c.high) ||
                       (c.rule == Rule::kInt32GteLte && (value < c.low || value > c.high));
      if (bad) Add(fp.field, c);
    }
  }

  void CheckEnum(const FieldPlan& fp, int value) {
    for (const Check& c : fp.checks) {
      // The value is looked up by number, because open enums keep numbers that the schema does not
      // declare. Zero passes only if the enum declares it.
      if (c.rule == Rule::kEnumDefinedOnly && fp.field->enum_type()->FindValueByNumber(value) == nullptr) {
        Add(fp.field, c);
      }
    }
  }

  // The text was built with the plan, so reporting a violation only has to join the path.
  void Add(const pb::FieldDescriptor* field, const Check& c) { Add(field, TextOf(c.rule).id, c.message); }
  void Add(const pb::FieldDescriptor* field, const char* id, const std::string& message) {
    out_->push_back(Violation{prefix_ + field->name(), id, message});
  }

  Violations* out_;
  std::string prefix_;
};

}  // namespace

std::string FormatViolations(const Violations& violations) {
  if (violations.empty()) return "";
  // One violation stays on the heading's line; two or more go on lines of their own, each starting
  // with " - ".
  const bool several = violations.size() > 1;
  std::string text = several ? "validation errors:" : "validation error: ";
  for (const Violation& v : violations) {
    if (several) text += "\n - ";
    if (!v.field_path.empty()) {
      text += v.field_path;
      text += ": ";
    }
    text += v.message;
  }
  return text;
}

quor::Err ToError(Violations violations) {
  if (violations.empty()) return nullptr;
  return quor::Err(std::make_shared<ValidationError>(std::move(violations)));
}

quor::Result<Violations> Validator::Validate(const pb::Message& message) const {
  const Plan& plan = factory_->PlanFor(message.GetDescriptor());
  // Checked before the walk, because a plan with an error may lack the fields that failed to
  // compile. The caller gets an error here, not a list of violations.
  if (plan.error) return plan.error;
  Violations out;
  // A type with nothing to check at any depth has an empty plan and skips the walk.
  if (!plan.fields.empty()) Walker(&out).Walk(plan, message);
  return out;
}

// Both are defined here rather than in the header, because destroying the `unique_ptr<Plan>`
// values needs the full definition of `Plan`.
ValidatorFactory::ValidatorFactory() = default;
ValidatorFactory::~ValidatorFactory() = default;

// Building a plan also builds those it reaches, so one call per request type is enough. The error
// is kept in the plan, and later calls return it without compiling again.
quor::Err ValidatorFactory::Prepare(const pb::Descriptor* type) const { return PlanFor(type).error; }

const Plan& ValidatorFactory::PlanFor(const pb::Descriptor* type) const {
  {
    // The usual case: the plan exists and readers share the lock. The reference may be used after
    // the lock is released, since plans are not removed or changed by then.
    util::ReaderLock lock(mu_);
    auto it = plans_.find(type);
    if (it != plans_.end()) return *it->second;
  }
  // The reader lock cannot be upgraded, so it is dropped first. Another thread may build the same
  // plan in that gap, and `BuildLocked` therefore looks again.
  util::WriterLock lock(mu_);
  return BuildLocked(type);
}

const Plan& ValidatorFactory::BuildLocked(const pb::Descriptor* type) const {
  // Serves two cases: a plan finished by another thread meanwhile, and one met again during the
  // recursion, which may still be under construction.
  auto found = plans_.find(type);
  if (found != plans_.end()) return *found->second;
  // Entered into the map before its fields are read, so a type that contains itself finds this
  // entry instead of recursing forever. The recursion may add plans and rehash the map, but the
  // reference stays good because each `Plan` has its own heap allocation.
  Plan& plan = *plans_.emplace(type, std::make_unique<Plan>()).first->second;
  plan.building = true;
  for (int i = 0; i < type->field_count(); ++i) {
    FieldPlan fp;
    fp.field = type->field(i);
    fp.cpp_type = fp.field->cpp_type();
    fp.repeated = fp.field->is_repeated();
    fp.map = fp.field->is_map();
    fp.presence = fp.field->has_presence();
    if (quor::Err err = CompileRules(fp.field, &fp)) {
      // Only the first error is kept, in declaration order. The loop goes on, so the remaining
      // fields and the types they reach are still compiled.
      if (!plan.error) plan.error = err;
      continue;
    }
    if (const pb::Descriptor* walked = WalkedType(fp.field)) {
      const Plan& nested = BuildLocked(walked);
      // An error in a nested type fails the outer type as well, since its messages could not be
      // checked completely.
      if (nested.error && !plan.error) plan.error = nested.error;
      // A type still being built is on a cycle; keep the link, it may have rules.
      if (nested.building || !nested.fields.empty()) fp.nested = &nested;
    }
    // Fields with nothing to check are left out, so a walk costs only as much as the rules
    // require.
    if (fp.required || !fp.checks.empty() || fp.nested != nullptr) plan.fields.push_back(std::move(fp));
  }
  // From here on an empty `fields` means that the type has no rules, and outer types may drop
  // their link to it.
  plan.building = false;
  return plan;
}

}  // namespace torvane::validate
