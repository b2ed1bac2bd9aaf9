// /api/keygen: a jig fetches the key material of a CPU (registering the CPU on first use)
// and confirms that it wrote it.
#include <nlohmann/json.hpp>

#include "erp/erp.h"
#include "ident/haux.h"
#include "keystore/api.h"
#include "keystore/keys.h"
#include "keystore/stock.h"
#include "zel/api.h"

namespace keystore::api {
namespace {

// The jig named by `jid`, which the ERP must know; a reply when it does not.
std::optional<zel::Reply> CheckJig(const zel::Args& args) {
  // Both handlers call this before they touch the store. An empty optional means the jig is
  // accepted and the handler goes on; a filled one is the reply to send.
  const std::string jid = zel::Get<std::string>(args, "jid");
  std::optional<erp::JigConfig> jig = erp::LoadJig(jid);
  if (!jig) return zel::Reply(404).WithHelpf("治具'%s'不存在", jid);
  // A jig that is known but fails validation is not answered with a 404; its error goes to
  // act::Assert.
  act::Assert(jig->Validate());
  return std::nullopt;
}

}  // namespace

zel::ActionResult GetKeygen(const Deps& deps, zel::Args& args) {
  // Must stay ahead of IssueCpuKey, so that a request from an unknown jig registers no CPU.
  if (std::optional<zel::Reply> refused = CheckJig(args)) return *refused;
  std::string key;
  if (act::Error err = IssueCpuKey(*deps.db, deps.seal_key, zel::Get<std::string>(args, "cpuid"),
                                   deps.now(), &key)) {
    return zel::ReplyFor(err);
  }
  return zel::Reply(200).WithData(nlohmann::json{{"key", key}});
}

zel::ActionResult PostKeygen(const Deps& deps, zel::Args& args) {
  if (std::optional<zel::Reply> refused = CheckJig(args)) return *refused;
  const std::string cpuid = zel::Get<std::string>(args, "cpuid");
  // The time comes from `deps`, as in GetKeygen, so both steps use the same clock.
  if (act::Error err = ConfirmCPU(*deps.db, cpuid, deps.now())) {
    // A CPU that is not found gets its own 404 text; any other error is answered with a 500
    // carrying the error's text.
    if (IsNotFound(err)) return zel::Reply(404).WithHelpf("%s", "CPU-ID '" + cpuid + "'不存在");
    return zel::Reply(500).WithHelpf("%s", err.Text());
  }
  return zel::Reply(200).WithHelpf("写入成功");
}

namespace {

// Builds the part both verbs share, so GET and POST require the same `cpuid` and `jid`; the caller
// still has to attach the actions.
zel::Handler Declare(std::string verb, std::string help) {
  zel::Handler h(std::move(verb));
  h.WithHelp(std::move(help))
      .WithParams(ident::TokenParam(),
                  zel::NewParam<std::string>("cpuid").IsRequired().WithHelp("CPU-ID"),
                  zel::NewParam<std::string>("jid").IsRequired().WithHelp("治具标识"));
  return h;
}

}  // namespace

// The actions hold `deps` by reference, so it must outlive the API. Unlike BindApi, reads are not
// declared NonBlocking here: a GET can write to the store when it registers a CPU.
zel::APIPtr KeygenApi(const Deps& deps) {
  return zel::New("/api/keygen")
      ->WithHandlers(
          Declare("GET", "获取CPU密钥")
              .WithActions({ident::CheckToken(*deps.ident, ident::Role()),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return GetKeygen(deps, args);
                            }}),
          Declare("POST", "写入CPU密钥")
              .WithActions({ident::CheckToken(*deps.ident, ident::Role()),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return PostKeygen(deps, args);
                            }}));
}

}  // namespace keystore::api
