// The ERP's side of the machine-to-machine login: sealing the session token it hands out.
// The TOTP, key derivation and AES-256-GCM code is the service's own (erp/static_auth.h),
// so the simulator seals with exactly the functions the ERP client opens with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "act/error.h"

namespace erpsim {

// The login token the ERP hands out at Unix time `t`: Base64url of the session token sealed
// under the key of the current code.
act::Error SealLoginToken(std::string_view api_secret, std::string_view base32_secret,
                          std::int64_t t, std::string_view session, std::string* token);

}  // namespace erpsim
