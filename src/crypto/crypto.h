// The cryptographic primitives every module shares: secure random bytes, digests and MACs,
// AES-GCM sealing, TOTP codes, hexadecimal text and keys derived from the installation
// secret. OpenSSL stays behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "act/error.h"

namespace crypto {

// Fills `out` with `n` bytes from the secure random source. Error: "random source failed".
act::Error FillRandom(void* out, std::size_t n);
// `n` secure random bytes. Raises act::Failure "random source failed" when the source fails.
std::string RandomBytes(std::size_t n);

// Overwrites `s` so key material does not outlive its use in freed memory.
void Wipe(std::string& s);
// Compares in time that depends on the length only, not on where the texts differ.
bool EqualConstantTime(std::string_view a, std::string_view b);

enum class Hash { kSha1, kSha256 };

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kMd5Size = 16;

// HMAC(key, data) with the given hash: 20 bytes for SHA-1, 32 for SHA-256. Raises
// act::Failure only when OpenSSL itself fails (as do Hotp and Totp, which use it).
std::string Hmac(Hash hash, std::string_view key, std::string_view data);
inline std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(Hash::kSha256, key, data);
}

// The MD5 digest (16 bytes) of `data`.
std::string Md5(std::string_view data);

// An MD5 digest fed piece by piece, for content too large to hold at once.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  // False once any step has failed; the digest is then unusable.
  bool Update(std::string_view data);
  // The 16-byte digest, or the empty text when a step failed. Ends the stream.
  std::string Final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// AES-GCM with a 12-byte random nonce and a 16-byte tag, no additional data. The key length
// chooses the cipher: 16 bytes AES-128, 32 bytes AES-256.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// nonce + ciphertext + tag of `plain`. Errors: "crypto/aes: invalid key size" for a key of
// another length, "random source failed", "encryption failed".
act::Error Seal(std::string_view key, std::string_view plain, std::string* sealed);
// Opens what Seal made. Fails with "ciphertext too short" below the nonce size and with
// "decryption failed" on anything that does not authenticate (a wrong key, altered bytes, a
// text too short to hold a tag, a key of another length).
act::Error Open(std::string_view key, std::string_view sealed, std::string* plain);

// The time step of Unix time `t` for a period of `period` seconds; times before the epoch
// count back by whole steps, as a floor division does.
std::int64_t TotpStep(std::int64_t t, int period = 30);
// The HOTP code (RFC 4226) of a raw key for a counter: `digits` decimal digits (at most 9)
// of the dynamically truncated HMAC, with leading zeros.
std::string Hotp(std::string_view key, std::uint64_t counter, Hash hash, int digits);
// The TOTP code (RFC 6238, Unix epoch as start) of a raw key for Unix time `t`.
inline std::string Totp(std::string_view key, std::int64_t t, Hash hash, int digits,
                        int period = 30) {
  return Hotp(key, static_cast<std::uint64_t>(TotpStep(t, period)), hash, digits);
}

// Lower-case hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal text of either case. Fails with "invalid hex data" on an odd length or
// a character that is no hexadecimal digit.
act::Error HexDecode(std::string_view text, std::string* out);

// A key for one purpose, derived from the installation secret: the first `size` bytes (at
// most 32) of HMAC-SHA-256(secret, label). Each purpose has its own label, so no two share a
// key.
std::string DeriveKey(std::string_view secret, std::string_view label, std::size_t size);

}  // namespace crypto
