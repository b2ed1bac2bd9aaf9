#include "token/token.h"

#include <atomic>
#include <memory>

#include "act/act.h"
#include "act/codec.h"
#include "crypto/crypto.h"

// Issued tokens are not recorded anywhere: a token cannot be withdrawn before it expires,
// except by changing the key, which voids every token.

namespace token {
namespace {

constexpr std::size_t kPlainSize = 16;  // expiry (int64) and value (uint64), both big-endian

using Key = std::shared_ptr<const std::string>;

std::string RandomKey() {
  std::string key(16, '\0');
  if (crypto::FillRandom(key.data(), key.size())) {
    act::Raise(act::Error("token: the secure random source failed"));
  }
  return key;
}

// The current key; replaced whole, so a reader holds one key for its whole operation.
std::atomic<Key>& CurrentKey() {
  static std::atomic<Key> key(std::make_shared<const std::string>(RandomKey()));
  return key;
}

void PutBigEndian(std::uint64_t n, char* out) {
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
}

std::uint64_t GetBigEndian(const char* in) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
  return n;
}

act::Error Corrupted(const act::Error& cause) {
  return act::Error("corrupted token: " + cause.Text(), cause);
}

}  // namespace

act::Error Init(std::string_view seed) {
  Key key;
  if (seed.empty()) {
    key = std::make_shared<const std::string>(RandomKey());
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
  std::string sealed;
  if (act::Error err = crypto::Seal(*key, std::string_view(plain, kPlainSize), &sealed)) {
    act::Raise(act::Error("token: sealing failed", err));
  }
  return act::Base64UrlEncode(sealed);
}

act::Error Inspect(std::string_view text, std::uint64_t* value, Seconds* expiry) {
  // The decoder also takes padded text; a token never carries padding.
  if (text.find('=') != std::string_view::npos) {
    return Corrupted(act::Error("illegal base64 data"));
  }
  std::string sealed;
  if (act::Error err = act::Base64UrlDecode(text, &sealed)) return Corrupted(err);
  if (sealed.size() < crypto::kNonceSize) return act::Error("token empty or too short");
  std::string plain;
  const Key key = CurrentKey().load();
  if (crypto::Open(*key, sealed, &plain)) {
    return Corrupted(act::Error("cipher: message authentication failed"));
  }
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
