/*
 * Derives time-based codes and session keys from two secrets, and seals and opens texts with
 * AES-256-GCM. StaticAuth::Decode joins the parts: it decodes the token, turns the codes of five
 * time steps into five HMAC keys and tries Open with each until one fits. Sealed text is nonce,
 * ciphertext and tag in that order, and Seal and Open must agree on it.
 */
#include "factory/static_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <memory>

#include "act/act.h"
#include "act/codec.h"

namespace factory {
namespace {

// Frees the context on early error returns too.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Key material does not outlive its use in freed heap memory.
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

// Returns the 32 raw bytes of the digest, not hex text.
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), md.data(),
       &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string TotpCode(std::string_view key, std::int64_t t) {
  // Times before the epoch count back by whole steps, as a floor division does.
  std::int64_t step = t >= 0 ? t / kTotpStep : -((-t + kTotpStep - 1) / kTotpStep);
  // For t = -1 the step is -1, and the cast keeps its two's complement bits.
  auto counter = static_cast<std::uint64_t>(step);
  std::string msg(8, '\0');
  // Stores the counter with its highest byte first: step 258 ends in the bytes 1 and 2.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = HmacSha256(key, msg);
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 32-byte MAC.
  // The 0x7f mask then keeps bin below 2^31.
  unsigned off = static_cast<unsigned char>(mac.back()) & 0x0f;
  std::uint32_t bin = ((static_cast<unsigned char>(mac[off]) & 0x7fu) << 24) |
                      (static_cast<unsigned char>(mac[off + 1]) << 16) |
                      (static_cast<unsigned char>(mac[off + 2]) << 8) |
                      static_cast<unsigned char>(mac[off + 3]);
  // The remainder has up to eight digits, so kTotpDigits must not be smaller or the padding count
  // would wrap. With eight, 1234 becomes 00001234.
  std::string code = std::to_string(bin % 100000000u);
  return std::string(kTotpDigits - code.size(), '0') + code;
}

std::vector<std::string> GenOTPCodes(std::string_view secret) { return GenOTPCodes(secret, Now()); }

std::vector<std::string> GenOTPCodes(std::string_view secret, std::int64_t unix_time) {
  std::string key;
  if (act::Error err = act::Base32Decode(secret, &key)) act::Raise(err);
  std::vector<std::string> codes;
  // The current step comes first and the others follow by distance, so a token from a clock in
  // step opens with the first key.
  for (int shift : {0, kTotpStep, -kTotpStep, 2 * kTotpStep, -2 * kTotpStep}) {
    codes.push_back(TotpCode(key, unix_time + shift));
  }
  Wipe(key);
  return codes;
}

// The decoded secret is the MAC key and the code is the message; the 32-byte result has the key
// size that Seal and Open require.
act::Error SessionKey(std::string_view api_secret, std::string_view code, std::string* key) {
  std::string mac_key;
  if (act::Error err = act::Base64UrlDecode(api_secret, &mac_key)) return err;
  *key = HmacSha256(mac_key, code);
  Wipe(mac_key);
  return {};
}

act::Error Seal(std::string_view key, std::string_view plain, std::string* sealed) {
  if (key.size() != 32) return act::Error("crypto/aes: invalid key size");
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // GCM needs a new nonce for each message under a key; reusing one breaks both secrecy and
  // authentication.
  if (RAND_bytes(o, kNonceSize) != 1) return act::Error("random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM ciphertext is as long as the plain text, and the tag exists only after the final step. No
  // nonce length is set, so kNonceSize must be the default 12 bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, U(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + kNonceSize + plain.size()) != 1) {
    return act::Error("encryption failed");
  }
  *sealed = std::move(out);
  return {};
}

act::Error Open(std::string_view key, std::string_view sealed, std::string* plain) {
  if (sealed.size() < kNonceSize) return act::Error("ciphertext too short");
  // Between the nonce and a whole tag there is nothing to authenticate.
  if (key.size() != 32 || sealed.size() < kNonceSize + kTagSize) {
    return act::Error("decryption failed");
  }
  std::size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(kNonceSize + n));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update step writes text that is not yet verified; the final step compares the tag, which
  // must be set before it. Hence the text reaches the caller only after success and is wiped
  // otherwise.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(sealed) + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    Wipe(out);
    return act::Error("decryption failed");
  }
  *plain = std::move(out);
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
  // A secret that cannot be decoded raises, while this method reports by return value, so the
  // failure is converted here.
  try {
    keys = generateSessionKey(unix_time);
  } catch (const act::Failure& f) {
    return f.ToError();
  }
  act::Error result("StaticAuth.Decode: decryption failed");
  // The loop drops the message from Open, so a short token is recognised here to keep its own
  // error.
  if (sealed.size() < kNonceSize) {
    result = act::Error("ciphertext too short");
  } else {
    for (const std::string& key : keys) {
      if (!Open(key, sealed, clear)) {
        result = {};
        break;
      }
    }
  }
  for (std::string& key : keys) Wipe(key);
  return result;
}

}  // namespace factory
