/*
 * Gives a Value its type name and its default text, partly by handing the value back to Format.
 */
#include "act/value.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "act/format.h"

namespace act {

std::string Demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free; a name it cannot decode is
  // returned as it is.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return type_;
    case Kind::kString: return "string";
    case Kind::kBytes: return "[]uint8";
    case Kind::kError: return e_.TypeName();
    case Kind::kOther: return Demangle(any_.type());
  }
  return "";
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString: return s_;
    case Kind::kError: return e_.Text();
    case Kind::kOther: return text_fn_ ? text_fn_(any_) : std::string();
    // Format must render these kinds without calling Text(), or the two would recurse endlessly.
    default: return Format("%v", {*this});
  }
}

}  // namespace act
