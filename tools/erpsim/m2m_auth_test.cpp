#include "erpsim/m2m_auth.h"

#include <gtest/gtest.h>

#include "act/codec.h"
#include "erp/static_auth.h"

namespace erpsim {
namespace {

// The service's client opens what the simulator seals when the clocks are at most two steps
// apart.
TEST(LoginToken, OpensWithTheClientsDecoder) {
  const erp::StaticAuth auth{"tazrin-dev", "dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU",
                             "ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE"};
  const std::int64_t t = 1700000000;  // a step boundary: skews are exact step counts
  static constexpr struct {
    int skew;
    bool opens;
  } kCases[] = {{0, true}, {60, true}, {-60, true}, {90, false}, {-90, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.skew);
    std::string token, session;
    ASSERT_FALSE(SealLoginToken(auth.api_secret, auth.totp_secret, t + c.skew, "abc123", &token));
    act::Error err = auth.Decode(token, t, &session);
    if (c.opens) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(session, "abc123");
    } else {
      EXPECT_EQ(err.Text(), "StaticAuth.Decode: decryption failed");
    }
  }
  std::string token;
  EXPECT_TRUE(SealLoginToken(auth.api_secret, "not base32!", t, "abc123", &token));
  EXPECT_TRUE(SealLoginToken("not base64!", auth.totp_secret, t, "abc123", &token));
}

}  // namespace
}  // namespace erpsim
