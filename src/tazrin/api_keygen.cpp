// /api/keygen: a jig fetches the key material of a CPU (registering the CPU on first use)
// and confirms that it wrote it.
#include <nlohmann/json.hpp>

#include "erp/erp.h"
#include "tazrin/haux.h"
#include "tazrin/keys.h"
#include "tazrin/runtime.h"
#include "tazrin/stock.h"
#include "zel/api.h"

namespace tazrin {
namespace {

// The jig named by `jid`, which the ERP must know; a reply when it does not.
std::optional<zel::Reply> CheckJig(const zel::Args& args) {
  const std::string jid = zel::Get<std::string>(args, "jid");
  std::optional<erp::JigConfig> jig = erp::LoadJig(jid);
  if (!jig) return zel::Reply(404).WithHelpf("治具'%s'不存在", jid);
  act::Assert(jig->Validate());
  return std::nullopt;
}

zel::ActionResult Get(zel::Args& args, http::ResponseWriter&, http::Request&) {
  if (std::optional<zel::Reply> refused = CheckJig(args)) return *refused;
  std::string key;
  act::Assert(IssueCpuKey(*Rt().db, zel::Get<std::string>(args, "cpuid"),
                          std::chrono::system_clock::now(), &key));
  return zel::Reply(200).WithData(nlohmann::json{{"key", key}});
}

zel::ActionResult Confirm(zel::Args& args, http::ResponseWriter&, http::Request&) {
  if (std::optional<zel::Reply> refused = CheckJig(args)) return *refused;
  const std::string cpuid = zel::Get<std::string>(args, "cpuid");
  if (act::Error err = ConfirmCPU(*Rt().db, cpuid, std::chrono::system_clock::now())) {
    if (IsNotFound(err)) return zel::Reply(404).WithHelpf("%s", "CPU-ID '" + cpuid + "'不存在");
    return zel::Reply(500).WithHelpf("%s", err.Text());
  }
  return zel::Reply(200).WithHelpf("写入成功");
}

zel::Handler Declare(std::string verb, std::string help) {
  zel::Handler h(std::move(verb));
  h.WithHelp(std::move(help))
      .WithParams(TokenParam(), zel::NewParam<std::string>("cpuid").IsRequired().WithHelp("CPU-ID"),
                  zel::NewParam<std::string>("jid").IsRequired().WithHelp("治具标识"));
  return h;
}

const bool kRegistered = [] {
  zel::Register(zel::New("/api/keygen")
                    ->WithHandlers(
                        Declare("GET", "获取CPU密钥").WithActions({CheckToken(Role()), Get}),
                        Declare("POST", "写入CPU密钥").WithActions({CheckToken(Role()), Confirm})));
  return true;
}();

}  // namespace
}  // namespace tazrin
