// 剧本控制: checks, branches and the playbook's own settings.
#include "mfg/actions_builtin.h"

namespace mfg {

using namespace def;

std::vector<Action> LogicActions() {
  constexpr std::uint8_t kLogic = 1;
  Field ident = Text("ident", "主键属性名称");
  // One to 32 characters, beginning with a lower-case letter: "sn_1" passes, "1sn" does not.
  ident.regex = "^[a-z][a-z0-9_]{0,31}$";
  Field port = Text("port", "FAB服务端口号");
  port.regex = R"(^\d{2,6}$)";
  port.blank = true;
  // Each row has a pattern, a message and a tag, the same three parts that R takes for a fixed
  // rule. The "mesg" inside is not the action's own message field.
  FieldGroup branches{"branches",
                      "分支",
                      false,
                      {{Text("case", "匹配规则", "正则表达式"), Text("mesg", "提示信息"),
                        Text("tag", "跳转标签")}}};

  std::vector<Action> out = {
      Make(kLogic, "d9e2eae8-8b8a-462e-95d0-a6f42651a58a", "状态检查",
           {Mesg(), Text("check", "检查表达式", "结果为空表示通过")}, {Chk("${check}")}),
      Make(kLogic, "dd16c64a-f769-4ced-977a-6043a76deeb0", "符合条件跳转",
           {Mesg(), Text("expr", "条件表达式"), branches}, {Chk("${expr}")}),
      Make(kLogic, "a0906a3c-336b-4ceb-9412-21c70597e682", "设置剧本参数", {ident, port}, {}),
      Make(kLogic, "4e08a074-ad59-4b5c-8a2a-855b5b8caf5c", "设置fabeng",
           {Mesg(), Text("port", "端口号", "请输入fabeng的端口号", "6060")}, {Jig("fab ${port}")}),
  };
  // Make has no parameter for a binder, so it is set afterwards. The id must equal the one in the
  // list above, or ById raises an error.
  ById(out, "dd16c64a-f769-4ced-977a-6043a76deeb0").bind = BranchBinder();
  return out;
}

}  // namespace mfg
