// The parts of a playbook step and their JSON forms.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "act/duration.h"
#include "act/error.h"

namespace mfg {

// A dictionary of texts: results, loop iterations, jig variables, history records. Its
// order (by key) is the order the writer uses.
using Dict = std::map<std::string, std::string>;

// One option of an input the operator picks from.
struct Opt {
  std::string val;  // stored when chosen
  std::string txt;  // shown

  bool operator==(const Opt&) const = default;
};

// A value the operator enters on an "ask" step.
struct Input {
  std::string key;  // the results entry that receives the value
  std::string sel;  // carried for the jig's input form
  std::vector<Opt> opts;
  std::string hint;
  std::string vals;  // carried for the jig's input form

  bool operator==(const Input&) const = default;
};

// A jump caused by a rule: to a step tag or "+n"/"-n" steps from the current one, or a
// capability the flow stands for.
struct Flow {
  std::string tag;
  std::string cap;

  bool operator==(const Flow&) const = default;
};

// Applied to the text a check gives: `match` is a regular expression searched in it.
struct Rule {
  std::string match;
  std::string mesg;  // replaces the step's result when the rule fires
  std::vector<Flow> flows;

  bool operator==(const Rule&) const = default;
};

// A button offered to the operator.
struct Choice {
  std::string action;  // "next", "done" or "abort"
  std::string tag;     // jump target handed to the player when taken
  std::string key;     // key and val: carried for the jig
  std::string val;
  std::string label;

  bool operator==(const Choice&) const = default;
};

struct Step {
  std::string tag;
  std::string mesg;
  std::string kind;  // "fab", "jig", "run", "ask" or "chk"
  std::string exec;
  std::string wait;  // time-out in whole seconds, as text
  std::int64_t retry = 0;
  std::vector<std::string> keys;
  std::string result;
  std::string stat;  // "OK" or "ERR" once executed
  std::vector<Input> inputs;
  std::vector<Rule> rules;
  std::string ident;
  std::vector<Choice> choices;
  std::string adapt;
  bool auto_ = false;  // the key "auto"; carried for the jig

  // `wait` as a duration; set by validation, not serialised.
  act::Duration timeout{};

  bool operator==(const Step&) const = default;
};

// Calls `fn` on every text of the step, nested records included, so that a substitution
// reaches each of them and nothing else.
void ForEachText(Step& step, const std::function<void(std::string&)>& fn);

// JSON forms: the YAML keys, every key always written.
nlohmann::json ToJson(const Step& step);
// Reads a step from its JSON form over `*step`: absent keys and nulls keep its values. A key of the
// wrong type fails with "step.<key>: <reader's message>".
act::Error FromJson(const nlohmann::json& j, Step* step);

}  // namespace mfg
