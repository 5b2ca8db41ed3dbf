#include "controller/api/restful/grpc/jsoncodec.hpp"

#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::restful::codec {

namespace pb = google::protobuf;

namespace {

// What a JSON value stands for: the checks of duplicates and of JSON types
// follow the message's fields; values under keys it lacks are only parsed.
struct Ctx {
  enum Kind { kSkip, kMessage, kMap, kList, kScalar } kind = kSkip;
  const pb::Descriptor* message = nullptr;     // kMessage
  const pb::FieldDescriptor* field = nullptr;  // kMap, kList, kScalar
};

Ctx ValueCtx(const pb::FieldDescriptor* f) {
  if (f->is_map()) return {Ctx::kMap, nullptr, f};
  if (f->is_repeated()) return {Ctx::kList, nullptr, f};
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) return {Ctx::kMessage, f->message_type(), nullptr};
  return {Ctx::kScalar, nullptr, f};
}

// A list element or map value: one value of the field's type, never a list.
Ctx ElementCtx(const pb::FieldDescriptor* f) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) return {Ctx::kMessage, f->message_type(), nullptr};
  return {Ctx::kScalar, nullptr, f};
}

struct Frame {
  bool object;
  Ctx ctx;
  size_t unknown_begin = std::string_view::npos;  // the value of a key the message lacks
  std::vector<bool> seen_fields;          // kMessage: by field index
  std::unordered_set<std::string> keys;   // kMap
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at` of `s`.
bool Hex4(std::string_view s, size_t at, uint32_t* out) {
  if (at + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = Hex(s[at + i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// Reads the JSON string of `s` whose opening quote is at `p` and moves `p`
// past its closing quote, decoding it into `out` when given. Returns nullptr,
// or what is wrong with the string, with `p` where it is.
const char* ScanString(std::string_view s, size_t& p, std::string* out) {
  ++p;
  while (true) {
    size_t run = p;
    while (p < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    if (out) out->append(s.substr(run, p - run));
    if (p >= s.size()) return "unterminated string";
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      ++p;
      return nullptr;
    }
    if (c < 0x20) return "control character in string";
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = util::DecodeUtf8(s, p, &cp);
      if (n == 0) return "invalid UTF-8 in string";
      if (out) out->append(s.substr(p, n));
      p += n;
      continue;
    }
    // An escape.
    if (p + 1 >= s.size()) return "unterminated string";
    char e = s[p + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      default: break;
    }
    if (simple) {
      if (out) out->append(simple);
      p += 2;
      continue;
    }
    if (e != 'u') return "invalid escape in string";
    uint32_t cp;
    if (!Hex4(s, p + 2, &cp)) return "invalid escape in string";
    size_t len = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (p + 7 < s.size() && s[p + 6] == '\\' && s[p + 7] == 'u' && Hex4(s, p + 8, &lo) && lo >= 0xDC00 &&
          lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        len = 12;
      } else {
        return "lone surrogate in string";
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return "lone surrogate in string";
    }
    if (out) util::AppendUtf8(cp, out);
    p += len;
  }
}

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  quor::Err Run(const pb::Descriptor* type) {
    Ws();
    if (p_ >= s_.size()) return Fail("unexpected end of body");
    if (s_[p_] != '{') return Fail("the body is not a JSON object");
    if (quor::Err e = Value({Ctx::kMessage, type, nullptr}, false)) return e;
    while (!stack_.empty()) {
      if (quor::Err e = Step()) return e;
    }
    Ws();
    if (p_ != s_.size()) return Fail("text after the JSON object");
    return nullptr;
  }

 private:
  quor::Err Fail(std::string_view what) const {
    return quor::MakeError(util::Sprintf("%s at byte %d", std::string(what), static_cast<int64_t>(p_)));
  }

  void Ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  // Starts a value: scalars are read whole, containers pushed. The JSON type
  // must fit the field: null only for a field itself (it leaves the field
  // unset), never for a list element or a map value.
  quor::Err Value(Ctx ctx, bool allow_null) {
    bool unknown = std::exchange(unknown_member_, false);
    Ws();
    if (p_ >= s_.size()) return Fail("unexpected end of body");
    char ch = s_[p_];
    using CT = pb::FieldDescriptor::CppType;
    CT type = ctx.kind == Ctx::kScalar ? ctx.field->cpp_type() : CT::CPPTYPE_MESSAGE;
    auto wrong = [&] {
      return Fail(util::Sprintf("wrong JSON type for field %q", std::string(ctx.field ? ctx.field->name() : ctx.message->name())));
    };
    if (ch == '{' || ch == '[') {
      bool object = ch == '{';
      if (ctx.kind != Ctx::kSkip && object != (ctx.kind == Ctx::kMessage || ctx.kind == Ctx::kMap)) return wrong();
      if (!object && ctx.kind != Ctx::kSkip && ctx.kind != Ctx::kList) return wrong();
      if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("nesting too deep");
      ++p_;
      Frame f{object, ctx, unknown ? p_ - 1 : std::string_view::npos, {}, {}};
      if (ctx.kind == Ctx::kMessage) f.seen_fields.assign(ctx.message->field_count(), false);
      stack_.push_back(std::move(f));
      if (stack_.size() > max_depth_) max_depth_ = stack_.size();
      first_ = true;
      return nullptr;
    }
    bool scalar_ok = ctx.kind == Ctx::kSkip || ctx.kind == Ctx::kScalar;
    if (ch == '"') {
      if (!scalar_ok || (ctx.kind == Ctx::kScalar && type == CT::CPPTYPE_BOOL)) return wrong();
      return String(nullptr);
    }
    if (ch == '-' || (ch >= '0' && ch <= '9')) {
      if (!scalar_ok || (ctx.kind == Ctx::kScalar && (type == CT::CPPTYPE_BOOL || type == CT::CPPTYPE_STRING)))
        return wrong();
      return Number();
    }
    if (s_.substr(p_, 4) == "null") {
      if (!allow_null && ctx.kind != Ctx::kSkip) return Fail("null in a list or map");
      p_ += 4;
      return nullptr;
    }
    for (std::string_view lit : {"true", "false"}) {
      if (s_.substr(p_, lit.size()) == lit) {
        if (!scalar_ok || (ctx.kind == Ctx::kScalar && type != CT::CPPTYPE_BOOL)) return wrong();
        p_ += lit.size();
        return nullptr;
      }
    }
    return Fail("invalid value");
  }

  // One step inside the innermost container: its next member or its end.
  quor::Err Step() {
    Frame& f = stack_.back();
    Ws();
    if (p_ >= s_.size()) return Fail("unexpected end of body");
    char close = f.object ? '}' : ']';
    if (first_) {
      first_ = false;
      if (s_[p_] == close) return Pop();
    } else {
      if (s_[p_] == close) return Pop();
      if (s_[p_] != ',') return Fail(f.object ? "expected ',' or '}'" : "expected ',' or ']'");
      ++p_;
      Ws();
      if (p_ < s_.size() && s_[p_] == close) return Fail("trailing comma");
    }
    if (!f.object) {
      return Value(f.ctx.kind == Ctx::kList ? ElementCtx(f.ctx.field) : Ctx{}, false);
    }
    if (p_ >= s_.size() || s_[p_] != '"') return Fail("expected a string key");
    key_.clear();
    if (quor::Err e = String(&key_)) return e;
    Ws();
    if (p_ >= s_.size() || s_[p_] != ':') return Fail("expected ':'");
    ++p_;
    Ctx next;
    // `f` may move when Value pushes; everything it needs is read first.
    if (f.ctx.kind == Ctx::kMessage) {
      const pb::FieldDescriptor* field = nullptr;
      for (int i = 0; i < f.ctx.message->field_count() && !field; ++i) {
        const auto* cand = f.ctx.message->field(i);
        if (cand->json_name() == key_) field = cand;
      }
      for (int i = 0; i < f.ctx.message->field_count() && !field; ++i) {
        const auto* cand = f.ctx.message->field(i);
        if (cand->name() == key_) field = cand;
      }
      if (field) {
        if (f.seen_fields[field->index()]) return Fail(util::Sprintf("field %q given twice", key_));
        f.seen_fields[field->index()] = true;
        next = ValueCtx(field);
      } else {
        unknown_member_ = true;
      }
    } else if (f.ctx.kind == Ctx::kMap) {
      if (!f.keys.insert(key_).second) return Fail(util::Sprintf("map key %q given twice", key_));
      return Value(ElementCtx(f.ctx.field->message_type()->map_value()), false);
    }
    return Value(next, true);
  }

  quor::Err Pop() {
    ++p_;
    if (stack_.back().unknown_begin != std::string_view::npos) unknown_.push_back({stack_.back().unknown_begin, p_});
    stack_.pop_back();
    first_ = false;
    return nullptr;
  }

  quor::Err Number() {
    size_t start = p_;
    if (s_[p_] == '-') ++p_;
    auto digits = [&] {
      size_t n = 0;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_, ++n;
      return n;
    };
    if (p_ < s_.size() && s_[p_] == '0') {
      ++p_;
    } else if (digits() == 0) {
      p_ = start;
      return Fail("invalid number");
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (digits() == 0) return Fail("invalid number");
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (digits() == 0) return Fail("invalid number");
    }
    return nullptr;
  }

  // A string at p_ (its opening quote); decoded into `out` when given.
  quor::Err String(std::string* out) {
    if (const char* wrong = ScanString(s_, p_, out)) return Fail(wrong);
    return nullptr;
  }


 public:
  // Containers under keys the message lacks, outermost only, as byte ranges.
  std::vector<std::pair<size_t, size_t>> unknown_;
  size_t max_depth_ = 0;

 private:
  bool unknown_member_ = false;
  std::string_view s_;
  size_t p_ = 0;
  std::vector<Frame> stack_;
  bool first_ = false;
  std::string key_;
};

// The common shapes of a body that passed the check, read straight into the
// message by reflection: known keys with strings, booleans, integers written
// plainly (64-bit ones also quoted), enum names, messages and lists of these.
// Any other shape (null, an unknown key, a map, a float, bytes, an enum
// number, a second member of a oneof, ...) makes it give up, and protobuf's
// own parser reads the body instead, so the result is always the mapping's.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Read(pb::Message* message) {
    message->Clear();
    Ws();
    return Message(message);
  }

 private:
  void Ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool Take(char c) {
    Ws();
    if (p_ >= s_.size() || s_[p_] != c) return false;
    ++p_;
    return true;
  }
  bool Peek(char c) {
    Ws();
    return p_ < s_.size() && s_[p_] == c;
  }

  bool Message(pb::Message* m) {
    const pb::Descriptor* d = m->GetDescriptor();
    if (d->well_known_type() != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED) return false;
    const pb::Reflection* r = m->GetReflection();
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      Ws();
      if (!String(&key_)) return false;
      const pb::FieldDescriptor* f = nullptr;
      for (int i = 0; i < d->field_count() && !f; ++i)
        if (d->field(i)->json_name() == key_) f = d->field(i);
      for (int i = 0; i < d->field_count() && !f; ++i)
        if (d->field(i)->name() == key_) f = d->field(i);
      if (!f || f->is_map()) return false;
      if (const auto* oneof = f->real_containing_oneof(); oneof && r->HasOneof(*m, oneof)) return false;
      if (!Take(':')) return false;
      if (f->is_repeated()) {
        if (!Take('[')) return false;
        if (Take(']')) continue;
        do {
          if (!Value(m, r, f, true)) return false;
        } while (Take(','));
        if (!Take(']')) return false;
      } else if (!Value(m, r, f, false)) {
        return false;
      }
    } while (Take(','));
    return Take('}');
  }

  // One value of field `f` (an element of it when `add`).
  bool Value(pb::Message* m, const pb::Reflection* r, const pb::FieldDescriptor* f, bool add) {
    using CT = pb::FieldDescriptor::CppType;
    Ws();
    if (p_ >= s_.size()) return false;
    char ch = s_[p_];
    switch (f->cpp_type()) {
      case CT::CPPTYPE_MESSAGE:
        if (ch != '{') return false;
        return Message(add ? r->AddMessage(m, f) : r->MutableMessage(m, f));
      case CT::CPPTYPE_STRING: {
        if (ch != '"' || f->type() == pb::FieldDescriptor::TYPE_BYTES) return false;
        std::string v;
        if (!String(&v)) return false;
        add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
        return true;
      }
      case CT::CPPTYPE_BOOL: {
        bool v = ch == 't';
        std::string_view lit = v ? "true" : "false";
        if (s_.substr(p_, lit.size()) != lit) return false;
        p_ += lit.size();
        add ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
        return true;
      }
      case CT::CPPTYPE_ENUM: {
        if (ch != '"' || !String(&key_)) return false;
        const pb::EnumValueDescriptor* v = f->enum_type()->FindValueByName(key_);
        if (!v) return false;
        add ? r->AddEnumValue(m, f, v->number()) : r->SetEnumValue(m, f, v->number());
        return true;
      }
      case CT::CPPTYPE_INT32: {
        int64_t v;
        if (!Integer(false, &v) || v < INT32_MIN || v > INT32_MAX) return false;
        add ? r->AddInt32(m, f, static_cast<int32_t>(v)) : r->SetInt32(m, f, static_cast<int32_t>(v));
        return true;
      }
      case CT::CPPTYPE_INT64: {
        int64_t v;
        if (!Integer(true, &v)) return false;
        add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
        return true;
      }
      case CT::CPPTYPE_UINT32: {
        uint64_t v;
        if (!Unsigned(false, &v) || v > UINT32_MAX) return false;
        add ? r->AddUInt32(m, f, static_cast<uint32_t>(v)) : r->SetUInt32(m, f, static_cast<uint32_t>(v));
        return true;
      }
      case CT::CPPTYPE_UINT64: {
        uint64_t v;
        if (!Unsigned(true, &v)) return false;
        add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        return true;
      }
      default:  // floating point: protobuf's own reading
        return false;
    }
  }

  // The digits of a plain integer token ("-"? digits, no leading zero, not
  // "-0"), quoted only when `quoted_ok`; empty when it is none.
  std::string_view IntegerText(bool quoted_ok) {
    bool quoted = s_[p_] == '"';
    if (quoted && !quoted_ok) return {};
    size_t b = p_ + (quoted ? 1 : 0), e = b;
    if (e < s_.size() && s_[e] == '-') ++e;
    size_t digits = e;
    while (e < s_.size() && s_[e] >= '0' && s_[e] <= '9') ++e;
    if (e == digits || (s_[digits] == '0' && (e - digits > 1 || digits > b))) return {};
    size_t end = e;
    if (quoted) {
      if (e >= s_.size() || s_[e] != '"') return {};
      ++end;
    } else if (e < s_.size() && (s_[e] == '.' || s_[e] == 'e' || s_[e] == 'E')) {
      return {};
    }
    std::string_view text = s_.substr(b, e - b);
    p_ = end;
    return text;
  }
  bool Integer(bool quoted_ok, int64_t* v) {
    std::string_view t = IntegerText(quoted_ok);
    if (t.empty()) return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return ec == std::errc() && end == t.data() + t.size();
  }
  bool Unsigned(bool quoted_ok, uint64_t* v) {
    std::string_view t = IntegerText(quoted_ok);
    if (t.empty() || t[0] == '-') return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return ec == std::errc() && end == t.data() + t.size();
  }

  // A string at p_, which the check has found well-formed.
  bool String(std::string* out) {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    out->clear();
    return ScanString(s_, p_, out) == nullptr;
  }

  std::string_view s_;
  size_t p_ = 0;
  std::string key_;
};

}  // namespace

quor::Err Check(std::string_view json, const pb::Descriptor* type) { return Checker(json).Run(type); }

// protobuf's parser stops at 100 levels of nesting, also inside values it
// ignores. Deeper values under unknown keys, which the mapping accepts, are
// handed to it as null; known fields keep their own depth.
constexpr size_t kParserDepth = 90;

quor::Err Decode(std::string_view json, pb::Message* message) {
  Checker checker(json);
  if (quor::Err e = checker.Run(message->GetDescriptor())) return e;
  if (checker.max_depth_ <= kParserDepth && Reader(json).Read(message)) return nullptr;
  message->Clear();
  std::string stripped;
  if (checker.max_depth_ > kParserDepth && !checker.unknown_.empty()) {
    size_t at = 0;
    for (const auto& [begin, end] : checker.unknown_) {
      stripped.append(json.substr(at, begin - at));
      stripped.append("null");
      at = end;
    }
    stripped.append(json.substr(at));
    json = stripped;
  }
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;  // also ignores enum names the enum lacks
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), message, options);
  if (!status.ok()) return quor::MakeError(std::string(status.message()));
  return nullptr;
}

namespace {
// protobuf's printer writes a text that is not UTF-8 as "" (after logging),
// which would pass a wrong value for a right one; such a reply is refused.
bool TextsValid(const pb::Message& m) {
  const auto* refl = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          if (!util::IsValidUtf8(refl->GetRepeatedStringReference(m, f, i, nullptr))) return false;
      } else {
        std::string scratch;
        if (!util::IsValidUtf8(refl->GetStringReference(m, f, &scratch))) return false;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          if (!TextsValid(refl->GetRepeatedMessage(m, f, i))) return false;
      } else if (!TextsValid(refl->GetMessage(m, f))) {
        return false;
      }
    }
  }
  return true;
}
// protobuf's printer escapes more than JSON needs: besides '"', '\\' and the
// C0 controls, also '<', '>', DEL, the C1 controls and a set of invisible
// format characters, as \u escapes in lower-case hex (surrogate pairs beyond
// the BMP), and \b \t \n \f \r by their short forms.
bool EscapedByPrinter(uint32_t cp) {
  if (cp < 0x20 || cp == '"' || cp == '\\' || cp == '<' || cp == '>' || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp < 0xAD) return false;
  return cp == 0xAD || cp == 0x6DD || cp == 0x70F || cp == 0x17B4 || cp == 0x17B5 || cp == 0xFEFF ||
         (cp >= 0x600 && cp <= 0x603) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x206A && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

void PutHexEscape(uint32_t unit, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out->append(buf, 6);
}

// Appends `text` quoted as protobuf's printer writes it; false when it is not
// UTF-8 (the printer would write it as "").
bool PutQuoted(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == 0x7F) break;
      ++i;
    }
    out->append(text.substr(run, i - run));
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    uint32_t cp = c;
    if (c >= 0x80) {
      n = util::DecodeUtf8(text, i, &cp);
      if (n == 0) return false;
    }
    if (!EscapedByPrinter(cp)) {
      out->append(text.substr(i, n));
    } else if (cp == '"' || cp == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(cp));
    } else if (cp == '\b') {
      out->append("\\b");
    } else if (cp == '\t') {
      out->append("\\t");
    } else if (cp == '\n') {
      out->append("\\n");
    } else if (cp == '\f') {
      out->append("\\f");
    } else if (cp == '\r') {
      out->append("\\r");
    } else if (cp >= 0x10000) {
      PutHexEscape(0xD800 + ((cp - 0x10000) >> 10), out);
      PutHexEscape(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
    } else {
      PutHexEscape(cp, out);
    }
    i += n;
  }
  out->push_back('"');
  return true;
}

template <class T>
void PutNumber(T v, std::string* out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(end - buf));
}

template <class T>
void PutFloating(T v, std::string* out) {
  if (std::isnan(v)) out->append("\"NaN\"");
  else if (std::isinf(v)) out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  else if constexpr (std::is_same_v<T, float>) out->append(pb::SimpleFtoa(v));
  else out->append(pb::SimpleDtoa(v));
}

// The mapping's default form written by reflection, byte for byte what
// protobuf's printer writes (fields in number order, JSON names, defaults of
// fields without presence left out, 64-bit integers quoted, unknown enum
// numbers as numbers). Maps, whose order the printer takes from the binary
// form, extensions and well-known types are left to protobuf's printer.
class Printer {
 public:
  enum Outcome { kDone, kNotUTF8, kDecline };
  explicit Printer(std::string* out) : out_(out) {}

  Outcome Message(const pb::Message& m) {
    if (m.GetDescriptor()->well_known_type() != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED) return kDecline;
    const pb::Reflection* r = m.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    r->ListFields(m, &fields);
    out_->push_back('{');
    bool first = true;
    for (const auto* f : fields) {
      if (f->is_extension() || f->is_map()) return kDecline;
      if (!first) out_->push_back(',');
      first = false;
      if (!PutQuoted(f->json_name(), out_)) return kNotUTF8;
      out_->push_back(':');
      if (f->is_repeated()) {
        out_->push_back('[');
        int n = r->FieldSize(m, f);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out_->push_back(',');
          if (Outcome o = Value(m, r, f, i); o != kDone) return o;
        }
        out_->push_back(']');
      } else if (Outcome o = Value(m, r, f, -1); o != kDone) {
        return o;
      }
    }
    out_->push_back('}');
    return kDone;
  }

 private:
  // The value of `f`, or its element `i` when i >= 0.
  Outcome Value(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int i) {
    using CT = pb::FieldDescriptor::CppType;
    bool rep = i >= 0;
    switch (f->cpp_type()) {
      case CT::CPPTYPE_INT32: PutNumber(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f), out_); break;
      case CT::CPPTYPE_UINT32: PutNumber(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f), out_); break;
      case CT::CPPTYPE_INT64:
        out_->push_back('"');
        PutNumber(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f), out_);
        out_->push_back('"');
        break;
      case CT::CPPTYPE_UINT64:
        out_->push_back('"');
        PutNumber(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f), out_);
        out_->push_back('"');
        break;
      case CT::CPPTYPE_FLOAT: PutFloating(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f), out_); break;
      case CT::CPPTYPE_DOUBLE: PutFloating(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f), out_); break;
      case CT::CPPTYPE_BOOL: out_->append((rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"); break;
      case CT::CPPTYPE_ENUM: {
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") return kDecline;
        int v = rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
        if (const auto* ev = f->enum_type()->FindValueByNumber(v)) {
          if (!PutQuoted(ev->name(), out_)) return kNotUTF8;
        } else {
          PutNumber(v, out_);
        }
        break;
      }
      case CT::CPPTYPE_STRING: {
        const std::string& v = rep ? r->GetRepeatedStringReference(m, f, i, &scratch_) : r->GetStringReference(m, f, &scratch_);
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          std::string b64;
          pb::Base64Escape(v, &b64);
          out_->push_back('"');
          out_->append(b64);
          out_->push_back('"');
        } else if (!PutQuoted(v, out_)) {
          return kNotUTF8;
        }
        break;
      }
      case CT::CPPTYPE_MESSAGE: return Message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
    }
    return kDone;
  }

  std::string* out_;
  std::string scratch_;
};

}  // namespace

void EncodeTo(const pb::Message& message, std::string* out) {
  if (detail::PrintDirect(message, out)) return;
  out->clear();
  if (!TextsValid(message)) {
    *out = "{}";
    return;
  }
  auto status = pb::util::MessageToJsonString(message, out, pb::util::JsonPrintOptions());
  if (!status.ok() || !util::IsValidUtf8(*out)) *out = "{}";
}

std::string Encode(const pb::Message& message) {
  std::string out;
  EncodeTo(message, &out);
  return out;
}

namespace detail {

bool ReadCommon(std::string_view json, pb::Message* message) { return Reader(json).Read(message); }

bool PrintDirect(const pb::Message& message, std::string* out) {
  out->clear();
  switch (Printer(out).Message(message)) {
    case Printer::kDone: return true;
    case Printer::kNotUTF8: *out = "{}"; return true;
    case Printer::kDecline: break;
  }
  return false;
}

}  // namespace detail

}  // namespace torvane::restful::codec
