/*
 * Expands Go-style format strings over arguments already captured as FmtArg values. FormatV scans
 * the string and fills a Spec for each directive, One matches the verb to the argument's kind, and
 * Pad applies the width. Mismatched verbs and wrong argument counts do not stop the formatting;
 * they appear as "%!" markers in the output. ErrorfV formats the same way, then walks the format
 * again to find the cause to wrap.
 */
#include "utils/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "utils/text.hpp"

namespace torvane::util {
namespace {

// Flags, width and precision of one directive. -1 means not given, which differs from an explicit
// 0: "%.0f" prints no decimals, "%f" prints six.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// Width counts code points rather than bytes, so multi-byte text still lines up. Left alignment
// wins over zero fill, and zeros go after a leading sign: -42 under "%05d" has a fill of 2 and
// becomes "-0042".
std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(CodePointCount(body)) >= sp.width) return body;
  size_t fill = sp.width - CodePointCount(body);
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

// to_string already writes a minus, so the flags matter only from zero up; plus wins over space.
std::string Signed(int64_t v, const Spec& sp) {
  std::string s = std::to_string(v);
  if (v >= 0 && sp.plus) s = "+" + s;
  else if (v >= 0 && sp.space) s = " " + s;
  return s;
}

// NaN and the infinities return early because printf would spell them "nan" and "inf".
std::string Fixed(double d, const Spec& sp) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[512];
  int prec = sp.prec < 0 ? 6 : std::min(sp.prec, 300);
  std::snprintf(buf, sizeof buf, sp.plus ? "%+.*f" : (sp.space ? "% .*f" : "%.*f"), prec, d);
  return buf;
}

// The argument's natural text, shared by %v, the mismatch marker and the EXTRA list. An empty
// error and a null C string both print as "<nil>".
std::string Plain(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kText: return a.text();
    case FmtArg::Kind::kSigned: return std::to_string(a.i());
    case FmtArg::Kind::kUnsigned: return std::to_string(a.u());
    case FmtArg::Kind::kReal: return FormatReal(a.d());
    case FmtArg::Kind::kBool: return a.u() ? "true" : "false";
    case FmtArg::Kind::kError: return a.err() ? a.err().Text() : "<nil>";
    case FmtArg::Kind::kNull: return "<nil>";
  }
  return {};
}

// Type names follow Go's, whatever the C++ type was: any signed integer reports as "int".
std::string Bad(char verb, const FmtArg& a) {
  const char* type = "string";
  switch (a.kind()) {
    case FmtArg::Kind::kText: type = "string"; break;
    case FmtArg::Kind::kSigned: type = "int"; break;
    case FmtArg::Kind::kUnsigned: type = "uint"; break;
    case FmtArg::Kind::kReal: type = "float64"; break;
    case FmtArg::Kind::kBool: type = "bool"; break;
    case FmtArg::Kind::kError: type = "error"; break;
    case FmtArg::Kind::kNull: type = "nil"; break;
  }
  return std::string("%!") + verb + "(" + type + "=" + Plain(a) + ")";
}

