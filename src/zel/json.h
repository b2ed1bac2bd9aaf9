// JSON text as the service's peers read it: keys in byte order, "<", ">" and "&" escaped
// (HTML-safe), invalid UTF-8 replaced by U+FFFD, integral numbers without a fraction.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace zel {

// Compact when `indent` is 0, else pretty-printed with that many blanks per level.
std::string MarshalJson(const nlohmann::json& value, int indent = 0);

}  // namespace zel
