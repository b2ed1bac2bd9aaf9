/*
 * Keeps one process-wide catalogue of actions behind a shared mutex, and turns filled forms into
 * steps and actions into JSON. The public lookups and Define first make sure the built-in lists
 * are registered, then take the lock themselves. Lookups return pointers into the map, which stay
 * valid after the lock is released because map nodes do not move and nothing is erased. Binding
 * works on a caller's own copy of an action, since the catalogue hands out const pointers.
 */
#include "mfg/action.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>

#include "act/act.h"
#include "mfg/actions_builtin.h"

namespace mfg {

namespace {

// The map sorts by id, so the order list is what preserves the catalogue sequence; an id in it has
// an entry in by_id. The transparent comparator allows lookups by string_view without building a
// string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Action, std::less<>> by_id;  // guarded by mu
  std::vector<std::string> order;                    // guarded by mu; ids in registration order
  std::set<std::uint8_t> used;                       // guarded by mu
};

Registry& Reg() {
  static Registry r;
  return r;
}

// The pattern takes a lower-case letter and up to 31 more characters, so "a" and "step_2" fit
// while "2a" does not.
Field TagField() {
  Field f;
  f.id = "_tag";
  f.type = "text";
  f.label = "跳转标签";
  f.regex = "^[a-z][a-z0-9_]{0,31}$";
  f.blank = true;
  return f;
}

// Must not call EnsureBuiltin, because it runs inside that function's call_once and would block on
// itself. An unknown class raises at that action, with the earlier ones of the list already
// registered.
void DefineRaw(std::vector<Action> actions) {
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  for (auto& a : actions) {
    if (!Groups().contains(a.cls))
      act::Raise(act::Error(act::Sprintf("invalid class for action: %s", a.id)));
    for (auto& item : a.conf) {
      // The explicit reference return type lets the id be edited in place; a plain auto return
      // would yield a copy.
      std::string& id = std::visit([](auto& f) -> std::string& { return f.id; }, item);
      if (!id.starts_with("_")) id = std::string("_").append(id);
    }
    a.conf.emplace_back(TagField());
    const std::uint8_t cls = a.cls;
    auto it = r.by_id.find(a.id);
    if (it == r.by_id.end()) {
      r.order.push_back(a.id);
      // The key needs its own string, since a.id moves into the stored value together with the
      // action.
      std::string id = a.id;
      r.by_id.emplace(std::move(id), std::move(a));
    } else {
      // Replacing in place keeps the action's position in the order list, and pointers handed out
      // earlier then see the new content.
      it->second = std::move(a);
    }
    r.used.insert(cls);
  }
}

// Concurrent first callers wait until registration is complete. The sequence of calls sets the
// catalogue order, which the tests expect to follow the group numbers.
void EnsureBuiltin() {
  static std::once_flag once;
  std::call_once(once, [] {
    DefineRaw(LogicActions());
    DefineRaw(UserIoActions());
    DefineRaw(ErpActions());
    DefineRaw(PropActions());
    DefineRaw(ConnActions());
    DefineRaw(FirmwareActions());
  });
}

// A binder's form value: a list of rows, each a list of objects of text to text, merged into
// one object per row (later keys win).
std::vector<Dict> Rows(const Dict& values, const std::string& key) {
  // A missing key is treated as empty text, which is not valid JSON, so it raises the same error
  // as malformed input.
  auto it = values.find(key);
  const std::string text = it == values.end() ? "" : it->second;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) act::Raise(act::Error(act::Sprintf("%s: invalid JSON: %q", key, text)));
  if (!j.is_array()) act::Raise(act::Error(act::Sprintf("%s: expect a list of rows", key)));
  std::vector<Dict> rows;
  try {
    for (const auto& row : j) {
      if (!row.is_array())
        act::Raise(act::Error(act::Sprintf("%s: a row must be a list of objects", key)));
      Dict merged;
      for (const auto& part : row) {
        if (!part.is_object())
          act::Raise(act::Error(act::Sprintf("%s: a row must be a list of objects", key)));
        // A value that is not a string makes get throw, and the catch below turns that into an
        // error naming the key.
        for (const auto& [k, v] : part.items()) merged[k] = v.get<std::string>();
      }
      rows.push_back(std::move(merged));
    }
  } catch (const nlohmann::json::exception& e) {
    act::Raise(act::Error(act::Sprintf("%s: %s", key, e.what())));
  }
  return rows;
}

