/*
 * Compiles a wildcard pattern into a list of rules and runs subjects against them. Compiler
 * decodes the pattern, folds its literals once and leaves literal and wildcard rules in strict
 * alternation, which Matcher::Run relies on when a literal settles where the wildcard before it
 * ends. Run then goes through the rules once, with a subject position that only moves forward.
 * Decode serves both sides, while Read adds the refusal of unreadable characters in subjects.
 * Matching only reads the Matcher; the positions go into the caller's slots.
 */
#include "wild/wild.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>

namespace wild {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decode gives widths 1 to 4. Read also gives 0 for nothing readable, so a caller must test the
// width before advancing by it, or its loop would stand still.
struct Rune {
  char32_t c;
  std::size_t width;  // bytes taken; 1 for an invalid sequence
};

// Decodes one character at s[pos] (pos < s.size()) with the usual strictness: no overlong
// forms, no surrogates, nothing above U+10FFFF. An invalid sequence gives U+FFFD of width 1.
Rune Decode(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - pos;
  // Checks the length before the byte, so a sequence cut off by the end of `s` is invalid rather
  // than read past the end.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && b(i) >= lo && b(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
    // surrogate, U+D800 to U+DFFF.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {(char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {(char32_t(b0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                  (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4};
    }
  }
  return {kReplacement, 1};
}

// Reads one subject character at pos. Width 0 means no character: the end of the subject,
// an invalid sequence, or U+FFFD.
Rune Read(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {0, 0};
  const Rune r = Decode(s, pos);
  if (r.c == kReplacement) return {0, 0};
  return r;
}

// The first position at or after pos where no character can be read.
std::size_t ReadableEnd(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Rune r = Read(s, pos);
    if (r.width == 0) break;
    pos += r.width;
  }
  return pos;
}

void Encode(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Utf8(char32_t c) {
  std::string s;
  Encode(c, &s);
  return s;
}

// Single capitals outside the shifted ranges, with their lower-case letters; sorted.
constexpr std::pair<char32_t, char32_t> kFoldPairs[] = {
    {0x00C0, 0x00E0}, {0x00C1, 0x00E1}, {0x00C2, 0x00E2}, {0x00C4, 0x00E4}, {0x00C5, 0x00E5},
    {0x00C6, 0x00E6}, {0x00C7, 0x00E7}, {0x00C8, 0x00E8}, {0x00C9, 0x00E9}, {0x00CA, 0x00EA},
    {0x00CB, 0x00EB}, {0x00CC, 0x00EC}, {0x00CD, 0x00ED}, {0x00CE, 0x00EE}, {0x00CF, 0x00EF},
    {0x00D0, 0x00F0}, {0x00D1, 0x00F1}, {0x00D3, 0x00F3}, {0x00D4, 0x00F4}, {0x00D5, 0x00F5},
    {0x00D6, 0x00F6}, {0x00D8, 0x00F8}, {0x00D9, 0x00F9}, {0x00DB, 0x00FB}, {0x00DC, 0x00FC},
    {0x00DD, 0x00FD}, {0x00DE, 0x00FE}, {0x0100, 0x0101}, {0x0102, 0x0103}, {0x0104, 0x0105},
    {0x0106, 0x0107}, {0x010C, 0x010D}, {0x010E, 0x010F}, {0x0110, 0x0111}, {0x0112, 0x0113},
    {0x0116, 0x0117}, {0x0118, 0x0119}, {0x011A, 0x011B}, {0x012A, 0x012B}, {0x012E, 0x012F},
    {0x0130, 0x0069}, {0x0139, 0x013A}, {0x013D, 0x013E}, {0x0141, 0x0142}, {0x0143, 0x0144},
    {0x0147, 0x0148}, {0x014C, 0x014D}, {0x0152, 0x0153}, {0x0154, 0x0155}, {0x0158, 0x0159},
    {0x015A, 0x015B}, {0x0160, 0x0161}, {0x0164, 0x0165}, {0x016A, 0x016B}, {0x016E, 0x016F},
    {0x0172, 0x0173}, {0x0178, 0x00FF}, {0x0179, 0x017A}, {0x017B, 0x017C}, {0x0218, 0x0219},
    {0x021A, 0x021B}, {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE}, {0x038A, 0x03AF},
    {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE},
};
// Fold looks a capital up by binary search, which needs this order.
static_assert(std::is_sorted(std::begin(kFoldPairs), std::end(kFoldPairs)));

// The matcher's own case folding. It is deliberately not Unicode's: only the capitals listed
// here change, so results never depend on the Unicode version of a library.
char32_t Fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if ((c >= 0x0391 && c <= 0x03A9) || (c >= 0x0410 && c <= 0x042F) ||
      (c >= 0xFF21 && c <= 0xFF3A)) {
    return c + 32;
  }
  if (c >= 0x0531 && c <= 0x0556) return c + 48;
  // Bounds of the table, checked first to spare the search. They must be widened when a pair
  // outside them is added.
  if (c < 0x00C0 || c > 0x038F) return c;
  const auto* it = std::lower_bound(std::begin(kFoldPairs), std::end(kFoldPairs), c,
                                    [](const auto& p, char32_t v) { return p.first < v; });
  // lower_bound stops at the first capital not below c, which may be another one: U+00D7 lands on
  // U+00D8 and must stay as it is.
  return it != std::end(kFoldPairs) && it->first == c ? it->second : c;
}

