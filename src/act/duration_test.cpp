/*
 * Pins the duration grammar and its printed form with fixed tables. Valid texts must parse to an
 * exact nanosecond count without raising, bad texts must raise one exact message, and printed
 * durations must parse back to the value they came from. The tables press on the ends of the
 * signed 64-bit range, where the minus sign decides whether a magnitude of 2^63 is accepted.
 */
#include "act/duration.h"

#include <gtest/gtest.h>

#include <climits>

#include "act/act.h"
#include "act/test_util.h"

namespace act {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, Parse) {
  // Units may come in any order, and one side of the point may be empty, though not both. In the
  // 0.8301... row the first 19 digits are counted and the last two are read but dropped, because
  // the fraction must fit within 2^63.
  static const struct {
    const char* text;
    Duration want;
  } kCases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"90s", seconds(90)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"30m", minutes(30)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"16h", hours(16)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      // Fractions of an hour are exact to the nanosecond.
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775807ns", Duration(LLONG_MAX)},
      {"9223372036854775.807us", Duration(LLONG_MAX)},
      {"-9223372036854775808ns", Duration(LLONG_MIN)},
      {"-2562047h47m16.854775808s", Duration(LLONG_MIN)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts at zero so that count() reads a defined value even when the parse raises before
    // assigning.
    Duration got{};
    EXPECT_EQ(RaisedText([&] { got = ParseDuration(c.text); }), "");
    EXPECT_EQ(got.count(), c.want.count());
  }
}

TEST(DurationTest, ParseErrors) {
  // The texts are string_view because one row holds a NUL byte that a C string would cut off. A
  // unit runs up to the next digit or point, so "1s 2m" is refused for the unit "s " with its
  // blank. 2562048h is one hour too many: 2^63 ns holds 2562047 whole hours.
  static const struct {
    std::string_view text;
    const char* want;
  } kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s 2m", R"(time: unknown unit "s " in duration "1s 2m")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1\xC2", R"(time: unknown unit "\xc2" in duration "1\xc2")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"say \"1s\"\\", R"(time: invalid duration "say \"1s\"\\")"},
      {std::string_view("1s\0", 3), R"(time: unknown unit "s\x00" in duration "1s\x00")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      // Each term fits, their sum does not.
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : kCases) {
    // Quoted because some rows hold bytes that are not valid UTF-8.
    SCOPED_TRACE(act::Quote(c.text));
    EXPECT_EQ(RaisedText([&] { ParseDuration(c.text); }), c.want);
  }
}

// Every printed form reads back to the same duration.
TEST(DurationTest, FormatAndReadBack) {
  // Below a second the unit shrinks, so 1100 ns prints as 1.1µs; from a minute on the seconds stay
  // even when zero, as in 30m0s.
  static const struct {
    Duration d;
    const char* want;
  } kCases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {minutes(30), "30m0s"},
      {minutes(90), "1h30m0s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-minutes(2), "-2m0s"},
      {nanoseconds(-7), "-7ns"},
      {Duration(LLONG_MAX), "2562047h47m16.854775807s"},
      {Duration(LLONG_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Reading back LLONG_MIN needs the parser to take the magnitude 2^63 under a minus sign.
    EXPECT_EQ(ParseDuration(c.want).count(), c.d.count());
  }
}

}  // namespace
}  // namespace act
