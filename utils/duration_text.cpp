/*
 * Builds duration text back to front: unit letters and digits are appended lowest first, and one
 * reversal at the end puts them in reading order.
 */
#include "utils/duration_text.hpp"

#include <algorithm>
#include <cstdint>

namespace torvane::util {
namespace {

// Digits of v below `prec` places, trailing zeros dropped; returns what is left.
uint64_t Frac(std::string& rev, uint64_t v, int prec) {
  // Once a nonzero digit is seen, later zeros count: 1050 ns gives "1.05µs", not "1.5µs".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += char('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void Int(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += char('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(quor::Duration d) {
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating as unsigned also covers the lowest int64, whose magnitude no int64 can hold.
  if (neg) u = 0 - u;
  std::string rev;  // built back to front
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    rev += 's';
    int prec;
    if (u < 1000ull) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = Frac(rev, u, prec);
    Int(rev, u);
  } else {
    rev += 's';
    // For 1.5 s this drops eight zeros, appends "5" and ".", and leaves 1 whole second.
    u = Frac(rev, u, 9);
    Int(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      Int(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        Int(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  std::reverse(rev.begin(), rev.end());
  return rev;
}

}  // namespace torvane::util
