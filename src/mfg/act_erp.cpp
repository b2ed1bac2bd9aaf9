// 生产流程: production records the jig asks the service (and through it the ERP) for.
#include "mfg/actions_builtin.h"

namespace mfg {

using namespace def;

std::vector<Action> ErpActions() {
  constexpr std::uint8_t kErp = 3;
  // These three fields hold the name of a parameter, not a serial number. With the default,
  // `${${device}}` first becomes `${device_sn}` and then that parameter's value.
  const Field device = Text("device", "整机序列号参量", "保存整机序列号的参量", "device_sn");
  const Field board = Text("board", "主板序列号参量", "保存主板序列号的参量", "board_sn");
  const Field sn = Text("sn", "序列号参量", "保存序列号的参量", "device_sn");

  // The choice is stored as `_plan_id`, which the get_sn step reads, so this step must come first
  // in its action. Its fixed message is not the placeholder, so Make leaves it alone.
  Step plans = With(Ask({In("_plan_id", "", "1")}, {Next()}), "请选择生产计划");
  plans.adapt = R"(get_plans("${pl_model}"))";
  Step verify = Jig("verifysn ${board_sn} ${device_sn}");
  // The action has no form fields, so Make would empty a `${wait}` here; a literal wait stays.
  verify.wait = "20";
  // 200 matches a rule without message or tag; the other three results each have their own
  // message.
  verify.rules = {R("^200$", ""), R("^404$", "整机或部件的SN在ERP系统中不存在"),
                  R("^409$", "整机或部件的SN与ERP系统中绑定不一致"),
                  R("^417$", "整机或部件正在维修或已经报废")};

  // Some steps rely on parameters set elsewhere: `bind` reads `_cpuid`, which the device
  // catalogue's CPUID action stores. For flowchk, the chosen kind is itself a parameter name, so
  // `${${kind}}` yields the matching serial number.
  return {
      Make(kErp, "829d5f04-2b99-478d-b200-d2a3f6af7696", "检查主板与整机是否兼容", {Mesg()},
           {Jig("is_compatible ${board_sn} ${device_sn_i}")}),
      Make(kErp, "aa579fe6-8ad5-45e8-81a1-162f6a71f6a8", "录入序列号", {Mesg(), device},
           {Jig("reg_sn ${${device}}")}),
      Make(kErp, "44052990-8a45-4776-b8c4-42dcc327f120", "设备入库", {Mesg(), device, board},
           {Jig("assemble ${${board}} ${${device}}")}),
      Make(kErp, "9415f62b-6bdc-4007-bf81-143765645ca3", "获取efuse客户信息", {sn},
           {Jig("get_cust ${order_no} ${${sn}}", {"cust_id"})}),
      Make(kErp, "e39ee19d-88ba-4a0f-a097-2ce64051c13e", "上报efuse客户信息", {sn},
           {Jig("put_cust ${order_no} ${${sn}}")}),
      Make(kErp, "9cd1abd0-e93c-4e5d-aea8-7f9f2b1d8f4d", "自动获取序列号", {Mesg(), Key()},
           {plans, With(Jig("get_sn ${_plan_id}", {"${key}"}), "获取序列号")}),
      Make(kErp, "47f32e4f-a1b4-437b-9e31-14444e1bf767", "上报生产完成标记", {Mesg(), Key()},
           {Jig("complete ${${key}}")}),
      Make(kErp, "43e31e90-1c33-48c6-b97c-5d3a9f243395", "注册出厂记录", {Mesg(), Key()},
           {Jig("reg_fc ${${key}}")}),
      Make(kErp, "b7cfea1c-9880-4237-b905-43c34f0339ca",
           "检查ERP系统中主板与整机的序列号绑定是否一致", {}, {verify}),
      Make(kErp, "d995dc85-e441-40f7-850d-40316e2f8fdb", "检查工位完整性",
           {Mesg(),
            Select("kind", "序列号类型", {{"device_sn", "整机序列号"}, {"board_sn", "主板序列号"}}),
            Text("expr", "工位表达式"), Wait()},
           {Jig("flowchk ${${kind}} ${expr}")}),
      Make(kErp, "09232389-aabf-4083-b0e3-faf74a3d4adf", "绑定主板与CPUID", {Mesg()},
           {Jig("bind ${_cpuid} ${board_sn}")}),
      Make(kErp, "36575751-c76d-486d-9380-9dea7a421ef2", "质检", {Mesg(), Key()},
           {Jig("qcresult", {"${key}"})}),
  };
}

}  // namespace mfg
