// JSON forms of Set for nlohmann::json: a set is written as a list of its members, except a
// set of std::uint8_t, which is written as one Base64 text of its bytes (standard alphabet,
// padded). Reading accepts a list (null reads as the empty set) and, for std::uint8_t, also a
// Base64 text. Reading replaces the whole set; when it fails (it throws one of
// nlohmann::json's exceptions) the set is left as it was.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "act/codec.h"
#include "set/set.h"

namespace set {
namespace detail {

// One list element as a T. Integers must be JSON integers within T's range: nlohmann's own
// conversion would silently wrap 300 into a byte.
template <class T>
T Element(const nlohmann::json& j) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!j.is_number_integer()) {
      throw nlohmann::json::type_error::create(
          302, std::string("type must be an integer, but is ") + j.type_name(), &j);
    }
    const bool fits = j.is_number_unsigned()
                          ? j.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<T>::max()}
                          : std::in_range<T>(j.get<std::int64_t>());
    if (!fits) {
      throw nlohmann::json::out_of_range::create(406, "set member " + j.dump() + " out of range",
                                                 &j);
    }
    return j.is_number_unsigned() ? static_cast<T>(j.get<std::uint64_t>())
                                  : static_cast<T>(j.get<std::int64_t>());
  } else {
    return j.get<T>();
  }
}

}  // namespace detail

template <class T, class H, class E>
void to_json(nlohmann::json& j, const Set<T, H, E>& s) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    j = act::Base64Encode(s.Slice());
  } else {
    j = nlohmann::json::array();
    for (const T& v : s) j.push_back(v);
  }
}

template <class T, class H, class E>
void from_json(const nlohmann::json& j, Set<T, H, E>& s) {
  Set<T, H, E> fresh;
  if (j.is_array()) {
    for (const nlohmann::json& e : j) fresh.Add(detail::Element<T>(e));
  } else if (j.is_string() && std::is_same_v<T, std::uint8_t>) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      std::vector<std::uint8_t> bytes;
      const auto bad = act::Base64Decode(j.get_ref<const std::string&>(), &bytes);
      if (bad >= 0) {
        throw nlohmann::json::type_error::create(
            302, "illegal base64 data at input byte " + std::to_string(bad), &j);
      }
      for (std::uint8_t b : bytes) fresh.Add(b);
    }
  } else if (!j.is_null()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be array, but is ") + j.type_name(), &j);
  }
  s = std::move(fresh);
}

}  // namespace set
