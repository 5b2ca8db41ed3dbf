// The codec's own reading and printing held against protobuf's JSON mapping:
// for every message of the schema, random values printed both ways must match
// byte for byte, and every body read directly must give the message that
// protobuf's parser gives.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "controller/api/restful/grpc/jsoncodec.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"
#include "proto/master/message.pb.h"

namespace torvane::restful::codec {
namespace {

namespace pb = google::protobuf;

// What Encode wrote before it printed by itself: "{}" for a text that is not
// UTF-8, else protobuf's printer.
std::string ProtobufPrint(const pb::Message& m, bool proto_names = false) {
  // The printed text is checked as well as the status, because a successful print can still carry
  // bytes that are not UTF-8. With proto_names set the keys are the schema's field names instead
  // of the JSON names.
  std::string out;
  pb::util::JsonPrintOptions o;
  o.preserve_proto_field_names = proto_names;
  if (!pb::util::MessageToJsonString(m, &out, o).ok() || !util::IsValidUtf8(out)) return "{}";
  return out;
}

// Walks the set fields recursively and stops at the first bad text. Only TYPE_STRING is tested:
// bytes fields share the C++ type std::string but may hold any byte, and the mapping writes them
// as base64.
bool TextsUTF8(const pb::Message& m) {
  const auto* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    // ListFields returns only fields that are present, so a singular one counts as exactly one
    // value and a list has at least one.
    int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
        std::string s = f->is_repeated() ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
        if (!util::IsValidUtf8(s)) return false;
      } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (!TextsUTF8(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f))) return false;
      }
    }
  }
  return true;
}

// The texts are judged on the message itself before printing, so the expected result for a bad
// text is "{}" whatever protobuf's printer would make of those bytes.
std::string Expected(const pb::Message& m) { return TextsUTF8(m) ? ProtobufPrint(m) : "{}"; }

// Messages are compared through their wire bytes, which tell negative zero from zero and let a NaN
// equal a NaN with the same bits, unlike a comparison of the values.
std::string Bytes(const pb::Message& m) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  // Map entries have no fixed order in ordinary serialization; without this, two equal messages
  // could give different bytes.
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // The coded stream writes into a buffer that is larger than the data. Trim flushes it and hands
  // the unused tail back, so `out` has its final length before it is returned; the streams are
  // destroyed only later.
  coded.Trim();
  return out;
}

// Random values leaning on the edges: limits, zeros, signs, texts with every
// kind of character the printer treats apart.
class Filler {
 public:
  // The seed fixes the sequence, so a failure comes back when the test is run again with the same
  // standard library.
  explicit Filler(uint32_t seed) : rng_(seed) {}