// Compiling accepts these after a backslash and String() puts a backslash before the same ones;
// keep them one set so that String()'s output can be read back in extended mode.
bool Escapable(char32_t c) { return c == '*' || c == '+' || c == '.' || c == '?' || c == '\\'; }

}  // namespace

// Works in two passes: the first cuts the pattern into rules, the second checks the wildcard texts
// and numbers the slots. It stands outside the unnamed namespace because Matcher's friend
// declaration means wild::Compiler.
struct Compiler {
  static CompileResult Run(std::string_view pattern, bool fold, bool extended) {
    CompileResult res;
    Matcher& m = res.matcher;
    m.fold_ = fold;

    // At most one of `lit` and `wild` holds something at a time, as each is closed before the
    // other grows; this keeps the rules alternating.
    std::u32string lit;
    std::string wild;
    std::vector<std::string> texts;  // wildcard texts, in rule order
    const auto close_literal = [&] {
      if (lit.empty()) return;
      Matcher::Rule r;
      r.chars = lit;
      for (char32_t c : lit) {
        Encode(c, &r.subj);
        // An invalid byte in the pattern ends up here too: it compiles, but the literal can match
        // nothing.
        if (c == kReplacement) r.dead = true;
      }
      m.rules_.push_back(std::move(r));
      lit.clear();
    };
    const auto close_wildcard = [&] {
      if (wild.empty()) return;
      Matcher::Rule r;
      r.verb = wild[0];
      m.rules_.push_back(std::move(r));
      texts.push_back(std::move(wild));
      wild.clear();
    };

    for (std::size_t i = 0; i < pattern.size();) {
      const Rune r = Decode(pattern, i);
      i += r.width;
      if (extended && r.c == '\\') {
        // Escapes are checked in this pass and wildcard runs in the next, so in extended mode two
        // stars followed by a lone backslash report the escape, not the stars.
        if (i >= pattern.size()) return Fail(std::move(res), "dangling escape");
        const Rune e = Decode(pattern, i);
        i += e.width;
        if (!Escapable(e.c)) return Fail(std::move(res), "cannot escape '" + Utf8(e.c) + "'");
        close_wildcard();
        lit.push_back(e.c);
        continue;
      }
      const bool is_wild = r.c == '*' || r.c == '?' || (extended && (r.c == '+' || r.c == '.'));
      if (is_wild) {
        close_literal();
        wild.push_back(static_cast<char>(r.c));
      } else {
        close_wildcard();
        lit.push_back(fold ? Fold(r.c) : r.c);
      }
    }
    close_literal();
    close_wildcard();

    std::size_t t = 0;
    for (std::size_t i = 0; i < m.rules_.size(); ++i) {
      Matcher::Rule& r = m.rules_[i];
      if (r.verb == 0) continue;
      const std::string& text = texts[t++];
      if (text.size() == 2 && extended && (text == "*?" || text == "+?")) {
        // A final "*?" or "+?" has no literal to stop at, so it stays greedy and takes the rest.
        if (i + 1 < m.rules_.size()) {
          r.lazy = true;
          // The next rule is a literal with at least one character, since rules alternate and
          // empty literals are not stored.
          r.stop = m.rules_[i + 1].chars.back();
        }
      } else if (text.size() == 2 && !extended) {
        return Fail(std::move(res), "bad pattern '" + text + "' for simple mode");
      } else if (text.size() != 1) {
        return Fail(std::move(res), "bad pattern '" + text + "'");
      }
      r.slot = ++m.wildcards_;
    }
    m.compiled_ = true;
    return res;
  }

