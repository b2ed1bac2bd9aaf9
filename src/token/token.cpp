#include "token/token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>

#include "act/act.h"
#include "act/codec.h"

// Issued tokens are not recorded anywhere: a token cannot be withdrawn before it expires,
// except by changing the key, which voids every token.

namespace token {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kPlainSize = 16;  // expiry (int64) and value (uint64), both big-endian

using Key = std::shared_ptr<const std::string>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string RandomBytes(std::size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    act::Raise(act::Error("token: the secure random source failed"));
  }
  return b;
}

// The current key; replaced whole, so a reader holds one key for its whole operation.
std::atomic<Key>& CurrentKey() {
  static std::atomic<Key> key(std::make_shared<const std::string>(RandomBytes(16)));
  return key;
}

const EVP_CIPHER* CipherFor(const std::string& key) {
  return key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void PutBigEndian(std::uint64_t n, char* out) {
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
}

std::uint64_t GetBigEndian(const char* in) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
  return n;
}

// nonce + ciphertext + tag of `plain`.
std::string Seal(const std::string& key, std::string_view plain) {
  std::string out = RandomBytes(kNonceSize);
  out.resize(kNonceSize + plain.size() + kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, final = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), CipherFor(key), nullptr, Bytes(key), Bytes(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(out) + kNonceSize, &n, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + kNonceSize + n, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          Bytes(out) + kNonceSize + plain.size()) != 1) {
    act::Raise(act::Error("token: sealing failed"));
  }
  return out;
}

// The plaintext of nonce + ciphertext + tag, or the authentication failure.
act::Error Open(const std::string& key, std::string_view sealed, std::string* plain) {
  const act::Error failed("cipher: message authentication failed");
  if (sealed.size() < kNonceSize + kTagSize) return failed;
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  plain->assign(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, final = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), CipherFor(key), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(*plain), &n, Bytes(body), static_cast<int>(body.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(*plain) + n, &final) != 1) {
    plain->clear();
    return failed;
  }
  return {};
}

act::Error Corrupted(const act::Error& cause) {
  return act::Error("corrupted token: " + cause.Text(), cause);
}

}  // namespace

act::Error Init(std::string_view seed) {
  Key key;
  if (seed.empty()) {
    key = std::make_shared<const std::string>(RandomBytes(16));
  } else if (seed.size() == 16 || seed.size() == 32) {
    key = std::make_shared<const std::string>(seed);
  } else {
    return act::Error("length of seed must be 16 or 32 bytes");
  }
  CurrentKey().store(std::move(key));
  return {};
}

std::string New(std::uint64_t value, Clock::time_point expiry) {
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(expiry.time_since_epoch()).count();
  char plain[kPlainSize];
  PutBigEndian(static_cast<std::uint64_t>(seconds), plain);
  PutBigEndian(value, plain + 8);
  const Key key = CurrentKey().load();
  return act::Base64UrlEncode(Seal(*key, std::string_view(plain, kPlainSize)));
}

act::Error Inspect(std::string_view text, std::uint64_t* value, Seconds* expiry) {
  // The decoder also takes padded text; a token never carries padding.
  if (text.find('=') != std::string_view::npos) {
    return Corrupted(act::Error("illegal base64 data"));
  }
  std::string sealed;
  if (act::Error err = act::Base64UrlDecode(text, &sealed)) return Corrupted(err);
  if (sealed.size() < kNonceSize) return act::Error("token empty or too short");
  std::string plain;
  const Key key = CurrentKey().load();
  if (act::Error err = Open(*key, sealed, &plain)) return Corrupted(err);
  // Only a holder of the key could seal another length; still never read past the plaintext.
  if (plain.size() != kPlainSize) {
    return Corrupted(act::Error(act::Sprintf("plaintext of %d bytes", plain.size())));
  }
  *expiry = Seconds(std::chrono::seconds(static_cast<std::int64_t>(GetBigEndian(plain.data()))));
  *value = GetBigEndian(plain.data() + 8);
  return {};
}

act::Error Verify(std::string_view text, std::uint64_t* value, Clock::time_point now) {
  Seconds expiry;
  if (act::Error err = Inspect(text, value, &expiry)) return err;
  // Compared in whole seconds first: the expiry may lie beyond the clock's range.
  const Seconds now_s = std::chrono::floor<std::chrono::seconds>(now);
  if (now_s > expiry || (now_s == expiry && now != now_s)) return act::Error("expired token");
  return {};
}

}  // namespace token
