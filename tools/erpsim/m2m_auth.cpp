/*
 * Decodes the Base32 TOTP secret, derives a session key from the API secret and the code for time
 * `t`, and seals the session under it as Base64url; `*token` is written only on success.
 */
#include "erpsim/m2m_auth.h"

#include "act/codec.h"
#include "crypto/crypto.h"
#include "erp/static_auth.h"

namespace erpsim {

act::Error SealLoginToken(std::string_view api_secret, std::string_view base32_secret,
                          std::int64_t t, std::string_view session, std::string* token) {
  std::string secret;
  if (act::Error err = act::Base32Decode(base32_secret, &secret)) return err;
  std::string key, sealed;
  if (act::Error err = erp::SessionKey(api_secret, erp::TotpCode(secret, t), &key)) {
    return err;
  }
  if (act::Error err = crypto::Seal(key, session, &sealed)) return err;
  *token = act::Base64UrlEncode(sealed);
  return {};
}

}  // namespace erpsim
