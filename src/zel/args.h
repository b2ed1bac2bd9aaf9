// The argument set of one request and the typed getters that actions read it with.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "act/act.h"
#include "act/strings.h"
#include "zel/numbers.h"

namespace zel {

class Localizer;

// Gathered request arguments: normalised key to the texts given for it, in order.
using Values = std::map<std::string, std::vector<std::string>>;

// The normal form of argument, tag and context names: surrounding white space removed, then
// lower case (Unicode simple case mapping).
std::string Key(std::string_view text);
// Unicode simple lower-casing of every character; bytes that are not UTF-8 are kept as given.
std::string LowerText(std::string_view text);
// `text` without surrounding Unicode white space.
using act::TrimSpace;

// The name a value's type has in messages: "string", "bool", "int" (long long), "int8",
// "int16", "int32", "int64" (std::int64_t), "uint" (unsigned long long), "uint8", "uint16",
// "uint32", "uint64" (std::uint64_t), "float32", "float64"; the C++ name of any other type;
// "<nil>" for an empty value.
std::string TypeNameOf(const std::any& value);
std::string TypeNameOf(const std::type_info& type);

// How Args::String() writes values of a type other than the numbers, texts and truth values
// above (and nlohmann::json, written as it is). Register at program initialisation; values of
// an unregistered type are written as their type name.
void RegisterJsonForm(std::type_index type, nlohmann::json (*form)(const std::any&));

// The argument set of one request: the typed values of the declared parameters, context values
// put there by actions (the logged-in user under "user"), the undeclared arguments (extras) and
// the request's localiser. Names are normalised with Key, except in Extra. Not thread-safe: a
// set belongs to one request.
class Args {
 public:
  // Sets a context value; returns the set.
  Args& WithContext(std::string_view name, std::any value);
  // The context value, or nullptr.
  const std::any* Context(std::string_view name) const;
  bool HasContext(std::string_view name) const;

  void Add(std::string_view name, std::any value);
  void Set(std::string_view name, std::vector<std::any> values);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // Names of the declared arguments, in no fixed order.
  std::vector<std::string> Keys() const;
  // The values of a name; empty when absent.
  const std::vector<std::any>& Values(std::string_view name) const;
  // The first value of a name, or nullptr.
  const std::any* Value(std::string_view name) const;

  void SetExtras(zel::Values extras);
  const zel::Values& Extras() const { return xtra_; }
  // The first text of an extra, or the empty text. `name` must already be normalised.
  std::string Extra(const std::string& name) const;

  Args& WithLocalizer(std::shared_ptr<const Localizer> localizer);
  const std::shared_ptr<const Localizer>& GetLocalizer() const { return i18n_; }

  // A compact JSON object of every extra (a list of texts) and every declared argument (a list
  // of its values); declared arguments replace extras of the same name. The encoder's error
  // text when encoding fails.
  std::string String() const;

  // Empties the set: arguments, context, extras and localiser.
  void Reset();

 private:
  std::map<std::string, std::vector<std::any>> args_;
  std::map<std::string, std::any> ctxt_;
  zel::Values xtra_;
  std::shared_ptr<const Localizer> i18n_;
};

// Returns a set to the pool it came from.
struct ArgsReleaser {
  void operator()(Args* args) const noexcept;
};
using PooledArgs = std::unique_ptr<Args, ArgsReleaser>;

// An empty argument set from the process-wide pool; it goes back, emptied, when the pointer is
// dropped. Safe to call from any thread.
PooledArgs AcquireArgs();

namespace detail {
[[noreturn]] void WrongArgType(std::string_view name, const std::any& value,
                               const std::type_info& want);
}  // namespace detail

// The values stored under Key(name), each of which must be exactly a T; another type raises
// "arg.gets: type of '<name>' is '<type>', not '<T>'". Empty when the name is absent.
template <class T>
std::vector<T> Gets(const Args& args, std::string_view name) {
  std::string key = Key(name);
  const std::vector<std::any>& values = args.Values(key);
  std::vector<T> out;
  out.reserve(values.size());
  for (const std::any& v : values) {
    const T* p = std::any_cast<T>(&v);
    if (p == nullptr) detail::WrongArgType(key, v, typeid(T));
    out.push_back(*p);
  }
  return out;
}

// The first value of Gets, or T's zero value when there is none.
template <class T>
T Get(const Args& args, std::string_view name) {
  std::string key = Key(name);
  const std::vector<std::any>& values = args.Values(key);
  for (const std::any& v : values) {
    if (std::any_cast<T>(&v) == nullptr) detail::WrongArgType(key, v, typeid(T));
  }
  return values.empty() ? T{} : *std::any_cast<T>(&values.front());
}

// The context value under Key(name) when it is exactly a T, else nullptr. The pointer lives as
// long as the context value.
template <class T>
const T* GetContext(const Args& args, std::string_view name) {
  const std::any* v = args.Context(name);
  return v == nullptr ? nullptr : std::any_cast<T>(v);
}

// Get<std::string>(args, name) split at every "," with each piece read as T: texts as they
// are, integers as decimal numbers (no prefixes) that must fit T, floating-point numbers and
// truth values by ParseFloat and ParseBool. Pieces are not trimmed. An empty text gives an
// empty list; the first piece that cannot be read gives its error.
template <class T>
std::pair<std::vector<T>, act::Error> GetCSV(const Args& args, std::string_view name) {
  std::string text = Get<std::string>(args, name);
  std::vector<T> out;
  if (text.empty()) return {std::move(out), {}};
  std::string_view rest = text;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if constexpr (std::is_same_v<T, std::string>) {
      out.emplace_back(piece);
    } else {
      Parsed<T> p = ReadAs<T>(piece, 10);
      if (p.err) return {{}, p.err};
      out.push_back(p.value);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {std::move(out), {}};
}

}  // namespace zel
