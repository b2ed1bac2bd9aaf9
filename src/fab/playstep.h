// The steps of a script-checked playbook (the earlier format) and their JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "act/duration.h"
#include "act/error.h"
#include "mfg/step.h"

namespace fab {

using mfg::Choice;
using mfg::Dict;
using mfg::Opt;

// A value the operator enters on an "ask" step.
struct Input {
  std::string key;  // the results entry that receives the value
  std::int64_t sel = 0;
  std::vector<Opt> opts;
  std::string hint;

  bool operator==(const Input&) const = default;
};

// A rule of a "jmp" step: when `match` (a regular expression) is found in results[key],
// play goes on at the step tagged `tag`.
struct Rule {
  std::string key;
  std::string match;
  std::string tag;

  bool operator==(const Rule&) const = default;
};

struct PlayStep {
  std::string tag;
  std::string mesg;
  std::string type;  // "fab", "jig", "run", "ask" or "jmp"
  std::string exec;
  std::string wait;  // time-out in whole seconds, as text
  std::int64_t retry = 0;
  std::vector<std::string> keys;
  std::string result;
  std::string stat;  // "OK" or "ERR" once executed
  std::vector<Input> inputs;
  std::vector<Rule> rules;
  std::string ident;  // how adapt scripts address the step
  std::vector<Choice> choices;
  std::vector<Dict> loop;  // iterations, expanded at load or once the device is known
  std::string check;       // script giving a function, called after the step succeeded
  std::string adapt;       // script giving a function, run once the device is known

  // Not serialised: `wait` as a duration (set by validation) and the compiled check
  // (an id of the playbook's interpreter).
  act::Duration timeout{};
  bool has_check = false;
  std::size_t check_id = 0;

  bool operator==(const PlayStep&) const = default;
};

// Calls `fn` on every text of the step, nested records and loop iterations included.
void ForEachText(PlayStep& step, const std::function<void(std::string&)>& fn);

// JSON forms: the YAML keys ("Loop" for the loop iterations), every key always written.
nlohmann::json ToJson(const PlayStep& step);
// Reads a step from its JSON form over `*step`: absent keys and nulls keep its values. A key of
// the wrong type fails with "step.<key>: <reader's message>".
act::Error FromJson(const nlohmann::json& j, PlayStep* step);

}  // namespace fab
