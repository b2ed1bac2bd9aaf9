// Playing a script-checked playbook one step per call.
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "fab/playbook.h"
#include "factory/serial.h"
#include "mfg/check.h"
#include "mfg/vars.h"

namespace fab {

struct Playbook::Player {
  static PlayStep GetStep(const Playbook& pb) {
    if (pb.wip < 0 || static_cast<std::size_t>(pb.wip) >= pb.steps.size()) {
      act::Raise(
          act::Error(act::Sprintf("step index %d out of range [0,%d)", pb.wip, pb.steps.size())));
    }
    return pb.steps[static_cast<std::size_t>(pb.wip)];
  }

  // The index of the first step tagged `tag`, or the last step's when none is.
  static std::int64_t Find(const Playbook& pb, std::string_view tag) {
    for (std::size_t i = 0; i < pb.steps.size(); ++i) {
      if (pb.steps[i].tag == tag) return static_cast<std::int64_t>(i);
    }
    return static_cast<std::int64_t>(pb.steps.size()) - 1;
  }

  static void AddHistory(Playbook& pb, const PlayStep& s) {
    pb.history.push_back(
        Dict{{"time", mfg::NowText()}, {"type", s.type}, {"exec", s.exec}, {"stat", s.stat}});
  }

  // Runs the compiled check of a step that succeeded: a script error gives its text, an
  // undefined result "", any other result its text form.
  static std::string RunCheck(Playbook& pb, const PlayStep& s) {
    if (!s.has_check) return {};
    script::Result r;
    if (act::Error e = pb.engine_->Call(s.check_id, {}, &r)) return e.Text();
    if (r.type == script::Type::kUndefined) return {};
    return r.text;
  }

  // Once the device serial is known, runs every adapt script, then expands the loops they
  // may have set. Script errors are raised.
  static void Adapt(Playbook& pb) {
    if (pb.adapted_) return;
    auto it = pb.results.find(pb.ident);
    factory::SN sn;
    if (it == pb.results.end() || sn.ParseX(it->second)) return;
    for (std::size_t i = 0; i < pb.steps.size(); ++i) {
      // Taken out first: the script may change steps while it runs.
      const std::string code = std::move(pb.steps[i].adapt);
      pb.steps[i].adapt.clear();
      if (code.empty()) continue;
      act::Assert(pb.engine_->Eval("(" + code + ")()"));
    }
    pb.ExpandLoops();
    // Adapt scripts may have changed waits and loop values may have filled check texts:
    // what validation and loading derived from them is derived again.
    for (std::size_t i = 0; i < pb.steps.size(); ++i) {
      if (pb.steps[i].type == "fab" || pb.steps[i].type == "jig") SetTimeout(pb.steps[i], i);
    }
    pb.CompileChecks();
    pb.adapted_ = true;
  }

  static void Execute(Playbook& pb, const Dict& inputs, PlayStep& s, PlayStep* out) {
    if (s.type == "ask") {
      for (const auto& in : s.inputs) {
        auto it = inputs.find(in.key);
        pb.results[in.key] = it == inputs.end() ? std::string() : it->second;
      }
      s.stat = "OK";
    } else if (s.type == "run") {
      const bool ok = mfg::SystemRun(s.exec);
      s.stat = ok ? "OK" : "ERR";
      if (!ok) {
        *out = s;
        act::Raise(act::Error("执行shell命令失败"));
      }
    } else if (s.type == "fab" || s.type == "jig") {
      Actor* actor = s.type == "fab" ? pb.fab_ : pb.jig_;
      if (!actor) act::Raise(act::Error("no executor for type=" + s.type));
      s.exec = ProcVars(s.exec, pb.results);
      std::string output;
      if (act::Error e = actor->Exec(s.exec, s.timeout, &output)) {
        s.stat = "ERR";
        s.result = e.Text();
      } else {
        s.stat = "OK";
        s.result = output;
        if (s.keys.size() == 1) {
          pb.results[s.keys[0]] = output;
        } else if (s.keys.size() > 1) {
          std::vector<std::string> pieces;
          std::size_t from = 0;
          for (;;) {
            std::size_t at = output.find(' ', from);
            pieces.push_back(output.substr(from, at - from));
            if (at == std::string::npos) break;
            from = at + 1;
          }
          for (std::size_t k = 0; k < s.keys.size(); ++k) {
            pb.results[s.keys[k]] = k < pieces.size() ? pieces[k] : std::string();
          }
        }
      }
      AddHistory(pb, s);
    }
  }
};

act::Error Playbook::Play(bool resume, std::string_view tag, const Dict& inputs, PlayStep* out) {
  if (steps.empty()) return act::Error("playbook has no steps");
  if (!stat.empty() && stat != "wip") return act::Error("invalid playbook status: " + stat);
  stat = "wip";
  act::Error err;
  act::Catch(&err, [&] {
    if (cast.empty() || !resume) {
      cast = mfg::NewCast();
      *out = Player::GetStep(*this);
      return;
    }
    if (!tag.empty()) {
      wip = Player::Find(*this, tag);
      *out = Player::GetStep(*this);
      return;
    }
    PlayStep s = Player::GetStep(*this);
    if (s.type == "jmp") {
      for (const auto& r : s.rules) {
        auto it = results.find(r.key);
        if (mfg::MatchOrThrow(r.match, it == results.end() ? std::string() : it->second).empty())
          continue;
        wip = Player::Find(*this, r.tag);
        *out = Player::GetStep(*this);
        return;
      }
      s.stat = "OK";
    } else {
      *out = s;
      Player::Execute(*this, inputs, s, out);
    }
    if (s.stat != "ERR") {
      if (std::string bad = Player::RunCheck(*this, s); !bad.empty()) {
        s.stat = "ERR";
        s.result = std::move(bad);
      }
    }
    *out = s;
    if (s.stat == "ERR") return;
    Player::Adapt(*this);
    ++wip;
    *out = Player::GetStep(*this);
  });
  updated = mfg::NowText();
  return err;
}

}  // namespace fab
