/*
 * Checks the text codecs against fixed tables. Round trips hold an encoder and its decoder to the
 * same text, while malformed input pins the failure report: an offset for Base64, a set Error for
 * Base32 and URL Base64, and a one-byte U+FFFD for UTF-8.
 */
#include "act/codec.h"

#include <gtest/gtest.h>

namespace act {
namespace {

TEST(Codec, Base64) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // FB FF BF splits into the six-bit values 62, 63, 62, 63 and so reaches both symbols of the
  // standard alphabet; 00 10 83 splits into 0, 1, 2, 3.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {{0x00, 0x10, 0x83}, "ABCD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    // Stale bytes in the vector prove that decoding replaces its content instead of appending,
    // even for the empty text.
    std::vector<std::uint8_t> out{9, 9};
    EXPECT_EQ(Base64Decode(c.text, &out), -1);
    EXPECT_EQ(out, c.bytes);
  }
  std::vector<std::uint8_t> out;
  EXPECT_EQ(Base64Decode("Zm9v!A==", &out), 4);
  // Three characters make an unfinished group, reported where the group starts.
  EXPECT_EQ(Base64Decode("Zm9", &out), 0);
}

TEST(Codec, Runes) {
  struct {
    const char* in;
    char32_t rune;
    std::size_t len;
    bool ok;
  } const cases[] = {
      {"a", U'a', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe6\x97\xa5", 0x65E5, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xc0\x80", 0xFFFD, 1, false},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},  // surrogate
      {"\xe6\x97", 0xFFFD, 1, false},      // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char32_t r;
    bool ok;
    EXPECT_EQ(DecodeRune(c.in, 0, &r, &ok), c.len);
    EXPECT_EQ(r, c.rune);
    EXPECT_EQ(ok, c.ok);
    // A rejected sequence yields U+FFFD, whose own encoding is EF BF BD, so it can't match the
    // input again.
    if (ok) {
      std::string back;
      AppendRune(back, r);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(Codec, Base32) {
  // The failing rows hold a character outside the alphabet, a lone character with 5 of the 8 bits
  // a byte needs, and padding before the end.
  static constexpr struct {
    const char* in;
    const char* out;
    bool ok;
  } kCases[] = {{"GEZDGNBV", "12345", true},
                {" gezdgnbv\n", "12345", true},
                {"GEZDGNBVGY======", "123456", true},
                {"GEZDGNBVGY", "123456", true},
                {"", "", true},
                {"GEZ1", "", false},
                {"G", "", false},
                {"GE=ZDGNB", "", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    act::Error err = Base32Decode(c.in, &out);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// RFC 4648 section 10, padded and not; each decodes back.
TEST(Codec, Base32Encode) {
  static constexpr struct {
    const char* bytes;
    const char* padded;
  } kCases[] = {{"", ""},
                {"f", "MY======"},
                {"fo", "MZXQ===="},
                {"foo", "MZXW6==="},
                {"foob", "MZXW6YQ="},
                {"fooba", "MZXW6YTB"},
                {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Base32Encode(c.bytes), c.padded);
    const std::string bare = Base32Encode(c.bytes, false);
    EXPECT_EQ(bare, std::string_view(c.padded).substr(0, std::string_view(c.padded).find('=')));
    std::string out;
    ASSERT_FALSE(Base32Decode(bare, &out));
    EXPECT_EQ(out, c.bytes);
  }
  std::string out;
  // The explicit length keeps the leading NUL byte, where a C string would end at once.
  ASSERT_FALSE(Base32Decode(Base32Encode(std::string("\x00\xff\x10", 3), false), &out));
  EXPECT_EQ(out, std::string("\x00\xff\x10", 3));
}

TEST(Codec, Base64Url) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xfb\xff\xfe", 3)}) {
    SCOPED_TRACE(bytes);
    std::string enc = Base64UrlEncode(bytes), dec;
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    ASSERT_FALSE(Base64UrlDecode(enc, &dec));
    EXPECT_EQ(dec, bytes);
  }
  std::string out;
  // FB FF gives 62, 63 and, with two zero bits added, 60: "-", "_" and "8".
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_TRUE(Base64UrlDecode("+/8", &out));  // the standard alphabet is not this one
  EXPECT_TRUE(Base64UrlDecode("abcde", &out));
  EXPECT_FALSE(Base64UrlDecode("Zm8=", &out));
  EXPECT_EQ(out, "fo");
}

}  // namespace
}  // namespace act
