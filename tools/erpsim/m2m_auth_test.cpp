#include "erpsim/m2m_auth.h"

#include "act/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace erpsim {
namespace {

// RFC 6238 appendix B, HMAC-SHA-256 with its 32-byte ASCII key.
TEST(Totp, Rfc6238Sha256Vectors) {
  static constexpr struct {
    std::int64_t t;
    const char* code;
  } kCases[] = {{59, "46119246"},         {1111111109, "68084774"}, {1111111111, "67062674"},
                {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000, "77737706"}};
  const std::string key = "12345678901234567890123456789012";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(TotpCode(key, c.t), c.code);
  }
}

// The order a client tries them in, and agreement with an independent implementation.
TEST(Totp, CodesOrderAndOathtool) {
  const std::string secret = "ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE";
  const std::int64_t t = 1700000000;
  std::vector<std::string> codes;
  ASSERT_FALSE(TotpCodes(secret, t, &codes));
  std::string key;
  ASSERT_FALSE(act::Base32Decode(secret, &key));
  ASSERT_EQ(codes.size(), 5u);
  const int shifts[] = {0, 30, -30, 60, -60};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(codes[i], TotpCode(key, t + shifts[i])) << i;

  std::unique_ptr<FILE, int (*)(FILE*)> p(
      popen(("oathtool --totp=SHA256 --digits=8 --base32 --now=@1700000000 " + secret +
             " 2>/dev/null")
                .c_str(),
            "r"),
      pclose);
  char buf[32] = {};
  if (!p || fgets(buf, sizeof buf, p.get()) == nullptr) GTEST_SKIP() << "oathtool not available";
  EXPECT_EQ(std::string(buf), codes[0] + "\n");
}



TEST(Sealing, RoundTripAndDamage) {
  const std::string key(32, 'k');
  std::string sealed, plain;
  ASSERT_FALSE(Seal(key, "session", &sealed));
  EXPECT_EQ(sealed.size(), kNonceSize + 7 + kTagSize);
  ASSERT_FALSE(Open(key, sealed, &plain));
  EXPECT_EQ(plain, "session");

  std::string other;
  ASSERT_FALSE(Seal(key, "session", &other));
  EXPECT_NE(other.substr(0, kNonceSize), sealed.substr(0, kNonceSize)) << "nonce reused";

  std::string flipped = sealed;
  flipped[kNonceSize] ^= 1;
  EXPECT_EQ(Open(key, flipped, &plain).Text(), "decryption failed");
  EXPECT_EQ(Open(std::string(32, 'x'), sealed, &plain).Text(), "decryption failed");
  EXPECT_EQ(Open(key, sealed.substr(0, 11), &plain).Text(), "ciphertext too short");
  // Long enough for a nonce but not for a tag: refused, not read past the end.
  for (std::size_t n : {kNonceSize, kNonceSize + 1, kNonceSize + kTagSize - 1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Open(key, sealed.substr(0, n), &plain).Text(), "decryption failed");
  }
}

// The client tries the codes of two steps either side; a token sealed further away fails.
TEST(LoginToken, ClockDifference) {
  const std::string secret = "dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU";
  const std::string totp = "ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE";
  const std::int64_t t = 1700000000;  // a step boundary: skews are exact step counts
  static constexpr struct {
    int skew;
    bool opens;
  } kCases[] = {{0, true},   {30, true},  {-30, true},  {60, true},
                {-60, true}, {90, false}, {-90, false}, {3600, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.skew);
    std::string token, session;
    ASSERT_FALSE(SealLoginToken(secret, totp, t + c.skew, "abc123", &token));
    act::Error err = OpenLoginToken(secret, totp, t, token, &session);
    if (c.opens) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(session, "abc123");
    } else {
      EXPECT_EQ(err.Text(), "StaticAuth.Decode: decryption failed");
    }
  }
  std::string session;
  EXPECT_EQ(OpenLoginToken(secret, totp, t, act::Base64UrlEncode("short"), &session).Text(),
            "ciphertext too short");
  EXPECT_TRUE(OpenLoginToken(secret, totp, t, "not base64!", &session));
}

}  // namespace
}  // namespace erpsim
