// 固件操作: the device firmware's configuration, written and read back against standard values.
#include "mfg/actions_builtin.h"

namespace mfg {

using namespace def;

namespace {

// Kept at file level because both Read and FirmwareActions pass it to Make.
constexpr std::uint8_t kFirmware = 6;

// A check that compares each value the device gave (a results entry with a leading "_")
// with the standard value of the form, as texts, and gives `mesg` when any pair differs.
Step Compare(const std::vector<std::pair<std::string, std::string>>& pairs,
             const std::string& mesg) {
  // The pair {_bw, bw} gives "${_bw}"!="${bw}", and further pairs are joined with ||, so one
  // difference is enough. The two names of a pair must differ, or both sides would be the same
  // text. At least one pair is needed, or the condition before the question mark would be empty.
  std::string expr;
  for (const auto& [got, want] : pairs) {
    expr += (expr.empty() ? "" : " || ") + std::string("\"${") + got + "}\"!=\"${" + want + "}\"";
  }
  // Equal values give an empty text, which stands for a pass. `mesg` goes between quotes as it is,
  // so it must not contain a double quote.
  return Chk(expr + " ? \"" + mesg + "\" : \"\"");
}

// Takes the device-side names in the order of the pairs; the fab step stores its results under
// them.
std::vector<std::string> Keys(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.first);
  return keys;
}

// One "read the configuration and compare" action: fab `command` stores the device's values.
Action Read(std::string id, std::string name, std::string command,
            const std::vector<std::pair<std::string, std::string>>& pairs,
            const std::string& mesg) {
  // The form gets one standard-value field per pair, with the second name as both id and label.
  // Compare refers to that id, so the form and the check stay in step when a pair is added.
  std::vector<ConfItem> conf = {Mesg()};
  for (const auto& p : pairs) conf.emplace_back(Text(p.second, p.second, "标准值"));
  conf.emplace_back(Wait());
  // The fab step must come first, since the check reads the values it stores. Both use the same
  // pairs, so what is fetched is what is compared.
  return Make(kFirmware, std::move(id), std::move(name), std::move(conf),
              {Fab(std::move(command), Keys(pairs)), Compare(pairs, mesg)});
}

}  // namespace

std::vector<Action> FirmwareActions() {
  // The first text of an option is what goes into the `register` command; the second is the label
  // shown.
  const std::vector<Option> set_cmds = {{"nodeid", "NodeID"},       {"secret", "密钥"},
                                        {"brfreq", "BR列表"},       {"common", "通用参数"},
                                        {"freqadap", "跳频配置"},   {"poweradap", "功率自适应"},
                                        {"rateadap", "速率自适应"}, {"csframe", "CS帧配置"},
                                        {"ulframe", "UL帧配置"},    {"dlframe", "DL帧配置"}};
  // The read list has no nodeid or secret, which can be set through the form but not fetched by
  // the general read action.
  const std::vector<Option> get_cmds = {{"common", "通用参数"},      {"freqadap", "跳频配置"},
                                        {"poweradap", "功率自适应"}, {"rateadap", "速率自适应"},
                                        {"csframe", "CS帧配置"},     {"ulframe", "UL帧配置"},
                                        {"dlframe", "DL帧配置"},     {"brfreq", "BR列表"}};
  // In the general read action `result` and `standard` are parameter names, hence the double
  // `${${...}}` in its check, while the key `${result}` stores the reply under the typed name. The
  // Read entries need no such step, because their names are fixed in the pairs. Names may differ
  // by more than the underscore: `_ul_ds_power` is compared with the field `power`.
  return {
      Make(kFirmware, "e6feebed-6f15-41b9-adf7-a475915576ed", "设置固件参数",
           {Mesg(), Select("cmd", "参数名称", set_cmds),
            Text("param", "参数值参量", "保存参数值的参量"), Wait()},
           {Fab("register ${cmd} ${${param}}")}),
      Make(kFirmware, "eb227a0e-20b4-4801-9266-351405bdb406", "读取固件参数",
           {Mesg(), Select("cmd", "参数名称", get_cmds),
            Text("result", "结果参量", "请命名数据保存的参量"), Text("standard", "标准值参量"),
            Text("error", "错误提示"), Wait()},
           {Fab("getcfg ${cmd}", {"${result}"}),
            Chk(R"(compare_str("${${result}}","${${standard}}"))", {R("^-1$", "${error}")})}),
      Make(kFirmware, "953e9d96-46d7-4f7d-93c1-da4d3f649999", "注册基础信息",
           {Mesg(), Text("kind", "类型"), Wait()}, {Fab("register ${kind}")}),
      Make(kFirmware, "fad3ce92-b399-49f9-9eb7-ac4de7dabb6a", "设置波特率",
           {Mesg(), Text("baud", "波特率", "", "460800"), Wait()}, {Fab("logbaud ${baud}")}),
      Make(kFirmware, "0585709a-d5be-4cf2-b15b-f3c68bf13923", "读取BR列表", {Mesg(), Wait()},
           {Fab("brlist")}),
      Read("ec2e9e9c-acfd-4850-8665-acbfd2186532", "读取速率自适应配置", "rateadap",
           {{"_rate_adap_enable", "rate_adap_enable"}, {"_min_rate", "min_rate"}},
           "速率自适应配置异常"),
      Read("91b9f303-4786-43a1-8675-5495969d5035", "读取功率自适应配置", "poweradap",
           {{"_power_adap_enable", "power_adap_enable"}, {"_max_power", "max_power"}},
           "功率自适应配置异常"),
      Read("ad9c121d-2ad9-41fe-a9b3-8cca3347bcd6", "读取跳频配置", "freqadap",
           {{"_freq_enable", "freq_enable"}}, "跳频配置异常"),
      Read("c5b8c70f-1fbc-4181-8e8c-6d86a6111463", "读取通用参数集", "frame",
           {{"_enable_flash_param", "enable_flash_param"},
            {"_role", "role"},
            {"_frame_id", "frame_id"}},
           "通用参数集异常"),
      Read("0617b72c-a8be-488e-9c09-26185addcefa", "读取上行帧格式", "ul_ds",
           {{"_bw", "bw"}, {"_mcs", "mcs"}, {"_freq_idx", "freq_idx"}, {"_ul_ds_power", "power"}},
           "上行帧格式异常"),
  };
}

}  // namespace mfg
