/*
 * Tests the TOTP codes, the session keys made from them and the opening of login tokens. The codes
 * are held against published vectors and, where it is installed, oathtool; the later tests build
 * on them, with LoginToken playing the ERP's side by sealing a session under the key of a chosen
 * time. The calls under test are given a fixed time, so results do not depend on the system clock.
 */
#include "erp/static_auth.h"

#include <gtest/gtest.h>

#include "act/act.h"
#include "act/codec.h"
#include "crypto/crypto.h"
#include "testing/shell.h"

namespace erp {
namespace {

constexpr char kApiSecret[] = "dGU3utmaWMYwim9xgrWtYADvUQYeD3WtvY7mVrR5wCM";
// 32 characters are four whole Base32 groups (20 bytes), so this secret needs no padding; the
// unpadded case is tested separately in SecretForms.
constexpr char kTotpSecret[] = "ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE";
constexpr std::int64_t kStepStart = 1700000000;  // a step boundary: skews are exact step counts

// RFC 6238 appendix B, HMAC-SHA-256 with its 32-byte ASCII key.
TEST(Totp, Rfc6238Sha256Vectors) {
  static constexpr struct {
    // 64 bits are needed: the last vector's time, 20000000000, does not fit in 32.
    std::int64_t t;
    const char* code;
  } kCases[] = {{59, "46119246"},         {1111111109, "68084774"}, {1111111111, "67062674"},
                {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000, "77737706"}};
  // Passed raw, since TotpCode does no Base32 decoding; that belongs to GenOTPCodes.
  const std::string key = "12345678901234567890123456789012";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(TotpCode(key, c.t), c.code);
  }
}

// The order a client tries them in, and agreement with an independent implementation.
TEST(Totp, CodesOrderAndOathtool) {
  std::vector<std::string> codes = GenOTPCodes(kTotpSecret, kStepStart);
  std::string key;
  // act::Error is true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(act::Base32Decode(kTotpSecret, &key));
  ASSERT_EQ(codes.size(), 5u);
  const int shifts[] = {0, 30, -30, 60, -60};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(codes[i], TotpCode(key, kStepStart + shifts[i])) << i;

  // The time in the command is kStepStart written out, so the two must change together. With
  // stderr discarded, a missing tool yields empty output.
  const std::string tool =
      testing_util::ShellOut("oathtool --totp=SHA256 --digits=8 --base32 --now=@1700000000 " +
                             std::string(kTotpSecret) + " 2>/dev/null");
  // Skipping this late still leaves the order checks above in force.
  if (tool.empty()) GTEST_SKIP() << "oathtool not available";
  EXPECT_EQ(tool, codes[0]);
}

TEST(Totp, SecretForms) {
  const std::vector<std::string> want = GenOTPCodes(kTotpSecret, kStepStart);
  // Trimmed, upper-cased and padded before decoding.
  for (const char* form :
       {" orqxu4tjnywwizlwfv2g65dqfvzwkzle\n", "ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(GenOTPCodes(form, kStepStart), want);
  }
  // Five characters need three "=" to fill a group of eight, so this passes only if the padding is
  // added.
  EXPECT_EQ(GenOTPCodes("MZXW6", kStepStart).size(), 5u) << "unpadded length";
  act::Error err = act::Catch([] { GenOTPCodes("not base32!", kStepStart); });
  EXPECT_EQ(err.Text(), "illegal base32 data");
}

// A login token as the ERP makes it: sealed under the key of its own clock's code.
std::string LoginToken(std::int64_t erp_time, const std::string& session) {
  // The checks below are EXPECT, not ASSERT, because a fatal assertion needs a function that
  // returns void.
  std::string key, sealed;
  EXPECT_FALSE(SessionKey(kApiSecret, GenOTPCodes(kTotpSecret, erp_time)[0], &key));
  EXPECT_FALSE(crypto::Seal(key, session, &sealed));
  return act::Base64UrlEncode(sealed);
}

TEST(StaticAuth, SessionKeys) {
  StaticAuth auth{"tazrin-dev", kApiSecret, kTotpSecret};
  std::vector<std::string> keys = auth.generateSessionKey(kStepStart);
  std::vector<std::string> codes = GenOTPCodes(kTotpSecret, kStepStart);
  // Fatal, so that the loop below cannot index past the end of a short list.
  ASSERT_EQ(keys.size(), 5u);
  std::string mac_key;
  ASSERT_FALSE(act::Base64UrlDecode(kApiSecret, &mac_key));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(keys[i].size(), 32u);
    EXPECT_EQ(keys[i], crypto::HmacSha256(mac_key, codes[i])) << i;
  }
  // The TOTP secret is good here, so the codes are made and the error comes from the API secret.
  StaticAuth bad{"k", "not base64!", kTotpSecret};
  EXPECT_EQ(act::Catch([&] { bad.generateSessionKey(kStepStart); }).Text(), "illegal base64 data");
}

// The client opens tokens keyed two steps either side of its clock, not three.
TEST(StaticAuth, DecodeAcrossClockDifference) {
  StaticAuth auth{"tazrin-dev", kApiSecret, kTotpSecret};
  static constexpr struct {
    int skew;
    bool opens;
  } kCases[] = {{0, true},   {30, true},  {-30, true},  {60, true},
                {-60, true}, {90, false}, {-90, false}, {3600, false}};
  // The client's clock is in step 56666666 and its keys cover steps 56666664 to 56666668. A skew
  // of 60 seals under step 56666668, its fourth key; a skew of 90 seals under 56666669, which no
  // key matches.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.skew);
    std::string session;
    act::Error err = auth.Decode(LoginToken(kStepStart + c.skew, "abc123"), kStepStart, &session);
    if (c.opens) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(session, "abc123");
    } else {
      EXPECT_EQ(err.Text(), "StaticAuth.Decode: decryption failed");
    }
  }
}

TEST(StaticAuth, DecodeRefusals) {
  StaticAuth auth{"tazrin-dev", kApiSecret, kTotpSecret};
  std::string token = LoginToken(kStepStart, "abc123");
  std::string cut;
  // The raw sealed bytes are needed to cut the token at an exact length; its encoded text does not
  // break at byte boundaries.
  ASSERT_FALSE(act::Base64UrlDecode(token, &cut));
  static const struct {
    std::string token;
    const char* error;
  } kCases[] = {
      {act::Base64UrlEncode("short"), "ciphertext too short"},
      {act::Base64UrlEncode(std::string(11, 'x')), "ciphertext too short"},
      {act::Base64UrlEncode(cut.substr(0, crypto::kNonceSize + 3)),
       "StaticAuth.Decode: decryption failed"},
      {"not base64!", "illegal base64 data"},
  };
  // The third case keeps a whole nonce and three more bytes, so it passes the length check and
  // fails only when the keys are tried.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    std::string session = "unchanged";
    EXPECT_EQ(auth.Decode(c.token, kStepStart, &session).Text(), c.error);
  }
  // The token is good, so the failure comes from making the keys: GenOTPCodes raises and Decode
  // hands the same text back as a returned error.
  StaticAuth bad_totp{"tazrin-dev", kApiSecret, "1"};
  std::string session;
  EXPECT_EQ(bad_totp.Decode(token, kStepStart, &session).Text(), "illegal base32 data");
}

}  // namespace
}  // namespace erp
