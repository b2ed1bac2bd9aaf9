// The machine-to-machine login of the ERP: 8-digit TOTP codes over HMAC-SHA-256, the session
// keys derived from them, and the opening of the session token the ERP seals (AES-256-GCM,
// crypto::Seal). The ERP's development simulator seals with the same functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"

namespace erp {

inline constexpr int kTotpStep = 30;  // seconds
inline constexpr int kTotpDigits = 8;

// The TOTP code (RFC 6238, HMAC-SHA-256, 8 digits, 30 s step, Unix epoch) of a raw key for
// Unix time `t`.
std::string TotpCode(std::string_view key, std::int64_t t);

// The five codes a client tries, in its order: the current step, +30, -30, +60, -60 seconds,
// so that a clock difference of up to two steps either way is tolerated. The secret is
// Base32 (surrounding white space removed, padded with "=", upper-cased); raises when it
// cannot be decoded. The first form reads the system clock.
std::vector<std::string> GenOTPCodes(std::string_view secret);
std::vector<std::string> GenOTPCodes(std::string_view secret, std::int64_t unix_time);

// The 32-byte session key of one code: HMAC-SHA-256(Base64url-decoded api secret, code).
act::Error SessionKey(std::string_view api_secret, std::string_view code, std::string* key);

// The deployment's credentials at the ERP. api_secret and totp_secret are secrets: never log
// or send them.
struct StaticAuth {
  std::string api_key;
  std::string api_secret;   // Base64url, no padding: the HMAC key of the session keys
  std::string totp_secret;  // Base32

  // The clear session token of a login token (Base64url of nonce + sealed token). Fails with
  // the Base64 error, "ciphertext too short" or "StaticAuth.Decode: decryption failed". The
  // first form reads the system clock.
  act::Error Decode(std::string_view token, std::string* clear) const;
  act::Error Decode(std::string_view token, std::int64_t unix_time, std::string* clear) const;

  // One candidate key per code of GenOTPCodes, in that order. Raises when a secret cannot be
  // decoded.
  std::vector<std::string> generateSessionKey() const;
  std::vector<std::string> generateSessionKey(std::int64_t unix_time) const;
};

}  // namespace erp
