// What check expressions need: the four functions the player puts into the environment,
// and the safe placing of results into an expression's text.
#pragma once

#include <string>
#include <string_view>

#include "mfg/env.h"
#include "mfg/step.h"

namespace mfg {

// "true" when the regular expression (RE2 syntax) matches anywhere in `text`, else "". An
// invalid pattern raises "error parsing regexp: …".
std::string MatchOrThrow(const std::string& pattern, const std::string& text);
// "" when the trimmed text reads as a whole decimal number (optional sign), else "false".
std::string ChkInt(std::string_view text);
// "" when the trimmed text is not empty, else "false".
std::string ChkStr(std::string_view text);
// "" when the trimmed text reads as a 64-bit floating-point number, else "false".
std::string ChkNum(std::string_view text);

// Puts `match`, `chkint`, `chkstr` and `chknum` into `envs`, replacing earlier entries.
void AddCheckFuncs(Envs& envs);

// Substitutes `results` into the text of a check or adapt expression (the playbook
// substitution rule) so that a value stays a value: inside a quoted string it is escaped
// for that string; elsewhere it must be a number (written in decimal, in parentheses when
// signed), true, false, null or empty, and anything else raises
// "value of '<name>' is not a number: "<value>"". So a scanned or measured text can never
// change what the expression does.
std::string ExpandScriptOrThrow(std::string_view text, const Dict& results);

}  // namespace mfg
