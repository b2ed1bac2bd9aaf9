// The action catalogue: the reusable pieces playbooks are composed from, each with the form
// that collects its settings, the station equipment it needs and its step templates. Built
// once on first use, read-only afterwards; safe to read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mfg/caps.h"
#include "mfg/step.h"

namespace mfg {

// An option of a "select" input.
struct Option {
  std::string id;    // the value stored
  std::string name;  // the text shown
};

// One input of a settings form. JSON keys: "id" (always), then "icon", "type", "label",
// "hint", "value", "regex", "options", "blank", each only when not empty or false.
struct Field {
  std::string id;  // the setting's name; carries a leading "_" once registered
  std::string icon;
  std::string type;  // "text" or "select"
  std::string label;
  std::string hint;
  std::string value;  // default
  std::string regex;
  std::vector<Option> opts;
  bool blank = false;  // may be left empty
};

// A repeatable block of inputs: rows of fields.
struct FieldGroup {
  std::string id;
  std::string label;
  bool blank = false;
  std::vector<std::vector<Field>> fields;
};

using ConfItem = std::variant<Field, FieldGroup>;

struct Action;
// Rewrites an action's steps from the filled form (values keyed by setting name without the
// leading "_"). Raises on a value that does not read.
using Binder = std::function<void(Action& action, const Dict& values)>;

struct Action {
  std::uint8_t cls = 0;  // group number, see GroupName
  std::string id;        // UUID text; the catalogue key
  std::string name;
  std::vector<ConfItem> conf;
  Capability caps;
  bool loop = false;  // takes several rows of settings, one loop iteration each
  Binder bind;
  std::vector<Step> steps;  // templates: "${x}" is setting x, "${${x}}" the result x names

  // "" without steps, the only step's kind with one, "grp" with several.
  std::string Kind() const;
  // {"id", "name", "kind", "loop", "conf" (when any), "caps" (names, when any)}, in this order.
  nlohmann::ordered_json ToJson() const;
  // Applies the binder, if any, to this action. Raises on a form value that does not read.
  void BindOrThrow(const Dict& values);
};

nlohmann::ordered_json ToJson(const Field& field);
nlohmann::ordered_json ToJson(const FieldGroup& group);

// Group names by number: 1 "剧本控制", 2 "用户操作", 3 "生产流程", 4 "设备操作",
// 5 "网络操作", 6 "固件操作", 255 "其他".
const std::map<std::uint8_t, std::string>& Groups();
// The group numbers at least one registered action uses, in order.
std::vector<std::uint8_t> UsedGroups();

// Registers actions (define): the class must be a known group ("invalid class for action:
// <id>" otherwise); top-level form items get a leading "_" on their id; every form ends with
// the jump-label field "_tag"; a later action with the same id replaces the earlier one.
// Raises; meant for start-up.
void Define(std::vector<Action> actions);

// The registered action with this id, or nullptr.
const Action* FindAction(std::string_view id);
// Every action in catalogue order.
std::vector<const Action*> Actions();
// JSON list of every action's JSON form, in catalogue order.
nlohmann::ordered_json CatalogueJson();

}  // namespace mfg
