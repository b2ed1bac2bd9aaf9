// POST /api/login: mobile number, password and one-time code give an access token.
#include "http/request.h"
#include "tazrin/haux.h"
#include "zel/api.h"

namespace tazrin {
namespace {

zel::ActionResult Login(zel::Args& args, http::ResponseWriter&, http::Request& r) {
  // All three credentials and the caller's address go to Logins(), whose result is the reply as it
  // stands.
  return Logins().Login(zel::Get<std::string>(args, "user"), zel::Get<std::string>(args, "pass"),
                        zel::Get<std::string>(args, "otp"), CallerAddress(r));
}

// Initialising this constant registers the route, so nothing has to call it. The actions hold no
// CheckToken, because a caller has no token before logging in.
const bool kRegistered = [] {
  zel::Register(
      zel::New("/api/login")
          ->WithHandlers(
              zel::Handler("POST")
                  .WithHelp("用户登录")
                  .WithParams(zel::NewParam<std::string>("user").IsRequired().WithHelp("手机号"),
                              zel::NewParam<std::string>("pass").IsRequired().WithHelp("密码"),
                              zel::NewParam<std::string>("otp").IsRequired().WithHelp("授权码"))
                  .WithActions({Login})));
  return true;
}();

}  // namespace
}  // namespace tazrin
