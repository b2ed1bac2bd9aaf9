/*
 * Turns a playbook step into JSON and back, and walks its texts for substitution. ToJson and
 * FromJson mirror each other: docio handles the keys it shares, while kind, inputs, rules and auto
 * are handled here, so a change to one side needs the same change on the other.
 */
#include "mfg/step.h"

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "mfg/docio.h"

namespace mfg {

// The callback gets references to the fields themselves, so it edits the step in place. The list
// is written by hand: a string field added to Step or its records is skipped until it is named
// here.
void ForEachText(Step& s, const std::function<void(std::string&)>& fn) {
  fn(s.tag);
  fn(s.mesg);
  fn(s.kind);
  fn(s.exec);
  fn(s.wait);
  for (auto& k : s.keys) fn(k);
  fn(s.result);
  fn(s.stat);
  for (auto& in : s.inputs) {
    fn(in.key);
    fn(in.sel);
    for (auto& o : in.opts) {
      fn(o.val);
      fn(o.txt);
    }
    fn(in.hint);
    fn(in.vals);
  }
  for (auto& r : s.rules) {
    fn(r.match);
    fn(r.mesg);
    for (auto& f : r.flows) {
      fn(f.tag);
      fn(f.cap);
    }
  }
  fn(s.ident);
  for (auto& c : s.choices) {
    fn(c.action);
    fn(c.tag);
    fn(c.key);
    fn(c.val);
    fn(c.label);
  }
  fn(s.adapt);
}

nlohmann::json ToJson(const Step& s) {
  using nlohmann::json;
  // json::array() makes an empty list come out as []; a default json value would be null.
  json inputs = json::array();
  for (const auto& in : s.inputs) {
    inputs.push_back({{"key", in.key},
                      {"sel", in.sel},
                      {"opts", docio::OptsJson(in.opts)},
                      {"hint", in.hint},
                      {"vals", in.vals}});
  }
  json rules = json::array();
  for (const auto& r : s.rules) {
    json flows = json::array();
    for (const auto& f : r.flows) flows.push_back({{"tag", f.tag}, {"cap", f.cap}});
    rules.push_back({{"match", r.match}, {"mesg", r.mesg}, {"flows", flows}});
  }
  json out = docio::SharedStepJson(s);
  out["kind"] = s.kind;
  out["inputs"] = std::move(inputs);
  out["rules"] = std::move(rules);
  out["auto"] = s.auto_;
  return out;
}

using docio::Take;
using docio::TakeList;

act::Error FromJson(const nlohmann::json& j, Step* step) {
  try {
    if (!j.is_object()) act::Raise(act::Error("step: not an object"));
    // Filling a copy that replaces *step only at the end means a wrong type in the last rule
    // leaves the caller's step untouched.
    Step s = *step;
    docio::TakeSharedStep(j, &s);
    Take(j, "step", "kind", &s.kind);
    TakeList(j, "step", "inputs", &s.inputs, [](const nlohmann::json& o, Input* in) {
      Take(o, "input", "key", &in->key);
      Take(o, "input", "sel", &in->sel);
      docio::TakeOpts(o, &in->opts);
      Take(o, "input", "hint", &in->hint);
      Take(o, "input", "vals", &in->vals);
    });
    TakeList(j, "step", "rules", &s.rules, [](const nlohmann::json& o, Rule* r) {
      Take(o, "rule", "match", &r->match);
      Take(o, "rule", "mesg", &r->mesg);
      TakeList(o, "rule", "flows", &r->flows, [](const nlohmann::json& p, Flow* f) {
        Take(p, "flow", "tag", &f->tag);
        Take(p, "flow", "cap", &f->cap);
      });
    });
    Take(j, "step", "auto", &s.auto_);
    *step = std::move(s);
  } catch (const act::Failure& f) {
    // Only act::Failure becomes a returned error; other exceptions pass through to the caller.
    return f.ToError();
  }
  return {};
}

}  // namespace mfg
