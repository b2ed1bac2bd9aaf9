// Placeholders "${name}" in playbook texts, filled in stages: jig variables and loop
// variables when a document loads, results when a step is played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mfg/step.h"

namespace mfg {

// Writes `value` for a placeholder that starts at byte `at` of the text being expanded.
using Inserter = std::function<void(std::string& out, const std::string& name,
                                    const std::string& value, std::size_t at)>;

// Replaces every "${name}" whose name is in `vars` by its value, then removes every "${}"
// left. Placeholders are found innermost first, so "${${freq}}" becomes "${470}" when
// `freq` is "470" and that placeholder is left for a later stage. An inserted value is never
// searched again: a value holding a placeholder stays as it is. Unknown names stay.
// `insert`, when given, writes each value (to escape it for where it lands).
std::string ExpandVars(std::string_view text, const Dict& vars, const Inserter& insert = nullptr);
// ExpandVars without the removal of "${}": the earlier playbook format keeps those.
std::string ReplaceVars(std::string_view text, const Dict& vars, const Inserter& insert = nullptr);

// The substitution rule of playbooks (procVars): ExpandVars, then white space removed from
// both ends of the whole text.
std::string ProcVars(std::string_view text, const Dict& vars);

// Reads a whole decimal number with an optional sign that fits 64 bits ("+5", "-0", "007").
bool ParseInt(std::string_view s, std::int64_t* out);

}  // namespace mfg
