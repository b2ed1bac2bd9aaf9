// GET /api/init: the first administrator, made from the service's own host.
#include <nlohmann/json.hpp>

#include "tazrin/haux.h"
#include "tazrin/user.h"
#include "zel/api.h"
#include "zel/ipnet.h"

namespace tazrin {
namespace {

zel::ActionResult Init(zel::Args& args, http::ResponseWriter&, http::Request&) {
  User user = CreateUser(zel::Get<std::string>(args, "login"), zel::Get<std::string>(args, "name"),
                         kAdministrator);
  // Taken before saving, while it still holds the plain password: the local operator learns
  // it here, once.
  nlohmann::json data = user;
  user.Update();
  return zel::Reply(200).WithData(data);
}

const bool kRegistered = [] {
  zel::Register(
      zel::New("/api/init")
          ->WithHandlers(zel::Handler("GET")
                             .WithHelp("创建管理员用户（仅本地使用）")
                             // An empty range: loopback callers only.
                             .WithAccessControl(std::make_shared<zel::NetRange>(), false)
                             .WithParams(zel::NewParam<std::string>("login").IsRequired().WithHelp(
                                             "登录手机号"),
                                         zel::NewParam<std::string>("name").WithHelp("姓名"))
                             .WithActions({Init})));
  return true;
}();

}  // namespace
}  // namespace tazrin
