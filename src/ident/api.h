// The identity endpoints: their handler bodies, callable without HTTP, and the declarations
// that RegisterApi mounts.
#pragma once

#include "ident/ident.h"
#include "zel/api.h"

namespace ident {

class LoginDesk;

namespace api {

// POST /api/login
zel::ActionResult PostLogin(LoginDesk& desk, zel::Args& args, http::Request& r);
// GET /api/otp
zel::ActionResult GetOtp(const Deps& deps, zel::Args& args, http::Request& r);
// GET /api/auth (behind CheckToken)
zel::ActionResult GetAuth(zel::Args& args);
// GET, POST and DELETE /api/user (behind CheckToken for administrators)
zel::ActionResult GetUser(const Deps& deps, zel::Args& args);
zel::ActionResult PostUser(const Deps& deps, zel::Args& args, http::Request& r);
zel::ActionResult DeleteUser(const Deps& deps, zel::Args& args);
// GET /api/init (loopback callers only)
zel::ActionResult GetInit(const Deps& deps, zel::Args& args);

// The declarations, each with its handlers bound to `deps` (and the login desk).
zel::APIPtr LoginApi(const Deps& deps);
zel::APIPtr OtpApi(const Deps& deps);
zel::APIPtr AuthApi(const Deps& deps);
zel::APIPtr UserApi(const Deps& deps);
zel::APIPtr InitApi(const Deps& deps);

}  // namespace api
}  // namespace ident
