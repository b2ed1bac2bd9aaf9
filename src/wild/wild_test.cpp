/*
 * Checks that wildcard patterns compile, match, capture, fold case and print as expected. The
 * table-driven tests hand each row to CompileWith, which turns the row's option number into a
 * Compile call, and SCOPED_TRACE names the row when a check fails. Compile yields a matcher and an
 * error together, and a failed compile still leaves a matcher that can be called and matches
 * nothing. The other tests pin down capture positions, unset slots, the dump format and the
 * sharing of one matcher between threads.
 */
#include "wild/wild.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wild {
namespace {

// The values work as bits: kFold (1) plus kExt (2) gives kFoldExt (3). Failure traces print this
// number, so "opts 3" means both options were on.
enum Opts { kSimple = 0, kFold = 1, kExt = 2, kFoldExt = 3 };

// Options are separate arguments of Compile, so each combination needs its own call. A value
// without a branch falls through to plain simple mode, so a new enumerator must get a branch here
// or its rows would quietly test the wrong mode.
CompileResult CompileWith(std::string_view pattern, int opts) {
  if (opts == kFold) return Compile(pattern, CaseInsensitive);
  if (opts == kExt) return Compile(pattern, Extended);
  if (opts == kFoldExt) return Compile(pattern, CaseInsensitive, Extended);
  return Compile(pattern);
}

// One pattern tried on one subject. Rows that must not match leave caps empty, because the test
// stops before it reads them.
struct MatchCase {
  const char* pattern;
  int opts;
  std::string subject;
  bool want;
  std::vector<std::string> caps;  // slots 1.. when matched
};

const MatchCase kMatchCases[] = {
    {"/api/*", kSimple, "/api/user/list", true, {"user/list"}},
    {"/api/*", kSimple, "/api/", true, {""}},
    {"/api/*", kSimple, "/api", false, {}},
    {"/api/*/list", kSimple, "/api/a/b/list", true, {"a/b"}},
    {"/api/*/list", kSimple, "/api/a/b/lis", false, {}},
    {"a?", kSimple, "a", true, {""}},
    {"a?", kSimple, "ab", true, {"b"}},
    {"a?", kSimple, "abc", false, {}},
    {"?", kSimple, "", true, {""}},
    {"?", kSimple, "é", true, {"é"}},
    {"?", kSimple, "ab", false, {}},
    {"?a", kSimple, "", false, {}},
    // "?" takes the "b" and is not reconsidered.
    {"a?b", kSimple, "ab", false, {}},
    {".", kExt, "", false, {}},
    {".", kExt, "日", true, {"日"}},
    {".", kSimple, "x", false, {}},
    {"a+", kExt, "a", false, {}},
    {"a+", kExt, "abc", true, {"bc"}},
    {"+", kExt, "x", true, {"x"}},
    {"+", kExt, "", false, {}},
    {"a+c", kExt, "abbc", true, {"bb"}},
    {"+b", kExt, "b", false, {}},
    {"a+", kSimple, "a+", true, {}},
    {"a+", kSimple, "ab", false, {}},
    {"v\\.1", kExt, "v.1", true, {}},
    {"v\\.1", kExt, "vx1", false, {}},
    {"v.1", kSimple, "v.1", true, {}},
    {"v.1", kSimple, "vx1", false, {}},
    {"v\\.1", kSimple, "v\\.1", true, {}},
    {"v\\.1", kSimple, "v.1", false, {}},
    {"\\*\\+\\?\\\\", kExt, "*+?\\", true, {}},
    {"*", kSimple, "", true, {""}},
    {"*", kSimple, "anything", true, {"anything"}},
    {"a*", kSimple, "a", true, {""}},
    {"*a", kSimple, "", false, {}},
    {"*a", kSimple, "baba", true, {"bab"}},
    {"*?a", kExt, "baba", false, {}},
    {"*?a*", kExt, "baba", true, {"b", "ba"}},
    {"*/*", kSimple, "a/b/c", true, {"a/b", "c"}},
    {"*?/*", kExt, "a/b/c", true, {"a", "b/c"}},
    {"*aa", kSimple, "aaa", true, {"a"}},
    {"*?aa*", kExt, "aaa", true, {"", "a"}},
    {"+?b*", kExt, "bbb", true, {"b", "b"}},
    {"+b", kExt, "bbb", true, {"bb"}},
    // A greedy choice is final: the last "a" leaves nothing for ".".
    {"*a.", kExt, "aba", false, {}},
    {"*a.", kExt, "aab", true, {"a", "b"}},
    {"a*?", kExt, "abc", true, {"bc"}},
    {"*本", kSimple, "日本", true, {"日"}},
    {"", kSimple, "", true, {}},
    {"", kSimple, "anything", true, {}},
    {"", kFoldExt, "\xff", true, {}},
    {"MOZILLA*", kFold, "mozilla/5.0", true, {"/5.0"}},
    {"MOZILLA*", kFold, "Mozilla/5.0", true, {"/5.0"}},
    {"MOZILLA*", kSimple, "Mozilla/5.0", false, {}},
    {"É*", kFold, "école", true, {"cole"}},
    {"É*", kFold, "École", true, {"cole"}},
    {"*BOT*", kFold, "Googlebot/2.1", true, {"Google", "/2.1"}},
    {"*?O*", kFoldExt, "fOoO", true, {"f", "oO"}},
    {"*O", kFold, "xoxo", true, {"xox"}},
    // Invalid UTF-8 and U+FFFD are no character: nothing reads them or searches past them,
    // only a trailing "*" or "+" takes them.
    {"?", kSimple, "\xff", false, {}},
    {".", kExt, "\xef\xbf\xbd", false, {}},
    {"+", kExt, "\xff", false, {}},
    {"+", kExt, "a\xff", true, {"a\xff"}},
    {"*", kSimple, "\xff", true, {"\xff"}},
    {"/api/*", kSimple, "/api/\xc3", true, {"\xc3"}},
    {"*x", kSimple, "\xffx", false, {}},
    {"*x", kFold, "\xffx", false, {}},
    {"*x", kSimple, "ab\xc3x", false, {}},
    {"*x*", kSimple, "ax\xffx", true, {"a", "\xffx"}},
    {"*x*", kFold, "aX\xffX", true, {"a", "\xffX"}},
    {"a?", kSimple, "a\xef\xbf\xbd", false, {}},
    {"a?", kSimple, "a\xed\xa0\x80", false, {}},  // surrogate
    {"a?", kSimple, "a\xc0\xaf", false, {}},      // overlong "/"
    // A pattern's own U+FFFD (or invalid byte) never equals a subject character.
    {"a\xef\xbf\xbd", kSimple, "a\xef\xbf\xbd", false, {}},
    {"a\xff", kSimple, "a\xff", false, {}},
    {"*\xff", kSimple, "a\xff", false, {}},
    {"a\xff", kFold, "a\xff", false, {}},
};

TEST(WildMatch, Cases) {
  for (const MatchCase& c : kMatchCases) {
    // Lives until the end of the loop body, so each failure below is reported with its own row.
    SCOPED_TRACE(testing::Message() << "pattern \"" << c.pattern << "\" opts " << c.opts
                                    << " subject \"" << c.subject << "\"");
    auto [m, err] = CompileWith(c.pattern, c.opts);
    // An ASSERT leaves the whole test, so one pattern that fails to compile also skips the rows
    // after it.
    ASSERT_FALSE(err) << err.Text();
    // Matches and Match are both asked, since a yes/no answer that differs from the capturing one
    // would be a defect of its own.
    EXPECT_EQ(m.Matches(c.subject), c.want);
    const MatchResult r = m.Match(c.subject);
    EXPECT_EQ(static_cast<bool>(r), c.want);
    if (!c.want) continue;
    EXPECT_EQ(r.Subject(), c.subject);
    // The extra one is slot 0, the whole match. This must be an ASSERT so that the loop below does
    // not go on to compare slots when their number is already wrong.
    ASSERT_EQ(r.Captures(), 1 + static_cast<int>(c.caps.size()));
    for (std::size_t k = 0; k < c.caps.size(); ++k) {
      // caps counts from 0 and slots from 1, so caps[0] is compared with slot 1.
      EXPECT_EQ(r.Capture(static_cast<int>(k + 1)), c.caps[k]) << "slot " << k + 1;
    }
  }
}

// Spans hold start and end offsets, with the end one past the last character. The test also
// separates an empty slot, which has a position, from an unset one, which is kUnset.
TEST(WildMatch, CapturePositions) {
  auto [m, err] = Compile("/api/*");
  ASSERT_FALSE(err);
  EXPECT_EQ(m.Captures(), 2);

  const MatchResult ok = m.Match("/api/user/list");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.CapturePos(0), Span(0, 14));
  EXPECT_EQ(ok.Capture(0), "/api/user/list");
  // "/api/" is 5 long and the subject 14, so the star covers 5 up to 14.
  EXPECT_EQ(ok.CapturePos(1), Span(5, 14));
  // This matcher has slots 0 and 1 only. Numbers below and above that range must give an unset
  // position and empty text.
  for (int k : {-1, 2, 100}) {
    EXPECT_EQ(ok.CapturePos(k), kUnset) << k;
    EXPECT_EQ(ok.Capture(k), "") << k;
  }

