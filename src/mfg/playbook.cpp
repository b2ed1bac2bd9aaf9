// The playbook document: reading, loading (defaults, jig variables, loops, validation) and
// writing.
#include "mfg/playbook.h"

#include <yaml-cpp/yaml.h>

#include <istream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "act/act.h"
#include "act/strings.h"
#include "mfg/docio.h"
#include "mfg/vars.h"
#include "script/script.h"

namespace mfg {

namespace {

using namespace mfg::docio;

// Documents also come back inside test reports, so their size is bounded where aliases or
// loops could multiply a small text: nodes read (an alias counts each time it is used) and
// steps after loop expansion.
constexpr std::size_t kMaxNodes = 2'000'000;
constexpr std::size_t kMaxSteps = 100'000;

// ---- reading ----

// The number of nodes a walk over `n` visits, an alias counting again each time it is used;
// stops counting once past kMaxNodes. Collections are remembered by where they start, so
// the count costs one visit per node of the text however often aliases repeat them.
std::size_t ExpandedSize(const YAML::Node& n, std::map<std::pair<int, int>, std::size_t>& seen) {
  if (!n.IsMap() && !n.IsSequence()) return 1;
  // A map and a sequence can start at the same character, as in "[a]: 1", where the map begins
  // with a sequence as its key; the second number keeps their counts apart.
  const std::pair<int, int> key{n.Mark().pos, n.IsMap() ? 1 : 2};
  if (auto it = seen.find(key); it != seen.end()) return it->second;
  // The collection counts itself: "{a: [1, 2]}" gives 1 for the map, 1 for the key and 3 for the
  // sequence, 5 in all.
  std::size_t total = 1;
  for (const auto& item : n) {
    if (n.IsMap()) {
      total += ExpandedSize(item.first, seen) + ExpandedSize(item.second, seen);
    } else {
      total += ExpandedSize(item, seen);
    }
    if (total > kMaxNodes) break;
  }
  seen[key] = total;
  return total;
}

// Fills a playbook from the parsed tree: Document takes the top-level keys and hands lists down
// through Item and ReadStep to ReadInput and ReadRule. Document passes over keys it does not know,
// and fields whose key is absent keep their value.
class Reader {
 public:
  void Document(const YAML::Node& root, Playbook* pb) {
    // Comes before the walk, which would follow an alias again at each use.
    CheckYamlSizeOrThrow(root);
    // Empty text is no error here; Load reports it afterwards through the missing steps.
    if (!root || root.IsNull()) return;
    if (!root.IsMap()) Bad(root);
    for (const auto& kv : root) {
      const std::string key = Key(kv.first);
      const YAML::Node& v = kv.second;
      if (key == "ident")
        pb->ident = Text(v);
      else if (key == "cast")
        pb->cast = Text(v);
      else if (key == "steps")
        List(v, &pb->steps, [&](const YAML::Node& n, StepItem* item) { Item(n, item); });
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
      else if (key == "station")
        pb->station = Text(v);
      else if (key == "port")
        pb->port = Int(v);
      else if (key == "model")
        pb->model = Text(v);
    }
  }

 private:
  void Item(const YAML::Node& n, StepItem* item) {
    Record(n, [&](const std::string& key, const YAML::Node& v) {
      if (key == "loop")
        List(v, &item->loop, [&](const YAML::Node& m, Dict* d) { Map(m, d); });
      else if (key == "steps")
        List(v, &item->steps, [&](const YAML::Node& m, Step* s) { ReadStep(m, s); });
    });
  }

  void ReadStep(const YAML::Node& n, Step* s) {
    Record(n, [&](const std::string& key, const YAML::Node& v) {
      if (ReadSharedStepField(key, v, s)) return;
      if (key == "kind")
        s->kind = Text(v);
      else if (key == "inputs")
        List(v, &s->inputs, [&](const YAML::Node& m, Input* in) { ReadInput(m, in); });
      else if (key == "rules")
        List(v, &s->rules, [&](const YAML::Node& m, Rule* r) { ReadRule(m, r); });
      else if (key == "auto")
        s->auto_ = Bool(v);
    });
  }

  void ReadInput(const YAML::Node& n, Input* in) {
    Record(n, [&](const std::string& key, const YAML::Node& v) {
      if (key == "key")
        in->key = Text(v);
      else if (key == "sel")
        in->sel = Text(v);
      else if (key == "opts")
        Opts(v, &in->opts);
      else if (key == "hint")
        in->hint = Text(v);
      else if (key == "vals")
        in->vals = Text(v);
    });
  }

