// Playing a loaded playbook one step per call.
#include <fcntl.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/strings.h"
#include "mfg/check.h"
#include "mfg/playbook.h"
#include "mfg/vars.h"
#include "script/script.h"

// posix_spawnp takes the child's environment as an argument; SystemRun passes this one, so the
// program sees the variables of this process.
extern char** environ;

namespace mfg {

// Local time as records write it: "2024-01-05 09:30:00".
std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Writes 4 random bytes as hex digits, high half first, so a cast has 8 characters; the byte 0x3c
// gives "3c". Raises when getrandom fails, so it must run inside act::Catch, as in Play.
std::string NewCast() {
  unsigned char b[4];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      act::Raise(act::ErrnoError("getrandom", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) {
    out.push_back(act::kHexDigits[c >> 4]);
    out.push_back(act::kHexDigits[c & 15]);
  }
  return out;
}

// Starts the program named by the whole `command`, without a shell and without arguments
// (found on PATH when the name has no "/"), reads its standard output to the end and waits
// for it. True when it ran and exited with 0.
bool SystemRun(const std::string& command) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  act::Fd read_end(out[0]);
  act::Fd write_end(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the read loop: while it is open, read never reports the
  // end of the output and the loop would hang.
  write_end.Reset();
  if (rc != 0) return false;

  // The output is thrown away, but it must be read, or a child that fills the pipe would block in
  // write and never exit.
  char buf[4096];
  for (;;) {
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The number after the sign of a relative jump; one that does not read counts as 0.
std::int64_t Offset(std::string_view digits) {
  std::int64_t n = 0;
  return ParseInt(digits, &n) ? n : 0;
}

// Adds with clamping at the ends of the range. A sum overflows only when both numbers have the
// same sign, so the sign of `by` tells which end: the maximum plus 1 stays the maximum, which
// GetStep then refuses.
std::int64_t Move(std::int64_t from, std::int64_t by) {
  std::int64_t to;
  if (__builtin_add_overflow(from, by, &to)) {
    return by > 0 ? std::numeric_limits<std::int64_t>::max()
                  : std::numeric_limits<std::int64_t>::min();
  }
  return to;
}

}  // namespace

// The work behind Play, as static functions over the playbook's private state. Failures are
// raised, and Play turns them into its result. Steps are handled as copies; what lasts from a call
// is in pb.wip, pb.results, pb.history and the environment.
struct Playbook::Player {
  // Copies the environment's changed names into the document's interpreter, made on first use.
  static script::Engine& Engine(Playbook& pb) {
    if (!pb.envs_) act::Raise(act::Error("expression environment not set"));
    if (!pb.engine_) {
      pb.engine_ = std::make_unique<script::Engine>(script::Limits{.time = pb.eval_limit_});
      pb.synced_ = 0;
    }
    for (const auto& [name, entry] : pb.envs_->entries()) {
      if (entry.version <= pb.synced_) continue;
      act::Error err = entry.func ? pb.engine_->SetFunction(name, entry.func)
                                  : pb.engine_->SetGlobal(name, *entry.value);
      act::Assert(err);
    }
    // Moved after the loop: if an entry fails to be set, the mark stays and the next call tries it
    // again.
    pb.synced_ = pb.envs_->version();
    return *pb.engine_;
  }

  // Calls the step's adapt expression "name(args)" as "name(__step__, args)"; the function
  // may change the step, which is read back.
  static void Adapt(Playbook& pb, Step& step, const std::string& text) {
    if (!pb.envs_) act::Raise(act::Error("expression environment not set"));
    // Set before Engine(pb) is called below, since that call is what copies "__step__" into the
    // interpreter.
    pb.envs_->Set("__step__", ToJson(step));
    // The argument list may hold no ")", not even inside quotes: "fill(1, 2)" gives "fill" and "1,
    // 2", while "fill(a)(b)" is refused.
    static const RE2 kCall(R"(^(\w+)\(([^)]*)\)$)");
    std::string name, args;
    if (!RE2::FullMatch(text, kCall, &name, &args)) {
      act::Raise(act::Error(act::Sprintf("failed to parse: %s", text)));
    }
    // "name(__step__,)" does not parse in this interpreter: an empty list adds no comma.
    std::string call = name + "(__step__";
    if (!act::TrimSpace(args).empty()) call += "," + args;
    call += ")";
    script::Engine& engine = Engine(pb);
    act::Assert(engine.Eval(call));
    nlohmann::json changed;
    act::Assert(engine.GetGlobal("__step__", &changed));
    act::Assert(FromJson(changed, &step));
    pb.envs_->Set("__step__", changed);
  }

  // Hands out a copy, so adapting and executing do not touch the document's step. An adapt
  // function therefore runs when the step is handed back and again when it is executed, both times
  // from the document's text.
  static Step GetStep(Playbook& pb, std::int64_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= pb.steps.size()) {
      act::Raise(
          act::Error(act::Sprintf("step index %d out of range [0,%d)", index, pb.steps.size())));
    }
    Step step = pb.steps[static_cast<std::size_t>(index)].steps.at(0);
    if (!step.adapt.empty()) Adapt(pb, step, ExpandScriptOrThrow(step.adapt, pb.results));
    return step;
  }

  // Moves the position, then fetches the step there. The position is kept even if the fetch
  // raises: an unknown tag leaves pb.wip at steps.size(), and a later relative jump counts from
  // there.
  static Step Next(Playbook& pb, std::string_view tag) {
    if (tag.empty()) {
      pb.wip = Move(pb.wip, 1);
    } else if (tag[0] == '-') {
      pb.wip = Move(pb.wip, -Offset(tag.substr(1)));
    } else if (tag[0] == '+') {
      pb.wip = Move(pb.wip, Offset(tag.substr(1)));
    } else {
      std::size_t i = 0;
      while (i < pb.steps.size() && pb.steps[i].steps.at(0).tag != tag) ++i;
      pb.wip = static_cast<std::int64_t>(i);
    }
    return GetStep(pb, pb.wip);
  }

  static void AddHistory(Playbook& pb, const Step& step) {
    pb.history.push_back(
        Dict{{"time", NowText()}, {"kind", step.kind}, {"exec", step.exec}, {"stat", step.stat}});
  }

  static std::string RunCheck(Playbook& pb, const std::string& expression) {
    if (!pb.envs_) act::Raise(act::Error("expression environment not set"));
    // Must come before Engine(pb), which copies the functions into the interpreter. The line break
    // put after the expression ends a trailing "//" comment, which would otherwise swallow the
    // closing parenthesis.
    AddCheckFuncs(*pb.envs_);
    script::Result r;
    // In parentheses: a check is one expression, and "{" then opens an object.
    act::Assert(Engine(pb).Eval("(" + expression + "\n)", &r));
    if (r.type != script::Type::kString) {
      act::Raise(act::Error(act::Sprintf("check must give text, got %q", r.text)));
    }
    return r.text;
  }

  // Executes `step` (the current one) and sets `*out` to the step to hand back.
  static void Execute(Playbook& pb, const Dict& inputs, Step& step, Step* out) {
    *out = step;
    if (step.kind == "ask") {
      for (const auto& in : step.inputs) {
        auto it = inputs.find(in.key);
        pb.results[in.key] = it == inputs.end() ? "" : it->second;
      }
      step.stat = "OK";
    } else if (step.kind == "chk") {
      if (!step.exec.empty() && Check(pb, step, out)) return;
    } else if (step.kind == "run") {
      const bool ok = SystemRun(step.exec);
      step.stat = ok ? "OK" : "ERR";
      if (!ok) {
        *out = step;
        act::Raise(act::Error("执行shell命令失败"));
      }
    } else if (step.kind == "fab" || step.kind == "jig") {
      step.exec = ProcVars(step.exec, pb.results);
      Actor* actor = step.kind == "fab" ? pb.fab_ : pb.jig_;
      if (actor == nullptr)
        act::Raise(act::Error(act::Sprintf("no executor for '%s' steps", step.kind)));
      std::string output;
      act::Error err = actor->Exec(step.exec, step.timeout, &output);
      if (err) {
        // An executor's failure is not raised: the caller finds the text in the step's result.
        step.stat = "ERR";
        step.result = err.Text();
      } else {
        step.stat = "OK";
        step.result = output;
        StoreOutput(pb, step.keys, output);
      }
      AddHistory(pb, step);
    }
    *out = step;
    // The position has not moved, so the next Play without a tag executes the same step again.
    if (step.stat == "ERR") return;
    *out = Next(pb, "");
  }

  // One key takes the whole output; several take its pieces between single blanks.
  static void StoreOutput(Playbook& pb, const std::vector<std::string>& keys,
                          const std::string& output) {
    if (keys.size() == 1) {
      pb.results[keys[0]] = output;
      return;
    }
    std::size_t from = 0;
    bool more = !keys.empty();
    for (const auto& key : keys) {
      if (!more) {
        pb.results[key] = "";
        continue;
      }
      std::size_t blank = output.find(' ', from);
      pb.results[key] =
          output.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
      // "1  2" gives a = "1", b = "" and c = "2"; "1 2" leaves c empty. Once no blank is left,
      // npos + 1 wraps to 0, so `more` must stop the search from starting over.
      if (blank == std::string::npos) more = false;
      from = blank + 1;
    }
  }

  // Evaluates a check and applies its rules. True when a rule's flow decided the step to
  // hand back (`*out` set), false to go on as after any execution.
  static bool Check(Playbook& pb, Step& step, Step* out) {
    step.exec = ExpandScriptOrThrow(step.exec, pb.results);
    const std::string t = RunCheck(pb, step.exec);
    if (t.empty()) {
      step.stat = "OK";
      AddHistory(pb, step);
      return false;
    }
    if (step.rules.empty()) {
      step.stat = "ERR";
      step.result = t;
      AddHistory(pb, step);
      return false;
    }
    // Rules are tried in order and the first flow with a tag ends the search. Flows without a tag
    // let it go on, so a later matching rule can still jump after an empty flow has marked the
    // step failed.
    for (const auto& rule : step.rules) {
      if (MatchOrThrow(rule.match, t) != "true") continue;
      for (const auto& flow : rule.flows) {
        if (!flow.tag.empty() && flow.tag[0] == '-') {
          step.stat = "ERR";
          step.result = t;
          AddHistory(pb, step);
          *out = step;
          *out = Next(pb, flow.tag);
          // The step handed back is the one jumped to, so the reason for the failure is put into
          // its result.
          out->result = rule.mesg.empty() ? t : rule.mesg;
          return true;
        }
        if (!flow.tag.empty() && flow.tag[0] == '+') {
          *out = step;
          *out = Next(pb, flow.tag);
          return true;
        }
        if (!flow.tag.empty()) {
          step.stat = "OK";
          step.result = t;
          AddHistory(pb, step);
          *out = step;
          *out = Next(pb, flow.tag);
          return true;
        }
        if (flow.cap.empty()) {
          step.stat = "ERR";
          step.result = rule.mesg.empty() ? t : rule.mesg;
          AddHistory(pb, step);
        }
      }
    }
    return false;
  }
};

// A new run (no cast yet, or resume false) fetches the step at wip without executing it; a tag
// moves and fetches; otherwise the current step is executed. The two refusals before the change of
// stat leave the document as it was, while a failure inside act::Catch still sets `updated`.
act::Error Playbook::Play(bool resume, std::string_view tag, const Dict& inputs, Step* out) {
  *out = Step{};
  if (steps.empty()) return act::Error("playbook has no steps");
  if (!stat.empty() && stat != "wip") return act::Error("invalid playbook status: " + stat);
  stat = "wip";
  act::Error err;
  act::Catch(&err, [&] {
    if (cast.empty() || !resume) {
      cast = NewCast();
      *out = Player::GetStep(*this, wip);
      return;
    }
    if (!tag.empty()) {
      *out = Player::Next(*this, tag);
      return;
    }
    Step step = Player::GetStep(*this, wip);
    Player::Execute(*this, inputs, step, out);
  });
  updated = NowText();
  return err;
}

}  // namespace mfg
