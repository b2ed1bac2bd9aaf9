// The script-checked playbook: reading, loading, writing and the script functions.
#include "fab/playbook.h"

#include <yaml-cpp/yaml.h>

#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "act/act.h"
#include "act/strings.h"
#include "factory/serial.h"
#include "mfg/docio.h"
#include "mfg/vars.h"

namespace fab {

namespace {

using namespace mfg::docio;

// Loops could multiply a small text that came back inside a report.
constexpr std::size_t kMaxSteps = 100'000;

// ---- reading ----

class Reader {
 public:
  // Writes straight into the Playbook: a field whose key is absent keeps its value, and unknown
  // keys are ignored. The size check comes before any field is read; an empty document then
  // changes nothing, while a root that is not a map is refused.
  void Document(const YAML::Node& root, Playbook* pb) {
    mfg::CheckYamlSizeOrThrow(root);
    if (!root || root.IsNull()) return;
    if (!root.IsMap()) Bad(root);
    for (const auto& kv : root) {
      const std::string key = Key(kv.first);
      const YAML::Node& v = kv.second;
      if (key == "memo")
        pb->memo = Text(v);
      else if (key == "ident")
        pb->ident = Text(v);
      else if (key == "station")
        pb->station = Text(v);
      else if (key == "parts")
        Texts(v, &pb->parts);
      else if (key == "cast")
        pb->cast = Text(v);
      else if (key == "steps")
        List(v, &pb->steps, [&](const YAML::Node& n, PlayStep* s) { ReadStep(n, s); });
      else if (key == "wip")
        pb->wip = Int(v);
      else if (key == "stat")
        pb->stat = Text(v);
      else if (key == "history")
        List(v, &pb->history, [&](const YAML::Node& n, Dict* d) { Map(n, d); });
      else if (key == "results")
        Map(v, &pb->results);
      else if (key == "updated")
        pb->updated = Text(v);
    }
  }

 private:
  void ReadStep(const YAML::Node& n, PlayStep* s) {
    Record(n, [&](const std::string& key, const YAML::Node& v) {
      // Fields shared with other step kinds are tried first; a key taken there never reaches the
      // chain below.
      if (ReadSharedStepField(key, v, s)) return;
      if (key == "type")
        s->type = Text(v);
      else if (key == "inputs")
        List(v, &s->inputs, [&](const YAML::Node& m, Input* in) { ReadInput(m, in); });
      else if (key == "rules")
        List(v, &s->rules, [&](const YAML::Node& m, Rule* r) {
          Record(m, [&](const std::string& k, const YAML::Node& w) {
            if (k == "key")
              r->key = Text(w);
            else if (k == "match")
              r->match = Text(w);
            else if (k == "tag")
              r->tag = Text(w);
          });
        });
      else if (key == "loop")
        List(v, &s->loop, [&](const YAML::Node& m, Dict* d) { Map(m, d); });
      else if (key == "check")
        s->check = Text(v);
    });
  }

  void ReadInput(const YAML::Node& n, Input* in) {
    Record(n, [&](const std::string& key, const YAML::Node& v) {
      if (key == "key")
        in->key = Text(v);
      else if (key == "sel")
        in->sel = Int(v);
      else if (key == "opts")
        Opts(v, &in->opts);
      else if (key == "hint")
        in->hint = Text(v);
    });
  }
};

// ---- writing ----

class DocWriter : public mfg::docio::Writer {
 public:
  // Top-level lists are written even when empty, whereas a step's inputs, rules and loop are left
  // out if they have no entries.
  std::string Document(const Playbook& pb) {
    e_ << YAML::BeginMap;
    Field("memo", pb.memo);
    Field("ident", pb.ident);
    Field("station", pb.station);
    Key("parts");
    Seq(pb.parts, [&](const std::string& p) { Text(p); });
    Field("cast", pb.cast);
    Key("steps");
    Seq(pb.steps, [&](const PlayStep& s) { WriteStep(s); });
    Key("wip");
    e_ << pb.wip;
    Field("stat", pb.stat);
    Key("history");
    Seq(pb.history, [&](const Dict& d) { Map(d); });
    Key("results");
    Map(pb.results);
    Field("updated", pb.updated);
    e_ << YAML::EndMap;
    return Done();
  }