  // Leaves out about one field in three and gives lists 0 to 3 elements, so absent, empty and
  // filled fields all occur. It recurses through Set for message fields. Members of one oneof
  // replace each other, the last one set remaining.
  void Fill(pb::Message* m, int depth, bool valid_texts) {
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (Pick(3) == 0) continue;
      if (f->is_repeated()) {
        int n = static_cast<int>(Pick(4));
        for (int k = 0; k < n; ++k) Set(m, r, f, depth, valid_texts, true);
      } else {
        Set(m, r, f, depth, valid_texts, false);
      }
    }
  }

  // Builds 0 to 7 characters, about a third drawn from the whole code space and the rest from the
  // table of special ones. With `valid` false, the result is still valid UTF-8 about three times
  // in four.
  std::string Text(bool valid) {
    static const uint32_t kPoints[] = {'a', 'Z', '0', ' ', '"', '\\', '/', '<', '>', '&', '\'', 0, 1, 8, 9, 10, 12, 13,
                                       0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xAD, 0xE9, 0x600, 0x6DD, 0x200B, 0x2028,
                                       0x2029, 0x202F, 0x2060, 0x20AC, 0xFEFF, 0xFFFD, 0xFFFF, 0x1F600, 0xE0001,
                                       0xE007F, 0x10FFFF};
    std::string s;
    size_t n = Pick(8);
    for (size_t i = 0; i < n; ++i) {
      uint32_t cp = Pick(3) == 0 ? static_cast<uint32_t>(Pick(0x10FFFF)) : kPoints[Pick(std::size(kPoints))];
      // Surrogates are not Unicode scalar values and have no valid UTF-8 form, so they would spoil
      // a text that was asked to be valid.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      Put(cp, &s);
    }
    // These two bytes are an overlong form of '/', which UTF-8 forbids.
    if (!valid && Pick(4) == 0) s += "\xC0\xAF";
    return s;
  }

  // Uniform in 0 to n - 1, so Pick(3) == 0 holds one time in three. The test for zero keeps n - 1
  // from wrapping round to the largest size_t.
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  static void Put(uint32_t cp, std::string* out) { util::AppendUtf8(cp, out); }

  template <class T>
  T Integer() {
    using L = std::numeric_limits<T>;
    switch (Pick(6)) {
      case 0: return L::min();
      case 1: return L::max();
      case 2: return 0;
      case 3: return static_cast<T>(1);
      // For unsigned types -1 converts to the maximum, so that limit comes up twice as often
      // there.
      case 4: return static_cast<T>(-1);
      // The draw is always 64 bits wide; a 32-bit type keeps the low half.
      default: return static_cast<T>(std::uniform_int_distribution<uint64_t>()(rng_));
    }
  }

  template <class T>
  T Floating() {
    using L = std::numeric_limits<T>;
    switch (Pick(12)) {
      case 0: return 0;
      // Negative zero compares equal to zero and differs only in its sign bit, so a test for the
      // default value by == would miss it.
      case 1: return -T(0);
      case 2: return L::quiet_NaN();
      case 3: return L::infinity();
      case 4: return -L::infinity();
      case 5: return L::max();
      case 6: return L::denorm_min();
      case 7: return T(0.1);
      case 8: return T(1e21);
      case 9: return T(-123.456);
      // Two draws in twelve land here and take a random bit pattern, which can be any value of the
      // type, NaNs with unusual payloads included. memcpy moves the bits without breaking the
      // aliasing rules.
      default: {
        T v;
        if constexpr (sizeof(T) == 4) {
          uint32_t bits = static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>()(rng_));
          std::memcpy(&v, &bits, 4);
        } else {
          uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
          std::memcpy(&v, &bits, 8);
        }
        return v;
      }
    }
  }

  // Sets one value of the field's type: `add` appends to a list, otherwise the singular value is
  // replaced. It must match the field, since reflection treats a singular call on a repeated
  // field, or the reverse, as a fatal error.
  void Set(pb::Message* m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth, bool valid, bool add) {
    using CT = pb::FieldDescriptor::CppType;
    switch (f->cpp_type()) {
      case CT::CPPTYPE_INT32: add ? r->AddInt32(m, f, Integer<int32_t>()) : r->SetInt32(m, f, Integer<int32_t>()); break;
      case CT::CPPTYPE_INT64: add ? r->AddInt64(m, f, Integer<int64_t>()) : r->SetInt64(m, f, Integer<int64_t>()); break;
      case CT::CPPTYPE_UINT32: add ? r->AddUInt32(m, f, Integer<uint32_t>()) : r->SetUInt32(m, f, Integer<uint32_t>()); break;
      case CT::CPPTYPE_UINT64: add ? r->AddUInt64(m, f, Integer<uint64_t>()) : r->SetUInt64(m, f, Integer<uint64_t>()); break;
      case CT::CPPTYPE_FLOAT: add ? r->AddFloat(m, f, Floating<float>()) : r->SetFloat(m, f, Floating<float>()); break;
      case CT::CPPTYPE_DOUBLE: add ? r->AddDouble(m, f, Floating<double>()) : r->SetDouble(m, f, Floating<double>()); break;
      case CT::CPPTYPE_BOOL: add ? r->AddBool(m, f, Pick(2)) : r->SetBool(m, f, Pick(2)); break;
      case CT::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        // One time in five the number comes from -500 to 499 and may have no name in the enum;
        // otherwise it is one of the declared values.
        int v = Pick(5) == 0 ? static_cast<int>(Pick(1000)) - 500 : e->value(static_cast<int>(Pick(e->value_count())))->number();
        add ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
        break;
      }
      case CT::CPPTYPE_STRING: {
        std::string v;
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          size_t n = Pick(9);
          for (size_t i = 0; i < n; ++i) v.push_back(static_cast<char>(Pick(256)));
        } else {
          v = Text(valid);
        }
        add ? r->AddString(m, f, v) : r->SetString(m, f, v);
        break;
      }
      case CT::CPPTYPE_MESSAGE:
        // Ends the recursion, which a message type containing itself would otherwise keep going.
        // Starting from depth 3, messages nest at most three levels below the top one.
        if (depth <= 0) break;
        // MutableMessage and AddMessage make the submessage present even if Fill then sets nothing
        // in it, so empty nested objects are covered too.
        Fill(add ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth - 1, valid);
        break;
    }
  }

  std::mt19937 rng_;
};

