// Transitional: AES-GCM sealing and HMAC-SHA-256 are crypto's (crypto/crypto.h) and the ERP's
// login token decoding is erp's (erp/static_auth.h). This header goes once its last user
// includes crypto/crypto.h.
#pragma once

#include "crypto/crypto.h"

namespace factory {

using crypto::HmacSha256;
using crypto::Open;
using crypto::Seal;

}  // namespace factory
