#include "fab/playstep.h"

#include <nlohmann/json.hpp>

#include "act/act.h"

namespace fab {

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
    json opts = json::array();
    for (const auto& o : in.opts) opts.push_back({{"val", o.val}, {"txt", o.txt}});
    inputs.push_back({{"key", in.key}, {"sel", in.sel}, {"opts", opts}, {"hint", in.hint}});
  }
  json rules = json::array();
  for (const auto& r : s.rules)
    rules.push_back({{"key", r.key}, {"match", r.match}, {"tag", r.tag}});
  json choices = json::array();
  for (const auto& c : s.choices) {
    choices.push_back(
        {{"action", c.action}, {"tag", c.tag}, {"key", c.key}, {"val", c.val}, {"label", c.label}});
  }
  json loop = json::array();
  for (const auto& d : s.loop) loop.push_back(d);
  return {{"tag", s.tag},       {"mesg", s.mesg},   {"type", s.type},   {"exec", s.exec},
          {"wait", s.wait},     {"retry", s.retry}, {"keys", s.keys},   {"result", s.result},
          {"stat", s.stat},     {"inputs", inputs}, {"rules", rules},   {"ident", s.ident},
          {"choices", choices}, {"Loop", loop},     {"check", s.check}, {"adapt", s.adapt}};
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

act::Error FromJson(const nlohmann::json& j, PlayStep* step) {
  try {
    if (!j.is_object()) act::Raise(act::Error("step: not an object"));
    PlayStep s = *step;
    Take(j, "step", "tag", &s.tag);
    Take(j, "step", "mesg", &s.mesg);
    Take(j, "step", "type", &s.type);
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
    });
    TakeList(j, "step", "rules", &s.rules, [](const nlohmann::json& o, Rule* r) {
      Take(o, "rule", "key", &r->key);
      Take(o, "rule", "match", &r->match);
      Take(o, "rule", "tag", &r->tag);
    });
    Take(j, "step", "ident", &s.ident);
    TakeList(j, "step", "choices", &s.choices, [](const nlohmann::json& o, Choice* c) {
      Take(o, "choice", "action", &c->action);
      Take(o, "choice", "tag", &c->tag);
      Take(o, "choice", "key", &c->key);
      Take(o, "choice", "val", &c->val);
      Take(o, "choice", "label", &c->label);
    });
    Take(j, "step", "Loop", &s.loop);
    Take(j, "step", "check", &s.check);
    Take(j, "step", "adapt", &s.adapt);
    *step = std::move(s);
  } catch (const act::Failure& f) {
    return f.ToError();
  }
  return {};
}

}  // namespace fab
