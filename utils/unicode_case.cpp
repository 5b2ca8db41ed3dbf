#include "utils/unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "utils/text.hpp"

namespace torvane::util {
namespace {

// glibc's built-in C.UTF-8 carries the Unicode case tables. The locale object
// is made once and only read, so it is safe from any thread, and the
// process-wide locale is never touched.
locale_t CaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

uint32_t Lower(uint32_t cp, locale_t loc) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  if (!loc) return cp;
  auto lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return lower <= 0x10FFFF && !(lower >= 0xD800 && lower <= 0xDFFF) ? lower : cp;
}

}  // namespace

std::string UnicodeLower(std::string_view s) {
  locale_t loc = CaseLocale();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    AppendUtf8(Lower(cp, loc), &out);
    i += n;
  }
  return out;
}

}  // namespace torvane::util
