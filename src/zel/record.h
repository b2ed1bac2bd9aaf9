// Reading stored and peer JSON records the one way the modules do. Needs the whole of
// nlohmann/json: include it from .cpp files only.
#pragma once

#include <nlohmann/json.hpp>

namespace zel {

// Stores member `key` of `record` into `out` unless the member is missing or null (the field
// keeps its value then); a value of the wrong type raises the JSON library's type error.
template <class T>
void ReadField(const nlohmann::json& record, const char* key, T& out) {
  auto it = record.find(key);
  if (it != record.end() && !it->is_null()) out = it->template get<T>();
}

}  // namespace zel