// Chooses by verb first, then by the argument's kind. A pair with no rendering goes to Bad, so the
// mistake shows in the text.
std::string One(char verb, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      // %s refuses numbers, while %v prints them.
      if (verb == 's' && (a.kind() == K::kSigned || a.kind() == K::kUnsigned || a.kind() == K::kReal))
        return Bad(verb, a);
      return Pad(Plain(a), sp, false);
    case 'q':
      if (a.kind() == K::kText || a.kind() == K::kError) return Pad(Quote(Plain(a)), sp, false);
      return Bad(verb, a);
    case 'd':
      if (a.kind() == K::kSigned) return Pad(Signed(a.i(), sp), sp, true);
      if (a.kind() == K::kUnsigned) return Pad((sp.plus ? "+" : "") + std::to_string(a.u()), sp, true);
      return Bad(verb, a);
    case 'f':
    case 'F':
      if (a.kind() == K::kReal) return Pad(Fixed(a.d(), sp), sp, true);
      // Signed integers are widened for %f, so 3 under "%.2f" prints "3.00".
      if (a.kind() == K::kSigned) return Pad(Fixed(static_cast<double>(a.i()), sp), sp, true);
      return Bad(verb, a);
    case 'x':
    case 'X': {
      std::string out;
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      if (a.kind() == K::kText) {
        for (unsigned char c : a.text()) out += digits[c >> 4], out += digits[c & 15];
      } else if (a.kind() == K::kUnsigned || a.kind() == K::kSigned) {
        uint64_t v = a.kind() == K::kUnsigned ? a.u() : static_cast<uint64_t>(a.i() < 0 ? -a.i() : a.i());
        // Digits come out lowest first and are inserted at the front; testing after the body gives
        // zero its single digit.
        do {
          out.insert(out.begin(), digits[v & 15]);
          v >>= 4;
        } while (v);
        if (a.kind() == K::kSigned && a.i() < 0) out.insert(out.begin(), '-');
      } else {
        return Bad(verb, a);
      }
      return Pad(out, sp, true);
    }
    case 't':
      if (a.kind() == K::kBool) return Pad(Plain(a), sp, false);
      return Bad(verb, a);
    default:
      return Bad(verb, a);
  }
}

}  // namespace

std::string FormatReal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The magnitude picks the form, so negatives share the thresholds. Zero is held to the fixed
  // form; otherwise it would fall below 1e-4 and print as "0e+00".
  double a = std::fabs(d);
  // Go's %v is the shortest %g: exponent form when the decimal exponent is
  // below -4 or at least 6 (1e+06, 1e-05).
  auto fmt = (a != 0 && (a < 1e-4 || a >= 1e6)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  std::string s(buf, r.ptr);
  if (fmt == std::chars_format::scientific) {
    // C++ writes e+21 / e-05; Go writes e+21 / e-05 as well.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s.size() - e - 2 == 1) s.insert(e + 2, "0");
  }
  return s;
}

// `next` is the first argument not yet used. After a directive `i` is moved onto its verb, so the
// loop's increment resumes just past it.
std::string FormatV(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      char fl = f[j];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // The flag loop has already taken a leading 0, so "%05d" arrives here with `zero` set and
    // reads a width of 5.
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[j] - '0');
      // The cap keeps a long run of digits from overflowing the int and bounds the padding.
      if (sp.width > 4096) sp.width = 4096;
      ++j;
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      sp.prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        sp.prec = sp.prec * 10 + (f[j] - '0');
        if (sp.prec > 4096) sp.prec = 4096;
        ++j;
      }
    }
    // The format ended inside a directive, as in "%5". Unused arguments are still listed as EXTRA
    // below.
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    // "%%" uses up no argument; ErrorfV has to count the same way.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    // The argument is consumed even when its kind does not fit the verb, so later directives stay
    // aligned.
    out += One(verb, sp, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Plain(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // No step in the loop header: an undecodable byte advances by one, a code point by its full
  // length.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // These code points fit in two hex digits, so 0x01 becomes "\x01".
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// The second walk must count arguments exactly as FormatV consumes them, or the wrong one would be
// wrapped. In "step %v: %w" the %v takes index 0, so the cause is looked up at index 1.
quor::Err ErrorfV(std::string_view format, const std::vector<FmtArg>& args) {
  std::string text = FormatV(format, args);
  // The argument consumed by the first %w is the wrapped cause.
  size_t argi = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    // A %w whose argument is no error, or an empty one, is passed over like any other verb; if
    // none qualifies, the result is a plain error.
    if (format[j] == 'w' && argi < args.size() && args[argi].kind() == FmtArg::Kind::kError &&
        args[argi].err()) {
      return quor::WrapErr(std::move(text), args[argi].err());
    }
    ++argi;
    i = j;
  }
  return quor::MakeError(std::move(text));
}

}  // namespace torvane::util
