// The one printf-style formatter of the service: %[2]v indexes, %s %d %v %T %q %x and the
// other common verbs with flags, widths and precisions. Mismatches print in-line as
// "%!d(string=x)", missing arguments as "%!v(MISSING)", unused ones as "%!(EXTRA int=1)".
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "act/value.h"

namespace act {

struct FormatOptions {
  // Digit grouping of integers and decimals printed by %d and %v; 0 = none.
  char group_separator = 0;
  int group_size = 3;
};

std::string Format(std::string_view tmpl, std::span<const Value> args,
                   const FormatOptions& options = {});

inline std::string Format(std::string_view tmpl, std::initializer_list<Value> args) {
  return Format(tmpl, std::span<const Value>(args.begin(), args.size()));
}

template <class... A>
std::string Sprintf(std::string_view tmpl, A&&... args) {
  const Value values[] = {Value(), Value(std::forward<A>(args))...};
  return Format(tmpl, std::span<const Value>(values + 1, sizeof...(A)));
}

// Shortest text that reads back to the same number (as a double for bits 64, a float for
// bits 32), in general form: exponent form ("1e+06") when the decimal exponent is below -4 or
// at least 6 (as %v prints floating-point numbers).
std::string FormatFloat(double v, int bits = 64);

// Quoted text with Go-style escapes ("\n", "\x01", "\u00ad"), printable Unicode kept.
std::string Quote(std::string_view s);

// True when `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace act
