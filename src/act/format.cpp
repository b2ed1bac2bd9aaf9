/*
 * Expands printf-style templates over typed argument values. Format builds a Printer for one call;
 * Run scans the template, fills the flags in f_ for each directive, picks an argument and hands it
 * to PrintArg, which chooses a formatter by the value's kind and the verb. The formatters read f_
 * again while writing to out_, often through Pad, so f_ must hold the directive's flags until the
 * value is out. Mistakes in the template or its arguments appear in the text as markers such as
 * %!d(MISSING). The remaining functions quote text, print shortest floats and check UTF-8.
 */
#include "act/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "act/codec.h"
#include "act/strings.h"

namespace act {
namespace {

// An undecodable byte counts as one character, since DecodeRune then returns length 1 and the loop
// still advances.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    bool ok;
    i += DecodeRune(s, i, &r, &ok);
  }
  return n;
}

// Characters that are shown as they are inside quotes: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. The non-ASCII exclusions are the spaces,
// format and private-use characters that would otherwise be invisible.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x0600 && r <= 0x0605) || r == 0x061C ||
      r == 0x06DD || r == 0x070F || r == 0x180E)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The last two code points of every plane are noncharacters; the mask ignores the plane and the
  // lowest bit, so FFFE, FFFF and 1FFFE all match.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    bool ok;
    std::size_t n = DecodeRune(s, i, &r, &ok);
    if (!ok) {
      // The raw byte is kept as \xNN, because printing the U+FFFD that DecodeRune returned would
      // lose its value. A real U+FFFD in the text decodes with ok set and doesn't come here.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
      i += n;
      continue;
    }
    i += n;
    // Just the quote in use is escaped, so an apostrophe stays bare inside double quotes.
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    // The continue statements belong to the for loop; characters without a short escape go on to
    // the numeric forms.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out += quote;
}

// Backquotes allow no escapes, so the text must be showable as it is: a backquote, a control
// character other than tab, a byte order mark or invalid UTF-8 rules them out.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    bool ok;
    i += DecodeRune(s, i, &r, &ok);
    if (!ok || r == '`' || r == 0xFEFF) return false;
    if ((r < ' ' && r != '\t') || r == 0x7F) return false;
  }
  return true;
}

// Inserts `sep` every `size` digits from the right into a run of decimal digits.
std::string Group(std::string_view digits, char sep, int size) {
  if (sep == 0 || size <= 0 || digits.size() <= static_cast<std::size_t>(size)) {
    return std::string(digits);
  }
  std::string out;
  std::size_t first = digits.size() % size;
  // With size 3, 1234567 starts with a group of 1 and gives 1,234,567. For 123456 the remainder is
  // 0, and without this line the text would start with a separator.
  if (first == 0) first = size;
  out.append(digits.substr(0, first));
  for (std::size_t i = first; i < digits.size(); i += size) {
    out += sep;
    out.append(digits.substr(i, size));
  }
  return out;
}

// has_prec is kept apart from prec because an explicit precision of 0 differs from none: it cuts a
// string to nothing.
struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
};

// Holds the state of one formatting call. The arguments and options are borrowed and must outlive
// it. Run moves the output out without resetting the argument position, so a Printer serves one
// Run.
class Printer {
 public:
  Printer(std::span<const Value> args, const FormatOptions& options)
      : args_(args), options_(options) {}

  std::string Run(std::string_view f);

 private:
  void WritePadding(std::size_t n) {
    out_.append(n, f_.zero ? '0' : ' ');
  }
  // Pads `s` to the width with blanks (or zeros when the zero flag is set) on the left, or
  // with blanks on the right for the minus flag.
  void Pad(std::string_view s) {
    if (!f_.has_width || f_.width == 0) {
      out_ += s;
      return;
    }
    // The width counts characters, not bytes: é in a width of 4 gets three fillers although it
    // takes two bytes.
    std::size_t n = RuneCount(s);
    std::size_t w = static_cast<std::size_t>(f_.width);
    if (n >= w) {
      out_ += s;
    } else if (!f_.minus) {
      WritePadding(w - n);
      out_ += s;
    } else {
      out_ += s;
      out_.append(w - n, ' ');
    }
  }
  // The precision cuts between characters, so a multi-byte character is kept whole or dropped. The
  // result is a view into `s`.
  std::string_view Truncate(std::string_view s) {
    if (!f_.has_prec) return s;
    std::size_t i = 0;
    for (int n = 0; n < f_.prec && i < s.size(); ++n) {
      char32_t r;
      bool ok;
      i += DecodeRune(s, i, &r, &ok);
    }
    return s.substr(0, i);
  }

