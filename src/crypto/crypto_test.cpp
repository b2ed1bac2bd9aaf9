/*
 * Holds the primitives to published test vectors where a standard gives them, and to properties
 * such as round trips, refusals and fresh output where the result is random or specific to this
 * module. Vectors are written as hexadecimal text and turned into bytes by a helper that uses the
 * module's own decoder, so a fault there would show up in the sealing tests too. Error texts are
 * compared word for word, because callers can see them.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace crypto {
namespace {

// Decodes a vector written in the test. A typing error in it is reported with the text itself, and
// the test goes on with an empty string.
std::string Hex(std::string_view text) {
  std::string bytes;
  EXPECT_FALSE(HexDecode(text, &bytes)) << text;
  return bytes;
}

TEST(Hex, RoundTripAndRefusals) {
  // The length is given because the first byte is zero, and a string made from the bare literal
  // would be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  std::string out = "old";
  ASSERT_FALSE(HexDecode("0001ABff", &out));
  EXPECT_EQ(out, std::string("\x00\x01\xab\xff", 4));
  // One row for each kind of refusal: an odd length, a bad second digit, two bad digits, and a
  // leading blank at an odd length, which is not skipped.
  for (const char* bad : {"abc", "0g", "zz", " 00"}) {
    SCOPED_TRACE(bad);
    // Refilled for each row, so the check after the call proves that a refusal leaves the output
    // alone.
    out = "kept";
    EXPECT_EQ(HexDecode(bad, &out).Text(), "invalid hex data");
    EXPECT_EQ(out, "kept");
  }
}

// Random bytes have no expected value, so the test looks at length and repetition. Two equal draws
// among eight of 16 bytes are too unlikely to fail it by chance.
TEST(Random, FreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string b = RandomBytes(16);
    EXPECT_EQ(b.size(), 16u);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
  // Asking for nothing is allowed and does not raise.
  EXPECT_EQ(RandomBytes(0), "");
}

// RFC 4231 (HMAC-SHA-256) and RFC 2202 (HMAC-SHA-1).
TEST(Hmac, KnownVectors) {
  // The keys cover both sides of SHA-256's 64-byte block: those of 4 and 20 bytes are padded,
  // while the one of 131 bytes is hashed first.
  const struct {
    Hash hash;
    std::string key, data;
    const char* mac;
  } kCases[] = {
      {Hash::kSha256, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Hash::kSha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Hash::kSha256, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Hash::kSha256, std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Hash::kSha1, std::string(20, '\x0b'), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Hash::kSha1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(HexEncode(Hmac(c.hash, c.key, c.data)), c.mac);
  }
  // The shorthand must give the same bytes as the general call with SHA-256 chosen.
  EXPECT_EQ(HmacSha256("Jefe", "what do ya want for nothing?"),
            Hmac(Hash::kSha256, "Jefe", "what do ya want for nothing?"));
}

// RFC 1321 appendix A.5, whole and in pieces.
TEST(Md5, KnownVectors) {
  // The empty text matters for the pieces below: its loop makes no call to Update, so Final alone
  // has to give the digest.
  const struct {
    const char* data;
    const char* digest;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HexEncode(Md5(c.data)), c.digest);
    Md5Stream stream;
    const std::string_view data = c.data;
    // Seven does not divide the 64-byte block of MD5, so the 80-digit row is fed as eleven pieces
    // of 7 and one of 3, and one of them crosses the block boundary. substr shortens the last
    // piece by itself.
    for (std::size_t i = 0; i < data.size(); i += 7) EXPECT_TRUE(stream.Update(data.substr(i, 7)));
    EXPECT_EQ(HexEncode(stream.Final()), c.digest);
  }
}

// The test cases of the GCM specification (McGrew and Viega; NIST SP 800-38D) without
// additional data, as nonce + ciphertext + tag: AES-128 and AES-256 by key length.
TEST(Sealing, GcmKnownVectors) {
  // Shared by an AES-128 and an AES-256 case: 128 hexadecimal digits, so 64 bytes or four cipher
  // blocks.
  const std::string kPlain3 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  // The fields hold hexadecimal text, two digits to a byte: a key of 32 digits is 16 bytes and
  // selects AES-128, one of 64 digits selects AES-256. A nonce of 24 digits is the 12 bytes the
  // layout needs.
  const struct {
    const char* name;
    std::string key, nonce, plain, ciphertext, tag;
  } kCases[] = {
      {"2", std::string(32, '0'), std::string(24, '0'), std::string(32, '0'),
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kPlain3,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", kPlain3,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string plain;
    // Only opening can be held against fixed vectors, since it takes the nonce from its input.
    // This also pins the order of nonce, ciphertext and tag.
    ASSERT_FALSE(Open(Hex(c.key), Hex(c.nonce + c.ciphertext + c.tag), &plain));
    EXPECT_EQ(HexEncode(plain), c.plain);
    // Sealing picks its own nonce: what it makes opens to the same text.
    std::string sealed, again;
    ASSERT_FALSE(Seal(Hex(c.key), Hex(c.plain), &sealed));
    ASSERT_FALSE(Open(Hex(c.key), sealed, &again));
    EXPECT_EQ(again, Hex(c.plain));
  }
  std::string sealed;
  // AES itself knows keys of 24 bytes, but this module does not take them, so the length must be
  // refused and not passed on.
  EXPECT_EQ(Seal(std::string(24, 'k'), "x", &sealed).Text(), "crypto/aes: invalid key size");
}

// Runs for both key lengths, so each refusal is proved for AES-128 and AES-256 alike.
TEST(Sealing, RoundTripAndDamage) {
  for (std::size_t key_size : {16u, 32u}) {
    SCOPED_TRACE(key_size);
    const std::string key(key_size, 'k');
    std::string sealed, plain;
    ASSERT_FALSE(Seal(key, "session", &sealed));
    // The 7 is the length of "session", so the sealed text has 12 + 7 + 16 = 35 bytes: the
    // ciphertext is as long as the plain text.
    EXPECT_EQ(sealed.size(), kNonceSize + 7 + kTagSize);
    ASSERT_FALSE(Open(key, sealed, &plain));
    EXPECT_EQ(plain, "session");

    std::string other;
    ASSERT_FALSE(Seal(key, "session", &other));
    // The same key and text are sealed twice, and only the nonce can make the two differ.
    EXPECT_NE(other.substr(0, kNonceSize), sealed.substr(0, kNonceSize)) << "nonce reused";

    std::string flipped = sealed;
    // Changes one bit of the first ciphertext byte, just behind the nonce. It would decrypt to a
    // text with one wrong bit, so only the tag can reveal it.
    flipped[kNonceSize] ^= 1;
    EXPECT_EQ(Open(key, flipped, &plain).Text(), "decryption failed");
    EXPECT_EQ(Open(std::string(key_size, 'x'), sealed, &plain).Text(), "decryption failed");
    // 48 minus 16 is 32 and 48 minus 32 is 16, so this is a key of the other accepted length. It
    // passes the length check and has to fail on the tag.
    EXPECT_EQ(Open(std::string(48 - key_size, 'k'), sealed, &plain).Text(), "decryption failed");
    // Eleven bytes is one less than a nonce, the longest text that still gets this error.
    EXPECT_EQ(Open(key, sealed.substr(0, 11), &plain).Text(), "ciphertext too short");
    // Long enough for a nonce but not for a tag: refused, not read past the end.
    for (std::size_t n : {kNonceSize, kNonceSize + 1, kNonceSize + kTagSize - 1}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(Open(key, sealed.substr(0, n), &plain).Text(), "decryption failed");
    }
  }
}

// RFC 6238 appendix B with each hash's own key; 6-digit codes are the last six digits.
TEST(Totp, Rfc6238Vectors) {
  // The keys are the plain ASCII digits, 20 bytes for SHA-1 and 32 for SHA-256, and not text to be
  // decoded first.
  const std::string sha1_key = "12345678901234567890";
  const std::string sha256_key = "12345678901234567890123456789012";
  // 1111111109 and 1111111111 lie two seconds apart but in steps 37037036 and 37037037, so their
  // codes differ. The first has a leading zero that must be kept, and the last time does not fit
  // 32 bits.
  static constexpr struct {
    std::int64_t t;
    const char* sha1;
    const char* sha256;
  } kCases[] = {
      {59, "94287082", "46119246"},         {1111111109, "07081804", "68084774"},
      {1111111111, "14050471", "67062674"}, {1234567890, "89005924", "91819424"},
      {2000000000, "69279037", "90698825"}, {20000000000, "65353130", "77737706"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(Totp(sha1_key, c.t, Hash::kSha1, 8), c.sha1);
    // Both codes are remainders of the same number, so dropping the first two of eight digits
    // gives the six-digit code.
    EXPECT_EQ(Totp(sha1_key, c.t, Hash::kSha1, 6), std::string_view(c.sha1).substr(2));
    EXPECT_EQ(Totp(sha256_key, c.t, Hash::kSha256, 8), c.sha256);
    // Plain division serves as the step here because no time in the table is negative. It ties the
    // time-based code to the counter-based one.
    EXPECT_EQ(Hotp(sha256_key, static_cast<std::uint64_t>(c.t / 30), Hash::kSha256, 8), c.sha256);
  }
}

// The pairs sit on the edges of the steps: 29 and 30 part steps 0 and 1, while -30 and -31 part
// steps -1 and -2. Rounding toward zero would put -1 into step 0.
TEST(Totp, StepsFloorBeforeTheEpoch) {
  static constexpr struct {
    std::int64_t t, step;
  } kCases[] = {{0, 0}, {29, 0}, {30, 1}, {-1, -1}, {-30, -1}, {-31, -2}};
  for (const auto& c : kCases) EXPECT_EQ(TotpStep(c.t), c.step) << c.t;
  // With another period, 61 seconds before the epoch is one second into the second step back: (61
  // + 59) / 60 = 2.
  EXPECT_EQ(TotpStep(-61, 60), -2);
}

// A shorter key is the start of the longer one for the same label, so purposes are kept apart by
// the label and not by the size.
TEST(DeriveKey, PrefixOfTheLabelsMac) {
  const std::string secret(32, 's');
  const std::string full = HmacSha256(secret, "label");
  EXPECT_EQ(DeriveKey(secret, "label", 16), full.substr(0, 16));
  EXPECT_EQ(DeriveKey(secret, "label", 32), full);
  EXPECT_EQ(DeriveKey(secret, "label", 64), full) << "never more than the MAC";
  // Only the label differs here, and it must change the key.
  EXPECT_NE(DeriveKey(secret, "other", 32), full);
}

TEST(Compare, EqualConstantTime) {
  EXPECT_TRUE(EqualConstantTime("", ""));
  EXPECT_TRUE(EqualConstantTime("123456", "123456"));
  EXPECT_FALSE(EqualConstantTime("123456", "123457"));
  // The shorter text is the start of the longer one, so the lengths alone have to make them
  // unequal.
  EXPECT_FALSE(EqualConstantTime("12345", "123456"));
}

}  // namespace
}  // namespace crypto
