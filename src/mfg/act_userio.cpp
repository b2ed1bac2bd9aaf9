// 用户操作: what the operator enters, picks or confirms.
#include "mfg/actions_builtin.h"

namespace mfg {

using namespace def;

// Builds the pieces that several actions share first, then lists the actions in the order the
// catalogue will keep. Form ids are written without the leading "_" because registration adds it,
// and the templates name settings without it as well.
std::vector<Action> UserIoActions() {
  constexpr std::uint8_t kUser = 2;
  const Field check =
      Select("check", "参量类型", {{"chkstr", "字符串"}, {"chkint", "整数"}, {"chknum", "浮点数"}});
  const Field mode = Select("mode", "选项规则", {{"1", "单选"}, {"2", "多选"}}, "1");
  const FieldGroup opts{"opts", "选项", false, {{Text("id", "ID"), Text("name", "显示文字")}}};

  Step select_static = Ask({In("${key}", "", "${mode}")}, {Next()});
  // The copy is taken before adapt is set, so only the dynamic variant draws on the function call
  // typed into its "opts" setting; the static one gets its options from the binder set below.
  Step select_dynamic = select_static;
  select_dynamic.adapt = "${opts}";
  Step orders = Ask({In("order_no", "", "1")}, {Next()});
  orders.adapt = "get_orders()";
  Choice abort{"abort", "", "${key}", "${abort}", "${abort}"};
  Choice next{"next", "", "${key}", "${next}", "${next}"};
  Choice submit{"done", "", "", "", "确认提交"};

  // A template such as "${${key}}" resolves in two stages: with key set to cur it becomes
  // "${cur}", the result stored under that name. In the current test, an input of 200 against
  // limits 110 and 150 makes the range expression give "false", the rule matches, and its flow
  // "-2" leads from step 2 back to the input at step 0.
  std::vector<Action> out = {
      Make(kUser, "3719ebb7-8342-4b7f-8b48-1a6f3ddd0b73", "等待用户操作", {Mesg()},
           {Ask({}, {Next()})}, true),
      Make(kUser, "8fddea36-9754-45f1-99b9-8583efc25c6e", "扫码输入序列号",
           {Mesg("请扫码输入设备序列号"),
            Key("请命名数据保存的参量，产品序列号请使用device_sn_i，主板序列号请使用board_sn_i")},
           {Ask({In("${key}", "扫码输入序列号")}, {Next()}),
            With(Chk(R"(check_sn("${${key}}"))", {R(R"(\S+)", "序列号格式不正确", "-1")}),
                 "校验序列号"),
            With(Chk(R"(has_prefix("${pl_model}","${${key}}"))",
                     {R("false", "序列号不适配当前剧本", "-2")}),
                 "校验序列号是否适配当前剧本")}),
      Make(kUser, "7de59448-10d8-400e-b793-56f5dfd39614", "请用户输入数据", {Mesg(), Key(), check},
           {Ask({In("${key}")}, {Next()}),
            With(Chk(R"(${check}("${${key}}"))", {R("^false$", "输入的格式不正确", "-1")}),
                 "确认[${key}]格式正确")},
           true),
      Make(kUser, "3134c7de-406c-4a11-971e-256806fa2bf5", "请用户选择（静态）",
           {Mesg(), Key(), mode, opts}, {select_static}),
      Make(kUser, "9fe54dc4-c3c5-4990-8cd2-32726f0a71aa", "请用户选择（动态）",
           {Mesg(), Key(), mode,
            Text("opts", "选项来源", "提供选项的函数调用，如 get_plans(\"${pl_model}\")")},
           {select_dynamic}),
      Make(kUser, "45a693ed-78eb-4bd3-a523-3c704ae7e6ce", "请用户确认结果",
           {Mesg(), Key(), Text("abort", "否定选项", "", "不通过"),
            Text("next", "肯定选项", "", "通过")},
           {Ask({}, {abort, next})}),
      Make(kUser, "6fd0de49-e80a-4583-acf7-8dbf6d7603a6", "剧本执行完毕提交结果", {Mesg()},
           {Ask({}, {submit})}),
      Make(kUser, "9e54296c-0c15-4f91-88c8-9efb1eca3184", "电流测试",
           {Mesg(), Key(), Text("min", "最小值", "", "110"), Text("max", "最大值", "", "150")},
           {Ask({In("${key}")}, {Next()}),
            With(Chk(R"(chknum("${${key}}"))", {R("^false$", "输入的格式不正确", "-1")}),
                 "确认[${key}]格式正确"),
            Chk(R"(${${key}}<${min} || ${${key}}>${max} ? "false":"")",
                {R("^false$", "电流值不在正常范围内", "-2")})},
           true),
      Make(kUser, "dc1f4b7c-3be5-4133-b1ed-7c1fb30091cc", "获取发货单列表", {Mesg()}, {orders}),
  };
  ById(out, "8fddea36-9754-45f1-99b9-8583efc25c6e").caps.Set({"扫码枪"});
  // OptionBinder writes to the first input of the first step, so this action must keep an ask step
  // with an input at index 0.
  ById(out, "3134c7de-406c-4a11-971e-256806fa2bf5").bind = OptionBinder();
  return out;
}

}  // namespace mfg
