// The built-in catalogue, one list per group, and the helpers its definitions share.
// Internal to the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mfg/action.h"

namespace mfg {

std::vector<Action> LogicActions();     // 剧本控制
std::vector<Action> UserIoActions();    // 用户操作
std::vector<Action> ErpActions();       // 生产流程
std::vector<Action> PropActions();      // 设备操作
std::vector<Action> ConnActions();      // 网络操作
std::vector<Action> FirmwareActions();  // 固件操作

Binder BranchBinder();  // "符合条件跳转": rules of the first step from "branches"
Binder OptionBinder();  // "请用户选择（静态）": options of the first input from "opts"

namespace def {

// Form fields. Ids are written without the "_" that registration adds.
Field Text(std::string id, std::string label, std::string hint = "", std::string value = "");
Field Select(std::string id, std::string label, std::vector<Option> opts, std::string value = "");
// "提示信息", defaulting to `value` or else the action's name (filled in by Make).
Field Mesg(std::string value = "");
// "等待时长（秒）": a whole number of seconds without leading zero.
Field Wait(std::string value = "10");
// The name of a results entry.
Field Key(std::string hint = "请命名数据保存的参量", std::string value = "");

// Step templates: mesg "${mesg}", and for "fab" (and "jig" where the form has a wait) the
// wait "${wait}".
Step Fab(std::string exec, std::vector<std::string> keys = {});
Step Jig(std::string exec, std::vector<std::string> keys = {});
Step Run(std::string exec);
Step Chk(std::string exec, std::vector<Rule> rules = {});
Step Ask(std::vector<Input> inputs, std::vector<Choice> choices);
Input In(std::string key, std::string hint = "", std::string sel = "");
Choice Next(std::string label = "下一步");
// A rule: match → message, with a jump when `tag` is not empty.
Rule R(std::string match, std::string mesg, std::string tag = "");
// A step with its mesg (or other fields) set in place.
Step With(Step s, std::string mesg);

// One action. Without a "mesg" field the steps show the action's name; without a "wait"
// field they take no time-out from the form.
Action Make(std::uint8_t cls, std::string id, std::string name, std::vector<ConfItem> conf,
            std::vector<Step> steps, bool loop = false);

// The action with this id in `actions`; it must be there.
Action& ById(std::vector<Action>& actions, std::string_view id);

}  // namespace def
}  // namespace mfg
