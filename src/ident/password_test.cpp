/*
 * Pins down the password rule with its exact error texts, the form of generated passwords, and
 * bcrypt hashing and checking. Hashes made here are checked for cost and salt, and known vectors
 * show that hashes from elsewhere verify too. The last test covers input that must be refused
 * instead of being cut short.
 */
#include "ident/password.h"

#include <gtest/gtest.h>

#include <set>

#include "act/test_util.h"

namespace ident {
namespace {

TEST(CheckStrength, LengthFirstThenThreeClasses) {
  struct Case {
    std::string password;
    std::string error;  // empty = accepted
  };
  const std::string kShort = "密码长度必须是8或更长";
  const std::string kClasses = "密码至少包含数字、大/小写字母和符号中的三种";
  // "aB3$efg" shows that length is checked before classes. "ABCD efg" has two classes, upper and
  // lower, and fails; with ~ for the blank it has three and passes.
  const Case cases[] = {
      {"abcd1234", kClasses},                        // lower and digits only
      {"abCd1234", ""},       {"密码好", kClasses},  // 9 bytes, no class at all
      {"aB3$efg", kShort},                           // all four classes, 7 bytes
      {"", kShort},           {"abcdefg!1", ""},    {"ABCDEFG!", kClasses},  // a blank is no symbol
      {"ABCD efg", kClasses}, {"ABCD~efg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(CheckStrength(c.password).Text(), c.error);
  }
}

TEST(GeneratePassword, EightStrongBase64Characters) {
  std::set<std::string> seen;
  // Eight Base64 characters carry 48 bits, so a repeat within 50 draws would point to a broken
  // random source rather than chance.
  for (int i = 0; i < 50; ++i) {
    std::string p = GeneratePassword();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(
        p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        std::string::npos)
        << p;
    EXPECT_FALSE(CheckStrength(p)) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Bcrypt, HashesAtCostTwelveAndVerifiesEveryKind) {
  const std::string hash = HashPassword("abCd1234");
  EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(ComparePassword(hash, "abCd1234"));
  EXPECT_FALSE(ComparePassword(hash, "abCd1235"));
  EXPECT_FALSE(ComparePassword(hash, ""));
  EXPECT_NE(HashPassword("abCd1234"), hash);  // salted

  // Published vectors of the $2a$ kind; the $2b$ and $2y$ spellings hash short passwords alike.
  struct Vector {
    std::string hash, password;
  };
  // These have cost 05, not kBcryptCost: ComparePassword takes the cost and salt from the stored
  // hash.
  const Vector vectors[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.password);
    EXPECT_TRUE(ComparePassword(v.hash, v.password));
    EXPECT_TRUE(ComparePassword("$2b$" + v.hash.substr(4), v.password));
    EXPECT_TRUE(ComparePassword("$2y$" + v.hash.substr(4), v.password));
    EXPECT_FALSE(ComparePassword(v.hash, v.password + "x"));
  }
}

// The explicit lengths 9 and 13 keep the NUL and what follows it; a bare literal would end at
// "abCd".
TEST(Bcrypt, RefusesWhatItCannotHashFaithfully) {
  // bcrypt would see only "abCd" and accept any password starting with it.
  EXPECT_EQ(act::RaisedText([] { HashPassword(std::string("abCd\0xyz1", 9)); }),
            "password: a NUL byte cannot be hashed");
  const std::string hash = HashPassword("abCd");
  EXPECT_FALSE(ComparePassword(hash, std::string("abCd\0anything", 13)));
  // Only "$2b$12$short" gets past the prefix check; Crypt then fails on it and returns an empty
  // string, which does not equal the hash.
  for (const char* bad : {"", "plain", "$1$abc$def", "$2b$12$short", "*0"}) {
    EXPECT_FALSE(ComparePassword(bad, "abCd")) << bad;
  }
}

}  // namespace
}  // namespace ident
