// Readers of numbers and truth values in request arguments. They accept what peers written
// against the framework's original reader send: base prefixes ("0x", "0o", "0b", a leading
// "0" for octal), "_" between digits, and the same error texts, e.g.
// `strconv.ParseInt: parsing "abc": invalid syntax` or `...: value out of range`.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "act/error.h"

namespace zel {

// A read value, or the reason it could not be read (err set, value unspecified).
template <class T>
struct Parsed {
  T value{};
  act::Error err;
};

// A 64-bit signed integer with an optional sign. Base 0 honours the prefixes above and allows
// "_" between digits and after a prefix; bases 2..36 read bare digits only.
Parsed<std::int64_t> ParseInt(std::string_view text, int base = 0);
// As ParseInt, without a sign.
Parsed<std::uint64_t> ParseUint(std::string_view text, int base = 0);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Parsed<bool> ParseBool(std::string_view text);
// A 64-bit floating-point number: decimal or hexadecimal ("0x1.8p3", exponent required),
// "inf", "infinity" and "nan" in any letter case, "_" between digits. A value too large in
// magnitude reads as an infinity with a range error; one too small reads as 0 without error.
Parsed<double> ParseFloat(std::string_view text);

// The name of an argument value type: "string", "bool", "int" (long long, a 64-bit int kept
// apart from std::int64_t), "int8", "int16", "int32", "int64" (std::int64_t), "uint" (unsigned
// long long), "uint8", "uint16", "uint32", "uint64" (std::uint64_t), "float32", "float64".
template <class T>
inline constexpr std::string_view kValueTypeName{};
// clang-format off
template <> inline constexpr std::string_view kValueTypeName<std::string> = "string";
template <> inline constexpr std::string_view kValueTypeName<bool> = "bool";
template <> inline constexpr std::string_view kValueTypeName<long long> = "int";
template <> inline constexpr std::string_view kValueTypeName<std::int8_t> = "int8";
template <> inline constexpr std::string_view kValueTypeName<std::int16_t> = "int16";
template <> inline constexpr std::string_view kValueTypeName<std::int32_t> = "int32";
template <> inline constexpr std::string_view kValueTypeName<std::int64_t> = "int64";
template <> inline constexpr std::string_view kValueTypeName<unsigned long long> = "uint";
template <> inline constexpr std::string_view kValueTypeName<std::uint8_t> = "uint8";
template <> inline constexpr std::string_view kValueTypeName<std::uint16_t> = "uint16";
template <> inline constexpr std::string_view kValueTypeName<std::uint32_t> = "uint32";
template <> inline constexpr std::string_view kValueTypeName<std::uint64_t> = "uint64";
template <> inline constexpr std::string_view kValueTypeName<float> = "float32";
template <> inline constexpr std::string_view kValueTypeName<double> = "float64";
// clang-format on

template <class T>
constexpr std::string_view ValueTypeName() {
  static_assert(!kValueTypeName<T>.empty(), "not an argument value type");
  return kValueTypeName<T>;
}

namespace detail {
act::Error WidthError(std::string_view type_name);  // "<type> out of range"
}

// One non-empty text read as T: integers by ParseInt/ParseUint in `base` and then checked
// against T's width ("int8 out of range", "uint16 out of range"); floating-point numbers by
// ParseFloat, a float32 above its largest magnitude failing with "float32 out of range"; truth
// values by ParseBool.
template <class T>
Parsed<T> ReadAs(std::string_view text, int base = 0) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(text);
  } else if constexpr (std::is_floating_point_v<T>) {
    Parsed<double> f = ParseFloat(text);
    if (f.err) return {static_cast<T>(f.value), f.err};
    if constexpr (std::is_same_v<T, float>) {
      // NaN passes: it is no magnitude.
      if (f.value > std::numeric_limits<float>::max() ||
          f.value < -std::numeric_limits<float>::max()) {
        return {0, detail::WidthError(ValueTypeName<T>())};
      }
    }
    return {static_cast<T>(f.value), {}};
  } else if constexpr (std::is_signed_v<T>) {
    Parsed<std::int64_t> i = ParseInt(text, base);
    if (i.err) return {0, i.err};
    if constexpr (sizeof(T) < sizeof(std::int64_t)) {
      if (i.value < std::numeric_limits<T>::min() || i.value > std::numeric_limits<T>::max()) {
        return {0, detail::WidthError(ValueTypeName<T>())};
      }
    }
    return {static_cast<T>(i.value), {}};
  } else {
    Parsed<std::uint64_t> u = ParseUint(text, base);
    if (u.err) return {0, u.err};
    if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
      if (u.value > std::numeric_limits<T>::max()) {
        return {0, detail::WidthError(ValueTypeName<T>())};
      }
    }
    return {static_cast<T>(u.value), {}};
  }
}

}  // namespace zel
