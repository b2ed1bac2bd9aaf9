// Attribute values of log records and the conversion of logged values into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "act/value.h"

namespace kesh {

// Fixed-width lowercase hexadecimal text of `v`, `digits` wide (zero-padded).
std::string HexText(std::uint64_t v, int digits);

// An unsigned number that logs as lowercase hexadecimal, zero-padded to two digits per byte.
template <class U>
class Hex {
 public:
  constexpr explicit Hex(U value) : value_(value) {}
  constexpr U value() const { return value_; }
  // Also the form the printf-style formatter prints for %v.
  std::string String() const { return HexText(value_, 2 * sizeof(U)); }

 private:
  U value_;
};
using Hex8 = Hex<std::uint8_t>;
using Hex16 = Hex<std::uint16_t>;
using Hex32 = Hex<std::uint32_t>;
using Hex64 = Hex<std::uint64_t>;

// A value logged by reference: it is read when the record is written, not when it is made.
// The referenced object must outlive the writing of every record that carries it (records
// are written before the logging call returns; a fixed attribute lives as long as its logger).
class Ref {
 public:
  template <class T>
  explicit Ref(const T* p) : p_(p), load_(&LoadAs<T>) {}

  // The referenced value now; nil for a null reference.
  act::Value Load() const { return p_ ? load_(p_) : act::Value(); }

 private:
  template <class T>
  static act::Value LoadAs(const void* p) {
    return act::Value(*static_cast<const T*>(p));
  }

  const void* p_;
  act::Value (*load_)(const void*);
};

// Lines of text: a message or value that spans several lines.
using Lines = std::vector<std::string>;

// One attribute value: a text, a list of texts, a byte string, or a reference read when the
// record is written.
using AttrValue = std::variant<std::string, Lines, act::Bytes, Ref>;

// Cleans `text` for a record and splits it into lines: trailing blanks, tabs, carriage
// returns and line feeds go; CR LF and lone CR become line breaks; every other white space
// character becomes a blank; characters that are not printable are dropped and malformed
// UTF-8 becomes U+FFFD. Always at least one line.
Lines SplitLines(std::string_view text);

// True when SplitLines leaves `text` as it is: one line of printable ASCII without trailing
// blanks. Lets the common case skip the copy into a list.
bool PlainLine(std::string_view text);

// A logged value as an attribute: texts and error texts split into lines (one line stays a
// text), numbers in decimal, Hex8..Hex64 in fixed-width hexadecimal, floats in their shortest
// round-trip form, booleans, time points as RFC 3339, durations as "1h2m3.5s", complex
// numbers as "(1+2i)", byte strings kept, references kept, nil as "<nil>", anything else by
// its default text form.
AttrValue ConvertValue(const act::Value& v);

// A value as it is written: references are read and converted, everything else stays.
AttrValue Resolve(const AttrValue& v);

// Duration text of a number of nanoseconds, largest unit first and trailing zeros dropped:
// "0s", "1.5µs", "2m0.5s", "1h2m3.5s".
std::string DurationText(std::int64_t ns);

}  // namespace kesh