  // "?" at the end of the subject: an empty slot at the end, not an unset one.
  auto [q, qerr] = Compile("a?");
  ASSERT_FALSE(qerr);
  EXPECT_EQ(q.Match("a").CapturePos(1), Span(1, 1));

  const MatchResult bad = m.Match("/apx/user");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.Subject(), "");
  // The slot count belongs to the pattern, so it stays 2 although nothing matched.
  EXPECT_EQ(bad.Captures(), 2);
  EXPECT_EQ(bad.CapturePos(0), kUnset);
  EXPECT_EQ(bad.CapturePos(1), kUnset);

  // Failing after a wildcard was filled must not leave it set.
  auto [w, werr] = Compile("*/x");
  ASSERT_FALSE(werr);
  const MatchResult late = w.Match("a/b");
  EXPECT_FALSE(late);
  EXPECT_EQ(late.CapturePos(1), kUnset);
}

// An empty pattern accepts any subject but sets no span, not even slot 0. Callers therefore have
// to test the result itself, not slot 0, to learn whether there was a match.
TEST(WildMatch, EmptyPatternLeavesSlotsUnset) {
  auto [m, err] = Compile("");
  ASSERT_FALSE(err);
  EXPECT_EQ(m.Captures(), 1);
  const MatchResult r = m.Match("abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.Subject(), "abc");
  EXPECT_EQ(r.CapturePos(0), kUnset);
}

// A default-constructed matcher is not the same as a compiled empty pattern: the first rejects
// even "", the second accepts everything.
TEST(WildMatch, UncompiledMatcherMatchesNothing) {
  const Matcher m;
  EXPECT_FALSE(m.Matches(""));
  EXPECT_FALSE(m.Match("x"));
}

struct ErrorCase {
  const char* pattern;
  int opts;
  const char* error;
};

constexpr ErrorCase kErrorCases[] = {
    {"**", kExt, "bad pattern '**'"},
    {"**", kSimple, "bad pattern '**' for simple mode"},
    {"*?", kSimple, "bad pattern '*?' for simple mode"},
    {"a??b", kFold, "bad pattern '?\?' for simple mode"},
    {"***", kSimple, "bad pattern '***'"},
    {"*?*", kExt, "bad pattern '*?*'"},
    {"??", kExt, "bad pattern '?\?'"},
    {"a.+b", kExt, "bad pattern '.+'"},
    {"*.", kExt, "bad pattern '*.'"},
    {"?*", kExt, "bad pattern '?*'"},
    {"+??", kExt, "bad pattern '+?\?'"},
    {"ab\\", kExt, "dangling escape"},
    {"\\", kFoldExt, "dangling escape"},
    {"a\\x", kExt, "cannot escape 'x'"},
    {"a\\é", kExt, "cannot escape 'é'"},
    // Escapes are checked while reading, wildcard texts at the end; the first bad text wins.
    {"a**b\\x", kExt, "cannot escape 'x'"},
    {"a??b**", kSimple, "bad pattern '?\?' for simple mode"},
    {"a..b*?*", kExt, "bad pattern '..'"},
};

TEST(WildCompile, Errors) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(testing::Message() << "pattern \"" << c.pattern << "\" opts " << c.opts);
    auto [m, err] = CompileWith(c.pattern, c.opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // The matcher returned beside an error must reject everything, including the empty subject and
    // the pattern's own text.
    EXPECT_FALSE(m.Matches(""));
    EXPECT_FALSE(m.Matches(c.pattern));
  }
}