  void ReadRule(const YAML::Node& n, Rule* r) {
    Record(n, [&](const std::string& key, const YAML::Node& v) {
      if (key == "match")
        r->match = Text(v);
      else if (key == "mesg")
        r->mesg = Text(v);
      else if (key == "flows") {
        List(v, &r->flows, [&](const YAML::Node& m, Flow* f) {
          Record(m, [&](const std::string& k, const YAML::Node& w) {
            if (k == "tag")
              f->tag = Text(w);
            else if (k == "cap")
              f->cap = Text(w);
          });
        });
      }
    });
  }
};

// ---- writing ----

}  // namespace

// True for text that a YAML reader could take for something other than a string: the words of the
// table, or text that starts like a number. It leans towards yes: "-.5", "010" and "2024-01-05"
// count, as does "1.2.3", while "-x", "." and the empty text do not.
bool LooksTyped(const std::string& s) {
  static const std::set<std::string> kWords = {
      "~",     "null",  "Null",  "NULL",  "y",     "Y",    "yes",  "Yes",   "YES",   "n",
      "N",     "no",    "No",    "NO",    "true",  "True", "TRUE", "false", "False", "FALSE",
      "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "-.inf",
      "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN",  "<<",    "="};
  if (kWords.contains(s)) return true;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

namespace {

// Writes a playbook through the emitter e_, in a fixed order of fields. The emitter takes keys and
// values in turn, so a Key must be followed by one value or a whole Seq or Map, and each BeginMap
// needs its EndMap.
class DocWriter : public docio::Writer {
 public:
  std::string Document(const Playbook& pb) {
    e_ << YAML::BeginMap;
    Field("ident", pb.ident);
    Field("cast", pb.cast, true);
    Key("steps");
    Seq(pb.steps, [&](const StepItem& item) { Item(item); });
    // Position 0 is left out, as are an empty history and empty results; a reader finds no key and
    // keeps its starting value.
    if (pb.wip != 0) Field("wip", pb.wip);
    Field("stat", pb.stat, true);
    if (!pb.history.empty()) {
      Key("history");
      Seq(pb.history, [&](const Dict& d) { Map(d); });
    }
    if (!pb.results.empty()) {
      Key("results");
      Map(pb.results);
    }
    Field("updated", pb.updated, true);
    Field("station", pb.station);
    Field("port", pb.port);
    Field("model", pb.model);
    e_ << YAML::EndMap;
    return Done();
  }

 private:
  void Item(const StepItem& item) {
    e_ << YAML::BeginMap;
    if (!item.loop.empty()) {
      Key("loop");
      Seq(item.loop, [&](const Dict& d) { Map(d); });
    }
    Key("steps");
    Seq(item.steps, [&](const Step& s) { WriteStep(s); });
    e_ << YAML::EndMap;
  }

  void WriteStep(const Step& s) {
    e_ << YAML::BeginMap;
    StepHead(s, "kind", s.kind);
    if (!s.inputs.empty()) {
      Key("inputs");
      Seq(s.inputs, [&](const Input& in) {
        e_ << YAML::BeginMap;
        Field("key", in.key);
        Field("sel", in.sel);
        Opts(in.opts);
        Field("hint", in.hint);
        Field("vals", in.vals);
        e_ << YAML::EndMap;
      });
    }
    if (!s.rules.empty()) {
      Key("rules");
      Seq(s.rules, [&](const Rule& r) {
        e_ << YAML::BeginMap;
        Field("match", r.match, true);
        Field("mesg", r.mesg, true);
        if (!r.flows.empty()) {
          Key("flows");
          Seq(r.flows, [&](const Flow& f) {
            e_ << YAML::BeginMap;
            Field("tag", f.tag, true);
            Field("cap", f.cap, true);
            e_ << YAML::EndMap;
          });
        }
        e_ << YAML::EndMap;
      });
    }
    Field("ident", s.ident, true);
    Choices(s.choices);
    Field("adapt", s.adapt, true);
    Key("auto");
    e_ << s.auto_;
    e_ << YAML::EndMap;
  }
};

// ---- loading ----

Dict ExpandDict(const Dict& d, const Dict& vars) {
  // Names are expanded as well as values: with p = "tx", "${p}_v" becomes "tx_v". If two names
  // become equal, the later one in the order of `d` overwrites the earlier.
  Dict out;
  for (const auto& [k, v] : d) out[ExpandVars(k, vars)] = ExpandVars(v, vars);
  return out;
}

}  // namespace

void CheckYamlSizeOrThrow(const YAML::Node& root) {
  std::map<std::pair<int, int>, std::size_t> seen;
  if (root && ExpandedSize(root, seen) > kMaxNodes)
    act::Raise(act::Error("yaml: document too large"));
}

Playbook::Playbook() : eval_limit_(std::chrono::seconds(1)) {}
// Defined in this file, where script.h makes script::Engine a complete type, which deleting
// engine_ needs.
Playbook::~Playbook() = default;

// Copies the document and its settings but not the interpreter: the copy makes its own on first
// use. The environment and both executors are shared by pointer, so a name set for one playbook is
// seen by the other. A new member must be added here and in operator= as well, or copies lose it
// silently.
Playbook::Playbook(const Playbook& o)
    : ident(o.ident),
      cast(o.cast),
      steps(o.steps),
      wip(o.wip),
      stat(o.stat),
      history(o.history),
      results(o.results),
      updated(o.updated),
      station(o.station),
      port(o.port),
      model(o.model),
      envs_(o.envs_),
      fab_(o.fab_),
      jig_(o.jig_),
      eval_limit_(o.eval_limit_) {}

Playbook& Playbook::operator=(const Playbook& o) {
  if (this != &o) {
    // The copying that can throw happens here, before the first member changes, so a failure
    // leaves the target as it was.
    Playbook copy(o);
    ident = std::move(copy.ident);
    cast = std::move(copy.cast);
    steps = std::move(copy.steps);
    wip = copy.wip;
    stat = std::move(copy.stat);
    history = std::move(copy.history);
    results = std::move(copy.results);
    updated = std::move(copy.updated);
    station = std::move(copy.station);
    port = copy.port;
    model = std::move(copy.model);
    envs_ = std::move(copy.envs_);
    fab_ = copy.fab_;
    jig_ = copy.jig_;
    eval_limit_ = copy.eval_limit_;
    // The old interpreter holds names of the previous environment, so it is dropped, and synced_
    // at 0 makes the next one take the entries afresh.
    engine_.reset();
    synced_ = 0;
  }
  return *this;
}

void Playbook::SetEvalTimeLimit(act::Duration limit) {
  eval_limit_ = limit;
  if (engine_) engine_->SetTimeLimit(limit);
}

act::Error Playbook::Load(std::istream& in, const Dict& jig_vars) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return act::Error("read error");
  return Load(text.str(), jig_vars);
}

// Works in an order that matters: read, fill in defaults, put in jig variables, expand loops, then
// validate the final texts. Fields are filled in place, so a failed load leaves what was read up
// to the error.
act::Error Playbook::Load(std::string_view text, const Dict& jig_vars) {
  act::Error err;
  act::Catch(&err, [&] {
    try {
      Reader().Document(YAML::Load(std::string(text)), this);
    } catch (const YAML::Exception& e) {
      act::Raise(act::Error(e.what()));
    }
    if (steps.empty()) act::Raise(act::Error("no play steps defined"));
    // Set before the jig variables are put in, so that a model written as "${m}" is expanded in
    // both places. A document with results of its own gets no pl_model added.
    if (results.empty()) results = {{"pl_model", model}};

    // Jig variables reach every text of the document; as values are put into texts one by
    // one, no value can change the document's structure.
    if (!jig_vars.empty()) {
      auto expand = [&](std::string& s) { s = ExpandVars(s, jig_vars); };
      for (std::string* s : {&ident, &cast, &stat, &updated, &station, &model}) expand(*s);
      for (auto& item : steps) {
        // Loop rows take jig variables before the loops are expanded, so a row can be built from
        // them; a name found in both gets the jig value, as it is replaced first.
        for (auto& d : item.loop) d = ExpandDict(d, jig_vars);
        for (auto& s : item.steps) ForEachText(s, expand);
      }
      for (auto& d : history) d = ExpandDict(d, jig_vars);
      results = ExpandDict(results, jig_vars);
    }

    // Loops are expanded iteration by iteration, each step a group of its own.
    std::size_t total = 0;
    for (const auto& item : steps) {
      // Counted before the flat list is built, so that a huge loop is refused without its memory
      // being taken: 3 steps with 4 rows give 12, and a group without a loop counts its steps
      // once.
      total += item.steps.size() * (item.loop.empty() ? 1 : item.loop.size());
    }
    if (total > kMaxSteps) {
      act::Raise(
          act::Error(act::Sprintf("too many play steps: %d (at most %d)", total, kMaxSteps)));
    }
    std::vector<StepItem> flat;
    flat.reserve(total);
    for (auto& item : steps) {
      if (item.loop.empty()) {
        // Texts can be moved out here since they are used once; a loop needs the unexpanded step
        // again for its next row and copies it.
        for (auto& s : item.steps) flat.push_back(StepItem{{}, {std::move(s)}});
        continue;
      }
      for (const auto& vars : item.loop) {
        for (const auto& s : item.steps) {
          Step copy = s;
          ForEachText(copy, [&](std::string& t) { t = ExpandVars(t, vars); });
          flat.push_back(StepItem{{}, {std::move(copy)}});
        }
      }
    }
    steps = std::move(flat);

    std::set<std::string, std::less<>> tags;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Step& s = steps[i].steps[0];
      // Checked after expansion: a fixed tag in a loop of two rows is a repeat, while "t${i}" with
      // i = 1 and 2 gives "t1" and "t2".
      if (!s.tag.empty() && !tags.insert(s.tag).second) {
        act::Raise(act::Error(act::Sprintf("step #%d: tag '%s' repeated", i + 1, s.tag)));
      }
      if (s.kind == "fab" || s.kind == "jig") {
        if (s.exec.empty())
          act::Raise(act::Error(act::Sprintf("step #%d: exec empty for type=%s", i, s.kind)));
        if (!s.inputs.empty()) {
          act::Raise(
              act::Error(act::Sprintf("step #%d: cannot use 'input' with type=%s", i, s.kind)));
        }
        if (!s.choices.empty()) {
          act::Raise(
              act::Error(act::Sprintf("step #%d: cannot use 'choices' with type=%s", i, s.kind)));
        }
        if (s.wait.empty()) s.wait = "0";
        std::int64_t secs = 0;
        if (!ParseInt(s.wait, &secs) || secs < 0) {
          act::Raise(act::Error(act::Sprintf("step #%d: invalid wait value '%s'", i, s.wait)));
        }
        // Larger waits are clamped to the longest Duration, because converting them would
        // overflow; a 64-bit count of nanoseconds holds 9223372036 whole seconds.
        constexpr std::int64_t kMaxSecs =
            std::numeric_limits<act::Duration::rep>::max() / 1'000'000'000;
        s.timeout =
            secs > kMaxSecs ? act::Duration::max() : act::Duration(std::chrono::seconds(secs));
      } else if (s.kind == "run") {
        if (s.exec.empty())
          act::Raise(act::Error(act::Sprintf("step #%d: invalid play 'run' not empty ", i)));
      } else if (s.kind == "ask") {
        if (!s.exec.empty())
          act::Raise(act::Error(act::Sprintf("step #%d: cannot use 'exec' with type=ask", i)));
        if (s.choices.empty())
          act::Raise(act::Error(act::Sprintf("step #%d: missing 'choices' with type=ask", i)));
        for (const auto& c : s.choices) {
          if (c.action != "next" && c.action != "done" && c.action != "abort") {
            act::Raise(act::Error(act::Sprintf("step #%d: invalid action '%s'", i, c.action)));
          }
        }
        for (auto& in : s.inputs) {
          // The player stores the answer under this key, so blanks around it would become part of
          // the result's name: " sn " becomes "sn".
          in.key = std::string(act::TrimSpace(in.key));
          if (in.key.empty()) act::Raise(act::Error(act::Sprintf("step #%d: empty input key", i)));
        }
      } else if (s.kind != "chk") {
        act::Raise(act::Error(act::Sprintf("step #%d: invalid play type '%s'", i, s.kind)));
      }
    }
    // Groups that were all empty leave no step at all.
    if (steps.empty()) act::Raise(act::Error("no play steps defined"));
    // Executing the last step would move past the end and fail, so it must offer a way to finish.
    // As fab and jig steps may have no choices, they cannot come last.
    bool done = false;
    for (const auto& c : steps.back().steps[0].choices) done = done || c.action == "done";
    if (!done) act::Raise(act::Error("last step must have action 'done'"));
  });
  return err;
}

std::string Playbook::ToYaml() const { return DocWriter().Document(*this); }

}  // namespace mfg