std::string Get(const Dict& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? "" : it->second;
}

}  // namespace

// One row becomes one rule with a single flow, and together they replace whatever rules the first
// step had. The list is complete before it is assigned, so a bad row raises with the action
// unchanged.
Binder BranchBinder() {
  return [](Action& a, const Dict& values) {
    std::vector<Rule> rules;
    for (const auto& row : Rows(values, "branches")) {
      rules.push_back(Rule{Get(row, "case"), Get(row, "mesg"), {Flow{Get(row, "tag"), ""}}});
    }
    a.steps.at(0).rules = std::move(rules);
  };
}

Binder OptionBinder() {
  return [](Action& a, const Dict& values) {
    std::vector<Opt> opts;
    for (const auto& row : Rows(values, "opts"))
      opts.push_back(Opt{Get(row, "id"), Get(row, "name")});
    a.steps.at(0).inputs.at(0).opts = std::move(opts);
  };
}

const std::map<std::uint8_t, std::string>& Groups() {
  static const std::map<std::uint8_t, std::string> kGroups = {
      {1, "剧本控制"}, {2, "用户操作"}, {3, "生产流程"}, {4, "设备操作"},
      {5, "网络操作"}, {6, "固件操作"}, {255, "其他"},
  };
  return kGroups;
}

std::vector<std::uint8_t> UsedGroups() {
  EnsureBuiltin();
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  return {r.used.begin(), r.used.end()};
}

// Built-ins go in first so that a caller's action with a built-in id replaces it instead of being
// overwritten later.
void Define(std::vector<Action> actions) {
  EnsureBuiltin();
  DefineRaw(std::move(actions));
}

const Action* FindAction(std::string_view id) {
  EnsureBuiltin();
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.by_id.find(id);
  return it == r.by_id.end() ? nullptr : &it->second;
}

std::vector<const Action*> Actions() {
  EnsureBuiltin();
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  std::vector<const Action*> out;
  out.reserve(r.order.size());
  for (const auto& id : r.order) out.push_back(&r.by_id.find(id)->second);
  return out;
}

nlohmann::ordered_json CatalogueJson() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Action* a : Actions()) out.push_back(a->ToJson());
  return out;
}

std::string Action::Kind() const {
  if (steps.empty()) return "";
  if (steps.size() == 1) return steps[0].kind;
  return "grp";
}

void Action::BindOrThrow(const Dict& values) {
  if (bind) bind(*this, values);
}

nlohmann::ordered_json ToJson(const Field& f) {
  nlohmann::ordered_json j;
  j["id"] = f.id;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("icon", f.icon);
  put("type", f.type);
  put("label", f.label);
  put("hint", f.hint);
  put("value", f.value);
  put("regex", f.regex);
  if (!f.opts.empty()) {
    nlohmann::ordered_json opts = nlohmann::ordered_json::array();
    for (const auto& o : f.opts) opts.push_back({{"id", o.id}, {"name", o.name}});
    j["options"] = std::move(opts);
  }
  if (f.blank) j["blank"] = true;
  return j;
}

nlohmann::ordered_json ToJson(const FieldGroup& g) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : g.fields) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const auto& f : row) fields.push_back(ToJson(f));
    rows.push_back(std::move(fields));
  }
  nlohmann::ordered_json j;
  j["type"] = "group";
  j["id"] = g.id;
  j["label"] = g.label;
  j["blank"] = g.blank;
  j["fields"] = std::move(rows);
  return j;
}

nlohmann::ordered_json Action::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["kind"] = Kind();
  j["loop"] = loop;
  if (!conf.empty()) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : conf) {
      // The qualified name is needed because inside this member function a plain ToJson would find
      // Action::ToJson and hide the overloads for form items.
      items.push_back(std::visit([](const auto& f) { return mfg::ToJson(f); }, item));
    }
    j["conf"] = std::move(items);
  }
  if (!caps.Empty()) j["caps"] = caps.Values();
  return j;
}

}  // namespace mfg
