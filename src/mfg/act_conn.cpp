// 网络操作: network checks and firmware information from the network.
#include "mfg/actions_builtin.h"

namespace mfg {

using namespace def;

namespace {

// The form holds names of parameters, not firmware data. Each default is the field's own id, so an
// untouched form stores the results under fw_type, fw_md5, fw_url and fw_ver.
std::vector<Field> FirmwareKeys() {
  return {Text("fw_type", "固件类型参量", "", "fw_type"),
          Text("fw_md5", "固件MD5参量", "", "fw_md5"), Text("fw_url", "固件地址参量", "", "fw_url"),
          Text("fw_ver", "固件版本参量", "", "fw_ver")};
}

// Appends the shared fields after an action's own ones; each Field becomes a ConfItem as it is
// inserted.
std::vector<ConfItem> Plus(std::vector<ConfItem> head, const std::vector<Field>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

std::vector<Action> ConnActions() {
  constexpr std::uint8_t kConn = 5;
  // Each entry refers to a field id from FirmwareKeys, so an id renamed there must change here
  // too.
  const std::vector<std::string> fw_keys = {"${fw_type}", "${fw_md5}", "${fw_url}", "${fw_ver}"};
  // In `${${sn}}` the inner part gives the name typed in the form, device_sn by default, and the
  // outer part the value under that name. PING has no wait field, so Make empties its step's wait;
  // its timeout travels inside the command.
  return {
      Make(kConn, "99175f65-0fc2-488f-914c-46d7b2362c09", "iperf检测",
           {Mesg(), Text("addr", "脚本目录", "ssh.sh 与 read.sh 所在的目录"), Wait()},
           {Run("${addr}/ssh.sh"), Run("${addr}/read.sh")}),
      Make(kConn, "11ddc252-32ab-450d-9c83-0400b13114bf", "获取固件参数配置项的值",
           {Mesg(), Text("key", "配置项名称"),
            Text("sn", "序列号参量", "保存序列号的参量", "device_sn"),
            Text("result", "结果参量", "请命名数据保存的参量")},
           {Jig("get_fc_cfg ${${sn}} ${key}", {"${result}"})}),
      // The default address is a site setting, so none is given here.
      Make(kConn, "0556ef5f-1ccb-4425-988c-0477ec52a7f7", "PING",
           {Mesg(), Text("addr", "IP地址", "请输入IP地址"), Text("count", "PING次数", "", "4"),
            Text("timeout", "超时（秒）", "", "5"), Text("retry", "重试次数", "", "3")},
           {Jig("ping ${addr} ${count} ${timeout}")}),
      Make(kConn, "664d869c-f18a-4e8a-bb6d-91945d433f3f", "获取固件信息",
           Plus({Mesg(), Text("addr", "固件服务地址"), Text("args", "参数")}, FirmwareKeys()),
           {Jig("getfw ${addr} ${args}", fw_keys)}),
      Make(kConn, "317a5d98-9e50-4c0d-9dc9-0025bb8aae24", "获取固件信息（B网）",
           Plus({Mesg(), Text("kind", "类型")}, FirmwareKeys()),
           {Jig("checkver ${kind} ${board_sn} ${ap_fwver} ${mcu_fwver}", fw_keys)}),
  };
}

}  // namespace mfg
