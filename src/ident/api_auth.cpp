// GET /api/auth: who a token belongs to, and optionally whether a jig is known.
#include <nlohmann/json.hpp>

#include "erp/erp.h"
#include "ident/api.h"
#include "ident/haux.h"
#include "zel/api.h"

namespace ident::api {

zel::ActionResult GetAuth(zel::Args& args) {
  const User& user = Caller(args);
  nlohmann::json data{{"token", zel::Get<std::string>(args, "t")},
                      {"login", user.Login},
                      {"name", user.Name},
                      {"role", user.Role.Mask()}};
  if (const std::string jid = zel::Get<std::string>(args, "jid"); !jid.empty()) {
    std::optional<erp::JigConfig> jig = erp::LoadJig(jid);
    if (!jig) return zel::Reply(404).WithHelpf("治具'%s'不存在", jid);
    data["jig"] = {{"init", jig->BookCnt > 0}, {"type", jig->BookCnt}};
  }
  return zel::Reply(200).WithData(data);
}

// Whether a GET /api/auth is only a token check and a store read: without `jid` (in the
// query or a body), which makes it ask the ERP.
bool AuthIsLocal(const http::Request& r) {
  if (!zel::IsRead(r) || !r.body.empty()) return false;
  for (const auto& [name, value] : r.query) {
    if (zel::Key(name) == "jid" && !value.empty()) return false;
  }
  return true;
}

zel::APIPtr AuthApi(const Deps& deps) {
  return zel::New("/api/auth")
      ->WithHandlers(
          zel::Handler("GET")
              .WithHelp("验证访问令牌")
              .WithParams(zel::NewParam<std::string>("t").IsRequired().WithHelp("需验证的访问令牌"),
                          zel::NewParam<std::string>("jid").WithHelp("治具ID"))
              .WithActions(
                  {CheckToken(deps, Role()), [](zel::Args& args, http::ResponseWriter&,
                                                http::Request&) { return GetAuth(args); }}))
      ->NonBlocking(AuthIsLocal);
}

}  // namespace ident::api
