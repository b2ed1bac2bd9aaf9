// The playbook: the test procedure a jig plays against one device at one station. The same
// YAML document goes to the jig, is played step by step (progress written back into it) and
// comes back inside a test report.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "act/duration.h"
#include "act/error.h"
#include "mfg/env.h"
#include "mfg/step.h"

namespace script {
class Engine;
}
namespace YAML {
class Node;
}

namespace mfg {

// One entry of `steps`: a group of steps, repeated once per loop iteration.
struct StepItem {
  std::vector<Dict> loop;
  std::vector<Step> steps;

  bool operator==(const StepItem&) const = default;
};

// Runs the commands of "fab" (factory side) or "jig" steps.
class Actor {
 public:
  virtual ~Actor() = default;
  // Runs `command` within `timeout` (zero: the executor's own bound) and gives its output.
  virtual act::Error Exec(const std::string& command, act::Duration timeout,
                          std::string* output) = 0;
};

// Shared with the earlier, script-checked format (src/fab).
// Local time as records write it: "2024-01-05 09:30:00".
std::string NowText();
// A new run identifier: 4 random bytes as 8 lower-case hexadecimal digits. Raises when the
// system's random source fails.
std::string NewCast();
// Starts the program named by the whole `command`, without a shell and without arguments,
// reads its standard output to the end and waits for it. True when it exited with 0.
bool SystemRun(const std::string& command);
// True when a plain YAML scalar with this text would read back as something other than
// text, so a writer quotes it.
bool LooksTyped(const std::string& s);
// Raises "yaml: document too large" when a walk over `root` (aliases counted each time
// they are used) would visit too many nodes: documents come back inside test reports.
void CheckYamlSizeOrThrow(const YAML::Node& root);

class Playbook {
 public:
  Playbook();
  ~Playbook();
  // Copies the document, its executors and environment; the copy gets its own interpreter.
  Playbook(const Playbook& other);
  Playbook& operator=(const Playbook& other);

  // The document. Keys are written in this order; `cast`, `wip`, `stat`, `history`,
  // `results` and `updated` are left out when empty or zero.
  std::string ident;  // the results entry holding the device serial number
  std::string cast;   // 8 hexadecimal digits naming one play run
  std::vector<StepItem> steps;
  std::int64_t wip = 0;  // index of the current step in the flattened list
  std::string stat;      // "", "wip", "done" or "abort"
  std::vector<Dict> history;
  Dict results;
  std::string updated;  // local time of the last Play call, "2006-01-02 15:04:05"
  std::string station;
  std::int64_t port = 0;
  std::string model;

  // Reads YAML text and makes it ready to play: defaults, jig variables, loop expansion,
  // one group per step, validation. On an error the document may hold part of the text and
  // must not be played. Errors carry the reader's message or one of the validation messages
  // ("no play steps defined", "step #%d: …", "last step must have action 'done'").
  act::Error Load(std::string_view text, const Dict& jig_vars = {});
  act::Error Load(std::istream& in, const Dict& jig_vars = {});

  // The document as the writer writes it (YAML).
  std::string ToYaml() const;

  // The names adapt expressions and checks see. Shared, not copied: the player adds to it.
  void WithEnvs(std::shared_ptr<Envs> envs) {
    envs_ = std::move(envs);
    synced_ = 0;
  }
  const std::shared_ptr<Envs>& envs() const { return envs_; }
  // The executors of "fab" and "jig" steps; not owned, they must outlive playing.
  void SetFabActor(Actor* actor) { fab_ = actor; }
  void SetJigActor(Actor* actor) { jig_ = actor; }
  // Bound on one evaluation of a check or adapt expression (default 1 s); past it the
  // evaluation fails with "RangeError: execution timeout".
  void SetEvalTimeLimit(act::Duration limit);

  // Plays one step (see play.cpp): on a new run (`resume` false, or no `cast` yet) draws a
  // new `cast` and hands back the current step; with a `tag` jumps there; otherwise executes
  // the current step with the operator's `inputs` and hands back the step now current, or
  // the same one when it failed. `*step` is a copy with `result` and `stat` filled. Every
  // failure ("playbook has no steps", "invalid playbook status: …", a check or adapt that
  // does not evaluate, a missing executor, a step index past the end, "执行shell命令失败")
  // is the returned error; `*step` is then what was prepared so far.
  act::Error Play(bool resume, std::string_view tag, const Dict& inputs, Step* step);

  // The step at `index` of the flattened list, e.g. to show it (no adapt applied).
  const Step& StepAt(std::size_t index) const { return steps.at(index).steps.at(0); }
  std::size_t StepCount() const { return steps.size(); }

 private:
  struct Player;

  std::shared_ptr<Envs> envs_;
  Actor* fab_ = nullptr;
  Actor* jig_ = nullptr;
  act::Duration eval_limit_;
  // The document's own interpreter, made on first use.
  std::unique_ptr<script::Engine> engine_;
  std::uint64_t synced_ = 0;  // the Envs version last copied into engine_
};

}  // namespace mfg
