/*
 * Converts options, choices and plain values between YAML or JSON and the step structs. The YAML
 * readers build on List and Record from the header, which handle absent nodes and wrong kinds, so
 * the callbacks here only pick fields by key. Writer sends everything to one emitter, so its calls
 * must follow document order, each key directly before its value. The JSON side mirrors this with
 * TakeList and Take.
 */
#include "mfg/docio.h"

#include "mfg/playbook.h"

namespace mfg::docio {

void Bad(const YAML::Node& n) { throw YAML::BadConversion(n.Mark()); }

// Stricter than Text: a null key is refused instead of read as empty.
std::string Key(const YAML::Node& n) {
  if (!n.IsScalar()) Bad(n);
  return n.Scalar();
}

std::string Text(const YAML::Node& n) {
  // The absent node is tested first, since reading a scalar from it would throw. Other scalars
  // keep their spelling, so 010 stays "010".
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) Bad(n);
  return n.Scalar();
}

std::int64_t Int(const YAML::Node& n) {
  if (!n || n.IsNull()) return 0;
  return n.as<std::int64_t>();
}

bool Bool(const YAML::Node& n) {
  if (!n || n.IsNull()) return false;
  return n.as<bool>();
}

void Texts(const YAML::Node& n, std::vector<std::string>* out) {
  List(n, out, [&](const YAML::Node& item, std::string* s) { *s = Text(item); });
}

void Map(const YAML::Node& n, Dict* out) {
  // Cleared before the null test, so an absent mapping leaves no old entries behind.
  out->clear();
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) Bad(n);
  for (const auto& kv : n) (*out)[Key(kv.first)] = Text(kv.second);
}

void Opts(const YAML::Node& n, std::vector<Opt>* out) {
  List(n, out, [&](const YAML::Node& m, Opt* o) {
    Record(m, [&](const std::string& k, const YAML::Node& w) {
      if (k == "val")
        o->val = Text(w);
      else if (k == "txt")
        o->txt = Text(w);
    });
  });
}

// Sets only the fields that are present and ignores unknown keys, so `c` should start out fresh,
// as it does when List calls this.
void ReadChoice(const YAML::Node& n, Choice* c) {
  Record(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "action")
      c->action = Text(v);
    else if (key == "tag")
      c->tag = Text(v);
    else if (key == "key")
      c->key = Text(v);
    else if (key == "val")
      c->val = Text(v);
    else if (key == "label")
      c->label = Text(v);
  });
}

std::string Writer::Done() const {
  // The emitter puts no line feed after the last line. It is only read here, so writing may go on
  // afterwards.
  std::string out = e_.c_str();
  out.push_back('\n');
  return out;
}

void Writer::Text(const std::string& s) {
  if (!s.empty() && LooksTyped(s)) {
    e_ << YAML::DoubleQuoted << s;
  } else {
    e_ << s;
  }
}

void Writer::Field(const char* k, const std::string& v, bool omit_empty) {
  // Must come before the key is written, or the key would be left without its value.
  if (omit_empty && v.empty()) return;
  Key(k);
  Text(v);
}

void Writer::Map(const Dict& d) {
  if (d.empty()) {
    // Flow applies to this one map only and gives {}; later maps stay in block form.
    e_ << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  e_ << YAML::BeginMap;
  for (const auto& [k, v] : d) {
    e_ << YAML::Key;
    // Keys go through the same quoting test as values.
    Text(k);
    e_ << YAML::Value;
    Text(v);
  }
  e_ << YAML::EndMap;
}

void Writer::Opts(const std::vector<Opt>& opts) {
  if (opts.empty()) return;
  Key("opts");
  Seq(opts, [&](const Opt& o) {
    e_ << YAML::BeginMap;
    Field("val", o.val);
    Field("txt", o.txt);
    e_ << YAML::EndMap;
  });
}

// The action and label are written even when empty; tag, key and val are left out then and read
// back as empty.
void Writer::Choices(const std::vector<Choice>& choices) {
  if (choices.empty()) return;
  Key("choices");
  Seq(choices, [&](const Choice& c) {
    e_ << YAML::BeginMap;
    Field("action", c.action);
    Field("tag", c.tag, true);
    Field("key", c.key, true);
    Field("val", c.val, true);
    Field("label", c.label);
    e_ << YAML::EndMap;
  });
}

// Starting from array() makes an empty list come out as [] and not null.
nlohmann::json OptsJson(const std::vector<Opt>& opts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& o : opts) out.push_back({{"val", o.val}, {"txt", o.txt}});
  return out;
}

nlohmann::json ChoicesJson(const std::vector<Choice>& choices) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : choices) {
    out.push_back(
        {{"action", c.action}, {"tag", c.tag}, {"key", c.key}, {"val", c.val}, {"label", c.label}});
  }
  return out;
}

// The list is emptied before its items are read, so an error in the second option leaves `out`
// with just the first.
void TakeOpts(const nlohmann::json& input, std::vector<Opt>* out) {
  TakeList(input, "input", "opts", out, [](const nlohmann::json& p, Opt* opt) {
    Take(p, "opt", "val", &opt->val);
    Take(p, "opt", "txt", &opt->txt);
  });
}

void TakeChoices(const nlohmann::json& step, std::vector<Choice>* out) {
  TakeList(step, "step", "choices", out, [](const nlohmann::json& o, Choice* c) {
    Take(o, "choice", "action", &c->action);
    Take(o, "choice", "tag", &c->tag);
    Take(o, "choice", "key", &c->key);
    Take(o, "choice", "val", &c->val);
    Take(o, "choice", "label", &c->label);
  });
}

}  // namespace mfg::docio
