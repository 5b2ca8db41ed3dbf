/*
 * Finds values in a YAML tree and turns them into integers, booleans, texts and lists. The
 * decoders return early for an absent or null node and write through the output pointer only once
 * the whole value has been read, so a default set by the caller survives both a missing key and an
 * error. DecodeInt and DecodeBool treat a plain scalar more freely than a quoted one, then fall
 * back to a strict reading of the text. CountNodes and CheckDuplicateKeys walk the tree with their
 * own stack instead of recursion, so deep nesting does not use up the call stack.
 */
#include "controller/config/yaml_decode.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <unordered_map>

#include "utils/format.hpp"

namespace torvane::config::yamldec {
namespace {

// Folds ASCII letters only and ignores the locale; other bytes, such as those of UTF-8 letters,
// must match exactly.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// yaml-cpp gives a quoted scalar without an explicit tag the tag "!", so this tells 12 from "12".
bool IsPlain(const YAML::Node& n) { return n.Tag() != "!"; }


// Words such as yes and on are not booleans here. An empty result lets the caller try its next
// reading.
std::optional<bool> BoolLiteral(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// strconv.ParseInt(s, 0, 64): sign, then a 0x / 0o / 0b / 0 prefix or decimal;
// underscores only between digits after a prefix.
enum class IntParse { kOk, kSyntax, kRange };
// Writes the output only for kOk. For example, "-0x1F" skips the sign and the prefix, reads 1 * 16
// + 15 = 31 and gives -31.
IntParse ParseIntBase0(std::string s, int64_t* out) {
  if (s.empty()) return IntParse::kSyntax;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  bool prefixed = false;
  // Needs a character after the zero, so a lone "0" stays decimal. A zero followed by digits means
  // octal: "017" gives 1 * 8 + 7 = 15, and "08" is a syntax error.
  if (s.size() > i + 1 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2, prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, i += 2, prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, i += 2, prefixed = true;
    else base = 8, i += 1, prefixed = true;
  }
  if (i >= s.size()) return IntParse::kSyntax;
  unsigned __int128 v = 0;
  bool any = false;
  char prev = prefixed ? '_' : 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prefixed || prev == '_') return IntParse::kSyntax;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return IntParse::kSyntax;
    if (d >= base) return IntParse::kSyntax;
    // The value is at most 2^64 before this step, so even times 16 plus 15 it fits easily in 128
    // bits.
    v = v * base + d;
    if (v > (unsigned __int128)1 << 64) v = (unsigned __int128)1 << 64;  // saturate; range checked below
    any = true;
    prev = c;
  }
  if (prev == '_' && any) return IntParse::kSyntax;
  if (!any && !(base == 8 && prefixed)) return IntParse::kSyntax;
  if (neg) {
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
    // out of range without one. The negation below is done unsigned, because the signed one would
    // overflow for this value.
    if (v > (unsigned __int128)1 << 63) return IntParse::kRange;
    *out = static_cast<int64_t>(0 - static_cast<uint64_t>(v));
  } else {
    if (v > (((unsigned __int128)1 << 63) - 1)) return IntParse::kRange;
    *out = static_cast<int64_t>(v);
  }
  return IntParse::kOk;
}

// Keeps out forms that strtod would accept but that are not meant as numbers here, such as "nan",
// "inf" and hexadecimal floats.
bool LooksFloat(const std::string& s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    // Digits on one side of the point are enough, so "5." and ".5" pass and "." does not.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Lets a plain 1_000 read as 1000. ParseIntBase0 alone would refuse it, since it takes underscores
// only after a prefix.
std::string NoUnderscore(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Sequence: return "list";
    case YAML::NodeType::Scalar: return "text";
    default: return "nothing";
  }
}

quor::Err Unconvertible(const std::string& key, const char* want, const YAML::Node& n) {
  return util::Errorf("'%s' expected type '%s', got unconvertible type '%s'", key, want, KindName(n));
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece, not none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// A scalar's text as written: a text field keeps what the operator wrote.
std::string ScalarText(const YAML::Node& n) { return n.Scalar(); }

}  // namespace

YAML::Node Child(const YAML::Node& node, const std::string& key) {
  YAML::Node found;
  bool hit = false;
  if (node.IsDefined() && node.IsMap()) {
    const std::string want = Lower(key);
    // Scans the entries because yaml-cpp's own lookup compares keys exactly, with regard to letter
    // case.
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      if (Lower(it->first.Scalar()) == want) {
        found = it->second;
        hit = true;
      }
    }
  }
  // A default-constructed node counts as defined and null, so returning it would make a missing
  // key look like a key with a null value.
  if (!hit) return YAML::Node(YAML::NodeType::Undefined);
  return found;
}

