#include "mfg/step.h"

#include <nlohmann/json.hpp>

#include "act/act.h"

namespace mfg {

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
  json inputs = json::array();
  for (const auto& in : s.inputs) {
    json opts = json::array();
    for (const auto& o : in.opts) opts.push_back({{"val", o.val}, {"txt", o.txt}});
    inputs.push_back(
        {{"key", in.key}, {"sel", in.sel}, {"opts", opts}, {"hint", in.hint}, {"vals", in.vals}});
  }
  json rules = json::array();
  for (const auto& r : s.rules) {
    json flows = json::array();
    for (const auto& f : r.flows) flows.push_back({{"tag", f.tag}, {"cap", f.cap}});
    rules.push_back({{"match", r.match}, {"mesg", r.mesg}, {"flows", flows}});
  }
  json choices = json::array();
  for (const auto& c : s.choices) {
    choices.push_back(
        {{"action", c.action}, {"tag", c.tag}, {"key", c.key}, {"val", c.val}, {"label", c.label}});
  }
  return {{"tag", s.tag},       {"mesg", s.mesg},   {"kind", s.kind}, {"exec", s.exec},
          {"wait", s.wait},     {"retry", s.retry}, {"keys", s.keys}, {"result", s.result},
          {"stat", s.stat},     {"inputs", inputs}, {"rules", rules}, {"ident", s.ident},
          {"choices", choices}, {"adapt", s.adapt}, {"auto", s.auto_}};
}

namespace {

// Reads j[key] into *out unless it is absent or null; a wrong type raises with the key.
template <class T>
void Take(const nlohmann::json& j, const char* where, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    *out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    act::Raise(act::Error(std::string(where) + "." + key + ": " + e.what()));
  }
}

template <class T, class F>
void TakeList(const nlohmann::json& j, const char* where, const char* key, std::vector<T>* out,
              F&& read) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) act::Raise(act::Error(std::string(where) + "." + key + ": not a list"));
  out->clear();
  for (const auto& item : *it) {
    if (!item.is_object()) {
      act::Raise(act::Error(std::string(where) + "." + key + ": not a list of objects"));
    }
    T v;
    read(item, &v);
    out->push_back(std::move(v));
  }
}

}  // namespace

act::Error FromJson(const nlohmann::json& j, Step* step) {
  try {
    if (!j.is_object()) act::Raise(act::Error("step: not an object"));
    Step s = *step;
    Take(j, "step", "tag", &s.tag);
    Take(j, "step", "mesg", &s.mesg);
    Take(j, "step", "kind", &s.kind);
    Take(j, "step", "exec", &s.exec);
    Take(j, "step", "wait", &s.wait);
    Take(j, "step", "retry", &s.retry);
    Take(j, "step", "keys", &s.keys);
    Take(j, "step", "result", &s.result);
    Take(j, "step", "stat", &s.stat);
    TakeList(j, "step", "inputs", &s.inputs, [](const nlohmann::json& o, Input* in) {
      Take(o, "input", "key", &in->key);
      Take(o, "input", "sel", &in->sel);
      TakeList(o, "input", "opts", &in->opts, [](const nlohmann::json& p, Opt* opt) {
        Take(p, "opt", "val", &opt->val);
        Take(p, "opt", "txt", &opt->txt);
      });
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
    Take(j, "step", "ident", &s.ident);
    TakeList(j, "step", "choices", &s.choices, [](const nlohmann::json& o, Choice* c) {
      Take(o, "choice", "action", &c->action);
      Take(o, "choice", "tag", &c->tag);
      Take(o, "choice", "key", &c->key);
      Take(o, "choice", "val", &c->val);
      Take(o, "choice", "label", &c->label);
    });
    Take(j, "step", "adapt", &s.adapt);
    Take(j, "step", "auto", &s.auto_);
    *step = std::move(s);
  } catch (const act::Failure& f) {
    return f.ToError();
  }
  return {};
}

}  // namespace mfg