// "a\" and "a\x" are errors in extended mode. Here the backslash is an ordinary character, so each
// pattern matches exactly its own spelling.
TEST(WildCompile, SimpleModeTakesBackslashLiterally) {
  for (const char* p : {"a\\", "a\\x", "\\\\"}) {
    auto [m, err] = Compile(p);
    EXPECT_FALSE(err) << p;
    EXPECT_TRUE(m.Matches(p)) << p;
  }
}

struct StringCase {
  const char* pattern;
  int opts;
  const char* want;
};

// String writes extended syntax whatever mode the pattern was compiled in. A literal "." from
// simple mode therefore comes back as "\.", and a literal backslash is doubled. A non-greedy mark
// on the last wildcard is dropped, as with nothing after it to stop at it takes the whole rest
// either way. Folded patterns print in lower case.
constexpr StringCase kStringCases[] = {
    {"", kSimple, ""},
    {"/api/*", kSimple, "/api/*"},
    {"v.1", kSimple, "v\\.1"},
    {"a+b", kSimple, "a\\+b"},
    {"a\\b", kSimple, "a\\\\b"},
    {"v\\.1", kExt, "v\\.1"},
    {"\\*\\\\", kExt, "\\*\\\\"},
    {"*?a+?b.c?", kExt, "*?a+?b.c?"},
    {"a*?", kExt, "a*"},
    {"a+?", kExt, "a+"},
    {"MOZILLA*", kFold, "mozilla*"},
    {"ÉCOLE?", kFold, "école?"},
};