// Every dot separates two keys, so a key that itself contains a dot cannot be reached this way.
YAML::Node Path(const YAML::Node& node, const std::string& dotted) {
  YAML::Node cur = node;
  for (const auto& part : Split(dotted, '.')) {
    cur = Child(cur, part);
    if (!cur.IsDefined()) return cur;
  }
  return cur;
}

bool HasValue(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

size_t CountNodes(const YAML::Node& root, size_t limit) {
  size_t count = 0;
  std::vector<YAML::Node> stack{root};
  while (!stack.empty() && count <= limit) {
    YAML::Node n = stack.back();
    stack.pop_back();
    ++count;
    if (n.IsSequence()) {
      // Waiting nodes count against the limit as well, so one very long list cannot fill the
      // stack.
      for (auto it = n.begin(); it != n.end() && count + stack.size() <= limit; ++it) stack.push_back(*it);
    } else if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end() && count + stack.size() <= limit; ++it) {
        stack.push_back(it->first);
        stack.push_back(it->second);
      }
    }
  }
  // With limit 3, a list of five scalars stops pushing after three items and gives 4, meaning more
  // than the limit; a list of two gives 3, the exact count.
  return count + stack.size() > limit ? limit + 1 : count;
}

quor::Err CheckDuplicateKeys(const YAML::Node& root, size_t limit) {
  size_t visited = 0;
  std::vector<YAML::Node> stack{root};
  while (!stack.empty() && visited++ <= limit) {
    YAML::Node n = stack.back();
    stack.pop_back();
    if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) stack.push_back(*it);
    } else if (n.IsMap()) {
      // Made anew for each mapping, so the same key may appear in different mappings. Keys are
      // compared exactly, so Port and port both pass here although Child treats them as equal.
      std::unordered_map<std::string, int> first_line;
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (it->first.IsScalar()) {
          // yaml-cpp counts lines from 0, while the message counts from 1.
          int line = it->first.Mark().line + 1;
          auto [at, fresh] = first_line.emplace(it->first.Scalar(), line);
          if (!fresh)
            return util::Errorf("yaml: line %d: mapping key %q already defined at line %d", line, it->first.Scalar(),
                                at->second);
        }
        // Keys are walked too, since a YAML key can itself be a list or a mapping.
        stack.push_back(it->first);
        stack.push_back(it->second);
      }
    }
  }
  return nullptr;
}

std::vector<std::pair<std::string, YAML::Node>> Entries(const YAML::Node& map) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  if (!map.IsDefined() || !map.IsMap()) return out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    out.emplace_back(it->first.Scalar(), it->second);
  }
  return out;
}

quor::Err ExpectMap(const YAML::Node& n, const std::string& key) {
  if (!HasValue(n) || n.IsMap()) return nullptr;
  return util::Errorf("'%s' expected a map, got '%s'", key, KindName(n));
}

quor::Err DecodeInt(const YAML::Node& n, const std::string& key, int64_t* out) {
  if (!HasValue(n)) return nullptr;
  if (!n.IsScalar()) return Unconvertible(key, "int", n);
  const std::string& s = n.Scalar();
  if (s.empty()) return *out = 0, nullptr;  // an empty text reads as zero
  // For a plain scalar the order is boolean, integer, float: true gives 1, 1_000 gives 1000, and
  // 2.9 is cut to 2. A quoted "2.9" skips all this and is refused below.
  if (IsPlain(n)) {
    if (auto b = BoolLiteral(s)) {
      *out = *b ? 1 : 0;
      return nullptr;
    }
    int64_t v;
    if (ParseIntBase0(NoUnderscore(s), &v) == IntParse::kOk) {
      *out = v;
      return nullptr;
    }
    if (LooksFloat(NoUnderscore(s))) {
      double d = std::strtod(NoUnderscore(s).c_str(), nullptr);
      // Casting a double outside the int64 range is undefined, and the limits lie just inside that
      // range, which ends near 9.223e18.
      if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) {
        *out = static_cast<int64_t>(d);
        return nullptr;
      }
    }
  }
  int64_t v;
  // Reads the text again with its underscores, for quoted scalars and for plain ones that nothing
  // above accepted. A plain 9223372036854775808 fails as an integer, is too large for the float
  // branch, and gets the range error here.
  switch (ParseIntBase0(s, &v)) {
    case IntParse::kOk:
      *out = v;
      return nullptr;
    case IntParse::kRange:
      return util::Errorf("cannot parse '%s' as int: strconv.ParseInt: parsing %q: value out of range", key, s);
    case IntParse::kSyntax:
      break;
  }
  return util::Errorf("cannot parse '%s' as int: strconv.ParseInt: parsing %q: invalid syntax", key, s);
}

