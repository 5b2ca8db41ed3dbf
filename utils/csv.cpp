#include "utils/csv.hpp"

#include <cctype>
#include <cstdint>

#include "utils/text.hpp"

namespace torvane::util {
namespace {

// "-12", "+3.5", "1e-3", ".5": a spreadsheet reads these as numbers, never as formulas.
bool PlainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Cells come from nodes; a leading formula character would make a spreadsheet
// run the cell, so it is neutralised with a single quote.
bool NeedsFormulaGuard(std::string_view cell) {
  if (cell.empty()) return false;
  switch (cell[0]) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': break;
    default: return false;
  }
  return !(cell == "-" || PlainNumber(cell));
}

// Unicode White_Space at the start of the text (an invalid byte is none).
bool BeginsWithSpace(std::string_view s) {
  uint32_t cp;
  return !s.empty() && DecodeUtf8(s, 0, &cp) != 0 && IsUnicodeSpace(cp);
}

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Guarded(std::string_view cell) {
  std::string text;
  if (NeedsFormulaGuard(cell)) text += '\'';
  text += cell;
  return text;
}

}  // namespace

std::string CsvCell(std::string_view cell) {
  std::string text = Guarded(cell);
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  return Quoted(text);
}

std::string PlainCsvCell(std::string_view cell) {
  if (cell.empty()) return {};
  std::string text = Guarded(cell);
  bool quote = text == "\\." || text.find_first_of(",\"\n\r") != std::string::npos || BeginsWithSpace(text);
  return quote ? Quoted(text) : text;
}

}  // namespace torvane::util
