/*
 * Converts logged values into attribute values and cleans text so that it can be written line by
 * line. ConvertValue switches on the kind of the value; texts go through TextValue and SplitLines,
 * while types without a kind of their own go through ConvertOther, which tries them one after
 * another. A Ref passes through conversion unread, and Resolve loads and converts it when the
 * record is written. The functions keep no state between calls.
 */
#include "kesh/value.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <complex>
#include <limits>

#include "act/format.h"
#include "act/strings.h"
#include "kesh/local_time.h"

namespace kesh {
namespace {

bool TrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A text that becomes a single line after cleaning is stored as a string, not as a list of one, so
// a list here always holds at least two lines.
AttrValue TextValue(std::string_view text) {
  if (PlainLine(text)) return std::string(text);
  Lines lines = SplitLines(text);
  if (lines.size() == 1) return std::move(lines[0]);
  return lines;
}

// Nanoseconds of `d`, saturated at the ends of the 64-bit range.
template <class Rep, class Period>
std::int64_t Nanos(std::chrono::duration<Rep, Period> d) {
  using Ratio = std::ratio_divide<Period, std::nano>;
  // A denominator of 1 means the unit is a whole number of nanoseconds, so the multiplication
  // below is exact; for microseconds the factor is 1000.
  static_assert(Ratio::den == 1, "durations finer than a nanosecond are not logged");
  std::int64_t out;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(d.count()), Ratio::num, &out)) {
    // On overflow the sign of the count picks the end of the range, so a huge negative duration
    // stays negative.
    return d.count() < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The Try helpers return false and leave `out` alone when the value holds another type, which lets
// ConvertOther chain them with ||.
template <class D>
bool TryDuration(const act::Value& v, std::string* out) {
  const D* d = v.Get<D>();
  if (d == nullptr) return false;
  *out = DurationText(Nanos(*d));
  return true;
}

template <class D>
bool TryTime(const act::Value& v, std::string* out) {
  const auto* t = v.Get<std::chrono::sys_time<D>>();
  if (t == nullptr) return false;
  *out = detail::Rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
  return true;
}

std::string ComplexText(double re, double im) {
  std::string i = act::FormatFloat(im);
  // The imaginary part needs an explicit sign to stand apart from the real part: 1 and 2 give
  // "(1+2i)", while -0.25 already brings its own.
  if (i[0] != '+' && i[0] != '-') i.insert(0, 1, '+');
  return "(" + act::FormatFloat(re) + i + "i)";
}

template <class U>
bool TryHex(const act::Value& v, std::string* out) {
  const Hex<U>* h = v.Get<Hex<U>>();
  if (h == nullptr) return false;
  *out = h->String();
  return true;
}

// The typed attempts must come before the Text() fallback, which accepts whatever is left. A new
// type with its own log format needs an attempt above that last line.
AttrValue ConvertOther(const act::Value& v) {
  if (const Ref* r = v.Get<Ref>()) return *r;
  std::string text;
  if (TryHex<std::uint8_t>(v, &text) || TryHex<std::uint16_t>(v, &text) ||
      TryHex<std::uint32_t>(v, &text) || TryHex<std::uint64_t>(v, &text)) {
    return text;
  }
  using namespace std::chrono;
  if (TryDuration<nanoseconds>(v, &text) || TryDuration<microseconds>(v, &text) ||
      TryDuration<milliseconds>(v, &text) || TryDuration<seconds>(v, &text) ||
      TryDuration<minutes>(v, &text) || TryDuration<hours>(v, &text)) {
    return text;
  }
  if (TryTime<nanoseconds>(v, &text) || TryTime<microseconds>(v, &text) ||
      TryTime<milliseconds>(v, &text) || TryTime<seconds>(v, &text)) {
    return text;
  }
  if (const auto* c = v.Get<std::complex<double>>()) return ComplexText(c->real(), c->imag());
  // Widened first, like 32-bit floats.
  if (const auto* c = v.Get<std::complex<float>>()) return ComplexText(c->real(), c->imag());
  return TextValue(v.Text());
}

// Appends the digits of `v` (below 10^prec) as a decimal fraction without trailing zeros,
// and nothing when the fraction is zero.
void AppendFraction(std::string* out, std::uint64_t v, int prec) {
  // Callers pass a `prec` of 0, 3, 6 or 9, which fits this buffer; a precision above 16 could
  // overrun it.
  char buf[16];
  bool any = false;
  int n = 0;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    v /= 10;
    // Digits arrive lowest first, so zeros are skipped only until the first other digit: 500000000
    // with prec 9 gives ".5", while 50 with prec 3 gives ".05" because later zeros are kept.
    any = any || d != 0;
    if (any) buf[n++] = static_cast<char>('0' + d);
  }
  if (!any) return;
  out->push_back('.');
  while (n > 0) out->push_back(buf[--n]);
}

}  // namespace

