// Value: the small dynamic value that templates format and failures carry.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "act/error.h"

namespace act {

using Bytes = std::vector<std::uint8_t>;

// Name of a C++ type as it reads in messages ("demangled").
std::string Demangle(const std::type_info& type);

namespace detail {
template <class T>
concept HasErrorText = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string>;
};
// Types that are error values themselves (a reply, say) convert to one with AsError().
template <class T>
concept ErrorConvertible = requires(const T& v) {
  { v.AsError() } -> std::same_as<Error>;
};
template <class T>
concept HasStringForm = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
std::string OtherText(const std::any& a) {
  const T& v = std::any_cast<const T&>(a);
  if constexpr (HasErrorText<T>) {
    return std::string(v.Error());
  } else if constexpr (HasStringForm<T>) {
    return std::string(v.String());
  } else if constexpr (Streamable<T>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    return "{" + Demangle(typeid(T)) + "}";
  }
}
}  // namespace detail

// One value of any kind. Numbers remember the width they came with, so %T can name it.
// Values of other types are kept whole (std::any) with a way to print them: their Error(),
// String(), stream operator, or their type name, in that order.
class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kOther };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : kind_(Kind::kBool), u_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Value(T v) : kind_(Kind::kInt), type_(IntName<T>()), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : kind_(Kind::kUint), type_(UintName<T>()), u_(v) {}
  Value(float v) : kind_(Kind::kFloat), type_("float32"), f_(v) {}
  Value(double v) : kind_(Kind::kFloat), type_("float64"), f_(v) {}
  Value(std::string v) : kind_(Kind::kString), s_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::kString), s_(v) {}
  Value(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}
  Value(char v) : kind_(Kind::kString), s_(1, v) {}
  Value(Bytes v) : kind_(Kind::kBytes), s_(v.begin(), v.end()) {}
  Value(Error v) : kind_(v ? Kind::kError : Kind::kNil), e_(std::move(v)) {}
  // A type that is an error value of its own.
  template <detail::ErrorConvertible T>
  Value(const T& v) : Value(v.AsError()) {}
  // Any other copyable type.
  template <class T>
    requires(!std::is_pointer_v<std::decay_t<T>> && !std::is_arithmetic_v<std::decay_t<T>> &&
             !std::same_as<std::decay_t<T>, Value> && !std::same_as<std::decay_t<T>, Error> &&
             !std::convertible_to<const T&, std::string_view> && !detail::ErrorConvertible<T> &&
             std::is_copy_constructible_v<std::decay_t<T>>)
  Value(const T& v)
      : kind_(Kind::kOther), any_(std::decay_t<T>(v)), text_fn_(&detail::OtherText<std::decay_t<T>>) {
  }
  // Pointers other than C strings would silently become truth values; refuse them.
  template <class T>
  Value(T*) = delete;

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  bool AsBool() const { return u_ != 0; }
  std::int64_t AsInt() const { return i_; }
  std::uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  // Text of a string, or the bytes of a byte list.
  const std::string& AsString() const { return s_; }
  const Error& AsError() const { return e_; }
  const std::any& AsAny() const { return any_; }
  // Pointer to the kept value of an "other" value when it is a T.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&any_);
  }

  // The name %T prints: "int", "uint8", "float64", "string", "bool", "[]uint8", the error's
  // type name, or the C++ type name; "<nil>" for nil.
  std::string TypeName() const;
  // The default text form (%v).
  std::string Text() const;

 private:
  template <class T>
  static const char* IntName() {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    // int and long long both print as Go's "int"; std::int64_t (long) is "int64".
    else if constexpr (std::same_as<T, int> || std::same_as<T, long long>) return "int";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  }
  template <class T>
  static const char* UintName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (std::same_as<T, unsigned>) return "uint";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }

  Kind kind_ = Kind::kNil;
  const char* type_ = "";
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double f_;
  };
  std::string s_;
  Error e_;
  std::any any_;
  std::string (*text_fn_)(const std::any&) = nullptr;
};

}  // namespace act
