/*
 * Reads byte strings as UTF-8, trims white space from their ends and folds ASCII case. DecodeUtf8
 * does the checking for the other UTF-8 readers: it gives a length or 0, and each caller answers 0
 * in its own way, by stepping one byte, writing U+FFFD or stopping. The trims return views into
 * the caller's bytes, which must outlive the result.
 */
#include "utils/text.hpp"

namespace torvane::util {

// The caller must keep i below s.size(), since the first byte is read without a check.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, *cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, *cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, *cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before the loop, so that a sequence cut off by the end of s is refused and s[i + k]
  // stays in range.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (c & 0x3F);
  }
  // min is the smallest code point that needs n bytes: C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

size_t Utf8Step(std::string_view s, size_t i) {
  uint32_t cp;
  size_t n = DecodeUtf8(s, i, &cp);
  return n ? n : 1;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 splits into 3 and 0x29, which gives the bytes C3 A9.
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume inside a broken sequence: E4 41 becomes U+FFFD
      // followed by "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  // Utf8Step returns at least 1, so the loop ends on invalid input too.
  for (size_t i = 0; i < s.size(); ++count) i += Utf8Step(s, i);
  return count;
}

bool IsUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, b, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    b += n;
  }
  // Forward from there, since UTF-8 cannot be decoded backwards safely: the
  // end follows the last code point that is not white space.
  size_t end = b;
  for (size_t i = b; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    size_t step = n ? n : 1;
    // Inner white space leaves end where it was until more text follows: in "a b " it goes to 1,
    // stays there, then moves to 3.
    if (n == 0 || !IsUnicodeSpace(cp)) end = i + step;
    i += step;
  }
  return s.substr(b, end - b);
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // A byte that is not white space was found at b, so the search from the back finds one too.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace torvane::util
