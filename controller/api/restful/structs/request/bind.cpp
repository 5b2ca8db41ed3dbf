#include "controller/api/restful/structs/request/bind.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/errormng/errormng.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::restful::request {

namespace {

using json = nlohmann::ordered_json;

// Go's decoder refuses deeper nesting the same way.
constexpr size_t kMaxDepth = 10000;

quor::Err TypeError(std::string_view got, std::string_view key, std::string_view want) {
  return quor::MakeError(util::Sprintf("json: cannot unmarshal %s into field %s of type %s", std::string(got),
                                       std::string(key), std::string(want)));
}

const Field* Find(std::span<const Field> fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;  // an exact match wins over a folded one
  for (const auto& f : fields)
    if (util::EqualFold(f.key, key)) return &f;
  return nullptr;
}

// Binds while the body is parsed (nlohmann's SAX events), so that a body
// costs memory for the fields it fills and not for what it holds under keys
// the record lacks: those values are parsed and dropped. Keys are applied in
// the body's order, a repeated key's later value over the earlier one. The
// first type error is kept and the parse goes on, so that a syntax error
// anywhere in the first value is the one reported, as Go's decoder does.
class Binder final : public nlohmann::json_sax<json> {
 public:
  explicit Binder(std::span<const Field> fields) : fields_(fields) {}

  quor::Err syntax_error;
  quor::Err type_error;

  bool null() override { return Scalar("null"); }
  bool boolean(bool v) override {
    return Scalar("bool", [&](const Field& f) {
      if (f.kind != Kind::kBool) return false;
      *static_cast<bool*>(f.target) = v;
      return true;
    });
  }
  bool number_integer(number_integer_t v) override {
    return Scalar("number", [&](const Field& f) { return Int32(f, v >= kMin && v <= kMax, v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar("number", [&](const Field& f) { return Int32(f, v <= static_cast<uint64_t>(kMax), v); });
  }
  // Fractions and exponents fit no field.
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool string(string_t& v) override {
    return Scalar("string", [&](const Field& f) {
      if (f.kind != Kind::kText) return false;
      *static_cast<std::string*>(f.target) = std::move(v);
      return true;
    });
  }
  bool binary(binary_t&) override { return Scalar("binary"); }

  bool start_object(size_t) override {
    const Field* f = Take();
    if (at_top_) {
      at_top_ = false;
      return Push(Frame::kBody);
    }
    if (f && f->kind == Kind::kPhone) {
      auto* phone = static_cast<std::optional<Phone>*>(f->target);
      if (!*phone) phone->emplace();
      if (!Push(Frame::kPhone)) return false;
      stack_.back().sub[0] = Text("countryCode", &(*phone)->CountryCode);
      stack_.back().sub[1] = Text("number", &(*phone)->Number);
      return true;
    }
    if (f) Mismatch("object", *f);
    return Push(Frame::kSkip);
  }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (top.kind == Frame::kBody) top.matched = Find(fields_, k);
    else if (top.kind == Frame::kPhone) top.matched = Find(top.sub, k);
    return true;
  }
  bool end_object() override { return Pop(); }
  bool start_array(size_t) override {
    const Field* f = Take();
    if (at_top_) {
      at_top_ = false;
      type_error = TypeError("array", "(body)", "object");
    }
    if (f) Mismatch("array", *f);
    return Push(Frame::kSkip);
  }
  bool end_array() override { return Pop(); }

  // 101 is a syntax error; anything else (a number beyond a double) has no place.
  bool parse_error(size_t pos, const std::string&, const nlohmann::detail::exception& e) override {
    failed_ = true;
    if (e.id == 101) byte_ = pos;
    return false;
  }
  bool failed() const { return failed_; }
  std::optional<size_t> byte() const { return byte_; }

 private:
  static constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  static constexpr int64_t kMax = std::numeric_limits<int32_t>::max();

  struct Frame {
    enum Kind { kBody, kPhone, kSkip } kind;
    const Field* matched = nullptr;  // the field of the key just read
    Field sub[2] = {};               // kPhone: its two texts
  };

  // The field that the value now starting fills; null for a skipped value.
  const Field* Take() {
    if (stack_.empty() || type_error) return nullptr;
    return std::exchange(stack_.back().matched, nullptr);
  }
  template <class Apply>
  bool Scalar(std::string_view type, Apply apply) {
    const Field* f = Take();
    if (at_top_) {
      at_top_ = false;
      if (type != "null") type_error = TypeError(type, "(body)", "object");
      return true;
    }
    if (!f) return true;
    if (type == "null") {
      if (f->kind == Kind::kPhone) static_cast<std::optional<Phone>*>(f->target)->reset();
      return true;
    }
    if (!apply(*f)) Mismatch(type, *f);
    return true;
  }
  bool Scalar(std::string_view type) {
    return Scalar(type, [](const Field&) { return false; });
  }
  template <class N>
  bool Int32(const Field& f, bool fits, N v) {
    if (f.kind != Kind::kInt32 || !fits) return false;
    *static_cast<int32_t*>(f.target) = static_cast<int32_t>(v);
    return true;
  }
  void Mismatch(std::string_view got, const Field& f) {
    static constexpr const char* kWant[] = {"string", "bool", "int32", "object"};
    if (!type_error) type_error = TypeError(got, f.key, kWant[static_cast<int>(f.kind)]);
  }
  bool Push(Frame::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      syntax_error = quor::MakeError(util::Sprintf("invalid JSON: nesting deeper than %d", static_cast<int64_t>(kMaxDepth)));
      return false;
    }
    stack_.push_back(Frame{kind});
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    return true;
  }

  std::span<const Field> fields_;
  std::vector<Frame> stack_;
  bool at_top_ = true;
  bool failed_ = false;
  std::optional<size_t> byte_;
};

}  // namespace

quor::Err BindJSON(std::string_view body, std::span<const Field> fields) {
  Binder binder(fields);
  try {
    // Reads the first value only; whatever follows it is left unread.
    json::sax_parse(body.begin(), body.end(), &binder, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    return quor::MakeError("invalid JSON");
  }
  if (binder.failed()) {
    // The library's own text quotes the body; ours gives only the place.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return quor::MakeError("EOF");
    if (!binder.byte()) return quor::MakeError("invalid JSON");
    return quor::MakeError(util::Sprintf("invalid JSON at byte %d", static_cast<int64_t>(*binder.byte())));
  }
  if (binder.syntax_error) return binder.syntax_error;
  return binder.type_error;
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
