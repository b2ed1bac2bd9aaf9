/*
 * Fills "${name}" placeholders in one left-to-right scan, and reads integers. ReplaceVars does the
 * scan, ExpandVars adds a pass that drops "${}", and ProcVars trims the result.
 */
#include "mfg/vars.h"

#include <charconv>

#include "act/strings.h"

namespace mfg {

std::string ReplaceVars(std::string_view text, const Dict& vars, const Inserter& insert) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("${", i);
    if (open == std::string_view::npos) break;
    // The innermost placeholder: the last "${" before the first "}" that follows.
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    // In "${${freq}}" `open` moves from 0 to 2 while `close` is 8, so with freq "470" the output
    // is "${", "470", then the leftover "}". npos is the largest size_t, so a failed find ends the
    // loop.
    for (std::size_t inner = text.find("${", open + 2); inner < close;
         inner = text.find("${", open + 2)) {
      open = inner;
    }
    out.append(text, i, open - i);
    auto it = vars.find(std::string(text.substr(open + 2, close - open - 2)));
    if (it == vars.end()) {
      out.append(text, open, close + 1 - open);
    } else if (insert) {
      insert(out, it->first, it->second, open);
    } else {
      out += it->second;
    }
    i = close + 1;
  }
  if (i < text.size()) out.append(text, i);
  return out;
}

std::string ExpandVars(std::string_view text, const Dict& vars, const Inserter& insert) {
  std::string out = ReplaceVars(text, vars, insert);
  // Every "${}" left, found in one pass as a plain replace-all does.
  std::string clean;
  clean.reserve(out.size());
  std::size_t from = 0;
  // This runs over the expanded text, so a "${}" brought in by a value goes too. Text joined by a
  // removal is not searched again: "$${}{}" leaves "${}".
  for (std::size_t at = out.find("${}"); at != std::string::npos; at = out.find("${}", from)) {
    clean.append(out, from, at - from);
    from = at + 3;
  }
  if (from == 0) return out;
  clean.append(out, from);
  return clean;
}

bool ParseInt(std::string_view s, std::int64_t* out) {
  // from_chars takes a "-" but no "+", so one plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and trailing text such as "12x" are refused before *out is written.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

std::string ProcVars(std::string_view text, const Dict& vars) {
  return std::string(act::TrimSpace(ExpandVars(text, vars)));
}

}  // namespace mfg
