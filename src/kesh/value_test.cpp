/*
 * Checks how logged values turn into written text. Most cases are table rows that run an input
 * through ConvertValue, SplitLines or DurationText and compare it with the exact expected result;
 * the rows that go through ConvertValue are first flattened to one string by Shown. Separate tests
 * cover byte strings, references read late, saturated durations and the formatter's use of Hex.
 */
#include "kesh/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <cstdint>
#include <limits>

#include "act/format.h"
#include "kesh/test_util.h"

namespace {

using kesh::AttrValue;
using kesh::Lines;
using testing::ElementsAre;

// A value's written form: a text as it is, a list of texts joined by "|".
std::string Shown(const AttrValue& v) {
  // Resolving first lets the same helper show plain values and references; other alternatives come
  // back unchanged.
  AttrValue r = kesh::Resolve(v);
  if (const auto* s = std::get_if<std::string>(&r)) return *s;
  // The brackets tell a list from a text, so a one-line value wrongly stored as a list would show
  // as "[x]" and fail its row.
  if (const auto* l = std::get_if<Lines>(&r)) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) out += (i ? "|" : "") + (*l)[i];
    return out + "]";
  }
  if (const auto* b = std::get_if<act::Bytes>(&r)) return "bytes:" + std::to_string(b->size());
  return "?";
}

// Offers its text through Error() only; the line feed checks that such a text is split like any
// other error.
struct Described {
  std::string Error() const { return "first line\nsecond line"; }
};
// Offers its text through String() only; the tab must come out as a blank, which shows that this
// text is cleaned too.
struct Named {
  std::string String() const { return "named\tthing"; }
};

class ConvertTest : public testing::Test {
 protected:
  // The expected times end in "+08:00", so the zone must be set before a test formats one.
  void SetUp() override { kesh_test::UseTestZone(); }
};