  // Drops the half-built matcher for a fresh one, whose unset compiled_ makes it match nothing.
  static CompileResult Fail(CompileResult res, std::string text) {
    res.matcher = Matcher();
    res.error = act::Error(std::move(text));
    return res;
  }
};

namespace detail {
CompileResult Compile(std::string_view pattern, bool fold, bool extended) {
  return Compiler::Run(pattern, fold, extended);
}
}  // namespace detail

std::string MatchResult::Capture(int k) const {
  const Span p = CapturePos(k);
  if (p.first < 0) return {};
  return subj_.substr(static_cast<std::size_t>(p.first),
                      static_cast<std::size_t>(p.second - p.first));
}

Span MatchResult::CapturePos(int k) const {
  if (k < 0 || k >= Captures()) return kUnset;
  return slots_[static_cast<std::size_t>(k)];
}

bool Matcher::LiteralAt(const Rule& r, std::string_view s, std::size_t pos,
                        std::size_t* end) const {
  if (r.dead) return false;
  if (!fold_) {
    // The literal is valid UTF-8 without U+FFFD, so equal bytes are readable characters.
    if (s.size() - pos < r.subj.size() ||
        std::memcmp(s.data() + pos, r.subj.data(), r.subj.size()) != 0) {
      return false;
    }
    *end = pos + r.subj.size();
    return true;
  }
  // Compared by characters, not bytes, as folding can change the length: U+0130 takes two bytes
  // and folds to the one-byte 'i'.
  for (char32_t want : r.chars) {
    const Rune got = Read(s, pos);
    if (got.width == 0 || Fold(got.c) != want) return false;
    pos += got.width;
  }
  *end = pos;
  return true;
}

bool Matcher::FindLiteral(const Rule& r, std::string_view s, std::size_t pos, bool last,
                          std::size_t* start, std::size_t* end) const {
  if (r.dead) return false;
  if (!fold_) {
    // Byte search is character search here: a valid needle in valid text can only be found
    // at character boundaries. Nothing is searched past an unreadable character.
    const std::size_t limit = ReadableEnd(s, pos);
    const std::string_view hay = s.substr(pos, limit - pos);
    const std::size_t i = last ? hay.rfind(r.subj) : hay.find(r.subj);
    if (i == std::string_view::npos) return false;
    *start = pos + i;
    *end = *start + r.subj.size();
    return true;
  }
  // Tries the literal at each character. With `last` it goes on after a hit, and later hits
  // overwrite the earlier one, so the last stays.
  bool found = false;
  for (;;) {
    std::size_t e;
    if (LiteralAt(r, s, pos, &e)) {
      *start = pos;
      *end = e;
      found = true;
      if (!last) return true;
    }
    const Rune c = Read(s, pos);
    if (c.width == 0) break;
    pos += c.width;
  }
  return found;
}

