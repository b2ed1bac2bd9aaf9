/*
 * Wraps OpenSSL's random source, digests, MACs and AES-GCM, and builds one-time codes and derived
 * keys on top of them. Functions that return an error leave the caller's output string as it was
 * when they fail; those that return a string raise instead, except for MD5, which gives the empty
 * text. Sealed text is one string of nonce, ciphertext and tag, and both sealing and opening
 * compute their offsets from that layout. One-time codes and derived keys go through the same HMAC
 * function.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "act/act.h"
#include "act/strings.h"

namespace crypto {

namespace {

// Lets a unique_ptr own the OpenSSL context, so that it is freed on every way out, early error
// returns included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes unsigned bytes. These helpers only change the pointer's type and copy nothing, so
// the text must outlive the pointer and must not be resized while it is in use.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Any value other than kSha1 selects SHA-256, so a new member of Hash needs its own case here.
const EVP_MD* Md(Hash hash) { return hash == Hash::kSha1 ? EVP_sha1() : EVP_sha256(); }

// The cipher for a key length, or nullptr for a length AES-GCM is not used with here.
// Fetched once: the built-in cipher objects make every initialisation look the provider's
// implementation up again, a fifth of opening an access token.
const EVP_CIPHER* CipherFor(std::size_t key_size) {
  // Static locals are set up once, even with several threads calling. The fetched objects are kept
  // for the life of the process, and a failed fetch leaves null, for which the built-in cipher
  // steps in below.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (key_size == 16) return aes128 != nullptr ? aes128 : EVP_aes_128_gcm();
  if (key_size == 32) return aes256 != nullptr ? aes256 : EVP_aes_256_gcm();
  return nullptr;
}

}  // namespace

act::Error FillRandom(void* out, std::size_t n) {
  // RAND_bytes takes an int count: large requests go in pieces.
  auto* p = static_cast<unsigned char*>(out);
  // A request for 3,000,000,000 bytes takes two rounds, 2,147,483,647 and then 852,516,353. Zero
  // bytes succeed without asking the source. After a failure the buffer may be partly filled and
  // must not be used.
  while (n > 0) {
    const std::size_t part = std::min<std::size_t>(n, INT_MAX);
    if (RAND_bytes(p, static_cast<int>(part)) != 1) return act::Error("random source failed");
    p += part;
    n -= part;
  }
  return {};
}

std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  // The return value has no room for an error, so a failing source raises rather than handing out
  // the zero bytes the string starts with.
  if (act::Error err = FillRandom(bytes.data(), n)) act::Raise(err);
  return bytes;
}

// A plain memset on a string about to be freed may be dropped by the compiler; OPENSSL_cleanse may
// not. The string keeps its length.
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hmac(Hash hash, std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(Md(hash), key.data(), static_cast<int>(key.size()), U(data), data.size(), md, &len) ==
      nullptr) {
    act::Raise(act::Error("crypto: HMAC failed"));
  }
  // Built from pointer and length, since a MAC may contain zero bytes that would end a C string.
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Md5(std::string_view data) {
  Md5Stream md5;
  // The result can be ignored: a failed step is remembered by the stream, and Final then returns
  // the empty text.
  md5.Update(data);
  return md5.Final();
}

// `ok` holds the state of the whole stream: once false, it never turns true again.
struct Md5Stream::Ctx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;
};

Md5Stream::Md5Stream() : ctx_(std::make_unique<Ctx>()) {
  // A context that could not be allocated is treated like any failed step, so the constructor does
  // not report it and the first Update returns false.
  ctx_->ok = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_md5(), nullptr) == 1;
}

// Defined here because destroying the unique_ptr needs the complete Ctx, which the header only
// declares.
Md5Stream::~Md5Stream() = default;

bool Md5Stream::Update(std::string_view data) {
  ctx_->ok = ctx_->ok && EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) == 1;
  return ctx_->ok;
}

std::string Md5Stream::Final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = ctx_->ok && EVP_DigestFinal_ex(ctx_->md.get(), digest, &len) == 1;
  // Closes the stream whatever the outcome: a later Update returns false and a second Final gives
  // the empty text.
  ctx_->ok = false;
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(digest), len);
}

act::Error Seal(std::string_view key, std::string_view plain, std::string* sealed) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return act::Error("crypto/aes: invalid key size");
  // The full size is set up front, so the pointers into it stay valid. For the 7 bytes of
  // "session" it is 12 + 7 + 16 = 35, with the ciphertext at offset 12 and the tag at 19.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* o = U(out);
  // The nonce is drawn straight into its place in the output and used from there. It must be fresh
  // for each call, because GCM loses its protection when a nonce repeats under one key.
  if (act::Error err = FillRandom(o, kNonceSize)) return err;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce length need not be set, as 12 bytes is the GCM default. The tag exists only after
  // the final step, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, U(key), o) != 1 ||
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
  // Tested before the key, so a text below 12 bytes is reported as too short even when the key
  // length is wrong too.
  if (sealed.size() < kNonceSize) return act::Error("ciphertext too short");
  const EVP_CIPHER* cipher = CipherFor(key.size());
  // Between the nonce and a whole tag there is nothing to authenticate.
  if (cipher == nullptr || sealed.size() < kNonceSize + kTagSize) {
    return act::Error("decryption failed");
  }
  // Cannot wrap below zero after the checks above. A sealed text of 35 bytes gives n = 7, and the
  // tag starts at 12 + 7 = 19.
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  unsigned char* o = U(out);
  // Copied because the control call takes a pointer to writable bytes and the view is read-only.
  std::string tag(sealed.substr(kNonceSize + n));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag has to be set before the final step, which compares it. Until that step succeeds, the
  // bytes in `out` are decrypted but not authenticated.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, U(key), U(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(sealed) + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    // Text that failed the check is erased and never reaches `plain`.
    Wipe(out);
    return act::Error("decryption failed");
  }
  *plain = std::move(out);
  return {};
}

std::int64_t TotpStep(std::int64_t t, int period) {
  // Division rounds toward zero, which would put -31 in step -1. Rounding the positive amount up
  // gives (31 + 29) / 30 = 2 and so step -2, while -30 gives 59 / 30 = 1 and step -1. The period
  // must be positive.
  return t >= 0 ? t / period : -((-t + period - 1) / period);
}

std::string Hotp(std::string_view key, std::uint64_t counter, Hash hash, int digits) {
  std::string msg(8, '\0');
  // Writes the counter as eight bytes, highest first, by filling from the end: counter 1 becomes
  // seven zero bytes and then 1.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<char>(counter & 0xff);
  const std::string mac = Hmac(hash, key, msg);
  // Four bits give an offset from 0 to 15, so the last byte read is at most number 18, inside even
  // the 20 bytes of a SHA-1 MAC.
  const unsigned off = static_cast<unsigned char>(mac.back()) & 0x0f;
  // Clearing the top bit leaves 31 bits, so the number is the same whether read as signed or
  // unsigned.
  const std::uint32_t bin = ((static_cast<unsigned char>(mac[off]) & 0x7fu) << 24) |
                            (static_cast<unsigned char>(mac[off + 1]) << 16) |
                            (static_cast<unsigned char>(mac[off + 2]) << 8) |
                            static_cast<unsigned char>(mac[off + 3]);
  // Ten to the ninth still fits 32 bits and ten to the tenth does not, hence the limit of 9
  // digits.
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  const std::string code = std::to_string(bin % modulus);
  // The remainder is below the modulus, so for one digit or more it is never longer than `digits`.
  // With 8 digits, 7081804 becomes "07081804".
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned, because a negative char would give a negative index after the
  // shift.
  for (unsigned char c : bytes) {
    out += act::kHexDigits[c >> 4];
    out += act::kHexDigits[c & 0xf];
  }
  return out;
}

act::Error HexDecode(std::string_view text, std::string* out) {
  if (text.size() % 2 != 0) return act::Error("invalid hex data");
  // Decoded into a string of its own, so a bad digit late in the text leaves `out` unchanged.
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = act::HexDigitValue(text[2 * i]), lo = act::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return act::Error("invalid hex data");
    // The first digit is the high half: "ab" gives 10 * 16 + 11 = 171.
    bytes[i] = static_cast<char>(hi << 4 | lo);
  }
  *out = std::move(bytes);
  return {};
}

std::string DeriveKey(std::string_view secret, std::string_view label, std::size_t size) {
  std::string mac = HmacSha256(secret, label);
  // The minimum keeps resize from growing the key: asking for 64 bytes gives the 32 of the MAC and
  // not a tail of zeros.
  mac.resize(std::min(size, mac.size()));
  return mac;
}

}  // namespace crypto