TEST(WildText, String) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(testing::Message() << "pattern \"" << c.pattern << "\" opts " << c.opts);
    auto [m, err] = CompileWith(c.pattern, c.opts);
    ASSERT_FALSE(err);
    EXPECT_EQ(m.String(), c.want);
  }
}

TEST(WildText, Dump) {
  {
    // Covers the parts of the format that depend on the pattern: the case note in the first line,
    // and the stop text, which the non-greedy "*?" shows but the greedy "+" before "c" does not.
    auto [m, err] = Compile("A*?b+C", CaseInsensitive, Extended);
    ASSERT_FALSE(err);
    std::ostringstream out;
    m.Dump(out);
    EXPECT_EQ(out.str(),
              "pattern: a*?b+c (case insensitive)\n"
              "5 rules defined\n"
              "  rule#0: subj=a (static)\n"
              "  rule#1: verb=*; stop=b (non-greedy)\n"
              "  rule#2: subj=b (static)\n"
              "  rule#3: verb=+ (greedy)\n"
              "  rule#4: subj=c (static)\n");
  }
  {
    auto [m, err] = Compile("x.y?", Extended);
    ASSERT_FALSE(err);
    std::ostringstream out;
    m.Dump(out);
    EXPECT_EQ(out.str(),
              "pattern: x.y?\n"
              "4 rules defined\n"
              "  rule#0: subj=x (static)\n"
              "  rule#1: verb=. (greedy)\n"
              "  rule#2: subj=y (static)\n"
              "  rule#3: verb=? (greedy)\n");
  }
}

// Every capital of the folding table beside its lower-case letter, group by group, with the
// first and last letter of each shifted range and the characters just outside it.
struct FoldCase {
  const char* group;
  const char* upper;  // characters that fold ...
  const char* lower;  // ... to these, one by one
};

// Both columns are cut into characters and paired by position, so the "A" of "AMZ" belongs to the
// "a" of "amz". Adding a letter to one column requires its partner at the same place in the other.
const FoldCase kFolded[] = {
    {"ascii", "AMZ", "amz"},
    {"greek", "ΑΛΩ\u03a2", "αλω\u03c2"},
    {"cyrillic", "АЖЯ", "ажя"},
    {"fullwidth", "ＡＭＺ", "ａｍｚ"},
    {"armenian", "ԱՃՖ", "աճֆ"},
    {"listed", "ÀÂÇÈÉÊËÎÏÔÙÛÜŒŸÍÑÁÕÌÅÄÖØÆÐÝÞĄĆĘŁŃÓŚŹŻČĎĚŇŘŠŤŮΆΈΉΊΌΎΏĹĽŔĖĮŲŪĀĒĪŌĐĂȘȚ",
     "àâçèéêëîïôùûüœÿíñáõìåäöøæðýþąćęłńóśźżčďěňřšťůάέήίόύώĺľŕėįųūāēīōđășț"},
    {"dotted I", "İ", "i"},
};