TEST_F(ConvertTest, Kinds) {
  using namespace std::chrono;
  const std::error_code no_code;
  // The float rows pin down widening: 0.1f becomes a double before formatting and so shows the
  // digits 0.10000000149011612, while the double 0.1 stays "0.1".
  const struct {
    const char* name;
    act::Value value;
    const char* want;
  } kCases[] = {
      {"int", -42, "-42"},
      {"int8", std::int8_t{-8}, "-8"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"hex8", kesh::Hex8(0xa), "0a"},
      {"hex16", kesh::Hex16(255), "00ff"},
      {"hex32", kesh::Hex32(0xdeadbeef), "deadbeef"},
      {"hex64", kesh::Hex64(1), "0000000000000001"},
      {"float64", 0.1, "0.1"},
      {"float32 widened", 0.1f, "0.10000000149011612"},
      {"large float", 1e21, "1e+21"},
      {"float below exponent form", 123456.0, "123456"},
      {"float in exponent form", 1234567.0, "1.234567e+06"},
      {"small float", 0.00001, "1e-05"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"nil", nullptr, "<nil>"},
      {"no error", act::Error(), "<nil>"},
      {"text", "plain", "plain"},
      {"text with tab", "a\tb  \r\n", "a b"},
      {"lines", "one\r\ntwo", "[one|two]"},
      {"error", act::Error("disk\nfull"), "[disk|full]"},
      {"error text of a value", Described(), "[first line|second line]"},
      {"text form of a value", Named(), "named thing"},
      {"time", system_clock::time_point(kesh_test::TestTime()), "2024-03-15T14:30:05.123+08:00"},
      {"time in nanoseconds", kesh_test::TestTime() + nanoseconds(456),
       "2024-03-15T14:30:05.123000456+08:00"},
      {"whole seconds", sys_seconds(seconds(1710484205)), "2024-03-15T14:30:05+08:00"},
      {"duration", hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {"duration in seconds", seconds(3600), "1h0m0s"},
      {"short duration", microseconds(1500), "1.5ms"},
      {"negative duration", milliseconds(-2), "-2ms"},
      {"complex", std::complex<double>(1, 2), "(1+2i)"},
      {"complex negative", std::complex<double>(-1.5, -0.25), "(-1.5-0.25i)"},
      {"complex float widened", std::complex<float>(0.1f, 0), "(0.10000000149011612+0i)"},
  };
  for (const auto& c : kCases) {
    // Adds the row's name to a failure message, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(kesh::ConvertValue(c.value)), c.want);
  }
}

// The zero byte, the 0xff and the final line feed would all be altered by text cleaning, so
// equality shows that bytes bypass it.
TEST_F(ConvertTest, BytesStayBytes) {
  AttrValue v = kesh::ConvertValue(act::Bytes{0x00, 0xff, '\n'});
  // ASSERT ends the test here on a wrong alternative; std::get below would otherwise throw.
  ASSERT_TRUE(std::holds_alternative<act::Bytes>(v));
  EXPECT_EQ(std::get<act::Bytes>(v), (act::Bytes{0x00, 0xff, '\n'}));
}

// A reference is read when the record is written, and then converted like its target.
TEST_F(ConvertTest, ReferencesAreReadLate) {
  // The references point at these locals, which therefore have to live until the last Shown call.
  int counter = 1;
  std::chrono::nanoseconds elapsed{0};
  act::Error err;
  // A typed null pointer: Load returns an empty value for it without dereferencing, which prints
  // as "<nil>".
  const std::string* none = nullptr;
  AttrValue c = kesh::ConvertValue(kesh::Ref(&counter));
  AttrValue d = kesh::ConvertValue(kesh::Ref(&elapsed));
  AttrValue e = kesh::ConvertValue(kesh::Ref(&err));
  AttrValue n = kesh::ConvertValue(kesh::Ref(none));
  // Conversion must hand back the Ref itself; had it read the counter, the text would stay "1".
  ASSERT_TRUE(std::holds_alternative<kesh::Ref>(c));
  // Every target changes after conversion, so the expectations below hold only if Shown does the
  // reading.
  counter = 7;
  elapsed = std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::milliseconds(3500);
  err = act::Error("gone");
  EXPECT_EQ(Shown(c), "7");
  EXPECT_EQ(Shown(d), "1h2m3.5s");
  EXPECT_EQ(Shown(e), "gone");
  EXPECT_EQ(Shown(n), "<nil>");
}

TEST(SplitLinesTest, Cleaning) {
  // The row with control characters passes its length, 10, because the text holds a zero byte that
  // would otherwise end it. Its literal is split after \x7f, as a hex escape would take the
  // following "b" for another digit.
  const struct {
    const char* name;
    std::string in;
    Lines want;
  } kCases[] = {
      {"empty", "", {""}},
      {"plain", "hello world", {"hello world"}},
      {"CR LF", "a\r\nb", {"a", "b"}},
      {"lone CR", "a\rb", {"a", "b"}},
      {"tab", "x\ty", {"x y"}},
      {"trailing blanks", "x \t\r\n\r\n", {"x"}},
      {"leading blanks kept", "  x", {"  x"}},
      {"empty inner line", "a\n\nb", {"a", "", "b"}},
      {"vertical tab and form feed", "a\vb\fc", {"a b c"}},
      {"controls dropped",
       std::string("a\x01\x1b[0m\x7f"
                   "b\0c",
                   10),
       {"a[0mbc"}},
      {"no-break space", "a\u00a0b", {"a b"}},
      {"next line (U+0085)", "a\u0085b", {"a b"}},
      {"line separator is a blank", "a\u2028b", {"a b"}},
      {"ideographic space", "a\u3000b", {"a b"}},
      {"zero-width space dropped", "a\u200bb", {"ab"}},
      {"byte order mark dropped", "\ufeffab", {"ab"}},
      {"private use dropped", "a\ue000b", {"ab"}},
      {"C1 control dropped", "a\u0080b", {"ab"}},
      {"printable Unicode kept", "用户 ann — ok ✓", {"用户 ann — ok ✓"}},
      {"malformed UTF-8",
       "a\xff"
       "b",
       {"a\ufffd"
        "b"}},
      {"truncated sequence at the end", "a\xe4\xb8", {"a\ufffd"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares the whole list, so a surplus empty line fails as surely as a wrong text.
    EXPECT_EQ(kesh::SplitLines(c.in), c.want);
  }
}

TEST(DurationTextTest, Layout) {
  // The rows sit on both sides of the unit changes, such as 999 ns. The last two are the ends of
  // the range: the lowest value has a magnitude one above the highest, hence ...808 against
  // ...807.
  const struct {
    std::int64_t ns;
    const char* want;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {1000000000, "1s"},
      {61500000000, "1m1.5s"},
      {3723500000000, "1h2m3.5s"},
      {-3723500000000, "-1h2m3.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(kesh::DurationText(c.ns), c.want);
  }
}

// Durations beyond the 64-bit nanosecond range saturate instead of overflowing.
TEST(DurationTextTest, Saturates) {
  // The count, 2147483647000 hours, fits in 64 bits, but one hour is 3.6e12 ns, so the product
  // does not; the result is the text of the largest 64-bit value.
  EXPECT_EQ(Shown(kesh::ConvertValue(std::chrono::hours(std::numeric_limits<int>::max()) * 1000)),
            "2562047h47m16.854775807s");
}

// Hex16 is two bytes wide, so 0xab is padded to four digits.
TEST(HexTest, FormatterUsesHexToo) { EXPECT_EQ(act::Sprintf("%v", kesh::Hex16(0xab)), "00ab"); }

}  // namespace