// Collects the top-level and nested messages of the one schema file that declares EvRuleList,
// using an explicit stack. Types from imported files are reached only as field values.
std::vector<const pb::Descriptor*> SchemaMessages() {
  std::vector<const pb::Descriptor*> out;
  const pb::FileDescriptor* file = ::master::EvRuleList::descriptor()->file();
  std::vector<const pb::Descriptor*> todo;
  for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
  while (!todo.empty()) {
    const auto* d = todo.back();
    todo.pop_back();
    // Map entry types are generated by protobuf to back map fields; they are exercised through the
    // message that holds the map.
    if (d->options().map_entry()) continue;
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
  }
  return out;
}

// The caller owns the new message. The prototype comes from the generated factory, so the type
// must be compiled into the program.
std::unique_ptr<pb::Message> New(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string UTF8(uint32_t cp) {
  std::string s;
  util::AppendUtf8(cp, &s);
  return s;
}

// Every Unicode scalar value, in runs; a run that differs is searched for the
// characters that differ, which are named in the failure.
TEST(JsonMappingTest, EveryCharacterIsWrittenAsProtobufWritesIt) {
  ::master::AuditExportResult m;
  // A refusal by PrintDirect counts as a difference, so this test also demands that the direct
  // printer takes the message.
  auto same = [&](const std::string& text) {
    m.set_content(text);
    std::string direct;
    return detail::PrintDirect(m, &direct) && direct == ProtobufPrint(m);
  };
  std::vector<uint32_t> run, differing;
  auto flush = [&] {
    std::string text;
    for (uint32_t cp : run) text += UTF8(cp);
    // A whole run is compared with one print on each side, and only a failing run is repeated
    // character by character, which keeps over a million characters affordable.
    if (!same(text))
      for (uint32_t cp : run)
        if (!same(UTF8(cp))) differing.push_back(cp);
    run.clear();
  };
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    run.push_back(cp);
    if (run.size() == 4096) flush();
  }
  // The 1112064 scalar values fill 271 runs of 4096 and leave 2048 over; without this call those
  // last ones, up to U+10FFFF, would go untested.
  flush();
  std::string named;
  // The list stops at 64 names so that a broad failure stays readable; the full count is still
  // reported.
  for (size_t i = 0; i < differing.size() && i < 64; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " U+%04X", differing[i]);
    named += buf;
  }
  EXPECT_TRUE(differing.empty()) << differing.size() << " characters differ:" << named;
}

TEST(JsonMappingTest, RandomMessagesPrintAsProtobufPrintsThem) {
  Filler fill(20240601);
  int direct_count = 0;
  for (const auto* d : SchemaMessages()) {
    for (int round = 0; round < 40; ++round) {
      auto m = New(d);
      // Every fourth round, 10 of the 40, may contain texts that are not UTF-8, which covers the
      // "{}" result.
      fill.Fill(m.get(), 3, round % 4 != 0);
      std::string expected = Expected(*m);
      EXPECT_EQ(Encode(*m), expected) << d->full_name() << " " << m->ShortDebugString();
      std::string direct;
      // PrintDirect may decline a message, and then only Encode is compared. When it does print,
      // it must match by itself, since Encode alone does not show which printer ran.
      if (detail::PrintDirect(*m, &direct)) {
        ++direct_count;
        EXPECT_EQ(direct, expected) << d->full_name();
      }
    }
  }
  EXPECT_GT(direct_count, 1000);  // the direct printer takes almost every message
}