 private:
  void WriteStep(const PlayStep& s) {
    e_ << YAML::BeginMap;
    StepHead(s, "type", s.type);
    if (!s.inputs.empty()) {
      Key("inputs");
      Seq(s.inputs, [&](const Input& in) {
        e_ << YAML::BeginMap;
        Field("key", in.key);
        Field("sel", in.sel);
        Opts(in.opts);
        Field("hint", in.hint);
        e_ << YAML::EndMap;
      });
    }
    if (!s.rules.empty()) {
      Key("rules");
      Seq(s.rules, [&](const Rule& r) {
        e_ << YAML::BeginMap;
        Field("key", r.key);
        Field("match", r.match);
        Field("tag", r.tag);
        e_ << YAML::EndMap;
      });
    }
    Field("ident", s.ident, true);
    Choices(s.choices);
    // Expanded steps have an empty loop, so a document written after expansion does not multiply
    // its steps when loaded again. A loop still waiting for the device is written as it stands.
    if (!s.loop.empty()) {
      Key("loop");
      Seq(s.loop, [&](const Dict& d) { Map(d); });
    }
    // The check goes out as source text, which Load compiles again for its new interpreter.
    Field("check", s.check, true);
    Field("adapt", s.adapt, true);
    e_ << YAML::EndMap;
  }
};

// ---- script functions ----

const nlohmann::json& Arg(const std::vector<nlohmann::json>& args, std::size_t i) {
  // Static, because the function returns a reference that must outlive the call. A missing
  // argument thus reads the same as null.
  static const nlohmann::json kNull;
  return i < args.size() ? args[i] : kNull;
}

// A script argument as text: strings as they are, other values in their JSON form, and
// undefined or null as empty text.
std::string ArgText(const std::vector<nlohmann::json>& args, std::size_t i) {
  const nlohmann::json& v = Arg(args, i);
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // For example, set_result("ok", true) stores the text true, and an object {a: true} is stored as
  // {"a":true}.
  return v.dump();
}

// Unlike ArgText this converts nothing: adapt("rf", "wait", "7") is accepted, but the number 7
// raises, as does a missing value.
std::string WantText(const nlohmann::json& v, const std::string& what) {
  if (!v.is_string()) act::Raise(act::Error("adapt: " + what + " must be text"));
  return v.get<std::string>();
}

// Changes one step as the script function `adapt` asks: "type", "exec", "wait" (text),
// "loop" (a list of objects of texts), "input" (an object with "key" and optionally "hint",
// "sel", "opts"). Other fields are ignored; a value of the wrong kind raises.
void AdaptStep(PlayStep& s, const std::string& field, const nlohmann::json& v) {
  if (field == "type") {
    s.type = WantText(v, field);
  } else if (field == "exec") {
    s.exec = WantText(v, field);
  } else if (field == "wait") {
    s.wait = WantText(v, field);
  } else if (field == "loop") {
    if (!v.is_array()) act::Raise(act::Error("adapt: loop must be a list"));
    // The list is built aside, so a bad item raises before the step's loop is touched. An empty
    // list removes the loop, and the step is then kept once.
    std::vector<Dict> loop;
    for (const auto& item : v) {
      if (!item.is_object()) act::Raise(act::Error("adapt: loop must be a list of objects"));
      Dict d;
      for (const auto& [k, x] : item.items()) d[k] = WantText(x, "loop value");
      loop.push_back(std::move(d));
    }
    s.loop = std::move(loop);
  } else if (field == "input") {
    if (!v.is_object()) act::Raise(act::Error("adapt: input must be an object"));
    Input in;
    // The contains test is needed because operator[] on a constant JSON object must not be given
    // an absent key. A missing key becomes null here, which WantText refuses.
    in.key = WantText(v.contains("key") ? v["key"] : nlohmann::json(), "input key");
    if (auto it = v.find("hint"); it != v.end() && !it->is_null()) in.hint = WantText(*it, "hint");
    if (auto it = v.find("sel"); it != v.end() && !it->is_null()) {
      // A fraction such as 1.5 is refused instead of being cut to 1.
      if (!it->is_number_integer()) act::Raise(act::Error("adapt: sel must be an integer"));
      in.sel = it->get<std::int64_t>();
    }
    if (auto it = v.find("opts"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) act::Raise(act::Error("adapt: opts must be a list"));
      for (const auto& o : *it) {
        if (!o.is_object()) act::Raise(act::Error("adapt: opts must be a list of objects"));
        Opt opt;
        if (auto x = o.find("val"); x != o.end() && !x->is_null()) opt.val = WantText(*x, "val");
        if (auto x = o.find("txt"); x != o.end() && !x->is_null()) opt.txt = WantText(*x, "txt");
        in.opts.push_back(std::move(opt));
      }
    }
    // An input with the same key is replaced as a whole, not merged: a hint, sel or opts the
    // script leaves out returns to its default. A new key goes to the end.
    for (auto& old : s.inputs) {
      if (old.key == in.key) {
        old = std::move(in);
        return;
      }
    }
    s.inputs.push_back(std::move(in));
  }
}

}  // namespace

std::string ProcVars(std::string_view text, const Dict& vars) {
  return mfg::ReplaceVars(text, vars);
}

Playbook::Playbook(script::Limits limits) : limits_(limits) {}
Playbook::~Playbook() = default;

// Recording the name keeps InjectScript from replacing a built-in function later.
void Playbook::Register(const std::string& name, script::Native fn) {
  act::Assert(engine_->SetFunction(name, std::move(fn)));
  names_.insert(name);
}

// Starts over with a fresh interpreter. The known names and the adapted mark belonged to the old
// one, so they are reset with it, and anything injected earlier must be injected again after each
// Load. The functions capture this and look at steps and results when called, so they see what
// Load reads afterwards.
void Playbook::NewEngine() {
  engine_ = std::make_unique<script::Engine>(limits_);
  names_.clear();
  adapted_ = false;
  Register("check_sn", [this](std::vector<nlohmann::json>& args) -> nlohmann::json {
    factory::SN sn;
    // A bad serial is reported as a value with ok false, not raised, so the script can decide what
    // to do with the message.
    if (act::Error e = sn.ParseX(ArgText(args, 0))) return {{"ok", false}, {"val", e.Text()}};
    const nlohmann::json& flag = Arg(args, 1);
    // The flag as a script's condition would read it.
    bool check_model = !flag.is_null();
    // Thus false, 0 and "" turn the model check off like a missing flag, while a list or an object
    // leaves it on.
    if (flag.is_boolean()) check_model = flag.get<bool>();
    if (flag.is_number()) check_model = flag.get<double>() != 0;
    if (flag.is_string()) check_model = !flag.get<std::string>().empty();
    // With no model checker set, only the form of the serial decides.
    if (check_model && model_checker_) {
      if (act::Error e = model_checker_(station, sn.Model())) {
        return {{"ok", false}, {"val", e.Text()}};
      }
    }
    return {{"ok", true}, {"val", sn.String()}};
  });
  Register("get_result", [this](std::vector<nlohmann::json>& args) -> nlohmann::json {
    auto it = results.find(ArgText(args, 0));
    // A script cannot tell an absent result from an empty one: both read as "".
    return it == results.end() ? std::string() : it->second;
  });
  Register("set_result", [this](std::vector<nlohmann::json>& args) -> nlohmann::json {
    results[ArgText(args, 0)] = ArgText(args, 1);
    return nullptr;
  });
  Register("get_model", [this](std::vector<nlohmann::json>&) -> nlohmann::json {
    factory::SN sn;
    auto it = results.find(ident);
    // Gives empty text, not an error, until the result named by ident holds a serial that parses.
    if (it == results.end() || sn.ParseX(it->second)) return std::string();
    return sn.Model();
  });
  Register("adapt", [this](std::vector<nlohmann::json>& args) -> nlohmann::json {
    const std::string id = ArgText(args, 0);
    const std::string field = ArgText(args, 1);
    // Changes all steps with this ident; finding none is no error. The number and order of steps
    // stay the same, which the index loop in Player::Adapt relies on while scripts run.
    for (auto& s : steps) {
      if (s.ident == id) AdaptStep(s, field, Arg(args, 2));
    }
    return nullptr;
  });
}

// Needs an earlier Load, which creates the interpreter. Checks are compiled by then but look up
// globals when they run, so they can use names injected between Load and Play.
act::Error Playbook::InjectScript(const std::string& name, const nlohmann::json& value) {
  if (!engine_) return act::Error("InjectScript: no interpreter before Load");
  if (names_.contains(name))
    return act::Error(act::Sprintf("InjectScript: '%s' already defined", name));
  if (act::Error e = engine_->SetGlobal(name, value)) return e;
  // Recorded only once the interpreter has accepted the value, so a failed attempt does not block
  // the name.
  names_.insert(name);
  return {};
}

act::Error Playbook::InjectScript(const std::string& name, script::Native fn) {
  if (!engine_) return act::Error("InjectScript: no interpreter before Load");
  if (names_.contains(name))
    return act::Error(act::Sprintf("InjectScript: '%s' already defined", name));
  if (act::Error e = engine_->SetFunction(name, std::move(fn))) return e;
  names_.insert(name);
  return {};
}

act::Error Playbook::InjectScript(const std::string& name, const Plugin& plugin) {
  if (!engine_) return act::Error("InjectScript: no interpreter before Load");
  // Tested before the plugin is called, so a plugin whose name is taken does not run at all.
  if (names_.contains(name))
    return act::Error(act::Sprintf("InjectScript: '%s' already defined", name));
  return InjectScript(name, plugin(*engine_));
}

act::Error Playbook::JsVal(const nlohmann::json& value, nlohmann::json* out) {
  if (!engine_) return act::Error("JsVal: no interpreter before Load");
  return engine_->Convert(value, out);
}

// Puts one copy per loop entry in the place of a looped step and keeps the order: A, B with three
// entries, C becomes A, B1, B2, B3, C. Steps without a loop are moved over unchanged.
void Playbook::ExpandLoops() {
  // Counting comes first, 1 + 3 + 1 = 5 in that example, so too large a result is refused before
  // anything is copied and with steps untouched.
  std::size_t total = 0;
  for (const auto& s : steps) total += s.loop.empty() ? 1 : s.loop.size();
  if (total > kMaxSteps) {
    act::Raise(act::Error(act::Sprintf("too many play steps: %d (at most %d)", total, kMaxSteps)));
  }
  std::vector<PlayStep> flat;
  flat.reserve(total);
  for (auto& s : steps) {
    if (s.loop.empty()) {
      flat.push_back(std::move(s));
      continue;
    }
    // The loop is taken out before copying, so no copy carries it and a second call finds nothing
    // to expand.
    const std::vector<Dict> loop = std::move(s.loop);
    s.loop.clear();
    for (const auto& vars : loop) {
      // Copied from the unfilled step each time; with the entry {f: "7"}, 'tune ${f}' becomes
      // 'tune 7' in that copy alone.
      PlayStep copy = s;
      ForEachText(copy, [&](std::string& t) { t = ProcVars(t, vars); });
      flat.push_back(std::move(copy));
    }
  }
  steps = std::move(flat);
}

void Playbook::CompileChecks() {
  for (auto& s : steps) {
    // Cleared first so that a step without a check, or one whose compilation raises, does not keep
    // an old check_id in use.
    s.has_check = false;
    if (s.check.empty()) continue;
    std::size_t id = 0;
    // The parentheses make the text an expression; a nameless function standing as a statement
    // would be a syntax error.
    act::Error e = engine_->Compile("(" + s.check + ")", &id);
    // Recognized by its exact wording, so this must change together with the interpreter's
    // message. Other errors, such as syntax errors, are raised with their own text.
    if (e && e.Text() == "not a function")
      act::Raise(act::Error("no valid function in check script"));
    act::Assert(e);
    s.has_check = true;
    s.check_id = id;
  }
}

// An empty wait gives a timeout of zero; "-1" is refused. Called again after adapting, since
// scripts may change wait.
void Playbook::SetTimeout(PlayStep& s, std::size_t i) {
  std::int64_t secs = 0;
  if (!s.wait.empty() && (!mfg::ParseInt(s.wait, &secs) || secs < 0)) {
    act::Raise(act::Error(act::Sprintf("step #%d: invalid wait value '%s'", i, s.wait)));
  }
  // The largest whole number of seconds that fits: 9223372036 for a 64-bit count of nanoseconds.
  // Longer waits become the maximum, as converting them would overflow.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<act::Duration::rep>::max() / 1'000'000'000;
  s.timeout = secs > kMaxSecs ? act::Duration::max() : act::Duration(std::chrono::seconds(secs));
}

// Raises at the first rule broken and needs at least one step, because it looks at steps.back().
// It also changes the steps: timeouts are set and input keys trimmed.
void Playbook::Validate() {
  std::set<std::string, std::less<>> tags;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    PlayStep& s = steps[i];
    // Untagged steps may repeat. When Load has expanded a loop of two or more entries, a fixed tag
    // on that step occurs in each copy and is refused here.
    if (!s.tag.empty() && !tags.insert(s.tag).second) {
      act::Raise(act::Error(act::Sprintf("step #%d: tag '%s' repeated", i, s.tag)));
    }
    if (s.type == "fab" || s.type == "jig") {
      if (s.exec.empty())
        act::Raise(act::Error(act::Sprintf("step #%d: exec empty for type=%s", i, s.type)));
      if (!s.inputs.empty())
        act::Raise(
            act::Error(act::Sprintf("step #%d: cannot use 'input' with type=%s", i, s.type)));
      if (!s.choices.empty()) {
        act::Raise(
            act::Error(act::Sprintf("step #%d: cannot use 'choices' with type=%s", i, s.type)));
      }
      SetTimeout(s, i);
    } else if (s.type == "run") {
      if (s.exec.empty())
        act::Raise(act::Error(act::Sprintf("step #%d: invalid play 'run' not empty ", i)));
    } else if (s.type == "ask") {
      if (!s.exec.empty())
        act::Raise(act::Error(act::Sprintf("step #%d: cannot use 'exec' with type=ask", i)));
      if (s.choices.empty())
        act::Raise(act::Error(act::Sprintf("step #%d: missing 'choices' with type=ask", i)));
      for (const auto& c : s.choices) {
        if (c.action != "next" && c.action != "done" && c.action != "abort")
          act::Raise(act::Error(act::Sprintf("step #%d: invalid action '%s'", i, c.action)));
      }
      for (auto& in : s.inputs) {
        // Trimmed in place because playing uses the key both to find the input and to name the
        // result: " mode " is stored as "mode".
        in.key = std::string(act::TrimSpace(in.key));
        if (in.key.empty()) act::Raise(act::Error(act::Sprintf("step #%d: empty input key", i)));
      }
    } else if (s.type == "jmp") {
      if (!s.exec.empty())
        act::Raise(act::Error(act::Sprintf("step #%d: cannot use 'exec' with type=jmp", i)));
      if (s.rules.empty())
        act::Raise(act::Error(act::Sprintf("step #%d: missing 'rules' with type=jmp", i)));
      // Whether a step with the rule's tag exists is not tested; when played, such a jump goes to
      // the last step.
      for (const auto& r : s.rules) {
        if (r.key.empty()) act::Raise(act::Error(act::Sprintf("step #%d: missing 'key'", i)));
        if (r.match.empty()) act::Raise(act::Error(act::Sprintf("step #%d: missing 'match'", i)));
        if (r.tag.empty()) act::Raise(act::Error(act::Sprintf("step #%d: missing 'tag'", i)));
      }
    } else {
      act::Raise(act::Error(act::Sprintf("step #%d: invalid play type '%s'", i, s.type)));
    }
  }
  bool done = false;
  // As fab and jig steps may not have choices, neither can come last.
  for (const auto& c : steps.back().choices) done = done || c.action == "done";
  if (!done) act::Raise(act::Error("last step must have action 'done'"));
}

