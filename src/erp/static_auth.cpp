/*
 * Turns the deployment's two secrets into candidate session keys and uses them to open a login
 * token. The time picks five TOTP codes, each code is run through HMAC to give one key, and Decode
 * tries the keys in order until one opens the token. The overloads without a time read the system
 * clock and pass it on, so the rest depends on its arguments alone.
 */
#include "erp/static_auth.h"

#include <ctime>

#include "act/act.h"
#include "act/codec.h"
#include "crypto/crypto.h"

namespace erp {
namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string TotpCode(std::string_view key, std::int64_t t) {
  return crypto::Totp(key, t, crypto::Hash::kSha256, kTotpDigits, kTotpStep);
}

std::vector<std::string> GenOTPCodes(std::string_view secret) { return GenOTPCodes(secret, Now()); }

std::vector<std::string> GenOTPCodes(std::string_view secret, std::int64_t unix_time) {
  std::string key;
  if (act::Error err = act::Base32Decode(secret, &key)) act::Raise(err);
  std::vector<std::string> codes;
  // For 1700000000, which lies in step 56666666, the codes are those of steps 56666666, 56666667,
  // 56666665, 56666668 and 56666664.
  for (int shift : {0, kTotpStep, -kTotpStep, 2 * kTotpStep, -2 * kTotpStep}) {
    codes.push_back(TotpCode(key, unix_time + shift));
  }
  crypto::Wipe(key);
  return codes;
}

act::Error SessionKey(std::string_view api_secret, std::string_view code, std::string* key) {
  std::string mac_key;
  // On a decoding error `*key` is left untouched.
  if (act::Error err = act::Base64UrlDecode(api_secret, &mac_key)) return err;
  *key = crypto::HmacSha256(mac_key, code);
  crypto::Wipe(mac_key);
  return {};
}

std::vector<std::string> StaticAuth::generateSessionKey() const {
  return generateSessionKey(Now());
}

std::vector<std::string> StaticAuth::generateSessionKey(std::int64_t unix_time) const {
  std::vector<std::string> keys;
  for (const std::string& code : GenOTPCodes(totp_secret, unix_time)) {
    std::string key;
    if (act::Error err = SessionKey(api_secret, code, &key)) act::Raise(err);
    keys.push_back(std::move(key));
  }
  return keys;
}

act::Error StaticAuth::Decode(std::string_view token, std::string* clear) const {
  return Decode(token, Now(), clear);
}

act::Error StaticAuth::Decode(std::string_view token, std::int64_t unix_time,
                              std::string* clear) const {
  std::string sealed;
  if (act::Error err = act::Base64UrlDecode(token, &sealed)) return err;
  std::vector<std::string> keys;
  // generateSessionKey raises on a secret that cannot be decoded; catching it here lets Decode
  // report each of its own failures as a returned error.
  try {
    keys = generateSessionKey(unix_time);
  } catch (const act::Failure& f) {
    return f.ToError();
  }
  // This stands unless a key opens the token, so running out of keys needs no separate branch.
  act::Error result("StaticAuth.Decode: decryption failed");
  if (sealed.size() < crypto::kNonceSize) {
    result = act::Error("ciphertext too short");
  } else {
    for (const std::string& key : keys) {
      // Open returns an error, so a false result means success and ends the search.
      if (!crypto::Open(key, sealed, clear)) {
        result = {};
        break;
      }
    }
  }
  for (std::string& key : keys) crypto::Wipe(key);
  return result;
}

}  // namespace erp