// protobuf's own reading of a body that passed the check: its message, or its error text.
struct Parsed {
  bool ok;
  // The deterministic wire bytes when `ok`, otherwise protobuf's status message.
  std::string bytes_or_error;
};
Parsed ProtobufRead(const std::string& body, const pb::Descriptor* d) {
  auto m = New(d);
  pb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  auto st = pb::util::JsonStringToMessage(body, m.get(), o);
  if (!st.ok()) return {false, std::string(st.message())};
  return {true, Bytes(*m)};
}

// Holds both Decode and ReadCommon against protobuf for one body, error text included. The count
// goes through a pointer because the ASSERT macros return from the function and need it to be
// void.
void ExpectSameReading(const std::string& body, const pb::Descriptor* d, int* direct_count) {
  if (Check(body, d)) return;  // refused before either parser runs
  Parsed want = ProtobufRead(body, d);
  auto got = New(d);
  quor::Err e = Decode(body, got.get());
  if (want.ok) {
    ASSERT_FALSE(e) << d->full_name() << " " << body << ": " << e.Text();
    EXPECT_EQ(Bytes(*got), want.bytes_or_error) << d->full_name() << " " << body;
  } else {
    ASSERT_TRUE(e) << d->full_name() << " " << body;
    EXPECT_EQ(e.Text(), want.bytes_or_error) << body;
  }
  // A fresh message keeps Decode's result out of this one. ReadCommon returning false is no
  // failure, merely not counted, but a body it accepts must be one that protobuf accepts with the
  // same result.
  auto direct = New(d);
  if (detail::ReadCommon(body, direct.get())) {
    ++*direct_count;
    ASSERT_TRUE(want.ok) << "read directly what protobuf refuses: " << d->full_name() << " " << body;
    EXPECT_EQ(Bytes(*direct), want.bytes_or_error) << d->full_name() << " " << body;
  }
}

TEST(JsonMappingTest, RandomBodiesReadAsProtobufReadsThem) {
  Filler fill(7);
  int direct_count = 0;
  for (const auto* d : SchemaMessages()) {
    for (int round = 0; round < 30; ++round) {
      auto m = New(d);
      // Texts are kept valid because the check refuses bodies that are not UTF-8, and such rounds
      // would compare nothing.
      fill.Fill(m.get(), 3, true);
      ExpectSameReading(ProtobufPrint(*m), d, &direct_count);
      // The same message again under the schema's field names, which the mapping accepts on
      // reading as well as the JSON names.
      ExpectSameReading(ProtobufPrint(*m, true), d, &direct_count);
    }
  }
  // Without a lower bound the test would still pass if ReadCommon declined every body.
  EXPECT_GT(direct_count, 300);
}

