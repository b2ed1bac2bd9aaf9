/*
 * Takes tokens through the public functions: what New issues goes back through Inspect or Verify,
 * and tokens sealed here directly with OpenSSL check the byte layout apart from the module's own
 * code. The key is process-wide, so the fixture installs kKey16 before each case and a case may
 * leave another key behind. Errors are compared by text, so rewording one in the module shows up
 * here.
 */
#include "token/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "act/codec.h"

namespace token {
namespace {

using namespace std::chrono_literals;

const std::string kKey16 = "0123456789abcdef";
// Begins with the bytes of kKey16, so KeyChanges would notice a module that used just the first 16
// bytes of a longer seed: the old token would still open.
const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";
// In base64 value order, so an index here is a character's six-bit value; RefusedTexts relies on
// that to change chosen bits.
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Seals `plain` by the documented layout, independently of the module: nonce, AES-GCM
// ciphertext, tag, URL-safe base64 without padding.
std::string SealByHand(const std::string& key, const std::string& plain) {
  // Twelve bytes is OpenSSL's default nonce length for GCM, so no call to set it is needed.
  const std::string nonce = "fixed-nonce!";  // 12 bytes
  std::string ct(plain.size(), '\0');
  unsigned char tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // Writes no further bytes in GCM but completes the tag, so it must come before the tag is read.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return act::Base64UrlEncode(nonce + ct + std::string(reinterpret_cast<char*>(tag), 16));
}

// Written again here so that a byte-order mistake in the module cannot cancel itself out:
// 1700000000 is 0x6553F100 and gives 00 00 00 00 65 53 F1 00.
std::string BigEndian(std::uint64_t n) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) b[i] = static_cast<char>(n & 0xff);
  return b;
}

// A negative `extra` reaches before the second: At(-1, -500ms) is 1.5 s before the epoch. The
// implicit conversion on return needs a clock that ticks in nanoseconds.
Clock::time_point At(std::int64_t seconds, std::chrono::nanoseconds extra = 0ns) {
  return Clock::time_point(std::chrono::seconds(seconds)) + extra;
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Init(kKey16)); }
};

TEST_F(TokenTest, RoundTrip) {
  // The negative expiries also show that the sign survives the trip through uint64, and 4102444800
  // that the seconds are not cut to a signed 32-bit number.
  struct {
    std::uint64_t value;
    Clock::time_point expiry;
    std::int64_t stored;  // the expiry second Inspect gives back
  } const cases[] = {
      {0, At(1700000000), 1700000000},
      {0x0123456789abcdefull, At(1700000000, 999ms), 1700000000},  // fractions dropped
      {~0ull, At(-1, 500ms), -1},                                  // rounded down, not to zero
      {42, At(-1, -500ms), -2},
      {7, At(4102444800), 4102444800},
  };
  for (const std::string& key : {kKey16, kKey32}) {
    ASSERT_FALSE(Init(key));
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << key.size() << "-byte key, value " << c.value);
      const std::string text = New(c.value, c.expiry);
      // 12 bytes of nonce, 16 of ciphertext and 16 of tag make 44 bytes or 352 bits, which take 59
      // characters of six bits.
      EXPECT_EQ(text.size(), 59u);
      EXPECT_EQ(text.find_first_not_of(kUrlAlphabet), std::string::npos) << text;
      // Starts at 1 so that the case with value 0 proves Inspect wrote it.
      std::uint64_t value = 1;
      Seconds expiry;
      act::Error err = Inspect(text, &value, &expiry);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(expiry.time_since_epoch().count(), c.stored);
    }
  }
  const std::string text = New(99, Clock::now() + 3600s);
  std::uint64_t value = 0;
  act::Error err = Verify(text, &value);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(value, 99u);
  EXPECT_NE(New(99, At(1700000000)), New(99, At(1700000000)));  // fresh nonce each time
}

TEST_F(TokenTest, ByteLayout) {
  // A token sealed by hand verifies: expiry then value, both big-endian.
  std::uint64_t value = 0;
  Seconds expiry;
  act::Error err =
      Inspect(SealByHand(kKey16, BigEndian(1700000000) + BigEndian(0x1122334455667788ull)), &value,
              &expiry);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(value, 0x1122334455667788ull);
  EXPECT_EQ(expiry.time_since_epoch().count(), 1700000000);

  // Sealed under the right key but with another plaintext length: refused, never read past it.
  for (std::size_t size : {0u, 8u, 15u, 17u, 32u}) {
    SCOPED_TRACE(size);
    std::uint64_t v = 5;
    // The key and the tag are right, so Open succeeds and the check of the plaintext length must
    // refuse. Even size 0 gets that far: its text decodes to 28 bytes, nonce and tag.
    EXPECT_EQ(Inspect(SealByHand(kKey16, std::string(size, 'p')), &v, &expiry).Text(),
              "corrupted token: plaintext of " + std::to_string(size) + " bytes");
  }
}

