// 设备操作: commands to the device under test (factory side) and to the jig's instruments.
#include "mfg/actions_builtin.h"

namespace mfg {

using namespace def;

namespace {

// Helpers for fields that recur in many forms. Their ids are used as placeholders in the steps
// below, so renaming one means changing each step that refers to it.
Field Kind() { return Text("kind", "类型"); }
// Holds a parameter's name. Reading a serial number stores it under the key `${name}`; writing one
// takes the value back with `${${name}}`.
Field Name() { return Text("name", "参量名称", "保存或读取数据的参量"); }
Field Freq() { return Text("freq", "频点参量", "保存频点的参量"); }
// One level deeper than Name: if replace holds "p", p holds "q" and q holds "17", then
// `${${${replace}}}` gives 17. With one level less, the command would receive the name "q".
Field Replace() { return Text("replace", "替换参量", "其值为另一参量名的参量"); }
// A literal value, so the commands use it with a single `${power}`.
Field Power() { return Text("power", "功率"); }
// Min and Max name the parameters that hold the limits, so the checks read them as `${${min}}` and
// `${${max}}`. A number typed here would be looked up as a name.
Field Min(std::string value = "") { return Text("min", "最小值参量", "", std::move(value)); }
Field Max(std::string value = "") { return Text("max", "最大值参量", "", std::move(value)); }

// Sets a wait of the step's own, such as "10". Make touches only the exact text `${wait}`, so the
// literal holds whatever the form says.
Step Waiting(Step s, std::string mesg, std::string wait) {
  s.mesg = std::move(mesg);
  s.wait = std::move(wait);
  return s;
}

// Marks a step as a jump target. The tag must be spelled exactly as in the rule that jumps to it.
Step Tagged(Step s, std::string tag) {
  s.tag = std::move(tag);
  return s;
}

}  // namespace

// Longer step lists are built first and then placed in the catalogue. Two kinds of placeholder run
// through them: `${x}` inserts what the form holds, while `${${x}}` takes that as a parameter's
// name and inserts the parameter's value. The field's hint tells which kind a form expects, so
// changing a field from one to the other means changing its steps as well.
std::vector<Action> PropActions() {
  constexpr std::uint8_t kProp = 4;

  // SNR is tested first, and RSSI only if SNR is high enough. With the default minimum of 19, an
  // SNR of 12 gives "-1" and 19 itself passes; then a non-empty result from `between` gives "-2".
  // The two codes select different messages, but both rules carry the same tag "-1", which is a
  // jump tag and not the result code.
  Step rssi_check = Chk(
      R"(${${snr}}<${min_snr}? "-1": (between("${${rssi}}","${${min}}","${${max}}")!=""? "-2":""))",
      {R("^-1$", "频点${${freq}}的SNR必须大于等于${min_snr}", "-1"),
       R("^-2$", "频点${${freq}}的RSSI必须在${${min}}~${${max}}之间", "-1")});
  // One reading beyond its limit is enough for "false"; a reading equal to its limit passes. Only
  // the first has a lower limit as well: the defaults 5749989000 and 5750011000 allow 11000 either
  // side of 5750000000. The others have just a maximum, so with -85 a reading of -90 passes and
  // -80 fails.
  Step phase_check = Chk(
      R"(${${key1}} > ${max1} || ${${key1}} < ${min1} || ${${key2}} > ${max2} || ${${key3}} > ${max3} || ${${key4}} > ${max4} ? "false":"")",
      {R("false", "频偏相噪异常", "-1")});
  // The order matters: the channel is selected, bypass is switched on with 1, the reading is taken
  // and checked, and bypass is switched off with 0. The result names contain channel and
  // frequency, so readings of A and B do not overwrite each other. The check needs an RSSI
  // measured before, whose name is in `rssi`: against -60, a bypass reading of -45 is 15 higher
  // and passes, while -55 is only 5 higher and fails. Here `freq` is the frequency itself, not a
  // parameter's name.
  const std::vector<Step> bypass = {
      With(Chk(""), "${mesg}"),
      Waiting(Fab("channel ${channel}"), "切换到${channel}路", "10"),
      Waiting(Fab("bypass ${channel} ${kind} 1"), "打开${channel}路bypass", "10"),
      With(Fab("measure rssi${channel} ${freq}",
               {"bp_rssi${channel}_${freq}", "bp_snr${channel}_${freq}"}),
           "测试频点[${freq}]的RSSI"),
      With(Chk(R"(${bp_rssi${channel}_${freq}}-${${rssi}}<10?"-1":"")",
               {R("^-1$", "${channel}路bypass测试不通过", "-1")}),
           "检查${channel}路RSSI是否正确"),
      Waiting(Fab("bypass ${channel} ${kind} 0"), "关闭${channel}路bypass", "10"),
  };
  // If the first check gives "true", its rule jumps to the tagged empty step at the end, past
  // download and upgrade. Otherwise the file's details are fetched, the upgrade runs and the
  // version is read again for the last comparison. Names are built from the chosen kind: for "rom"
  // the keys are rom_md5 and rom_url, and `${${kind}_md5}` becomes `${rom_md5}`. Keys,
  // placeholders and tag must therefore keep the same pattern.
  const std::vector<Step> set_version = {
      Chk(R"(match("rom:${ap_fwver}","${${key}}"))", {R("^true$", "", "_${kind}_upgrade_done")}),
      With(Jig("getupgrade ${kind} ${${key}} ${board_sn}", {"${kind}_md5", "${kind}_url"}),
           "获取更新文件"),
      With(Fab("upgrade ${kind} ${${kind}_md5} ${${kind}_url}"), "升级固件"),
      With(Fab("p:ap_fwver", {"${kind}_new_ver"}), "检测固件升级是否完成"),
      Chk(R"(compare_str("${${kind}_ver}", "${${kind}_new_ver}"))", {R("^-1$", "固件升级失败")}),
      Tagged(Chk(""), "_${kind}_upgrade_done"),
  };
  // The device's version is stored as n_mcu_fwver and the service's as t_mcu_fwver, so neither
  // replaces the other. The getfw step must precede the upgrade, which takes its type, MD5 and
  // address from the stored reply. The first step has its own wait of 10; getfw and the upgrade
  // use the form's.
  const std::vector<Step> get_firmware = {
      Waiting(Fab("p:mcu_fwver", {"n_mcu_fwver"}), "${mesg}", "10"),
      Jig("getfw ${addr} ${args}", {"fw_type", "md5", "url", "t_mcu_fwver"}),
      Chk(R"(compare_str("${n_mcu_fwver}","${t_mcu_fwver}"))", {R("^-1$", "", "_fw_upgrade_done")}),
      Fab("upgrade ${fw_type} ${md5} ${url}"),
      Tagged(Chk(""), "_fw_upgrade_done"),
  };

  // A final `true` sets the action's loop flag. Actions without a message field show their name
  // instead, because Make replaces the placeholder. Some entries feed others: `cpuid` stores
  // `_cpuid` for the ERP catalogue's bind action, and `register productid` needs the `cust_id`
  // that its get_cust action stores, so a playbook must run them in that order. The TSSI actions
  // differ in where the last argument comes from: either the literal `${power}` or a value reached
  // through `replace`.
  std::vector<Action> out = {
      Make(kProp, "9c535090-e907-40dc-a221-4fb26ff6064f", "连接目标设备（自动）",
           {Mesg(), Select("param", "通信方式", {{" ", "自动"}, {"0", "串口"}, {"1", "网口"}}, " "),
            Wait("20")},
           {Fab("check target ${param}")}),
      Make(kProp, "d8e02472-cfcd-4da5-a991-4bb450b166fb", "连接目标设备（指定IP）",
           {Text("addr", "设备IP地址", "请输入设备的IP地址"), Wait("20")}, {Fab("add ${addr}")}),
      Make(kProp, "cc3fc72d-1fac-48f8-917f-a3197677bba5", "获取属性",
           {Mesg(), Text("prop", "属性名称")}, {Fab("p:${prop}", {"${prop}"})}),
      Make(kProp, "539f8e8d-603c-49b9-b0de-3e771424c9b9", "读取序列号",
           {Mesg(), Kind(), Name(), Wait()}, {Fab("getsn ${kind}", {"${name}"})}),
      Make(kProp, "28c4b87f-7c27-46c3-a685-4736f98fb71c", "写入序列号",
           {Mesg(), Kind(), Name(), Wait()}, {Fab("register ${kind} ${${name}}")}),
      Make(kProp, "6aad26d3-8fbc-4fe9-a24c-5d482fdbcc1c", "设置功率功耗",
           {Text("prop", "功率功耗参数"), Wait()}, {Fab("setprop ${prop}")}),
      Make(kProp, "bf97d0c4-d258-4a41-834c-e588442d07bf", "清除数据", {Mesg(), Wait()},
           {Fab("clean")}),
      Make(kProp, "83c08c31-7733-49e9-9ac1-972eb5e9e6c4", "读取CPUID", {Wait()},
           {Fab("cpuid", {"_cpuid"})}),
      Make(kProp, "ff48d38e-2664-4723-9e56-0c99b358ed18", "读取RX数据", {Wait()},
           {Fab("load rssi ${outdir}/rssi")}),
      Make(kProp, "6080bfbd-ba67-46bd-b32d-4f225a5352cc", "读取TX数据", {Wait()},
           {Fab("load tssi_200m_2tx ${outdir}/tssi_200m_2tx")}),
      Make(kProp, "3b51366b-3563-42e1-86a2-cd561a22628b", "AP控制LED颜色",
           {Mesg(), Text("param", "LED颜色"), Wait()}, {Fab("led ${param}")}),
      Make(kProp, "88228231-3120-406f-9f0c-355539c9e521", "初始化FAB引擎", {Wait()},
           {Fab("prepare")}),
      Make(kProp, "080366f2-8848-4314-9b24-d47203f51824", "整机系列号清除（若有）", {Wait()},
           {Fab("cleardevicesn")}),
      Make(kProp, "aa7eec86-4d43-46f2-93a4-5534adb2ed19", "等待进行自检", {Mesg(), Wait()},
           {Fab("test button")}),
      Make(kProp, "764641dd-c643-4efd-a8b7-2b03fd8a1856", "重启设备",
           {Mesg(), Text("cmd", "重启命令"), Wait()}, {Fab("${cmd}")}),
      Make(kProp, "c2262690-63df-47fe-8d8d-53d92e9c1af4", "射频发谱", {Mesg(), Wait()},
           {Fab("start aging")}),
      Make(kProp, "5327692f-528c-4086-a3b9-c267fb831c28", "测试频点的RSSI",
           {Mesg(), Kind(), Freq(), Min(), Max(), Text("rssi", "RSSI参量"), Text("snr", "SNR参量"),
            Text("min_snr", "最小SNR", "", "19"), Wait()},
           {Fab("measure ${kind} ${${freq}}", {"${rssi}", "${snr}"}), rssi_check}, true),
      Make(kProp, "f9ab94c2-2674-4b43-b415-0379bbcabbde", "测试相噪、频偏",
           {Text("key1", "参量1", "", "tone1"), Text("max1", "参量1最大值", "", "5750011000"),
            Text("min1", "参量1最小值", "", "5749989000"), Text("key2", "参量2", "", "tone2"),
            Text("max2", "参量2最大值", "", "-85"), Text("key3", "参量3", "", "tone3"),
            Text("max3", "参量3最大值", "", "-80"), Text("key4", "参量4", "", "tone4"),
            Text("max4", "参量4最大值", "", "-105"), Wait()},
           {Fab("measure phaseNoise", {"${key1}", "${key2}", "${key3}", "${key4}"}), phase_check}),
      Make(kProp, "639e0c50-3a29-48c6-9a84-ba97eefe6fd6", "将射频校准文件写入设备",
           {Kind(), Wait()}, {Fab("save ${outdir}/${kind}")}),
      Make(kProp, "e6df8bb2-f2f0-4187-9f3d-bc91f51752db", "测试频点A路的TSSI",
           {Mesg(), Kind(), Name(), Power(), Key(), Wait()},
           {Fab("measure ${kind} ${${name}} ${power}", {"${key}"})}, true),
      Make(kProp, "f80a2434-f623-4137-a6ee-abef7604a684", "Vorel测试频点B路的TSSI",
           {Mesg(), Kind(), Name(), Power(), Key(), Wait()},
           {Fab("measure ${kind} ${${name}} ${power}", {"${key}"})}, true),
      Make(kProp, "f62f8b35-917d-4d4c-a20b-d30e5b24424c", "测试频点B路的TSSI",
           {Mesg(), Kind(), Name(), Replace(), Key(), Wait()},
           {Fab("measure ${kind} ${${name}} ${${${replace}}}", {"${key}"})}, true),
      Make(kProp, "28ddc36b-0c27-40fe-ab01-5cd53378b8bd", "Vorel测试频点A路的TSSI",
           {Mesg(), Kind(), Name(), Replace(), Key(), Wait()},
           {Fab("measure ${kind} ${${name}} ${${${replace}}}", {"${key}"})}, true),
      Make(kProp, "da51e811-9c62-438b-8d57-d7d32b40ee90", "组网测试", {Mesg(), Wait()},
           {Fab("test mesh")}),
      Make(kProp, "825750a4-079d-4dca-8495-c1af288aaaf9", "网口测试", {Mesg(), Wait()},
           {Fab("netport")}),
      Make(kProp, "655e07d3-5e25-4d63-93f1-e234aebdef4d", "读取efuse客户信息", {Mesg()},
           {Fab("productid")}),
      Make(kProp, "4d96069e-0837-46ab-baab-5bef3253009b", "写入efuse客户信息", {Mesg()},
           {Fab("register productid ${cust_id}")}),
      Make(kProp, "874f4bc5-a8d2-4e63-a5a5-678af3063fd7", "GPIO测试", {Mesg(), Wait()},
           {Fab("gpio")}),
      Make(kProp, "91f2ae62-54cc-4af0-93a4-d1834f9c4bec", "频谱仪控制", {Mesg(), Kind(), Wait()},
           {Fab("extopen ${kind}")}),
      Make(kProp, "e8a719f8-e2bf-4579-a44d-b85a709fcc70", "选择测试A/B路",
           {Mesg(), Select("kind", "通道", {{"A", "A路"}, {"B", "B路"}}, "A"), Wait()},
           {Fab("channel ${kind}")}),
      Make(kProp, "c9958ca5-02fa-4ae5-9500-3db440ed2e7d", "bypass接收测试",
           {Mesg(), Kind(), Select("channel", "通道", {{"A", "A路"}, {"B", "B路"}}, "A"),
            Text("freq", "频点"), Text("rssi", "RSSI参量"), Text("snr", "SNR参量"), Wait()},
           bypass),
      Make(kProp, "f251c2af-a1b3-460c-bf0d-d7cd8865df2b", "注册节点模式", {Mesg(), Kind(), Wait()},
           {Fab("register common ${kind}")}),
      Make(kProp, "685584a0-6c9a-4d62-8960-a3339adcf4e7", "检查频点A路的TSSI是否正常",
           {Mesg(), Freq(), Replace(), Text("channel", "通道"), Wait()},
           {Fab("measure ${channel} ${${freq}} ${${${replace}}}")}, true),
      Make(kProp, "f31b8820-afb3-40b6-a7a0-8b532eccd7c1", "升级固件",
           {Mesg(), Text("fw_type", "固件类型参量", "", "fw_type"),
            Text("fw_md5", "固件MD5参量", "", "fw_md5"),
            Text("fw_url", "固件地址参量", "", "fw_url"), Wait()},
           {Fab("upgrade ${${fw_type}} ${${fw_md5}} ${${fw_url}}")}),
      Make(kProp, "9f07be93-76d4-4c4f-8bad-e13a7fc95e71", "测试频点的灵敏度",
           {Mesg(), Kind(), Freq(), Min(), Max(), Key(), Wait()},
           {Fab("measure ${kind} ${${freq}}", {"${key}"}),
            Chk(R"(between("${${key}}","${${min}}","${${max}}"))",
                {R("^false$", "频点${${freq}}的灵敏度必须在${${min}}~${${max}}之间", "-1")})},
           true),
      Make(kProp, "6d4313ec-683a-4bf8-bc24-4029a3593873",
           "LED灯检测(下发检测指令，结果需要人工观察)", {Mesg(), Wait()}, {Fab("led")}),
      Make(kProp, "03088967-eb2e-4ed1-a74e-097e7af2ee95", "使用蓝牙读取设备信息", {Mesg(), Wait()},
           {Jig("btscan ${device_sn} wait=${wait} rssi=1")}),
      Make(kProp, "959570be-496d-4f3d-a02c-2b60d025e968", "生成射频校准文件", {Kind(), Wait()},
           {Jig("${kind}")}),
      Make(kProp, "cb96e5cb-692a-4400-ae64-33734ef96f37", "读取频点A路的TSSI",
           {Mesg(), Name(), Key(), Wait()}, {Jig("measure ${${name}}", {"${key}"})}, true),
      Make(kProp, "18ea418c-f131-49c4-af44-8df22e2cc1f8", "下载引导程序", {}, {Jig("dllic")}),
      Make(kProp, "b31e85fa-f153-4294-89ae-63a550a9ec2d", "CPU密钥烧写", {}, {Jig("putkey")}),
      Make(kProp, "0492305a-b522-4175-ab59-dc0e17676d1b", "设置固件版本",
           {Mesg(), Select("kind", "固件类型", {{"rom", "ROM"}, {"mcu", "MCU"}}, "rom"), Key(),
            Wait()},
           set_version),
      Make(kProp, "d476127c-1241-4627-86ef-06f97aaff326", "获取固件",
           {Mesg(), Text("addr", "固件服务地址"), Text("args", "参数"), Wait()}, get_firmware),
  };
  // The Bluetooth scan is the one entry here that is given a capability. Make has no parameter for
  // it, so it is set on the finished entry, before the vector is returned; an id that matches no
  // entry would raise an error.
  ById(out, "03088967-eb2e-4ed1-a74e-097e7af2ee95").caps.Set({"蓝牙"});
  return out;
}

}  // namespace mfg
