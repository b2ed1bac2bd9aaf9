/*
 * Checks the one-time codes and the QR image against outside programs, so that a mistake shared by
 * the code and its tests would still show. Codes are compared with those of oathtool, and images
 * are written to a temporary directory and read back by zbarimg; both tools must be installed. The
 * secrets are mostly fresh random ones, while the times are fixed, so the step numbers do not
 * depend on the clock.
 */
#include "ident/otp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "act/codec.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace ident {
namespace {

using std::chrono::seconds;

using testing_util::ShellOut;

WallClock::time_point At(std::int64_t unix) { return WallClock::time_point(seconds(unix)); }

// The independent implementation: oathtool's code for `secret` at `unix`.
std::string Oathtool(const std::string& secret, std::int64_t unix) {
  // The option -b makes oathtool take the secret as Base32, the form OtpCode gets, and --now
  // replaces the machine's clock.
  return ShellOut("oathtool --totp -b --now=@" + std::to_string(unix) + " " + secret);
}

TEST(Otp, CodesAgreeWithOathtool) {
  // RFC 6238's SHA-1 key "12345678901234567890" and two fresh secrets.
  const std::vector<std::string> secrets = {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", NewOTPSecret(),
                                            NewOTPSecret()};
  // 1111111109 and 1111111111 lie on either side of the step edge at 1111111110, and 4000000000
  // does not fit a signed 32-bit integer.
  const std::int64_t times[] = {59,         1111111109, 1111111111, 1234567890,
                                2000000000, 4000000000, 1700000029, 1700000030};
  for (const std::string& secret : secrets) {
    for (std::int64_t t : times) {
      SCOPED_TRACE(secret + " @" + std::to_string(t));
      const std::string want = Oathtool(secret, t);
      ASSERT_EQ(want.size(), 6u) << "oathtool missing?";
      EXPECT_EQ(OtpCode(secret, OtpStep(At(t))), want);
    }
  }
  // The RFC's own figures (last six of its eight digits).
  EXPECT_EQ(OtpCode(secrets[0], OtpStep(At(59))), "287082");
  // The leading zeros are part of the code: it is text of six digits, not a number.
  EXPECT_EQ(OtpCode(secrets[0], OtpStep(At(1234567890))), "005924");
}

TEST(Otp, NewSecretsAreTwentyRandomBytesInUnpaddedBase32) {
  const std::string a = NewOTPSecret(), b = NewOTPSecret();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << a;
  std::string bytes;
  ASSERT_FALSE(act::Base32Decode(a, &bytes));
  EXPECT_EQ(bytes.size(), 20u);
}

TEST(Otp, OneStepOfLeewayOnEachSide) {
  const std::string secret = NewOTPSecret();
  const std::int64_t now = 1700000045;  // inside step 56666668
  const std::int64_t step = OtpStep(At(now));
  struct Case {
    std::int64_t offset;
    bool accepted;
  };
  for (Case c : {Case{-2, false}, Case{-1, true}, Case{0, true}, Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.offset);
    std::optional<std::int64_t> got = MatchOtp(secret, OtpCode(secret, step + c.offset), At(now));
    ASSERT_EQ(got.has_value(), c.accepted);
    if (got) {
      EXPECT_EQ(*got, step + c.offset);
    }
  }
  const std::string code = OtpCode(secret, step);
  // The first three fail on length with 0, 7 and 5 characters; "abcdef" has the right length and
  // is refused only by the comparison.
  for (const std::string& bad :
       {std::string(), code + "0", code.substr(1), std::string("abcdef")}) {
    EXPECT_FALSE(MatchOtp(secret, bad, At(now))) << bad;
  }
  // Neither secret yields a key, so OtpCode returns an empty string that cannot equal the
  // six-digit code.
  EXPECT_FALSE(MatchOtp("not base32!", code, At(now)));
  EXPECT_FALSE(MatchOtp("", code, At(now)));
}

// The two escapes differ: a blank becomes %20 in the label but + in the query, and & and / stay as
// they are in the label but turn into %26 and %2F in the query.
TEST(Otp, KeyLinkKeepsItsParameterOrderAndEscapes) {
  EXPECT_EQ(OTPKeyURL("tazrin", "13800000000", "ABCDEFGH"),
            "otpauth://totp/tazrin:13800000000?algorithm=SHA1&digits=6&issuer=tazrin&period=30"
            "&secret=ABCDEFGH");
  EXPECT_EQ(OTPKeyURL("Line 1&2/测", "13800000000", "AB"),
            "otpauth://totp/Line%201&2/%E6%B5%8B:13800000000?algorithm=SHA1&digits=6"
            "&issuer=Line+1%262%2F%E6%B5%8B&period=30&secret=AB");
}

// Width and height from a PNG's IHDR.
std::pair<int, int> PngSize(const std::string& png) {
  // PNG integers are big-endian; the casts to unsigned char keep bytes from 0x80 up from turning
  // negative, so 00 00 01 F4 reads as 500.
  auto be32 = [&](std::size_t at) {
    return static_cast<int>(
        static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
        static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
  };
  // The signature takes 8 bytes and the IHDR length and type 4 each, so width starts at 16, height
  // at 20, and 24 bytes are needed.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

TEST(QrPng, ExactSizeAndZbarReadsTheLinkBack) {
  const testing_util::TempDir tmp("qr_test");
  const std::string dir = tmp.path();
  const std::string link = OTPKeyURL("tazrin-dev", "13812345678", NewOTPSecret());
  // 100 and 333 are no multiples of 8, so their rows end in a partly used byte: 333 pixels take 42
  // bytes with 3 bits to spare.
  for (int size : {100, 333, 500, 1000}) {
    SCOPED_TRACE(size);
    std::string png;
    ASSERT_FALSE(QrPng(link, size, &png));
    EXPECT_EQ(PngSize(png), std::make_pair(size, size));
    const std::string file = dir + "/qr" + std::to_string(size) + ".png";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before zbarimg opens it.
    std::ofstream(file, std::ios::binary) << png;
    EXPECT_EQ(ShellOut("zbarimg --nodbus -q --raw " + file), link);
    std::remove(file.c_str());
  }
  ::rmdir(dir.c_str());

  std::string png;
  EXPECT_TRUE(
      QrPng(std::string(2000, 'x'), 100, &png));  // 2000 bytes need more modules than pixels
}

}  // namespace
}  // namespace ident
