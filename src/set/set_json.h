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

#include "set/set.h"

namespace set {
namespace detail {

inline constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string Base64Encode(const std::vector<std::uint8_t>& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

// Decodes padded standard Base64. Returns the offset of the first offending byte, or -1 when
// the whole text decoded into `out`.
inline std::ptrdiff_t Base64Decode(std::string_view in, std::vector<std::uint8_t>* out) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  out->reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    if (in.size() - i < 4) return static_cast<std::ptrdiff_t>(i);
    const bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = k < 4 - static_cast<std::size_t>(pad) ? value(in[i + k]) : 0;
      if (d < 0) return static_cast<std::ptrdiff_t>(i + k);
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out->push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out->push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out->push_back(static_cast<std::uint8_t>(v));
  }
  return -1;
}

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
    j = detail::Base64Encode(s.Slice());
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
      const auto bad = detail::Base64Decode(j.get_ref<const std::string&>(), &bytes);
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