  void FmtString(std::string_view s) { Pad(Truncate(s)); }
  void FmtQuoted(std::string_view s) {
    // Cutting comes first so that the precision counts source characters and can't split an escape
    // or remove the closing quote.
    s = Truncate(s);
    std::string q;
    if (f_.sharp && CanBackquote(s)) {
      q.reserve(s.size() + 2);
      q.append(1, '`').append(s).append(1, '`');
    } else {
      AppendQuoted(q, s, '"', f_.plus);
    }
    Pad(q);
  }
  void FmtHexString(std::string_view s, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::size_t len = s.size();
    if (f_.has_prec && static_cast<std::size_t>(f_.prec) < len) len = f_.prec;
    std::string b;
    for (std::size_t i = 0; i < len; ++i) {
      if (f_.space && i > 0) b += ' ';
      // For "hi", # gives 0x6869, while # with the blank flag gives 0x68 0x69.
      if (f_.sharp && (f_.space || i == 0)) b += upper ? "0X" : "0x";
      unsigned char c = static_cast<unsigned char>(s[i]);
      b += digits[c >> 4];
      b += digits[c & 15];
    }
    bool zero = f_.zero;
    // Pad fills with zeros while this flag is set. Clearing it gives blanks, and it is restored so
    // that f_ is unchanged for the caller.
    f_.zero = false;
    Pad(b);
    f_.zero = zero;
  }
  void FmtInteger(std::uint64_t u, bool is_signed, int base, char verb, bool group);
  void FmtFloat(double v, int bits, char verb, int prec, bool group);
  void FmtRune(std::uint64_t c) {
    std::string s;
    // The range check precedes the cast, which would drop the high bits and turn 0x100000041 into
    // "A". A negative integer arrives as a huge unsigned value and becomes U+FFFD.
    AppendRune(s, c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c));
    bool zero = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = zero;
  }
  void FmtQuotedRune(std::uint64_t c) {
    std::string r;
    AppendRune(r, c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c));
    std::string q;
    AppendQuoted(q, r, '\'', f_.plus);
    bool zero = f_.zero;
    f_.zero = false;
    Pad(q);
    f_.zero = zero;
  }

  void PrintArg(const Value& v, char32_t verb);
  void BadVerb(const Value& v, char32_t verb);
  // Parses "[n]" at f[i]; see Run.
  void ArgNumber(std::string_view f, std::size_t& i, bool& after_index);

  std::span<const Value> args_;
  const FormatOptions& options_;
  std::string out_;
  Flags f_;
  // Index of the next argument, kept across directives; a valid [n] moves it, and later verbs go
  // on from there.
  std::size_t arg_num_ = 0;
  // Set by the first explicit index, good or bad, and kept to the end of the run, where it
  // suppresses the EXTRA report.
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

void Printer::FmtInteger(std::uint64_t u, bool is_signed, int base, char verb, bool group) {
  bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Unsigned negation is defined even for the lowest value, whose magnitude 2^63 doesn't fit the
  // signed type.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.has_prec) {
    prec = f_.prec;
    // An explicit precision of 0 prints the value 0 as no digits, leaving blanks for the width.
    if (prec == 0 && u == 0) {
      bool zero = f_.zero;
      f_.zero = false;
      if (f_.has_width) WritePadding(static_cast<std::size_t>(f_.width));
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && f_.has_width) {
    // Zero filling is done as a precision so that the zeros land after the sign: -42 in %05d
    // leaves four digits, giving -0042.
    prec = f_.width;
    if (negative || f_.plus || f_.space) --prec;
  }
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string d;
  do {
    d += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(d.size()) < prec) d += '0';
  std::string body(d.rbegin(), d.rend());
  if (group && base == 10) body = Group(body, options_.group_separator, options_.group_size);
  std::string_view prefix;
  if (f_.sharp) {
    if (base == 2) prefix = "0b";
    // A body that already starts with 0, from the value 0 or from zero filling, needs no octal
    // prefix.
    if (base == 8 && body[0] != '0') prefix = "0";
    if (base == 16) prefix = verb == 'X' ? "0X" : "0x";
  }
  // Replaces the # prefix instead of adding to it, so %#O of 8 gives 0o10.
  if (verb == 'O') prefix = "0o";
  std::string_view sign = negative ? "-" : f_.plus ? "+" : f_.space ? " " : "";
  std::string text;
  text.reserve(sign.size() + prefix.size() + body.size());
  text.append(sign).append(prefix).append(body);
  bool zero = f_.zero;
  // Filling zeros are already in the body; more of them here would stand before the sign.
  f_.zero = false;
  Pad(text);
  f_.zero = zero;
}

