// Helpers of the built-in catalogue's definitions.
#include "act/act.h"
#include "mfg/actions_builtin.h"

namespace mfg::def {

// Mesg, Wait and Key are built on this, so they differ from a plain text field only in their fixed
// ids, labels and hints, and in Wait's pattern.
Field Text(std::string id, std::string label, std::string hint, std::string value) {
  Field f;
  f.id = std::move(id);
  f.type = "text";
  f.label = std::move(label);
  f.hint = std::move(hint);
  f.value = std::move(value);
  return f;
}

Field Select(std::string id, std::string label, std::vector<Option> opts, std::string value) {
  Field f;
  f.id = std::move(id);
  f.type = "select";
  f.label = std::move(label);
  f.opts = std::move(opts);
  f.value = std::move(value);
  return f;
}

Field Mesg(std::string value) {
  return Text("mesg", "提示信息", "请输入提示信息", std::move(value));
}

Field Wait(std::string value) {
  Field f = Text("wait", "等待时长（秒）", "必须是正整数且不能以0开头", std::move(value));
  // "15" passes; "0", "05" and an empty text do not.
  f.regex = R"(^[1-9]\d*$)";
  return f;
}

Field Key(std::string hint, std::string value) {
  return Text("key", "参量名称", std::move(hint), std::move(value));
}

namespace {

// The two placeholders are provisional: Make keeps each one only if the form has a field to fill
// it.
Step Command(std::string kind, std::string exec, std::vector<std::string> keys) {
  Step s;
  s.mesg = "${mesg}";
  s.kind = std::move(kind);
  s.exec = std::move(exec);
  s.wait = "${wait}";
  s.keys = std::move(keys);
  return s;
}

}  // namespace

Step Fab(std::string exec, std::vector<std::string> keys) {
  return Command("fab", std::move(exec), std::move(keys));
}
Step Jig(std::string exec, std::vector<std::string> keys) {
  return Command("jig", std::move(exec), std::move(keys));
}

// Unlike Fab and Jig steps, it sets neither a wait nor result keys.
Step Run(std::string exec) {
  Step s;
  s.mesg = "${mesg}";
  s.kind = "run";
  s.exec = std::move(exec);
  return s;
}

Step Chk(std::string exec, std::vector<Rule> rules) {
  Step s;
  s.mesg = "${mesg}";
  s.kind = "chk";
  s.exec = std::move(exec);
  s.rules = std::move(rules);
  return s;
}

Step Ask(std::vector<Input> inputs, std::vector<Choice> choices) {
  Step s;
  s.mesg = "${mesg}";
  s.kind = "ask";
  s.inputs = std::move(inputs);
  s.choices = std::move(choices);
  return s;
}

Input In(std::string key, std::string hint, std::string sel) {
  Input in;
  in.key = std::move(key);
  in.hint = std::move(hint);
  in.sel = std::move(sel);
  return in;
}

Choice Next(std::string label) {
  Choice c;
  c.action = "next";
  c.label = std::move(label);
  return c;
}

// With an empty tag the rule gets no flow, so it carries just its match and message.
Rule R(std::string match, std::string mesg, std::string tag) {
  Rule r{std::move(match), std::move(mesg), {}};
  if (!tag.empty()) r.flows.push_back(Flow{std::move(tag), ""});
  return r;
}

// Works on a copy, so a step can be given another message without changing the original.
Step With(Step s, std::string mesg) {
  s.mesg = std::move(mesg);
  return s;
}

// Ties the steps to the form: a placeholder stays only where a field backs it. Literal texts pass
// through, so a wait of "20" or a message set by With survives.
Action Make(std::uint8_t cls, std::string id, std::string name, std::vector<ConfItem> conf,
            std::vector<Step> steps, bool loop) {
  bool has_mesg = false;
  bool has_wait = false;
  for (auto& item : conf) {
    // Field groups are skipped, so a "mesg" field inside a group does not count as the action's
    // own.
    if (auto* f = std::get_if<Field>(&item)) {
      if (f->id == "mesg") {
        has_mesg = true;
        // An empty message defaults to the action's name. Here and below `name` is copied, which
        // is why it is moved only after both loops.
        if (f->value.empty()) f->value = name;
      }
      has_wait = has_wait || f->id == "wait";
    }
  }
  for (auto& s : steps) {
    if (!has_mesg && s.mesg == "${mesg}") s.mesg = name;
    if (!has_wait && s.wait == "${wait}") s.wait = "";
    // "run", "chk" and "ask" steps never keep the form's wait, even where the form has one.
    if (s.kind != "fab" && s.kind != "jig" && s.wait == "${wait}") s.wait = "";
  }
  Action a;
  a.cls = cls;
  a.id = std::move(id);
  a.name = std::move(name);
  a.conf = std::move(conf);
  a.loop = loop;
  a.steps = std::move(steps);
  return a;
}

// The reference points into the vector and is lost when that reallocates. An unknown id raises an
// error instead of returning.
Action& ById(std::vector<Action>& actions, std::string_view id) {
  for (auto& a : actions) {
    if (a.id == id) return a;
  }
  act::Raise(act::Error(act::Sprintf("no action %s", id)));
}

}  // namespace mfg::def
