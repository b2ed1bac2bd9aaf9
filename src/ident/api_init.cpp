// GET /api/init: the first administrator, made from the service's own host.
#include <nlohmann/json.hpp>

#include "ident/api.h"
#include "ident/haux.h"
#include "ident/user.h"
#include "zel/api.h"
#include "zel/ipnet.h"

namespace ident::api {

zel::ActionResult GetInit(const Deps& deps, zel::Args& args) {
  User user;
  if (act::Error err = CreateUser(zel::Get<std::string>(args, "login"),
                                  zel::Get<std::string>(args, "name"), kAdministrator, &user)) {
    return zel::ReplyFor(err);
  }
  // Taken before saving, while it still holds the plain password: the local operator learns
  // it here, once.
  nlohmann::json data = user;
  user.Update(*deps.db);
  return zel::Reply(200).WithData(data);
}

zel::APIPtr InitApi(const Deps& deps) {
  return zel::New("/api/init")
      ->WithHandlers(
          zel::Handler("GET")
              .WithHelp("创建管理员用户（仅本地使用）")
              // An empty range: loopback callers only.
              .WithAccessControl(std::make_shared<zel::NetRange>(), false)
              .WithParams(zel::NewParam<std::string>("login").IsRequired().WithHelp("登录手机号"),
                          zel::NewParam<std::string>("name").WithHelp("姓名"))
              .WithActions({[&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                return GetInit(deps, args);
              }}));
}

}  // namespace ident::api
