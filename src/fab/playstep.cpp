/*
 * Gives the steps of the script-checked format their text visitor and their JSON forms. ToJson and
 * FromJson leave the keys shared with the other step format to docio and add those particular to
 * this one, so a key added to one must be added to the other for a step to survive the round trip.
 * The time-out and the compiled check are not written.
 */
#include "fab/playstep.h"

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "mfg/docio.h"

namespace fab {

namespace docio = mfg::docio;

// `fn` gets references and may change the texts in place; numbers such as `retry` and `sel` are
// not visited.
void ForEachText(PlayStep& s, const std::function<void(std::string&)>& fn) {
  fn(s.tag);
  fn(s.mesg);
  fn(s.type);
  fn(s.exec);
  fn(s.wait);
  for (auto& k : s.keys) fn(k);
  fn(s.result);
  fn(s.stat);
  for (auto& in : s.inputs) {
    fn(in.key);
    for (auto& o : in.opts) {
      fn(o.val);
      fn(o.txt);
    }
    fn(in.hint);
  }
  for (auto& r : s.rules) {
    fn(r.key);
    fn(r.match);
    fn(r.tag);
  }
  fn(s.ident);
  for (auto& c : s.choices) {
    fn(c.action);
    fn(c.tag);
    fn(c.key);
    fn(c.val);
    fn(c.label);
  }
  // The keys of a map cannot be changed in place, so each iteration is rebuilt from copies. If
  // `fn` makes two keys equal, the one visited later wins.
  for (auto& d : s.loop) {
    Dict out;
    for (const auto& [key, value] : d) {
      std::string k = key, v = value;
      fn(k);
      fn(v);
      out[std::move(k)] = std::move(v);
    }
    d = std::move(out);
  }
  fn(s.check);
  fn(s.adapt);
}

nlohmann::json ToJson(const PlayStep& s) {
  using nlohmann::json;
  json inputs = json::array();
  for (const auto& in : s.inputs) {
    inputs.push_back(
        {{"key", in.key}, {"sel", in.sel}, {"opts", docio::OptsJson(in.opts)}, {"hint", in.hint}});
  }
  json rules = json::array();
  for (const auto& r : s.rules)
    rules.push_back({{"key", r.key}, {"match", r.match}, {"tag", r.tag}});
  json loop = json::array();
  for (const auto& d : s.loop) loop.push_back(d);
  json out = docio::SharedStepJson(s);
  out["type"] = s.type;
  out["inputs"] = std::move(inputs);
  out["rules"] = std::move(rules);
  out["Loop"] = std::move(loop);
  out["check"] = s.check;
  return out;
}

using docio::Take;
using docio::TakeList;

act::Error FromJson(const nlohmann::json& j, PlayStep* step) {
  try {
    if (!j.is_object()) act::Raise(act::Error("step: not an object"));
    // Reading goes into a copy: absent keys keep the step's values, and a failure halfway leaves
    // `*step` untouched.
    PlayStep s = *step;
    docio::TakeSharedStep(j, &s);
    Take(j, "step", "type", &s.type);
    TakeList(j, "step", "inputs", &s.inputs, [](const nlohmann::json& o, Input* in) {
      Take(o, "input", "key", &in->key);
      Take(o, "input", "sel", &in->sel);
      docio::TakeOpts(o, &in->opts);
      Take(o, "input", "hint", &in->hint);
    });
    TakeList(j, "step", "rules", &s.rules, [](const nlohmann::json& o, Rule* r) {
      Take(o, "rule", "key", &r->key);
      Take(o, "rule", "match", &r->match);
      Take(o, "rule", "tag", &r->tag);
    });
    Take(j, "step", "Loop", &s.loop);
    Take(j, "step", "check", &s.check);
    *step = std::move(s);
  } catch (const act::Failure& f) {
    return f.ToError();
  }
  return {};
}

}  // namespace fab
