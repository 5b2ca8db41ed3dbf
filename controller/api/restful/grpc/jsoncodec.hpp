// Wire messages in the protobuf JSON mapping, for the routes that carry them
// straight through. The mapping is protobuf's own (its parser and printer,
// with unknown fields ignored); a strict check runs before the parser because
// that parser is more lenient than the mapping these routes promise
// (protobuf 3.21 takes trailing commas, a field given twice with the last one
// winning, unquoted keys, ...).
//
// protobuf 3.21 maps through a binary copy and type records rebuilt from the
// descriptors on every call, about a quarter of a pass-through request. So
// the common shapes are read and printed here by reflection, with exactly
// the results protobuf gives (held against it by tests and a fuzz target),
// and everything else still goes through protobuf.
//
// What the check refuses:
// - anything that is not one RFC 8259 JSON text whose top-level value is an
//   object (white space only, null, an array, text after the object);
// - a field of the message given twice, under its JSON name or its schema
//   name, and a map key given twice;
// - strings with raw control characters, bytes that are not UTF-8, or
//   escapes that stand for no Unicode scalar value (a lone surrogate);
// - nesting deeper than 10000 objects and arrays.
// Keys the message lacks are skipped (their values only checked for syntax).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "hostapi/error.hpp"

namespace torvane::restful::codec {

inline constexpr int kMaxDepth = 10000;

// The strict check of a body for messages of type `type`; the error's text
// says what is wrong and at which byte.
quor::Err Check(std::string_view json, const google::protobuf::Descriptor* type);

// Reads `json` into `message` (which should be empty): the strict check,
// then protobuf's parser with unknown fields and unknown enum names ignored.
quor::Err Decode(std::string_view json, google::protobuf::Message* message);

// rawProto: the message in the mapping's default form (JSON names, default values left
// out, 64-bit integers as strings, one line); "{}" when it cannot be written,
// text that is not UTF-8 among them.
std::string Encode(const google::protobuf::Message& message);
// The same into `out` (replacing what it held), so a caller can reuse its storage.
void EncodeTo(const google::protobuf::Message& message, std::string* out);

// The two fast halves alone, for the tests that hold them against protobuf's
// mapping. ReadCommon reads a body that passed Check when it has only the
// common shapes and returns false otherwise (Decode then leaves it to
// protobuf's parser); PrintDirect returns false for what Encode leaves to
// protobuf's printer (maps, extensions, well-known types) and "{}" when a
// text is not UTF-8.
namespace detail {
bool ReadCommon(std::string_view json, google::protobuf::Message* message);
bool PrintDirect(const google::protobuf::Message& message, std::string* out);
}  // namespace detail

}  // namespace torvane::restful::codec
