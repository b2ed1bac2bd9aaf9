/*
 * Writes a JSON value as text by walking it recursively and appending to one string. Append picks
 * the form by type and hands strings, floats and objects to helpers; AppendObject calls back into
 * Append for each member value. Both public functions start that walk at depth 0: MarshalJson from
 * a finished value, MarshalJsonObject from a list of members it sorts first.
 */
#include "zel/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "act/codec.h"
#include "act/strings.h"

namespace zel {
namespace {

// Whether an ASCII byte goes out as itself.
bool Plain(unsigned char c) {
  // Every byte of a multi-byte character is 0x80 or above and so goes to the decoder; 0x7f passes
  // as itself.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (Plain(c)) {
      // Copies a whole run of plain bytes with one append.
      std::size_t j = i + 1;
      while (j < s.size() && Plain(static_cast<unsigned char>(s[j]))) ++j;
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:  // <, >, & and the other control characters
          out += "\\u00";
          out += act::kHexDigits[c >> 4];
          out += act::kHexDigits[c & 15];
      }
      ++i;
      continue;
    }
    // A multi-byte character: copied when valid, else one U+FFFD per bad byte.
    char32_t cp;
    bool ok;
    std::size_t n = act::DecodeRune(s, i, &cp, &ok);
    if (!ok) {
      out += "\ufffd";
      // Moves on by one byte, not by n, so a good character right after a bad byte is kept.
      ++i;
      continue;
    }
    // Legal inside JSON strings, but older JavaScript takes both as line ends within a string
    // literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no text for these
    return;
  }
  double abs = std::fabs(f);
  // Must hold any result, as r.ec is not consulted. Fixed notation stays below 1e21, so it needs
  // at most 21 digits before the point.
  char buf[64];
  std::to_chars_result r;
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // so 404.0 becomes "404".
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // Exponents read "e-07"/"e+21" from to_chars; peers expect "e-7"/"e+21".
    std::size_t e = s.find('e');
    // s[e + 2] is the first digit after the sign. "1e-07" has four characters from the "e" on and
    // loses the zero; "1e+21" has no zero there and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e > 3) {
      s.erase(e + 2, 1);
    }
  }
  out += s;
}

// Declared ahead because Append and AppendObject call each other, one level deeper each time.
void Append(std::string& out, const nlohmann::json& v, int indent, int depth);

// The object of the members from `begin` to `end`, in that order; `member(it)` gives the key
// and value at `it`.
template <class It, class Member>
void AppendObject(std::string& out, It begin, It end, int indent, int depth, Member member) {
  if (begin == end) {
    out += "{}";
    return;
  }
  out += '{';
  for (It it = begin; it != end; ++it) {
    if (it != begin) out += ',';
    if (indent > 0) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * (depth + 1)), ' ');
    }
    // The pair holds a reference to the value, so no member is copied here.
    const auto [key, value] = member(it);
    AppendString(out, key);
    out += indent > 0 ? ": " : ":";
    Append(out, value, indent, depth + 1);
  }
  if (indent > 0) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  }
  out += '}';
}

void Append(std::string& out, const nlohmann::json& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    // Kept apart from the signed case, since values from 2^63 up do not fit an int64_t.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    // Base64 text contains nothing AppendString would escape, so the quotes are put on directly.
    case nlohmann::json::value_t::binary:
      // Bytes travel as standard Base64 text.
      out += '"' + act::Base64Encode(v.get_binary()) + '"';
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(depth + 1);
        Append(out, item, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object:
      // std::map: keys already in byte order
      AppendObject(out, v.begin(), v.end(), indent, depth, [](auto it) {
        // Both refer into v, not into the iterator copy, and so stay valid after the lambda
        // returns.
        return std::pair<std::string_view, const nlohmann::json&>(it.key(), it.value());
      });
      return;
  }
}

}  // namespace

std::string MarshalJson(const nlohmann::json& value, int indent) {
  std::string out;
  Append(out, value, indent, 0);
  return out;
}

// The pointers must not be null, and keys and values must live until the call returns. A repeated
// key would be written twice.
std::string MarshalJsonObject(
    std::vector<std::pair<std::string_view, const nlohmann::json*>> members, int indent) {
  // string_view compares bytes as unsigned, the same order std::map gives string keys, so both
  // functions agree.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  AppendObject(out, members.begin(), members.end(), indent, 0, [](auto it) {
    return std::pair<std::string_view, const nlohmann::json&>(it->first, *it->second);
  });
  return out;
}

}  // namespace zel
