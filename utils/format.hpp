// A small formatter for Go-style format strings, so that the system's own
// texts keep their format strings exactly as written ("%s", "%d", "%v", "%q",
// "%w", "%.2f"). `Errorf` returns an error that wraps its "%w" argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hostapi/error.hpp"

namespace torvane::util {

// One formatting argument, captured by value.
class FmtArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kReal, kBool, kError, kNull };

  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FmtArg(const char* s) : kind_(s ? Kind::kText : Kind::kNull), text_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}  // NOLINT
  FmtArg(const quor::Err& e) : kind_(Kind::kError), err_(e) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::kSigned), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::kUnsigned), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::kReal), d_(static_cast<double>(v)) {}  // NOLINT
  // Anything with a `ToString()` member prints through it.
  template <class T, class = decltype(std::declval<const T&>().ToString()),
            std::enable_if_t<!std::is_convertible_v<const T&, std::string_view>, int> = 0>
  FmtArg(const T& v) : kind_(Kind::kText), text_(v.ToString()) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const quor::Err& err() const { return err_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  quor::Err err_;
};

std::string FormatV(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatV(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Go's strconv.Quote: double quotes, escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// The shortest text that reads back as the same double ("%v" of a float).
std::string FormatReal(double d);

// An error whose text is the formatted text; the first "%w" argument stays
// reachable through the chain (`Err::As`, `Err::Is`).
quor::Err ErrorfV(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
quor::Err Errorf(std::string_view format, const A&... args) {
  return ErrorfV(format, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace torvane::util
