// The script-checked playbook (the earlier format): a flat list of steps whose checks and
// adapt hooks are JavaScript functions, run in one interpreter per loaded playbook. The
// service reads such documents back from test reports when the current format does not
// load them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "fab/playstep.h"
#include "mfg/playbook.h"
#include "script/script.h"

namespace fab {

using mfg::Actor;

// Decides whether a device model may be tested at a station; an error says why not.
using ModelChecker =
    std::function<act::Error(const std::string& station, const std::string& model)>;

// A value registered through a plug-in: called with the interpreter, it gives the function
// to register.
using Plugin = std::function<script::Native(script::Engine&)>;

// Scripts come inside documents that travel through jigs and reports, so each interpreter
// is bounded: a call or evaluation that runs longer than `time` fails with "RangeError:
// execution timeout", an allocation beyond `memory` bytes fails inside the script.
inline constexpr script::Limits kDefaultScriptLimits{.time = std::chrono::seconds(1),
                                                     .memory = 64u << 20};

class Playbook {
 public:
  explicit Playbook(script::Limits limits = kDefaultScriptLimits);
  ~Playbook();
  // The script functions refer to the document they belong to: it stays where it is.
  Playbook(const Playbook&) = delete;
  Playbook& operator=(const Playbook&) = delete;

  // The document; every key is always written, in this order.
  std::string memo;
  std::string ident;  // the results entry holding the device serial number
  std::string station;
  std::vector<std::string> parts;
  std::string cast;
  std::vector<PlayStep> steps;
  std::int64_t wip = 0;
  std::string stat;  // "", "wip", "done" or "abort"
  std::vector<Dict> history;
  Dict results;
  std::string updated;

  // Makes a fresh interpreter with the script functions, reads the YAML text and prepares
  // it: defaults, jig variables, loops (unless a step adapts), compiled checks, validation.
  // A non-empty `station` then replaces the document's. Errors carry the reader's message,
  // a script's error or one of the validation messages ("no play steps defined",
  // "no valid function in check script", "step #%d: …", "last step must have action
  // 'done'"). On an error the document must not be played.
  act::Error Load(std::string_view text, std::string_view station = {}, const Dict& jig_vars = {});
  act::Error Load(std::istream& in, std::string_view station = {}, const Dict& jig_vars = {});

  // The document as the writer writes it (YAML).
  std::string ToYaml() const;

  // The function `check_sn` asks whether a serial's model fits the station.
  void SetModelChecker(ModelChecker checker) { model_checker_ = std::move(checker); }
  void SetFabActor(Actor* actor) { fab_ = actor; }
  void SetJigActor(Actor* actor) { jig_ = actor; }

  // Registers a global of the interpreter: a value, a native function, or what a plug-in
  // gives. A name already registered (the script functions included) fails with
  // "InjectScript: '<name>' already defined". Call after Load, which makes the interpreter.
  act::Error InjectScript(const std::string& name, const nlohmann::json& value);
  act::Error InjectScript(const std::string& name, script::Native fn);
  act::Error InjectScript(const std::string& name, const Plugin& plugin);
  // Converts a native value into the value the playbook's interpreter holds for it (see
  // script::Engine::Convert), as a plug-in hands values over. Call after Load.
  act::Error JsVal(const nlohmann::json& value, nlohmann::json* out);

  // Plays one step, as the current format's player does with these differences: a tag
  // jumps to that step tag only (the last step when none has it); "jmp" steps jump by their
  // rules; after a step that did not fail, its compiled check decides ("" passes, any other
  // text fails the step with it); once the device serial is known the adapt scripts run.
  // Errors: "playbook has no steps", "invalid playbook status: …", a missing executor,
  // "step index … out of range", "执行shell命令失败", an adapt script's error.
  act::Error Play(bool resume, std::string_view tag, const Dict& inputs, PlayStep* step);

  bool adapted() const { return adapted_; }
  // The interpreter, for tests and plug-ins; null before Load.
  script::Engine* engine() { return engine_.get(); }

 private:
  struct Player;

  void NewEngine();
  void Register(const std::string& name, script::Native fn);
  void ExpandLoops();
  void CompileChecks();
  void Validate();
  // `wait` of step `i` as its time-out; raises "step #%d: invalid wait value '%s'".
  static void SetTimeout(PlayStep& s, std::size_t i);

  script::Limits limits_;
  std::unique_ptr<script::Engine> engine_;
  std::set<std::string, std::less<>> names_;
  ModelChecker model_checker_;
  Actor* fab_ = nullptr;
  Actor* jig_ = nullptr;
  bool adapted_ = false;
};

// This format's substitution: every "${name}" whose name is in `vars` replaced by its
// value; "${}" and surrounding white space stay.
std::string ProcVars(std::string_view text, const Dict& vars);

}  // namespace fab