std::string HexText(std::uint64_t v, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills from the right over a string of zeros and stops when `v` runs out: 0xa at four digits
  // gives "000a".
  for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 4) out[i] = act::kHexDigits[v & 0xf];
  return out;
}

bool PlainLine(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  // The empty test must come first, as back() is undefined on an empty view.
  return text.empty() || text.back() != ' ';
}

Lines SplitLines(std::string_view text) {
  // Trimming first means trailing line breaks add no empty lines. A text of blanks alone shrinks
  // to nothing, which PlainLine accepts, and comes back as one empty line.
  std::size_t end = text.size();
  while (end > 0 && TrailingBlank(text[end - 1])) --end;
  text = text.substr(0, end);

  // Most texts are one line of printable ASCII.
  if (PlainLine(text)) return Lines{std::string(text)};

  Lines lines;
  std::string cur;
  cur.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      if (b == '\r') {
        // The CR is skipped without output; the LF read next ends the line.
        if (i < n && s[i] == '\n') continue;  // CR LF is one break
        b = '\n';
      }
      if (b == '\n') {
        lines.push_back(std::move(cur));
        // A moved-from string has unspecified content, so it is cleared before the next line is
        // collected.
        cur.clear();
      } else if (b == '\t' || b == '\v' || b == '\f') {
        cur.push_back(' ');
      } else if (b >= 0x20 && b != 0x7f) {
        // Other control bytes vanish alone, not with what follows them: ESC "[0m" leaves "[0m".
        cur.push_back(static_cast<char>(b));
      }
      continue;
    }
    std::int32_t start = i;
    UChar32 c;
    // Moves `i` past the sequence and sets `c` negative when the bytes are malformed.
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      cur += "\xEF\xBF\xBD";
    } else if (u_isUWhiteSpace(c)) {
      cur.push_back(' ');
    } else if (u_isprint(c)) {
      cur.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  // The last line has no break after it. Pushing it unconditionally also gives one empty line when
  // every character was dropped.
  lines.push_back(std::move(cur));
  return lines;
}

AttrValue ConvertValue(const act::Value& v) {
  switch (v.kind()) {
    case act::Value::Kind::kNil:
      return std::string("<nil>");
    case act::Value::Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case act::Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case act::Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case act::Value::Kind::kFloat:
      // Values given as 32-bit floats were widened when they became act::Values.
      return act::FormatFloat(v.AsFloat());
    case act::Value::Kind::kString:
      return TextValue(v.AsString());
    case act::Value::Kind::kBytes:
      return act::Bytes(v.AsString().begin(), v.AsString().end());
    case act::Value::Kind::kError:
      return TextValue(v.AsError().Text());
    case act::Value::Kind::kOther:
      return ConvertOther(v);
  }
  return TextValue(v.Text());
}

AttrValue Resolve(const AttrValue& v) {
  const Ref* r = std::get_if<Ref>(&v);
  if (r == nullptr) return v;
  // A reference to a reference is followed a few steps, not forever.
  for (int depth = 0; depth < 8; ++depth) {
    AttrValue next = ConvertValue(r->Load());
    r = std::get_if<Ref>(&next);
    if (r == nullptr) return next;
  }
  return std::string("<ref>");
}

// Below one second a single unit with a fraction is used: 1500 ns has scale 1000, so 1 and the
// rest 500 give "1.5µs". From one second on the text is built from hours, minutes and seconds.
std::string DurationText(std::int64_t ns) {
  // The unsigned magnitude keeps the most negative duration printable.
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  bool neg = ns < 0;
  if (neg) u = 0 - u;
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    out += std::to_string(u / scale);
    AppendFraction(&out, u % scale, prec);
    out += unit;
    return out;
  }
  std::uint64_t secs = u / 1000000000ULL;
  std::uint64_t frac = u % 1000000000ULL;
  std::uint64_t mins = secs / 60;
  std::uint64_t hours = mins / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Tests the total minutes, not the rest within the hour, so 3600 s prints "1h0m0s" with its zero
  // minutes.
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  out += std::to_string(secs % 60);
  AppendFraction(&out, frac, 9);
  out.push_back('s');
  return out;
}

}  // namespace kesh
