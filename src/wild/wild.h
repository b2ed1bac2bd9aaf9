// Shell-like wildcard patterns over the Unicode characters of UTF-8 text, compiled once and
// matched many times without backtracking, optionally folding letter case.
//
// Syntax. Simple mode: "*" any run of characters (possibly empty), "?" one character or
// nothing at the very end; everything else is literal. Extended mode adds "+" (one character,
// then any run), "." (exactly one character), the non-greedy forms "*?" and "+?", and a
// backslash that escapes one of "*", "+", ".", "?" or a backslash.
//
// Each literal is searched once: anchored after a literal or "."/"?", at its last occurrence
// after "*"/"+", at its first after "*?"/"+?". A choice is never revisited, so "*?a" fails on
// "baba". An invalid UTF-8 sequence (and U+FFFD) in a subject is no character: nothing can
// read it or search past it; only a trailing "*" or "+" takes it, as it takes any rest.
#pragma once

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"

namespace wild {

enum class Option { kCaseInsensitive, kExtended };
// Folds letter case of the pattern's literals and of every subject character with the
// matcher's own table (ASCII, Latin, Greek, Cyrillic, Armenian and fullwidth capitals).
inline constexpr Option CaseInsensitive = Option::kCaseInsensitive;
// Enables "+", ".", "*?", "+?" and backslash escapes.
inline constexpr Option Extended = Option::kExtended;

// Byte positions (start, end) of a capture slot in the subject; (-1, -1) when unset.
using Span = std::pair<std::ptrdiff_t, std::ptrdiff_t>;
inline constexpr Span kUnset{-1, -1};

// The outcome of one capturing match. It owns a copy of the subject, so it stays valid after
// the subject and the matcher are gone.
class MatchResult {
 public:
  explicit operator bool() const { return matched_; }
  bool matched() const { return matched_; }
  // The matched subject; empty after a failed match.
  const std::string& Subject() const { return subj_; }
  // Number of capture slots: 1 for the whole subject plus one per wildcard.
  int Captures() const { return static_cast<int>(slots_.size()); }
  // Text of slot k (0 = whole subject, k = k-th wildcard); empty when unset, empty or out of
  // range.
  std::string Capture(int k) const;
  // Byte positions of slot k in Subject(); kUnset when unset or out of range.
  Span CapturePos(int k) const;

 private:
  friend class Matcher;
  bool matched_ = false;
  std::string subj_;
  std::vector<Span> slots_;
};

// One compiled pattern. Immutable after Compile: every member function is const and keeps no
// state, so any number of threads may match against one Matcher at once.
class Matcher {
 public:
  // A matcher that was never compiled (e.g. the one returned beside a compile error) matches
  // nothing. The empty pattern, compiled, matches everything.
  Matcher() = default;

  // Whole-subject match without captures; the fast path for filters.
  bool Matches(std::string_view subject) const;
  // Whole-subject match that reports the capture slots. On failure every slot is unset and
  // the result's subject is empty; the empty pattern matches with every slot unset.
  MatchResult Match(std::string_view subject) const;
  // Number of capture slots a match reports: 1 + number of wildcards.
  int Captures() const { return 1 + wildcards_; }
  // The pattern rebuilt from the rules: wildcards as written ("*?"/"+?" when non-greedy),
  // literals with "*", "+", ".", "?" and "\" escaped, folded literals in lower case.
  std::string String() const;
  // A description of the rules for debugging.
  void Dump(std::ostream& out) const;

 private:
  friend struct Compiler;

  // Rules alternate between literals (verb == 0) and wildcards.
  struct Rule {
    char verb = 0;         // '*', '?', '+' or '.'; 0 for a literal
    bool lazy = false;     // non-greedy "*?" or "+?" followed by a literal
    char32_t stop = 0;     // when lazy: last character of the following literal (for Dump)
    int slot = 0;          // capture slot of a wildcard
    std::string subj;      // literal: its UTF-8 bytes, folded when fold_
    std::u32string chars;  // literal: its characters, folded when fold_
    bool dead = false;     // literal holds U+FFFD, which no subject character equals
  };

  template <bool kCapture>
  bool Run(std::string_view s, Span* slots) const;
  bool LiteralAt(const Rule& r, std::string_view s, std::size_t pos, std::size_t* end) const;
  bool FindLiteral(const Rule& r, std::string_view s, std::size_t pos, bool last,
                   std::size_t* start, std::size_t* end) const;

  std::vector<Rule> rules_;
  int wildcards_ = 0;
  bool fold_ = false;
  bool compiled_ = false;
};

// Compile's answer: the matcher, or the error and a matcher that matches nothing.
struct CompileResult {
  Matcher matcher;
  act::Error error;
};

namespace detail {
CompileResult Compile(std::string_view pattern, bool fold, bool extended);
}  // namespace detail

// Compiles `pattern` with the given options. Errors: "dangling escape", "cannot escape '%c'",
// "bad pattern '%s' for simple mode", "bad pattern '%s'".
//   auto [m, err] = wild::Compile("/api/*", wild::CaseInsensitive);
template <std::same_as<Option>... O>
CompileResult Compile(std::string_view pattern, O... options) {
  return detail::Compile(pattern, ((options == CaseInsensitive) || ... || false),
                         ((options == Extended) || ... || false));
}

}  // namespace wild