quor::Err DecodeBool(const YAML::Node& n, const std::string& key, bool* out) {
  if (!HasValue(n)) return nullptr;
  if (!n.IsScalar()) return Unconvertible(key, "bool", n);
  const std::string& s = n.Scalar();
  if (s.empty()) return *out = false, nullptr;  // an empty text reads as false
  if (IsPlain(n)) {
    int64_t v;
    // Any plain integer other than zero is true, so 2 is accepted, while a quoted "2" must match
    // the lists below and fails.
    if (ParseIntBase0(NoUnderscore(s), &v) == IntParse::kOk) {
      *out = v != 0;
      return nullptr;
    }
  }
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, nullptr;
  for (const char* f : kFalse)
    if (s == f) return *out = false, nullptr;
  return util::Errorf("cannot parse '%s' as bool: strconv.ParseBool: parsing %q: invalid syntax", key, s);
}

quor::Err DecodeString(const YAML::Node& n, const std::string& key, std::string* out) {
  if (!HasValue(n)) return nullptr;
  if (!n.IsScalar()) return Unconvertible(key, "string", n);
  *out = ScalarText(n);
  return nullptr;
}

quor::Err DecodeStrings(const YAML::Node& n, const std::string& key, std::vector<std::string>* out) {
  if (!HasValue(n)) return nullptr;
  std::vector<std::string> items;
  if (n.IsScalar()) {
    // Blanks around commas are kept: "a, b" gives "a" and " b". The check for empty text avoids a
    // list with one empty item.
    if (!n.Scalar().empty()) items = Split(ScalarText(n), ',');
  } else if (n.IsSequence()) {
    size_t i = 0;
    for (auto it = n.begin(); it != n.end(); ++it, ++i) {
      std::string item;
      // The index goes into the key, so an error names the item, as in hosts[2]. A null item
      // passes without error and stays in the list as an empty text.
      if (auto err = DecodeString(*it, util::Sprintf("%s[%d]", key, i), &item)) return err;
      items.push_back(std::move(item));
    }
  } else {
    return Unconvertible(key, "[]string", n);
  }
  *out = std::move(items);
  return nullptr;
}

quor::Err DecodeStringLists(const YAML::Node& n, const std::string& key,
                            std::map<std::string, std::vector<std::string>>* out) {
  if (!HasValue(n)) return nullptr;
  if (!n.IsMap()) return Unconvertible(key, "map[string][]string", n);
  std::map<std::string, std::vector<std::string>> table;
  for (auto& [k, v] : Entries(n)) {
    std::vector<std::string> items;
    if (auto err = DecodeStrings(v, key + "[" + k + "]", &items)) return err;
    // Entries returns repeated keys, and the assignment keeps the value of the last one. A key
    // with a null value stays in the table with an empty list.
    table[k] = std::move(items);
  }
  *out = std::move(table);
  return nullptr;
}

int64_t LooseInt(const YAML::Node& n) {
  int64_t v = 0;
  // The rules of DecodeInt apply, so true reads as 1 and an absent node leaves the 0 set above.
  if (DecodeInt(n, "", &v)) return 0;
  return v;
}

std::vector<std::string> LooseStrings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!HasValue(n)) return out;
  if (n.IsSequence()) {
    // Items that are no scalar are dropped without error, so later items move up. Below, commas do
    // not split: "a,b" is one item.
    for (auto it = n.begin(); it != n.end(); ++it)
      if (it->IsScalar()) out.push_back(it->Scalar());
  } else if (n.IsScalar()) {
    std::istringstream in(n.Scalar());
    for (std::string w; in >> w;) out.push_back(w);
  }
  return out;
}

}  // namespace torvane::config::yamldec