// `slots` must have Captures() entries when kCapture is true and is not touched otherwise.
// Example: "a*b" on "axbyb" takes 'a' at 0, opens slot 1 at 1, finds the last 'b' at 4, sets slot
// 1 to (1, 4) and ends with pos 5, the whole length.
template <bool kCapture>
bool Matcher::Run(std::string_view s, Span* slots) const {
  if (!compiled_) return false;
  // Comes before slot 0 is filled, so an empty pattern leaves the slots unset; rules_.back() at
  // the end also needs a rule.
  if (rules_.empty()) return true;
  const auto n = s.size();
  if constexpr (kCapture) slots[0] = {0, static_cast<std::ptrdiff_t>(n)};

  enum class Mode { kAnchored, kGreedy, kLazy } mode = Mode::kAnchored;
  int open = -1;  // slot of the "*"/"+" whose end the next literal fixes
  std::size_t pos = 0;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    const bool last_rule = i + 1 == rules_.size();
    switch (r.verb) {
      case 0: {
        std::size_t start = pos, end;
        const bool ok = mode == Mode::kAnchored
                            ? LiteralAt(r, s, pos, &end)
                            : FindLiteral(r, s, pos, mode == Mode::kGreedy, &start, &end);
        if (!ok) return false;
        if constexpr (kCapture) {
          // The wildcard ends where the literal starts. For "+" the search began after its first
          // character, so its text is at least one character long.
          if (open >= 0) slots[open].second = static_cast<std::ptrdiff_t>(start);
        }
        open = -1;
        pos = end;
        mode = Mode::kAnchored;
        break;
      }
      case '?':
        // With the subject used up "?" matches nothing, but only as the last rule: "a?" takes "a",
        // while "a?b" fails on it.
        if (pos == n) {
          if constexpr (kCapture) {
            slots[r.slot] = {static_cast<std::ptrdiff_t>(pos), static_cast<std::ptrdiff_t>(pos)};
          }
          return last_rule;
        }
        [[fallthrough]];
      case '.': {
        const Rune c = Read(s, pos);
        if (c.width == 0) return false;
        if constexpr (kCapture) {
          slots[r.slot] = {static_cast<std::ptrdiff_t>(pos),
                           static_cast<std::ptrdiff_t>(pos + c.width)};
        }
        pos += c.width;
        mode = Mode::kAnchored;
        break;
      }
      case '+':
      case '*': {
        const std::size_t from = pos;
        if (r.verb == '+') {
          const Rune c = Read(s, pos);
          if (c.width == 0) return false;
          pos += c.width;
        }
        if constexpr (kCapture) {
          // The end is provisional: the next literal moves it, or the last lines of Run when no
          // rule follows.
          slots[r.slot] = {static_cast<std::ptrdiff_t>(from), static_cast<std::ptrdiff_t>(pos)};
        }
        if (pos == n) return last_rule;
        open = r.slot;
        mode = r.lazy ? Mode::kLazy : Mode::kGreedy;
        break;
      }
    }
  }
  if (pos == n) return true;
  // Bytes left over are allowed only to a final "*" or "+". They are not decoded, so "a*" on an
  // 'a' and a stray FF byte matches with slot 1 at (1, 2).
  const Rule& tail = rules_.back();
  if (tail.verb != '*' && tail.verb != '+') return false;
  if constexpr (kCapture) slots[tail.slot].second = static_cast<std::ptrdiff_t>(n);
  return true;
}

bool Matcher::Matches(std::string_view subject) const { return Run<false>(subject, nullptr); }

MatchResult Matcher::Match(std::string_view subject) const {
  MatchResult res;
  res.slots_.assign(static_cast<std::size_t>(Captures()), kUnset);
  if (Run<true>(subject, res.slots_.data())) {
    res.matched_ = true;
    res.subj_.assign(subject);
  } else {
    // A failed run may have filled some slots before it gave up.
    std::fill(res.slots_.begin(), res.slots_.end(), kUnset);
  }
  return res;
}

std::string Matcher::String() const {
  std::string out;
  for (const Rule& r : rules_) {
    if (r.verb != 0) {
      out.push_back(r.verb);
      if (r.lazy) out.push_back('?');
      continue;
    }
    // Going by bytes is enough: in UTF-8 the bytes of a longer character are all 0x80 or above and
    // cannot look like an escapable one.
    for (char c : r.subj) {
      if (Escapable(static_cast<unsigned char>(c))) out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

void Matcher::Dump(std::ostream& out) const {
  out << "pattern: " << String() << (fold_ ? " (case insensitive)" : "") << '\n';
  out << rules_.size() << " rules defined\n";
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    out << "  rule#" << i << ": ";
    if (r.verb == 0) {
      out << "subj=" << r.subj << " (static)\n";
    } else if (r.lazy) {
      // `stop` is only shown here; Run finds the place by searching for the whole literal.
      out << "verb=" << r.verb << "; stop=" << Utf8(r.stop) << " (non-greedy)\n";
    } else {
      out << "verb=" << r.verb << " (greedy)\n";
    }
  }
}

}  // namespace wild
