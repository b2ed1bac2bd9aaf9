#include "zel/numbers.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "act/act.h"

namespace zel {
namespace {

constexpr char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

act::Error NumError(std::string_view fn, std::string_view text, std::string_view what) {
  return act::Error(act::Sprintf("strconv.%s: parsing %s: %s", fn, act::Quote(text), what));
}
act::Error SyntaxError(std::string_view fn, std::string_view text) {
  return NumError(fn, text, "invalid syntax");
}
act::Error RangeError(std::string_view fn, std::string_view text) {
  return NumError(fn, text, "value out of range");
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Fail { kNone, kSyntax, kRange };

struct Unsigned {
  std::uint64_t value = 0;
  Fail fail = Fail::kNone;
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (Lower(c) >= 'a' && Lower(c) <= 'z') return Lower(c) - 'a' + 10;
  return 99;
}

// The unsigned reading shared by ParseInt and ParseUint. Base 0 picks the base from the prefix
// and allows underscores.
Unsigned ReadUnsigned(std::string_view s, int base) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string_view s0 = s;
  if (s.empty()) return {0, Fail::kSyntax};
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        base = 8, s.remove_prefix(1);
      }
    }
  }
  const std::uint64_t cutoff = kMax / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return {0, Fail::kSyntax};
    // Overflow is reported at once, even when later characters are not digits.
    if (n >= cutoff) return {kMax, Fail::kRange};
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    if (n1 < n) return {kMax, Fail::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return {0, Fail::kSyntax};
  return {n, Fail::kNone};
}

void CheckBase(std::string_view fn, int base) {
  if (base != 0 && (base < 2 || base > 36)) {
    act::Raise(act::Error(act::Sprintf("strconv.%s: invalid base %d", fn, base)));
  }
}

// Length of the longest common prefix of `s` and the lower-case `word`, ignoring case.
std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// "inf", "infinity" (signed or not) and "nan" in any letter case; true when `s` is exactly one.
bool Special(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
  }
  if (!s.empty() && Lower(s[0]) == 'i') {
    std::size_t n = CommonPrefixIgnoreCase(s, "infinity");
    if (n > 3 && n < 8) n = 3;
    if ((n == 3 || n == 8) && n == s.size()) {
      *out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
  } else if (nsign == 0 && !s.empty() && Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  return false;
}

// Whether all of `s` is a finite floating-point literal: sign, decimal or "0x" mantissa with
// at least one digit, exponent ('e', or 'p' which hexadecimal requires), underscores placed
// between digits.
bool FloatSyntaxOk(std::string_view s) {
  std::size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOk(s);
}

// strtod reads the decimal point of the current locale; ours is always ".".
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

}  // namespace

namespace detail {
act::Error WidthError(std::string_view type_name) {
  return act::Error(std::string(type_name) + " out of range");
}
}  // namespace detail

Parsed<std::uint64_t> ParseUint(std::string_view text, int base) {
  constexpr std::string_view kFn = "ParseUint";
  CheckBase(kFn, base);
  Unsigned u = ReadUnsigned(text, base);
  switch (u.fail) {
    case Fail::kNone:
      return {u.value, {}};
    case Fail::kSyntax:
      return {0, SyntaxError(kFn, text)};
    case Fail::kRange:
      break;
  }
  return {u.value, RangeError(kFn, text)};
}

Parsed<std::int64_t> ParseInt(std::string_view text, int base) {
  constexpr std::string_view kFn = "ParseInt";
  CheckBase(kFn, base);
  if (text.empty()) return {0, SyntaxError(kFn, text)};
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  Unsigned u = ReadUnsigned(s, base);
  if (u.fail == Fail::kSyntax) return {0, SyntaxError(kFn, text)};
  // An unsigned overflow reads as the largest value and fails the range check below.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && u.value >= kCutoff) return {INT64_MAX, RangeError(kFn, text)};
  if (neg && u.value > kCutoff) return {INT64_MIN, RangeError(kFn, text)};
  // Two's complement: -(2^63) is representable although 2^63 is not.
  std::int64_t n = static_cast<std::int64_t>(neg ? ~u.value + 1 : u.value);
  return {n, {}};
}

Parsed<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return {true, {}};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return {false, {}};
  }
  return {false, SyntaxError("ParseBool", text)};
}

Parsed<double> ParseFloat(std::string_view text) {
  constexpr std::string_view kFn = "ParseFloat";
  double special = 0;
  if (Special(text, &special)) return {special, {}};
  if (!FloatSyntaxOk(text)) return {0, SyntaxError(kFn, text)};
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) return {0, SyntaxError(kFn, text)};
  // Underflow also sets ERANGE; only an overflow to infinity is an error.
  if (errno == ERANGE && std::isinf(v)) return {v, RangeError(kFn, text)};
  return {v, {}};
}

}  // namespace zel
