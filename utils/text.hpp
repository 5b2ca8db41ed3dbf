// Text helpers shared by every component: UTF-8 decoding and repair, the
// Unicode White_Space trim, ASCII case folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::util {

// ---- UTF-8

// Decodes the sequence that starts at s[i] into *cp and returns its length;
// 0 when it is not valid UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included), *cp then unspecified.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp);

// The step from s[i] to the next code point: the sequence's length, or 1 for
// a byte that is not valid UTF-8.
size_t Utf8Step(std::string_view s, size_t i);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void AppendUtf8(uint32_t cp, std::string* out);

// Replaces bytes that are not valid UTF-8 with U+FFFD, as JSON output requires.
std::string ValidUtf8(std::string_view s);

// Whether all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// Number of Unicode code points (an invalid byte counts as one).
size_t CodePointCount(std::string_view s);

// ---- White space

// Unicode White_Space.
bool IsUnicodeSpace(uint32_t cp);

// `s` without the Unicode white space at both ends; a byte that is not valid
// UTF-8 is not white space.
std::string_view TrimSpace(std::string_view s);

// `s` without the ASCII white space (space, \t \n \v \f \r) at both ends.
std::string_view TrimAsciiSpace(std::string_view s);

// ---- ASCII case

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Equal under ASCII case folding; other bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// `s` starts with `prefix` under ASCII case folding.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace torvane::util
