// JSON text as the service's peers read it: keys in byte order, "<", ">" and "&" escaped
// (HTML-safe), invalid UTF-8 replaced by U+FFFD, integral numbers without a fraction.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel {

// Compact when `indent` is 0, else pretty-printed with that many blanks per level.
std::string MarshalJson(const nlohmann::json& value, int indent = 0);

// The text MarshalJson gives for the object of these members, without building it (every
// reply's envelope would otherwise copy its data). Keys must be distinct.
std::string MarshalJsonObject(
    std::vector<std::pair<std::string_view, const nlohmann::json*>> members, int indent = 0);

}  // namespace zel
