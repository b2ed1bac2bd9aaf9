// POST /api/login: mobile number, password and one-time code give an access token.
#include "http/request.h"
#include "ident/api.h"
#include "ident/haux.h"
#include "zel/api.h"

namespace ident::api {

// Passes the caller's address along with the three credentials and returns the desk's result as it
// is, so the outcome of a login is decided in LoginDesk.
zel::ActionResult PostLogin(LoginDesk& desk, zel::Args& args, http::Request& r) {
  return desk.Login(zel::Get<std::string>(args, "user"), zel::Get<std::string>(args, "pass"),
                    zel::Get<std::string>(args, "otp"), CallerAddress(r));
}

zel::APIPtr LoginApi(const Deps& deps) {
  // Made once per declaration, not per request: the action's copy of the pointer keeps the desk
  // alive, and successive logins meet the same desk.
  auto desk = std::make_shared<LoginDesk>(deps);
  return zel::New("/api/login")
      ->WithHandlers(
          zel::Handler("POST")
              .WithHelp("用户登录")
              .WithParams(zel::NewParam<std::string>("user").IsRequired().WithHelp("手机号"),
                          zel::NewParam<std::string>("pass").IsRequired().WithHelp("密码"),
                          zel::NewParam<std::string>("otp").IsRequired().WithHelp("授权码"))
              .WithActions({[desk](zel::Args& args, http::ResponseWriter&, http::Request& r) {
                return PostLogin(*desk, args, r);
              }}));
}

}  // namespace ident::api