TEST_F(TokenTest, RefusedTexts) {
  const std::string good = New(1, Clock::now() + 3600s);
  const std::string cipher_failed = "corrupted token: cipher: message authentication failed";
  // Eleven bytes cannot hold the nonce; twelve can, so from there on the cipher refuses, also at
  // 27, one short of nonce plus tag. The text cut to 58 characters holds 43 bytes and four spare
  // bits, which the decoder or the cipher may refuse, hence the prefix.
  struct {
    const char* name;
    std::string text;
    std::string error;  // exact text, or a prefix ending in ": "
  } const cases[] = {
      {"empty", "", "token empty or too short"},
      {"1 byte", act::Base64UrlEncode("x"), "token empty or too short"},
      {"11 bytes", act::Base64UrlEncode(std::string(11, 'x')), "token empty or too short"},
      {"12 bytes", act::Base64UrlEncode(std::string(12, 'x')), cipher_failed},
      {"27 bytes", act::Base64UrlEncode(std::string(27, 'x')), cipher_failed},
      {"cut by one character", good.substr(0, 58), "corrupted token: "},
      {"one character longer", good + "A", "corrupted token: "},
      {"padded", good + "=", "corrupted token: illegal base64 data"},
      {"padding inside", good.substr(0, 20) + "=" + good.substr(21), "corrupted token: "},
      {"plus", good.substr(0, 10) + "+" + good.substr(11), "corrupted token: illegal base64 data"},
      {"slash", good.substr(0, 10) + "/" + good.substr(11), "corrupted token: illegal base64 data"},
      {"blank", good.substr(0, 10) + " " + good.substr(11), "corrupted token: illegal base64 data"},
      {"other key", SealByHand(kKey32, std::string(16, '\0')), cipher_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t value = 0;
    act::Error err = Verify(c.text, &value);
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
  }

  // Any character changed so that the bytes change is caught. The last character carries
  // two bits beyond the 44 bytes; a change only there would decode to the same bytes.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // Adding 16 leaves the low four bits of the six-bit value alone and changes the upper two, so
    // even the last character changes in its data bits: 'A' (0) becomes 'Q' (16), '_' (63) becomes
    // 'P' (15).
    bad[i] = kUrlAlphabet[(kUrlAlphabet.find(good[i]) + 16) % 64];
    std::uint64_t value = 0;
    EXPECT_EQ(Verify(bad, &value).Text().rfind("corrupted token: ", 0), 0u) << "position " << i;
  }
}

TEST_F(TokenTest, Expiry) {
  const std::string text = New(77, At(1700000000, 600ms));  // kept as second 1700000000
  struct {
    Clock::time_point now;
    bool expired;
  } const cases[] = {
      {At(1699999999), false},
      {At(1700000000), false},
      {At(1700000000, 1ns), true},  // after the stored second, though before the asked time
      {At(1700000001), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.time_since_epoch().count());
    std::uint64_t value = 0;
    act::Error err = Verify(text, &value, c.now);
    EXPECT_EQ(err.Text(), c.expired ? "expired token" : "");
    EXPECT_EQ(value, 77u);  // also with the error
  }
  std::uint64_t value = 0;
  // One second back is enough whatever the fraction: the stored second is then at least one below
  // the current one.
  EXPECT_EQ(Verify(New(8, Clock::now() - 1s), &value).Text(), "expired token");
  EXPECT_EQ(value, 8u);
  // An expiry beyond the clock's range in nanoseconds compares without overflow.
  EXPECT_FALSE(Verify(SealByHand(kKey16, BigEndian(1ull << 62) + BigEndian(3)), &value));
}

TEST_F(TokenTest, KeyChanges) {
  const std::string before = New(5, Clock::now() + 3600s);
  std::uint64_t value = 0;

  struct {
    std::size_t length;
    bool accepted;
  } const seeds[] = {{1, false},  {15, false}, {17, false},
                     {20, false}, {24, false},  // a valid AES-192 key length, still refused
                     {31, false}, {33, false}, {64, false}};
  for (const auto& s : seeds) {
    SCOPED_TRACE(s.length);
    EXPECT_EQ(Init(std::string(s.length, 'k')).Text(), "length of seed must be 16 or 32 bytes");
    EXPECT_FALSE(Verify(before, &value)) << "the key in force stays";
  }

  for (const std::string& seed : {std::string("fedcba9876543210"), kKey32, std::string()}) {
    SCOPED_TRACE(seed.size());
    // Each round starts from kKey16 again, so `old` does not depend on the seed of the round
    // before.
    ASSERT_FALSE(Init(kKey16));
    const std::string old = New(5, Clock::now() + 3600s);
    ASSERT_FALSE(Init(seed));
    EXPECT_EQ(Verify(old, &value).Text(), "corrupted token: cipher: message authentication failed");
    EXPECT_FALSE(Verify(New(6, Clock::now() + 3600s), &value));
    EXPECT_EQ(value, 6u);
  }
  // Two random keys differ.
  ASSERT_FALSE(Init(""));
  const std::string random_one = New(1, Clock::now() + 3600s);
  ASSERT_FALSE(Init(""));
  EXPECT_TRUE(Verify(random_one, &value));
}

TEST_F(TokenTest, KeyReplacedWhileInUse) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      while (!stop) {
        std::uint64_t value = 0;
        // New and Verify each load the key on their own, so Init can fall between them. The 60 s
        // of life keep "expired token" out of the expected results.
        act::Error err = Verify(New(t, Clock::now() + 60s), &value);
        // A key change between issuing and checking voids the token, nothing worse.
        if (err) {
          EXPECT_EQ(err.Text(), "corrupted token: cipher: message authentication failed");
        } else {
          EXPECT_EQ(value, static_cast<std::uint64_t>(t));
        }
      }
    });
  }
  // Alternating key lengths would expose a reader that mixed the size of one key with the bytes of
  // the other.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(Init(i % 2 ? kKey16 : kKey32));
  stop = true;
  for (auto& t : users) t.join();
}

}  // namespace
}  // namespace token