void Printer::FmtFloat(double v, int bits, char verb, int prec, bool group) {
  // The passed `prec` is the verb's default, with -1 asking for the shortest digits; a precision
  // in the template replaces it.
  if (f_.has_prec) prec = f_.prec;
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v < 0 ? "-Inf" : "+Inf";
  } else if (prec < 0) {
    num = FormatFloat(v, bits);
  } else {
    // F is mapped to f, since the two differ just for infinities and NaN, which are handled above.
    char fmt[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, prec, v);
    num = buf;
  }
  // These words take blanks even under the 0 flag. Positive infinity keeps its plus sign unless
  // the blank flag alone replaces it.
  if (num == "NaN" || num.ends_with("Inf")) {
    if (num == "+Inf" && f_.space && !f_.plus) num = " Inf";
    if (num == "NaN" && f_.plus) num = "+NaN";
    if (num == "NaN" && f_.space && !f_.plus) num = " NaN";
    bool zero = f_.zero;
    f_.zero = false;
    Pad(num);
    f_.zero = zero;
    return;
  }
  // The sign is split off so that grouping sees digits first and zeros can go behind it.
  std::string sign = "+";
  if (num[0] == '-') {
    sign = "-";
    num.erase(0, 1);
  }
  if (group && options_.group_separator != 0) {
    // Just the digits before the point are grouped; exponent forms, with one digit there, are left
    // alone.
    std::size_t end = num.find_first_not_of("0123456789");
    if (end == std::string::npos) end = num.size();
    bool exponent = num.find_first_of("eE") != std::string::npos;
    if (!exponent) {
      num = Group(num.substr(0, end), options_.group_separator, options_.group_size) +
            num.substr(end);
    }
  }
  if (f_.space && sign == "+" && !f_.plus) sign = " ";
  if (f_.plus || sign != "+") {
    // Zeros go between sign and digits: 3.14159 in %+08.2f gives +0003.14. Pad would put them
    // before the sign.
    if (f_.zero && f_.has_width && static_cast<std::size_t>(f_.width) > num.size() + 1) {
      out_ += sign;
      WritePadding(static_cast<std::size_t>(f_.width) - num.size() - 1);
      out_ += num;
      return;
    }
    Pad(sign + num);
    return;
  }
  Pad(num);
}

void Printer::BadVerb(const Value& v, char32_t verb) {
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (v.IsNil()) {
    out_ += "<nil>";
  } else {
    out_ += v.TypeName();
    out_ += '=';
    // The value is printed plain, without the directive's width or precision. The recursion ends
    // because PrintArg accepts v for every kind.
    Flags saved = f_;
    f_ = Flags();
    PrintArg(v, 'v');
    f_ = saved;
  }
  out_ += ')';
}

