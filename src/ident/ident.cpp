/*
 * Builds the five groups of identity endpoints from one Deps and registers each with zel.
 */
#include "ident/ident.h"

#include "ident/api.h"

namespace ident {

void RegisterApi(const Deps& deps) {
  zel::Register(api::LoginApi(deps));
  zel::Register(api::OtpApi(deps));
  zel::Register(api::AuthApi(deps));
  zel::Register(api::UserApi(deps));
  zel::Register(api::InitApi(deps));
}

}  // namespace ident
