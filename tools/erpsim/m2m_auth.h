// The machine-to-machine login of the ERP: 8-digit TOTP codes over HMAC-SHA-256, the session
// keys derived from them, and the AES-256-GCM sealing of the session token. The simulator
// seals with these; the service's ERP client opens with the same functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"

namespace erpsim {

inline constexpr int kTotpStep = 30;  // seconds
inline constexpr int kTotpDigits = 8;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The TOTP code (RFC 6238, HMAC-SHA-256, 8 digits, 30 s step, Unix epoch) of a raw key for
// Unix time `t`.
std::string TotpCode(std::string_view key, std::int64_t t);

// The codes of the time steps a client tries, in its order: t, t+30, t-30, t+60, t-60.
// An undecodable Base32 secret is an error.
act::Error TotpCodes(std::string_view base32_secret, std::int64_t t, std::vector<std::string>* out);

// HMAC-SHA-256(key, data): 32 bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// The 32-byte session key of one code: HMAC-SHA-256(Base64url-decoded api secret, code).
act::Error SessionKey(std::string_view api_secret, std::string_view code, std::string* key);

// nonce (12 random bytes) + AES-256-GCM ciphertext + 16-byte tag, no additional data.
act::Error Seal(std::string_view key, std::string_view plain, std::string* sealed);
// Opens what Seal made; fails with "ciphertext too short" below the nonce size and with
// "decryption failed" on anything that does not authenticate (a text too short to hold a
// tag included).
act::Error Open(std::string_view key, std::string_view sealed, std::string* plain);

// The login token the ERP hands out at Unix time `t`: Base64url of the session token sealed
// under the key of the current code.
act::Error SealLoginToken(std::string_view api_secret, std::string_view base32_secret,
                          std::int64_t t, std::string_view session, std::string* token);
// What the client does with it: tries the keys of every code of TotpCodes(t) in order.
// Fails with "ciphertext too short" or "StaticAuth.Decode: decryption failed".
act::Error OpenLoginToken(std::string_view api_secret, std::string_view base32_secret,
                          std::int64_t t, std::string_view token, std::string* session);

}  // namespace erpsim