void Printer::PrintArg(const Value& v, char32_t verb) {
  // Handled before the kind so that %T works for nil as well.
  if (verb == 'T') {
    FmtString(v.TypeName());
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kNil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(v, verb);
      }
      return;
    case Value::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(v.AsBool() ? "true" : "false");
      } else {
        BadVerb(v, verb);
      }
      return;
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      bool is_signed = v.kind() == Value::Kind::kInt;
      std::uint64_t u = is_signed ? static_cast<std::uint64_t>(v.AsInt()) : v.AsUint();
      switch (verb) {
        case 'v':
        case 'd': FmtInteger(u, is_signed, 10, 'd', true); return;
        case 'b': FmtInteger(u, is_signed, 2, 'b', false); return;
        case 'o':
        case 'O': FmtInteger(u, is_signed, 8, static_cast<char>(verb), false); return;
        case 'x':
        case 'X': FmtInteger(u, is_signed, 16, static_cast<char>(verb), false); return;
        case 'c': FmtRune(u); return;
        case 'q': FmtQuotedRune(u); return;
        default: BadVerb(v, verb); return;
      }
    }
    case Value::Kind::kFloat: {
      // The size matters for the shortest form: a float32 0.1 printed as a 64-bit value would give
      // 0.10000000149011612.
      int bits = v.TypeName() == "float32" ? 32 : 64;
      switch (verb) {
        case 'v': FmtFloat(v.AsFloat(), bits, 'g', -1, true); return;
        case 'g':
        case 'G': FmtFloat(v.AsFloat(), bits, static_cast<char>(verb), -1, false); return;
        case 'f':
        case 'F':
        case 'e':
        case 'E': FmtFloat(v.AsFloat(), bits, static_cast<char>(verb), 6, false); return;
        default: BadVerb(v, verb); return;
      }
    }
    case Value::Kind::kBytes:
      switch (verb) {
        case 's': FmtString(v.AsString()); return;
        case 'q': FmtQuoted(v.AsString()); return;
        case 'x':
        case 'X': FmtHexString(v.AsString(), verb == 'X'); return;
        case 'v':
        case 'd': {
          std::string s = "[";
          for (std::size_t i = 0; i < v.AsString().size(); ++i) {
            if (i > 0) s += ' ';
            s += std::to_string(static_cast<unsigned char>(v.AsString()[i]));
          }
          s += ']';
          Pad(s);
          return;
        }
        default: BadVerb(v, verb); return;
      }
    case Value::Kind::kString:
    case Value::Kind::kError:
    case Value::Kind::kOther:
      switch (verb) {
        case 'v':
        case 's': FmtString(v.Text()); return;
        case 'q': FmtQuoted(v.Text()); return;
        case 'x':
        case 'X': FmtHexString(v.Text(), verb == 'X'); return;
        default: BadVerb(v, verb); return;
      }
  }
}

// Reads an explicit argument index "[n]" at f[i] (1-based in the text). A bad or
// out-of-range index marks the verb as having a bad argument number.
void Printer::ArgNumber(std::string_view f, std::size_t& i, bool& after_index) {
  after_index = false;
  if (i >= f.size() || f[i] != '[') return;
  reordered_ = true;
  std::size_t close = f.find(']', i + 1);
  if (close == std::string_view::npos) {
    good_arg_num_ = false;
    i += 1;
    return;
  }
  std::string_view digits = f.substr(i + 1, close - i - 1);
  std::size_t index = 0;
  // At most six digits are taken, so the sum below can't overflow.
  bool ok = !digits.empty() && digits.size() < 7 &&
            digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    for (char c : digits) index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  i = close + 1;
  if (ok && index >= 1 && index - 1 < args_.size()) {
    arg_num_ = index - 1;
    after_index = true;
    return;
  }
  good_arg_num_ = false;
  // A readable index outside the range still counts as present, so that Run doesn't look for a
  // second one.
  after_index = ok;
}

