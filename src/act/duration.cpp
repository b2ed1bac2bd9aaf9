#include "act/duration.h"

#include <cstdint>

#include "act/act.h"
#include "act/strings.h"

namespace act {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Quotes a text for a duration error: every byte outside printable ASCII becomes \xNN, so
// the message stays readable whatever the configuration held.
std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

[[noreturn]] void Invalid(std::string_view orig) {
  Raise(Error("time: invalid duration " + QuoteForError(orig)));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000 * 1000},
      {"s", 1000 * 1000 * 1000},
      {"m", 60ULL * 1000 * 1000 * 1000},
      {"h", 3600ULL * 1000 * 1000 * 1000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return 0;
}

// Appends the decimal digits of `v` in front of position `w` of `buf`; returns the new start.
int PutInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction v / 10^prec (".125") in front of position `w`, without trailing zeros
// and without the point when the fraction is zero. Leaves the integer part in `v`.
int PutFraction(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

Duration ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) Invalid(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) Invalid(orig);

    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) Invalid(orig);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) Invalid(orig);
    }
    const bool had_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond 64-bit precision are read but no longer counted.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!had_whole && !had_frac) Invalid(orig);

    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && !(s[i] == '.' || IsDigit(s[i])); ++i) {
    }
    if (i == 0) {
      Raise(Error("time: missing unit in duration " + QuoteForError(orig)));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      Raise(Error("time: unknown unit " + QuoteForError(unit_text) + " in duration " +
                  QuoteForError(orig)));
    }

    if (whole > kMaxMagnitude / unit) Invalid(orig);
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // A double is exact enough here: the fraction of one hour is below 3.6e12 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) Invalid(orig);
    }
    if (v > kMaxMagnitude - total) Invalid(orig);
    total += v;
  }
  if (negative) {
    // -2^63 is representable; the cast through uint64 keeps it defined.
    return Duration(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kMaxMagnitude - 1) Invalid(orig);
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (negative) u = ~u + 1;

  constexpr std::uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    // Below one second the unit shrinks instead: "1.2ms", "15µs", "7ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, buf + sizeof buf);
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutFraction(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = PutFraction(buf, w, u, 9);
    w = PutInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = PutInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

}  // namespace act
