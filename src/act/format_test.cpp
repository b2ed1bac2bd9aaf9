/*
 * Checks the exact text Format produces, mostly through tables of template, arguments and expected
 * result, with direct checks of FormatFloat, Quote and ValidUtf8 at the end. Every table loop
 * names its row with SCOPED_TRACE and compares with EXPECT_EQ, so one bad row is identified and
 * the rest still run. Arguments pass through Value's constructors first, so a change in the kind
 * or type name they choose shows up here too.
 */
#include "act/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace act {
namespace {

// Has String() but no stream operator, so Value keeps it whole and prints it through String(),
// which itself formats with a nested Sprintf.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

struct FormatCase {
  const char* tmpl;
  std::vector<Value> args;
  const char* want;
};

// Widths count characters, not bytes: "日本" is six bytes but two characters, so %3s adds one blank.
// A sign counts towards the width and zeros go after it, so %05d of -42 gives "-0042". The float
// 0.1f prints as "0.1" because its Value is marked float32.
TEST(Format, Verbs) {
  const FormatCase cases[] = {
      {"plain", {}, "plain"},
      {"%s and %d", {"a", 42}, "a and 42"},
      {"%v|%v|%v|%v", {true, -7, 2.5, "x"}, "true|-7|2.5|x"},
      {"%v", {Value()}, "<nil>"},
      {"%T %T %T %T %T", {42, std::int64_t{1}, std::uint8_t{1}, 1.5, "s"},
       "int int64 uint8 float64 string"},
      {"%T|%T", {Value(), false}, "<nil>|bool"},
      {"%q", {"a\"b\n\x01é"}, "\"a\\\"b\\n\\x01é\""},
      {"%+q", {"é"}, "\"\\u00e9\""},
      {"%#q", {"ab"}, "`ab`"},
      {"%x %X %02x %#x", {255, 255, 5, 255}, "ff FF 05 0xff"},
      {"%x", {"hi"}, "6869"},
      {"% x", {"hi"}, "68 69"},
      {"%x", {-255}, "-ff"},
      {"%5d|%-5d|%05d|%+d|% d", {42, 42, -42, 42, 42}, "   42|42   |-0042|+42| 42"},
      {"%.3d", {7}, "007"},
      {"%.0d", {0}, ""},
      {"%6.2f|%e|%g|%.3g", {3.14159, 1234.5, 0.000012, 1234.5}, "  3.14|1.234500e+03|1.2e-05|1.23e+03"},
      {"%v %v %v %v", {1e6, 123456.0, 1e-5, 0.0001}, "1e+06 123456 1e-05 0.0001"},
      {"%v %v", {0.1f, 100.0}, "0.1 100"},
      {"%v|% v|%v|%+v|%5.1f", {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                               std::nan(""), std::nan(""), -std::numeric_limits<double>::infinity()},
       "+Inf| Inf|NaN|NaN| -Inf"},
      {"%5s|%-5s|%.2s|%05s", {"ab", "ab", "abc", "ab"}, "   ab|ab   |ab|000ab"},
      {"%3s|", {"日本"}, " 日本|"},
      {"%c%c", {65, 0x65E5}, "A日"},
      {"%q", {65}, "'A'"},
      {"%b %o %O", {5, 8, 8}, "101 10 0o10"},
      {"%t", {true}, "true"},
      {"%%", {}, "%"},
      {"%v", {Bytes{1, 2, 3}}, "[1 2 3]"},
      {"%s %x", {Bytes{'h', 'i'}, Bytes{0xff, 0xfe}}, "hi fffe"},
      {"%v and %s", {Error("boom"), Error("bang")}, "boom and bang"},
      {"%v %s", {Point{1, 2}, Point{3, 4}}, "(1,2) (3,4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Format(c.tmpl, c.args), c.want);
  }
}

// Indexes start at 1, so 0 is as bad as 3 with one argument. An index also moves the position for
// the verbs after it: in "%[2]d %d" the second verb takes argument 3, and the skipped argument 1
// is not reported as extra.
TEST(Format, ArgumentIndexes) {
  const FormatCase cases[] = {
      {"%[2]v %[1]v", {"a", "b"}, "b a"},
      {"%[1]s %[1]s", {"x"}, "x x"},
      {"%[2]d %d", {1, 2, 3}, "2 3"},
      {"argument '%[1]s' is not valid (%[2]v)", {"n", "bad"}, "argument 'n' is not valid (bad)"},
      {"%[3]v", {1}, "%!v(BADINDEX)"},
      {"%[0]v", {1}, "%!v(BADINDEX)"},
      {"%[x]v", {1}, "%!v(BADINDEX)"},
      {"%[1]*d", {3, 4}, "  4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Format(c.tmpl, c.args), c.want);
  }
}

// A mismatch never stops the formatting. Nil has no separate type name, so it prints as "<nil>"
// without "type=".
TEST(Format, Mismatches) {
  const FormatCase cases[] = {
      {"%d", {"hi"}, "%!d(string=hi)"},
      {"%s", {42}, "%!s(int=42)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%s", {Value()}, "%!s(<nil>)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, "x", Value()}, "1%!(EXTRA string=x, <nil>)"},
      {"100%", {}, "100%!(NOVERB)"},
      {"%z", {1}, "%!z(int=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Format(c.tmpl, c.args), c.want);
  }
}

TEST(Format, DigitGrouping) {
  // Sets only the separator; group_size keeps its default of 3.
  FormatOptions comma{','};
  struct {
    const char* tmpl;
    std::vector<Value> args;
    const char* want;
  } const cases[] = {
      {"value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", {"n", 15000, 9999},
       "value (15,000) greater than max (9,999) (arg: n)"},
      {"%d", {-1234567}, "-1,234,567"},
      {"%d", {std::numeric_limits<std::uint64_t>::max()}, "18,446,744,073,709,551,615"},
      {"%v", {12345.5}, "12,345.5"},
      {"%x %s", {123456, "123456"}, "1e240 123456"},
      {"%d", {999}, "999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Format(c.tmpl, c.args, comma), c.want);
  }
}

// The same float needs different digits per width: 0.1f widened to double reads back only from
// "0.10000000149011612", while "0.1" is enough for 32 bits.
TEST(FormatFloat, ShortestRoundTrip) {
  struct {
    double v;
    int bits;
    const char* want;
  } const cases[] = {
      {0.1, 64, "0.1"},
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
      {0.1f, 32, "0.1"},
      {1e21, 64, "1e+21"},
      {123456789.0, 64, "1.23456789e+08"},
      {-0.5, 64, "-0.5"},
      {0.0, 64, "0"},
      {5e-324, 64, "5e-324"},
      {std::numeric_limits<double>::infinity(), 64, "+Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v, c.bits), c.want);
  }
}

TEST(Format, Utf8Helpers) {
  EXPECT_TRUE(ValidUtf8("héllo 日本"));
  EXPECT_FALSE(ValidUtf8("\xff\xfe"));
  EXPECT_FALSE(ValidUtf8("\xc0\x80"));  // overlong
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\u00a0"), "\"\\u00a0\"");
}

}  // namespace
}  // namespace act
