#include "act/codec.h"

#include <gtest/gtest.h>

namespace act {
namespace {

TEST(Codec, Base64) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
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
    std::vector<std::uint8_t> out{9, 9};
    EXPECT_EQ(Base64Decode(c.text, &out), -1);
    EXPECT_EQ(out, c.bytes);
  }
  std::vector<std::uint8_t> out;
  EXPECT_EQ(Base64Decode("Zm9v!A==", &out), 4);
  EXPECT_EQ(Base64Decode("Zm9", &out), 0);
}

TEST(Codec, Runes) {
  struct {
    const char* in;
    char32_t rune;
    std::size_t len;
    bool ok;
  } const cases[] = {
      {"a", U'a', 1, true},          {"\xc3\xa9", 0xE9, 2, true},   {"\xe6\x97\xa5", 0x65E5, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true}, {"\xc0\x80", 0xFFFD, 1, false},  // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},  // surrogate
      {"\xe6\x97", 0xFFFD, 1, false},       // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char32_t r;
    bool ok;
    EXPECT_EQ(DecodeRune(c.in, 0, &r, &ok), c.len);
    EXPECT_EQ(r, c.rune);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      std::string back;
      AppendRune(back, r);
      EXPECT_EQ(back, c.in);
    }
  }
}


}  // namespace
}  // namespace act
