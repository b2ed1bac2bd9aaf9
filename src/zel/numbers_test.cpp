/*
 * Runs the readers of integers, floating-point numbers and truth values over tables of texts with
 * expected outcomes. Show folds a Parsed into one string, the error text or the printed value, so
 * a row needs a single expected text whether reading succeeds or fails. The ReadAs test goes
 * through ReadAsType, which turns a type name from its table into a template argument. Error texts
 * are compared in full, so their wording counts as much as the values.
 */
#include "zel/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "act/act.h"

namespace zel {
namespace {

// The value's text, or the error text when reading fails.
template <class T>
std::string Show(const Parsed<T>& p) {
  // The error comes first because a failed Parsed may still carry a value: an overflowing float
  // has an infinity beside its error, and here the error wins.
  if (p.err) return p.err.Text();
  // Infinities get a fixed spelling with an explicit sign; NaN is not infinite and goes on to the
  // general printing.
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isinf(p.value)) return p.value > 0 ? "+Inf" : "-Inf";
  }
  return act::Value(p.value).Text();
}

struct Case {
  const char* text;
  const char* want;  // value text or error text
};

TEST(ParseIntTest, PrefixesUnderscoresSignsAndRange) {
  // The limits are uneven: -2^63 is a value while +2^63 is already out of range. A leading "0"
  // means octal, so "010" is 8 and "08" fails on its second digit. In "0_x1" the "x" comes too
  // late to form a prefix. The expected text for the byte "\xff" is a raw string, so the message
  // must spell it as the four characters backslash, x, f, f.
  static constexpr Case kCases[] = {
      {"0", "0"},
      {"10", "10"},
      {"0x10", "16"},
      {"0X1F", "31"},
      {"010", "8"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"0B_1_0", "2"},
      {"1_000", "1000"},
      {"0_1", "1"},
      {"0x_1", "1"},
      {"+5", "5"},
      {"-5", "-5"},
      {"-0x10", "-16"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0b", R"(strconv.ParseInt: parsing "0b": invalid syntax)"},
      {"08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"_1", R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"1__0", R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"0_x1", R"(strconv.ParseInt: parsing "0_x1": invalid syntax)"},
      {"--5", R"(strconv.ParseInt: parsing "--5": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // Overflow is found before the stray character.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"\xff", R"(strconv.ParseInt: parsing "\xff": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(ParseInt(c.text)), c.want);
  }
}

TEST(ParseIntTest, FixedBaseReadsBareDigits) {
  // An explicit base switches off what base 0 allows: "1_0" and "0x10", which base 0 reads as 10
  // and 16, both fail here. A sign is still accepted.
  static constexpr Case kCases[] = {
      {"007", "7"},
      {"+3", "3"},
      {"1_0", R"(strconv.ParseInt: parsing "1_0": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(ParseInt(c.text, 10)), c.want);
  }
}

TEST(ParseUintTest, NoSignAndFullRange) {
  // 2^64 - 1 is read in decimal and in hexadecimal, and one more overflows. Even "+1" is a syntax
  // error here, although ParseInt accepts a plus sign.
  static constexpr Case kCases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"0xffffffffffffffff", "18446744073709551615"},
      {"256", "256"},
      {"-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"18446744073709551616",
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(ParseUint(c.text)), c.want);
  }
}

TEST(ParseFloatTest, Syntax) {
  // Hexadecimal digits are scaled by a power of two: "0x1p3" is 1 * 2^3 = 8 and "0x.8p1" is 0.5 *
  // 2 = 1. A point needs a digit on just one side, so ".5" and "5." pass and "." fails. A sign may
  // precede an infinity but not "nan".
  static constexpr Case kCases[] = {
      {"1", "1"},
      {"1.5", "1.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1.e2", "100"},
      {"1e3", "1000"},
      {"1.5e-3", "0.0015"},
      {"1_000.5", "1000.5"},
      {"1E+3_0", "1e+30"},
      {"0_12", "12"},  // decimal: no octal for floats
      {"0x1p3", "8"},
      {"0x.8p1", "1"},
      {"0x_1p3", "8"},
      {"inf", "+Inf"},
      {"+Inf", "+Inf"},
      {"-infinity", "-Inf"},
      {"NaN", "NaN"},
      {"1e-400", "0"},  // underflow is no error
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1_e3", R"(strconv.ParseFloat: parsing "1_e3": invalid syntax)"},
      {"0x1.8", R"(strconv.ParseFloat: parsing "0x1.8": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"infx", R"(strconv.ParseFloat: parsing "infx": invalid syntax)"},
      {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1,5", R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
      {"0x", R"(strconv.ParseFloat: parsing "0x": invalid syntax)"},
      {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(ParseFloat(c.text)), c.want);
  }
  // In the table Show returns the error before it reaches the value, so the infinity delivered
  // along with a range error is checked here.
  EXPECT_TRUE(std::isinf(ParseFloat("-1e400").value));
}

TEST(ParseBoolTest, Words) {
  static constexpr Case kCases[] = {
      {"1", "true"},
      {"t", "true"},
      {"T", "true"},
      {"TRUE", "true"},
      {"true", "true"},
      {"True", "true"},
      {"0", "false"},
      {"f", "false"},
      {"F", "false"},
      {"FALSE", "false"},
      {"false", "false"},
      {"False", "false"},
      {"yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"tRUE", R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      {"", R"(strconv.ParseBool: parsing "": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(ParseBool(c.text)), c.want);
  }
}

// A table row cannot carry a type, so its name selects the ReadAs instantiation at run time. A
// name missing from the chain gives "unknown type", which matches no expected text, so a misspelt
// row fails instead of being passed over.
std::string ReadAsType(std::string_view type, std::string_view text) {
  if (type == "int") return Show(ReadAs<long long>(text));
  if (type == "int8") return Show(ReadAs<std::int8_t>(text));
  if (type == "int16") return Show(ReadAs<std::int16_t>(text));
  if (type == "int32") return Show(ReadAs<std::int32_t>(text));
  if (type == "int64") return Show(ReadAs<std::int64_t>(text));
  if (type == "uint") return Show(ReadAs<unsigned long long>(text));
  if (type == "uint8") return Show(ReadAs<std::uint8_t>(text));
  if (type == "uint16") return Show(ReadAs<std::uint16_t>(text));
  if (type == "uint32") return Show(ReadAs<std::uint32_t>(text));
  if (type == "uint64") return Show(ReadAs<std::uint64_t>(text));
  if (type == "float32") return Show(ReadAs<float>(text));
  if (type == "float64") return Show(ReadAs<double>(text));
  return "unknown type";
}

TEST(ReadAsTest, WidthsAreChecked) {
  // The 64-bit reader runs before the width check, so "-1" as uint8 fails with ParseUint's syntax
  // error, not with "uint8 out of range". For float32, 3.4028234663852886e38 is exactly the
  // largest finite value and passes, while "-inf" reads well as a double but lies below the lowest
  // float.
  static constexpr struct {
    const char* type;
    const char* text;
    const char* want;
  } kCases[] = {
      {"int8", "127", "127"},
      {"int8", "-128", "-128"},
      {"int8", "128", "int8 out of range"},
      {"int8", "-129", "int8 out of range"},
      {"int16", "0x7fff", "32767"},
      {"int16", "32768", "int16 out of range"},
      {"int32", "-2147483648", "-2147483648"},
      {"int32", "2147483648", "int32 out of range"},
      {"int", "9223372036854775807", "9223372036854775807"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"uint8", "255", "255"},
      {"uint8", "256", "uint8 out of range"},
      {"uint8", "-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"uint16", "65536", "uint16 out of range"},
      {"uint32", "4294967295", "4294967295"},
      {"uint32", "4294967296", "uint32 out of range"},
      {"uint", "18446744073709551615", "18446744073709551615"},
      {"uint64", "0b11", "3"},
      {"float32", "3.4028234663852886e38", "3.4028235e+38"},
      {"float32", "3.5e38", "float32 out of range"},
      {"float32", "-inf", "float32 out of range"},
      {"float64", "3.5e38", "3.5e+38"},
  };
  for (const auto& c : kCases) {
    // The trace names the type too, because one text can occur under two types: "3.5e38" is too
    // large for float32 and fits float64.
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    EXPECT_EQ(ReadAsType(c.type, c.text), c.want);
  }
}

}  // namespace
}  // namespace zel