// The shapes at the edge of what is read directly, on a request with texts,
// a flag with presence, a nested page and a list, and on one with enums and
// unsigned and signed integers of both widths.
TEST(JsonMappingTest, EdgeShapesReadAsProtobufReadsThem) {
  // No expected results are listed: protobuf's parser decides for each body, so one that it
  // refuses is as useful as one it reads. 9223372036854775807 is the largest signed 64-bit value
  // and 9223372036854775808 is one past it.
  const char* rules[] = {
      R"({"keyword":"a","enable":true,"page":{"page":1,"pageSize":"20"}})",
      R"({"keyword":"a\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00"})",
      R"({"keyword":"","enable":false,"page":{}})",
      R"({"page":{"page":"-9223372036854775808","pageSize":9223372036854775807}})",
      R"({"page":{"page":"9223372036854775808"}})",
      R"({"page":{"page":-0}})",
      R"({"page":{"page":"-0"}})",
      R"({"page":{"page":"01"}})",
      R"({"page":{"page":" 1"}})",
      R"({"page":{"page":"1 "}})",
      R"({"page":{"page":"+1"}})",
      R"({"page":{"page":"1.0"}})",
      R"({"page":{"page":"1e2"}})",
      R"({"page":{"page":1.0}})",
      R"({"page":{"page":1e2}})",
      R"({"page":{"page":1E2}})",
      R"({"page":{"page":null}})",
      R"({"page":null})",
      R"({"items":["a","b"],"items2":[]})",
      R"({"node_id":"n","nodeId2":"x"})",
      R"({"unknown":1,"keyword":"k"})",
      "{ \"keyword\" : \"a\" , \"enable\" : true }",
  };
  int direct_count = 0;
  for (const char* body : rules) ExpectSameReading(body, ::master::EvRuleListRequest::descriptor(), &direct_count);

  // Every integer width and sign, quoted and not, in and out of range.
  std::vector<std::string> numbers = {"0", "1", "-1", "2147483647", "2147483648", "-2147483648", "-2147483649",
                                      "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
                                      "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                                      "18446744073709551616", "-0", "1.5", "1e3"};
  for (const auto* d : SchemaMessages()) {
    std::vector<const pb::FieldDescriptor*> fs;
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      auto ct = f->cpp_type();
      // Repeated fields are left out because the bodies built below hold a single value, not an
      // array.
      if (!f->is_repeated() && (ct == pb::FieldDescriptor::CPPTYPE_INT32 || ct == pb::FieldDescriptor::CPPTYPE_INT64 ||
                                ct == pb::FieldDescriptor::CPPTYPE_UINT32 || ct == pb::FieldDescriptor::CPPTYPE_UINT64 ||
                                ct == pb::FieldDescriptor::CPPTYPE_ENUM))
        fs.push_back(f);
    }
    for (const auto* f : fs) {
      for (const auto& n : numbers) {
        ExpectSameReading("{\"" + f->json_name() + "\":" + n + "}", d, &direct_count);
        ExpectSameReading("{\"" + f->json_name() + "\":\"" + n + "\"}", d, &direct_count);
      }
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
        const auto* e = f->enum_type();
        for (int i = 0; i < e->value_count(); ++i)
          ExpectSameReading("{\"" + f->json_name() + "\":\"" + e->value(i)->name() + "\"}", d, &direct_count);
        // An unknown enum name is among the things the parser is told to ignore, so the two
        // readings must agree on what the field is left with.
        ExpectSameReading("{\"" + f->json_name() + "\":\"no_such_name\"}", d, &direct_count);
      }
    }
  }

  // Two members of one oneof, and a oneof member next to other fields.
  for (const auto* d : SchemaMessages()) {
    for (int o = 0; o < d->oneof_decl_count(); ++o) {
      const auto* oneof = d->oneof_decl(o);
      // A synthetic oneof only wraps a proto3 `optional` field, and a pair needs at least two
      // members.
      if (oneof->is_synthetic() || oneof->field_count() < 2) continue;
      // Gives a plausible JSON value for the field's type; numbers and enums both take 1.
      auto text = [](const pb::FieldDescriptor* f) -> std::string {
        switch (f->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_STRING: return "\"x\"";
          case pb::FieldDescriptor::CPPTYPE_MESSAGE: return "{}";
          case pb::FieldDescriptor::CPPTYPE_BOOL: return "true";
          default: return "1";
        }
      };
      const auto* a = oneof->field(0);
      const auto* b = oneof->field(1);
      ExpectSameReading("{\"" + a->json_name() + "\":" + text(a) + "}", d, &direct_count);
      // The two keys differ, so this is not a field given twice; whether setting both members is
      // an error is taken from protobuf.
      ExpectSameReading("{\"" + a->json_name() + "\":" + text(a) + ",\"" + b->json_name() + "\":" + text(b) + "}", d,
                        &direct_count);
    }
  }
  EXPECT_GT(direct_count, 50);
}

}  // namespace
}  // namespace torvane::restful::codec