std::string Printer::Run(std::string_view f) {
  out_.reserve(f.size() + 16 * args_.size());
  std::size_t i = 0;
  const std::size_t end = f.size();
  while (i < end) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) pct = end;
    out_.append(f.substr(i, pct - i));
    i = pct;
    if (i >= end) break;
    ++i;  // skip '%'
    // Flags and index errors last for one directive; arg_num_ and reordered_ carry over.
    f_ = Flags();
    good_arg_num_ = true;
    for (; i < end; ++i) {
      char c = f[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    bool after_index = false;
    ArgNumber(f, i, after_index);
    // Width: a number or "*" taking an int argument.
    if (i < end && f[i] == '*') {
      ++i;
      if (arg_num_ < args_.size() && args_[arg_num_].kind() == Value::Kind::kInt) {
        std::int64_t w = args_[arg_num_].AsInt();
        // A negative width means left alignment: -5 acts as a width of 5 with the minus flag.
        if (w < 0) {
          f_.minus = true;
          f_.zero = false;
          w = -w;
        }
        if (w > 1000000) {
          out_ += "%!(BADWIDTH)";
        } else {
          f_.width = static_cast<int>(w), f_.has_width = true;
        }
      } else {
        out_ += "%!(BADWIDTH)";
      }
      // The argument is used up even when it is no valid width, so the verb still gets the next
      // one.
      ++arg_num_;
      after_index = false;
    } else {
      std::size_t start = i;
      // The seven-digit limit keeps the number within int; an eighth digit is taken as the verb.
      while (i < end && f[i] >= '0' && f[i] <= '9' && i - start < 7) {
        f_.width = f_.width * 10 + (f[i] - '0');
        ++i;
      }
      f_.has_width = i > start;
      // An index must stand directly before the verb or a "*": %[2]5d is reported as BADINDEX,
      // while %5[2]d is accepted.
      if (after_index && f_.has_width) good_arg_num_ = false;
    }
    // Precision.
    if (i + 1 <= end && i < end && f[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      ArgNumber(f, i, after_index);
      if (i < end && f[i] == '*') {
        ++i;
        if (arg_num_ < args_.size() && args_[arg_num_].kind() == Value::Kind::kInt &&
            args_[arg_num_].AsInt() >= 0 && args_[arg_num_].AsInt() <= 1000000) {
          f_.prec = static_cast<int>(args_[arg_num_].AsInt()), f_.has_prec = true;
        } else if (arg_num_ < args_.size() && args_[arg_num_].kind() == Value::Kind::kInt &&
                   args_[arg_num_].AsInt() < 0) {
          f_.has_prec = false;
        } else {
          out_ += "%!(BADPREC)";
        }
        ++arg_num_;
        after_index = false;
      } else {
        std::size_t start = i;
        while (i < end && f[i] >= '0' && f[i] <= '9' && i - start < 7) {
          f_.prec = f_.prec * 10 + (f[i] - '0');
          ++i;
        }
        // A point with no digits after it means precision 0.
        f_.has_prec = true;
      }
    }
    if (!after_index) ArgNumber(f, i, after_index);
    if (i >= end) {
      // The template ended inside a directive: "100%" gives "100%!(NOVERB)".
      out_ += "%!(NOVERB)";
      break;
    }
    char32_t verb;
    bool ok;
    i += DecodeRune(f, i, &verb, &ok);
    if (verb == '%') {
      out_ += '%';
    } else if (!good_arg_num_) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += "(BADINDEX)";
    } else if (arg_num_ >= args_.size()) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += "(MISSING)";
    } else {
      if (verb == 'w') verb = 'v';
      // %v ignores # and +, so %+v of 5 prints 5.
      if (verb == 'v') f_.sharp = f_.plus = false;
      PrintArg(args_[arg_num_], verb);
      ++arg_num_;
    }
  }
  // After an explicit index, unvisited arguments may be intended, so leftovers are listed just for
  // templates read in order.
  if (!reordered_ && arg_num_ < args_.size()) {
    f_ = Flags();
    out_ += "%!(EXTRA ";
    for (std::size_t k = arg_num_; k < args_.size(); ++k) {
      if (k > arg_num_) out_ += ", ";
      if (args_[k].IsNil()) {
        out_ += "<nil>";
      } else {
        out_ += args_[k].TypeName();
        out_ += '=';
        PrintArg(args_[k], 'v');
      }
    }
    out_ += ')';
  }
  return std::move(out_);
}

}  // namespace

std::string Format(std::string_view tmpl, std::span<const Value> args,
                   const FormatOptions& options) {
  // Without arguments and percent signs there is nothing to expand; with arguments Run is needed
  // to report them as EXTRA.
  if (args.empty() && tmpl.find('%') == std::string_view::npos) return std::string(tmpl);
  return Printer(args, options).Run(tmpl);
}

std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same value, which
  // is why a 32-bit value is narrowed first.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, v,
                                                      std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  // sci reads [-]d[.ddd]e(+|-)xx
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Plain notation covers magnitudes from 0.0001 to below 1e6: 123456 stays plain, 1000000 becomes
  // 1e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00125 the digits are 125 and exp is -3, so two zeros follow the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    // The number is whole: 1200 has the digits 12 and exp 3, so two zeros are added.
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 12.5 has the digits 125 and exp 1, so two digits go before the point.
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, '"', false);
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    bool ok;
    i += DecodeRune(s, i, &r, &ok);
    // Tests `ok` rather than the character, because a U+FFFD written in the text is valid.
    if (!ok) return false;
  }
  return true;
}

}  // namespace act
