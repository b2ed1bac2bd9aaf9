/*
 * Supplies the check functions and puts result values into expression text. AddCheckFuncs wraps
 * the four functions for Envs, with TextArg turning each argument into text first.
 * ExpandScriptOrThrow leaves finding the placeholders to ExpandVars and asks a Lexer over the same
 * unexpanded text whether each spot lies inside a string. There AppendEscaped writes the value;
 * elsewhere it must be empty, one of three literal words or something CanonicalNumber accepts.
 * Mind the opposite results: match gives "true" on a hit, while the chk functions give "" when the
 * text passes.
 */
#include "mfg/check.h"

#include <re2/re2.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "act/act.h"
#include "act/strings.h"
#include "mfg/vars.h"

namespace mfg {

std::string MatchOrThrow(const std::string& pattern, const std::string& text) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  // Tested before matching, as a pattern that did not compile would otherwise look like a plain
  // non-match.
  if (!re.ok()) act::Raise(act::Error("error parsing regexp: " + re.error()));
  return RE2::PartialMatch(text, re) ? "true" : "";
}

std::string ChkInt(std::string_view text) {
  std::int64_t v;
  return ParseInt(act::TrimSpace(text), &v) ? "" : "false";
}

std::string ChkStr(std::string_view text) { return act::TrimSpace(text).empty() ? "false" : ""; }

std::string ChkNum(std::string_view text) {
  std::string_view s = act::TrimSpace(text);
  // from_chars reads a minus sign but no plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return "false";
  double v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "1.5V" stops at the V and fails, and so does a number too
  // large for a double.
  return ec == std::errc() && p == s.data() + s.size() ? "" : "false";
}

namespace {

// A missing or null argument counts as empty text. Strings are taken as they are because dump()
// would add quotes; other values use their JSON form, so the number 12 is checked as "12".
std::string TextArg(const std::vector<nlohmann::json>& args, std::size_t i) {
  if (i >= args.size() || args[i].is_null()) return "";
  if (args[i].is_string()) return args[i].get<std::string>();
  return args[i].dump();
}

}  // namespace

void AddCheckFuncs(Envs& envs) {
  // Pattern first, text second. Without arguments both are empty, and an empty pattern matches.
  envs.SetFunc("match", [](std::vector<nlohmann::json>& args) {
    return nlohmann::json(MatchOrThrow(TextArg(args, 0), TextArg(args, 1)));
  });
  envs.SetFunc("chkint", [](std::vector<nlohmann::json>& args) {
    return nlohmann::json(ChkInt(TextArg(args, 0)));
  });
  envs.SetFunc("chkstr", [](std::vector<nlohmann::json>& args) {
    return nlohmann::json(ChkStr(TextArg(args, 0)));
  });
  envs.SetFunc("chknum", [](std::vector<nlohmann::json>& args) {
    return nlohmann::json(ChkNum(TextArg(args, 0)));
  });
}

namespace {

// Follows the text of an expression far enough to tell whether a position lies inside a
// quoted string (and which quote) or in code. Regular-expression literals are not told
// apart from division; checks do not use them.
class Lexer {
 public:
  enum State { kCode, kDouble, kSingle, kLineComment, kBlockComment };

  explicit Lexer(std::string_view text) : text_(text) {}

  // Scans on from where the last call stopped and never goes back, so positions must be asked for
  // in rising order. For "a${x}" in double quotes, the position of the $ gives kDouble.
  State At(std::size_t at) {
    for (; pos_ < at && pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
      switch (state_) {
        case kCode:
          if (c == '"')
            state_ = kDouble;
          else if (c == '\'')
            state_ = kSingle;
          else if (c == '/' && next == '/')
            state_ = kLineComment, ++pos_;
          else if (c == '/' && next == '*')
            state_ = kBlockComment, ++pos_;
          break;
        case kDouble:
        case kSingle:
          // A backslash takes the next character with it, so an escaped quote does not end the
          // string. A bare line feed does.
          if (c == '\\')
            ++pos_;
          else if (c == (state_ == kDouble ? '"' : '\'') || c == '\n')
            state_ = kCode;
          break;
        case kLineComment:
          if (c == '\n') state_ = kCode;
          break;
        case kBlockComment:
          if (c == '*' && next == '/') state_ = kCode, ++pos_;
          break;
      }
    }
    return state_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  State state_ = kCode;
};

// With a double quote as `quote`, a"b becomes a\"b, while a single quote passes unchanged.
void AppendEscaped(std::string& out, const std::string& value, char quote) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' || c == quote) {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      // A raw line feed would end the string literal in the middle of the value.
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
               (value[i + 2] == '\xA8' || value[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside a string literal.
      out += value[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The character takes three bytes; the loop itself steps over the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as the expression should read it: no leading zeros (which would make an
// octal literal), in parentheses when signed (so "a-${x}" with x = -5 stays valid).
bool CanonicalNumber(std::string_view s, std::string* out) {
  std::string_view sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_end == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t digits = j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    // An exponent needs digits, so "1e" and "1e+" are refused.
    if (j == digits) return false;
    i = j;
  }
  if (i != s.size()) return false;
  // Stops before the last integer digit: "007" becomes "7", "000" becomes "0" and "0.5" keeps its
  // zero.
  std::size_t lead = 0;
  while (lead + 1 < int_end && s[lead] == '0') ++lead;
  std::string num;
  // For "-05" the sign is already cut off and `lead` is 1, which gives "(-5)". A plus sign is kept
  // the same way.
  if (!sign.empty()) num.append(1, '(').append(sign);
  if (int_end == 0) num.push_back('0');
  num.append(s.substr(lead));
  if (!sign.empty()) num.push_back(')');
  *out = std::move(num);
  return true;
}

}  // namespace

std::string ExpandScriptOrThrow(std::string_view text, const Dict& results) {
  Lexer lexer(text);
  std::string out = ExpandVars(
      text, results,
      [&](std::string& dst, const std::string& name, const std::string& value, std::size_t at) {
        // The lexer sees the original text, never the inserted values, so a quote inside one value
        // cannot shift the state for the next placeholder.
        switch (lexer.At(at)) {
          case Lexer::kDouble:
            AppendEscaped(dst, value, '"');
            return;
          case Lexer::kSingle:
            AppendEscaped(dst, value, '\'');
            return;
          // Placeholders in comments land here as well and follow the same rule as code.
          default:
            break;
        }
        // Surrounding blanks are dropped only in code; inside a string the value goes in
        // untrimmed.
        std::string_view v = act::TrimSpace(value);
        std::string num;
        if (v.empty() || v == "true" || v == "false" || v == "null") {
          dst += v;
        } else if (CanonicalNumber(v, &num)) {
          dst += num;
        } else {
          act::Raise(act::Error(act::Sprintf("value of '%s' is not a number: %q", name, value)));
        }
      });
  return std::string(act::TrimSpace(out));
}

}  // namespace mfg
