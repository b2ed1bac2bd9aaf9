#include "erpsim/m2m_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <memory>

namespace erpsim {
namespace {

constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64Url[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kB64Url[(acc << (6 - bits)) & 0x3f]);
  return out;
}

act::Error Base64UrlDecode(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return act::Error("illegal base64 data: bad length");
  out->clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = kB64Url.find(c);
    if (v == std::string_view::npos) return act::Error("illegal base64 data");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return {};
}

act::Error Base32Decode(std::string_view text, std::string* out) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (s.size() % 8 != 0) s.push_back('=');
  std::size_t end = s.find('=');
  if (end == std::string::npos) end = s.size();
  // Valid unpadded lengths within the last group of 8 are 0, 2, 4, 5 and 7.
  static constexpr bool kValidTail[8] = {true, false, true, false, true, true, false, true};
  if (!kValidTail[end % 8] || s.find_first_not_of('=', end) != std::string::npos) {
    return act::Error("illegal base32 data");
  }
  out->clear();
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    std::size_t v = kB32.find(s[i]);
    if (v == std::string_view::npos) return act::Error("illegal base32 data");
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return {};
}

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
  auto counter = static_cast<std::uint64_t>(step);
  std::string msg(8, '\0');
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = HmacSha256(key, msg);
  unsigned off = static_cast<unsigned char>(mac.back()) & 0x0f;
  std::uint32_t bin = ((static_cast<unsigned char>(mac[off]) & 0x7fu) << 24) |
                      (static_cast<unsigned char>(mac[off + 1]) << 16) |
                      (static_cast<unsigned char>(mac[off + 2]) << 8) |
                      static_cast<unsigned char>(mac[off + 3]);
  std::string code = std::to_string(bin % 100000000u);
  return std::string(kTotpDigits - code.size(), '0') + code;
}

act::Error TotpCodes(std::string_view base32_secret, std::int64_t t,
                     std::vector<std::string>* out) {
  std::string key;
  if (act::Error err = Base32Decode(base32_secret, &key)) return err;
  out->clear();
  for (int shift : {0, kTotpStep, -kTotpStep, 2 * kTotpStep, -2 * kTotpStep}) {
    out->push_back(TotpCode(key, t + shift));
  }
  return {};
}

act::Error SessionKey(std::string_view api_secret, std::string_view code, std::string* key) {
  std::string mac_key;
  if (act::Error err = Base64UrlDecode(api_secret, &mac_key)) return err;
  *key = HmacSha256(mac_key, code);
  return {};
}

act::Error Seal(std::string_view key, std::string_view plain, std::string* sealed) {
  if (key.size() != 32) return act::Error("crypto/aes: invalid key size");
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonceSize) != 1) return act::Error("random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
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
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(sealed) + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    return act::Error("decryption failed");
  }
  *plain = std::move(out);
  return {};
}

act::Error SealLoginToken(std::string_view api_secret, std::string_view base32_secret,
                          std::int64_t t, std::string_view session, std::string* token) {
  std::string secret;
  if (act::Error err = Base32Decode(base32_secret, &secret)) return err;
  std::string key, sealed;
  if (act::Error err = SessionKey(api_secret, TotpCode(secret, t), &key)) return err;
  if (act::Error err = Seal(key, session, &sealed)) return err;
  *token = Base64UrlEncode(sealed);
  return {};
}

act::Error OpenLoginToken(std::string_view api_secret, std::string_view base32_secret,
                          std::int64_t t, std::string_view token, std::string* session) {
  std::string sealed;
  if (act::Error err = Base64UrlDecode(token, &sealed)) return err;
  std::vector<std::string> codes;
  if (act::Error err = TotpCodes(base32_secret, t, &codes)) return err;
  if (sealed.size() < kNonceSize) return act::Error("ciphertext too short");
  for (const std::string& code : codes) {
    std::string key;
    if (act::Error err = SessionKey(api_secret, code, &key)) return err;
    if (!Open(key, sealed, session)) return {};
  }
  return act::Error("StaticAuth.Decode: decryption failed");
}

}  // namespace erpsim