act::Error Playbook::Load(std::istream& in, std::string_view station_arg, const Dict& jig_vars) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return act::Error("read error");
  return Load(text.str(), station_arg, jig_vars);
}

// Makes the interpreter, reads the text, fills in jig variables, expands loops, compiles checks
// and validates, in that order. Errors raised on the way are returned, but the Playbook may by
// then be partly filled, so it should not be played after a failure.
act::Error Playbook::Load(std::string_view text, std::string_view station_arg,
                          const Dict& jig_vars) {
  act::Error err;
  act::Catch(&err, [&] {
    NewEngine();
    // Covers the reading of fields as well as parsing, so a YAML exception from either becomes an
    // act::Error.
    try {
      Reader().Document(YAML::Load(std::string(text)), this);
    } catch (const YAML::Exception& e) {
      act::Raise(act::Error(e.what()));
    }
    if (steps.empty()) act::Raise(act::Error("no play steps defined"));

    // Jig variables reach every text; each value lands inside one text, so none can change
    // the document's structure.
    if (!jig_vars.empty()) {
      // Jig values go in before loop values and results, so for a name found in several of them
      // the jig's value is used.
      auto expand = [&](std::string& s) { s = ProcVars(s, jig_vars); };
      for (std::string* s : {&memo, &ident, &station, &cast, &stat, &updated}) expand(*s);
      for (auto& p : parts) expand(p);
      for (auto& s : steps) ForEachText(s, expand);
      auto dict = [&](Dict& d) {
        Dict out;
        // Rebuilt because keys may change too. If two keys become equal after replacement, the
        // later one in iteration order wins.
        for (const auto& [k, v] : d) out[ProcVars(k, jig_vars)] = ProcVars(v, jig_vars);
        d = std::move(out);
      };
      for (auto& d : history) dict(d);
      dict(results);
    }

    // Steps that adapt to the device may change their loops: those wait for the device.
    bool adapts = false;
    for (const auto& s : steps) adapts = adapts || !s.adapt.empty();
    // One adapt script anywhere delays all loops, since a script can reach any step through its
    // ident.
    if (!adapts) ExpandLoops();
    if (steps.empty()) act::Raise(act::Error("no play steps defined"));
    // If loops are still waiting, checks are compiled here with their ${name} marks in place and
    // again after adapting. Such a mark must therefore stand where the script syntax allows it, as
    // inside a string.
    CompileChecks();
    Validate();
    // Set last, so the argument replaces the document's station and gets no variable replacement;
    // an empty one keeps the document's.
    if (!station_arg.empty()) station = std::string(station_arg);
  });
  return err;
}

std::string Playbook::ToYaml() const { return DocWriter().Document(*this); }

}  // namespace fab
