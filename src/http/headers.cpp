/*
 * Keeps header fields in one vector in arrival order and finds them by a linear scan that ignores
 * ASCII case. Find serves Get, which copies the value, and Has; Values, Set and Del scan for
 * themselves because they deal with every match.
 */
#include "http/headers.h"

#include <algorithm>

#include "act/strings.h"

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (act::AsciiLower(a[i]) != act::AsciiLower(b[i])) return false;
  }
  return true;
}

// The pointer leads into `fields_`, so adding, setting, deleting or clearing fields can invalidate
// it.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return &v;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // `name` has been moved from, so the later duplicates must be compared with the stored copy. The
  // reference stays valid because only elements after `first` are shifted or erased.
  const std::string& kept = first->first;
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, kept); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace http
