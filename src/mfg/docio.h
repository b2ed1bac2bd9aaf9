// Reading and writing the parts both playbook formats share (this one and the script-checked
// one of src/fab): YAML records, texts, dictionaries, options and choices, and the JSON step
// readers. Include from .cpp files only: it brings in yaml-cpp and nlohmann/json.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "act/act.h"
#include "mfg/step.h"

namespace mfg::docio {

// ---- YAML reading: any scalar reads as text; null (and an absent key) as empty. A node
// of the wrong kind raises YAML::BadConversion with its place.

[[noreturn]] void Bad(const YAML::Node& n);
std::string Key(const YAML::Node& n);
std::string Text(const YAML::Node& n);
std::int64_t Int(const YAML::Node& n);
bool Bool(const YAML::Node& n);

template <class T, class F>
void List(const YAML::Node& n, std::vector<T>* out, F&& read) {
  out->clear();
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) Bad(n);
  for (const auto& item : n) {
    T v{};
    read(item, &v);
    out->push_back(std::move(v));
  }
}

// Calls `fn(key, value)` for each pair of a mapping (a record).
template <class F>
void Record(const YAML::Node& n, F&& fn) {
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) Bad(n);
  for (const auto& kv : n) fn(Key(kv.first), kv.second);
}

void Texts(const YAML::Node& n, std::vector<std::string>* out);
void Map(const YAML::Node& n, Dict* out);
void Opts(const YAML::Node& n, std::vector<Opt>* out);
void ReadChoice(const YAML::Node& n, Choice* c);

// Reads one of the step members both formats share (tag, mesg, exec, wait, retry, keys,
// result, stat, ident, choices, adapt); false for any other key.
template <class S>
bool ReadSharedStepField(const std::string& key, const YAML::Node& v, S* s) {
  if (key == "tag")
    s->tag = Text(v);
  else if (key == "mesg")
    s->mesg = Text(v);
  else if (key == "exec")
    s->exec = Text(v);
  else if (key == "wait")
    s->wait = Text(v);
  else if (key == "retry")
    s->retry = Int(v);
  else if (key == "keys")
    Texts(v, &s->keys);
  else if (key == "result")
    s->result = Text(v);
  else if (key == "stat")
    s->stat = Text(v);
  else if (key == "ident")
    s->ident = Text(v);
  else if (key == "choices")
    List(v, &s->choices, [&](const YAML::Node& m, Choice* c) { ReadChoice(m, c); });
  else if (key == "adapt")
    s->adapt = Text(v);
  else
    return false;
  return true;
}

// ---- YAML writing: two-space indents, texts quoted where they would read back as
// something else, empty lists and maps in flow form.
class Writer {
 public:
  Writer() { e_.SetIndent(2); }
  // The document written so far, with a final line feed.
  std::string Done() const;

 protected:
  void Key(const char* k) { e_ << YAML::Key << k << YAML::Value; }
  void Text(const std::string& s);
  void Field(const char* k, const std::string& v, bool omit_empty = false);
  void Field(const char* k, std::int64_t v) {
    Key(k);
    e_ << v;
  }

  template <class T, class F>
  void Seq(const std::vector<T>& items, F&& write) {
    if (items.empty()) {
      e_ << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    e_ << YAML::BeginSeq;
    for (const auto& item : items) write(item);
    e_ << YAML::EndSeq;
  }

  void Map(const Dict& d);
  // The first members of a step, in the order both formats write them: tag, mesg, the
  // step's kind under `kind_key`, exec, wait, retry, keys, result, stat.
  template <class S>
  void StepHead(const S& s, const char* kind_key, const std::string& kind) {
    Field("tag", s.tag, true);
    Field("mesg", s.mesg);
    Field(kind_key, kind);
    Field("exec", s.exec, true);
    Field("wait", s.wait, true);
    if (s.retry != 0) Field("retry", s.retry);
    if (!s.keys.empty()) {
      Key("keys");
      Seq(s.keys, [&](const std::string& k) { Text(k); });
    }
    Field("result", s.result, true);
    Field("stat", s.stat, true);
  }
  // The key "opts" and the options; nothing when there are none.
  void Opts(const std::vector<Opt>& opts);
  // The key "choices" and the choices; nothing when there are none.
  void Choices(const std::vector<Choice>& choices);

  YAML::Emitter e_;
};

// ---- JSON forms of a step: absent keys and nulls keep the value; a wrong type raises
// "<where>.<key>: <reader's message>".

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

nlohmann::json OptsJson(const std::vector<Opt>& opts);
nlohmann::json ChoicesJson(const std::vector<Choice>& choices);
// Reads the input's "opts" and the step's "choices".
void TakeOpts(const nlohmann::json& input, std::vector<Opt>* out);
void TakeChoices(const nlohmann::json& step, std::vector<Choice>* out);

// The step members both formats share, in JSON form.
template <class S>
nlohmann::json SharedStepJson(const S& s) {
  return {{"tag", s.tag},       {"mesg", s.mesg},
          {"exec", s.exec},     {"wait", s.wait},
          {"retry", s.retry},   {"keys", s.keys},
          {"result", s.result}, {"stat", s.stat},
          {"ident", s.ident},   {"choices", ChoicesJson(s.choices)},
          {"adapt", s.adapt}};
}

template <class S>
void TakeSharedStep(const nlohmann::json& j, S* s) {
  Take(j, "step", "tag", &s->tag);
  Take(j, "step", "mesg", &s->mesg);
  Take(j, "step", "exec", &s->exec);
  Take(j, "step", "wait", &s->wait);
  Take(j, "step", "retry", &s->retry);
  Take(j, "step", "keys", &s->keys);
  Take(j, "step", "result", &s->result);
  Take(j, "step", "stat", &s->stat);
  Take(j, "step", "ident", &s->ident);
  TakeChoices(j, &s->choices);
  Take(j, "step", "adapt", &s->adapt);
}

}  // namespace mfg::docio