// Capitals (or neighbours of the ranges) that the table leaves alone, beside the character
// a fold would have produced.
const FoldCase kNotFolded[] = {
    {"ascii edges", "@[", "`{"},
    {"greek edges", "\u0390\u03aa", "\u03b0\u03ca"},
    {"cyrillic edges", "\u040f\u0430Ё", "\u042f\u0450ё"},
    {"fullwidth edges", "\uff20\uff3b", "\uff40\uff5b"},
    {"armenian edges", "\u0530\u0557", "\u0560\u0587"},
    {"unlisted latin", "ÃÒÚĞŞ", "ãòúğş"},
};

// Splits UTF-8 text into characters by gathering continuation bytes, those of the form 10xxxxxx,
// behind the byte that starts them. "é" is C3 A9, and A9 & C0 is 80, so both bytes form one piece.
// An empty string gives no pieces.
std::vector<std::string> Chars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

TEST(WildFold, Table) {
  for (const FoldCase& g : kFolded) {
    const auto upper = Chars(g.upper), lower = Chars(g.lower);
    // Guards the indexing of lower by a position in upper.
    ASSERT_EQ(upper.size(), lower.size()) << g.group;
    for (std::size_t i = 0; i < upper.size(); ++i) {
      SCOPED_TRACE(testing::Message() << g.group << ": " << upper[i] << " -> " << lower[i]);
      auto [m, err] = Compile(upper[i], CaseInsensitive);
      ASSERT_FALSE(err);
      EXPECT_EQ(m.String(), lower[i]);
      EXPECT_TRUE(m.Matches(lower[i]));
      EXPECT_TRUE(m.Matches(upper[i]));
      // Folding has to work from both sides: a lower-case pattern must accept the capital in the
      // subject too.
      auto [lm, lerr] = Compile(lower[i], CaseInsensitive);
      EXPECT_TRUE(lm.Matches(upper[i]));
      // Without the option the same pair must differ, which shows that the matches above come from
      // folding.
      auto [exact, eerr] = Compile(upper[i]);
      EXPECT_FALSE(exact.Matches(lower[i]));
    }
  }
  // In these rows the first column must come through unchanged, and must not match the character
  // in the second.
  for (const FoldCase& g : kNotFolded) {
    const auto a = Chars(g.upper), b = Chars(g.lower);
    ASSERT_EQ(a.size(), b.size()) << g.group;
    for (std::size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(testing::Message() << g.group << ": " << a[i] << " vs " << b[i]);
      auto [m, err] = Compile(a[i], CaseInsensitive);
      ASSERT_FALSE(err);
      EXPECT_EQ(m.String(), a[i]);
      EXPECT_TRUE(m.Matches(a[i]));
      EXPECT_FALSE(m.Matches(b[i]));
    }
  }
}

// Many threads share one matcher; every result must be the one a lone thread gets.
TEST(WildConcurrency, SharedMatcher) {
  auto [m, err] = Compile("/api/*/list*", Extended);
  ASSERT_FALSE(err);
  std::vector<std::thread> threads;
  // One counter per thread, so the threads never write to the same element and need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The rest is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Subjects differ in length and content, so a capture leaking between threads would show.
      // For t = 2 the id is "ccc", the subject "/api/ccc/list/2", and the slots must be "ccc" and
      // "/2".
      const std::string id = std::string(static_cast<std::size_t>(t + 1), 'a' + t);
      const std::string subject = "/api/" + id + "/list/" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        const MatchResult r = m.Match(subject);
        if (!m.Matches(subject) || !r || r.Capture(1) != id ||
            r.Capture(2) != "/" + std::to_string(t) || m.Matches("/api/" + id)) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace wild
