/*
 * Tests how help text is split into paragraphs and how value checkers accept, refuse and rewrite
 * values. The paragraph cases join the result of Segment into one string for comparison. Most
 * checker cases go through Refusal, which turns a validation outcome into a formatted message,
 * empty on acceptance. The last test calls Validate itself because it looks at the values
 * afterwards.
 */
#include "zel/checker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zel {
namespace {

TEST(Segment, Paragraphs) {
  static constexpr struct {
    const char* text;
    const char* want;  // paragraphs joined with " | "
  } kCases[] = {
      {"Line one\n  indented\n\nSecond", "Line one\n  indented | Second"},
      {"\n    a\n    b\n", "a\nb"},
      {"", ""},
      {" \n\t\n", ""},
      {"a\r\nb\r\n\r\nc", "a\nb | c"},
      {"a  \t\nb\xe3\x80\x80", "a\nb"},  // trailing white space, also U+3000
      {"\tx\n\ty\n  z", "x\ny\n  z"},    // only lines with the first line's indent lose it
      {"  x\n y", "x\n y"},
      {"\f a\n\f b", "a\nb"},
      {"one\n\n\n\ntwo\n \nthree", "one | two | three"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string got;
    // The separator is added only once some text is collected, so an empty leading paragraph would
    // not show up here.
    for (const std::string& p : Segment(c.text)) got += (got.empty() ? "" : " | ") + p;
    EXPECT_EQ(got, c.want);
  }
}

// The failure template of `checker` for `value`, or "" when accepted.
template <class T>
std::string Refusal(const Checker<T>& checker, T value) {
  std::vector<std::any> values{value};
  auto failure = checker.Validate(values);
  return failure
             ? act::Format(failure->text,
                           [&] {
                             // A placeholder takes position 1, so the failure's own arguments are
                             // numbered from 2.
                             std::vector<act::Value> args{act::Value("arg")};
                             args.insert(args.end(), failure->args.begin(), failure->args.end());
                             return args;
                           }())
             : "";
}

TEST(TextIsOneOf, UnicodeSimpleCaseFolding) {
  auto c = TextIsOneOf("GET", "Äpfel", "σοφός");
  static constexpr struct {
    const char* value;
    bool ok;
  } kCases[] = {
      {"get", true},   {"gEt", true},    {"äPFEL", true},
      {"ΣΟΦΌΣ", true}, {"σοφός", true},  {"σοφόσ", true},  // final sigma folds to σ
      {"GET ", false}, {"Apfel", false}, {"", false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.value);
    // T is named because deduction would otherwise see const char* from the value and clash with
    // the checker's type.
    EXPECT_EQ(Refusal<std::string>(c, k.value).empty(), k.ok);
  }
  EXPECT_EQ(Refusal<std::string>(c, "PUT"), "case-insensitive text 'PUT' is not allowed");
}

TEST(ValueBetween, BoundsAndNaN) {
  auto c = ValueBetween<double>(1, 2);
  EXPECT_EQ(Refusal(c, 1.0), "");
  EXPECT_EQ(Refusal(c, 2.0), "");
  EXPECT_EQ(Refusal(c, 0.5), "value (0.5) less than min (1)");
  EXPECT_EQ(Refusal(c, 2.5), "value (2.5) greater than max (2)");
  // NaN compares false with either bound, so "below min" and "above max" tests alone would accept
  // it.
  EXPECT_NE(Refusal(c, std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_NE(Refusal(ValueGreaterThan<double>(0), std::numeric_limits<double>::quiet_NaN()), "");
}

TEST(Checker, RuleHelpAndReplacement) {
  auto c = TextHasPrefix("/");
  EXPECT_EQ(c.Help(nullptr), std::vector<std::string>{"has prefix: /"});
  c.WithHelp("Must start with `/`\n\nfor example %s", "/api");
  // WithHelp replaces the rule's own help, and the blank line in the template yields two entries.
  EXPECT_EQ(c.Help(nullptr), (std::vector<std::string>{"Must start with `/`", "for example /api"}));
  EXPECT_TRUE(TextTrimSpace().Help(nullptr).empty());

  std::vector<std::any> values{std::string(" a "), std::string("b")};
  EXPECT_FALSE(TextTrimSpace().Validate(values));
  // Validate writes the trimmed text back into the caller's vector.
  EXPECT_EQ(std::any_cast<std::string>(values[0]), "a");
  EXPECT_EQ(std::any_cast<std::string>(values[1]), "b");
}

}  // namespace
}  // namespace zel
