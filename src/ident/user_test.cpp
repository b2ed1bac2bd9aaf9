/*
 * Checks the login and display-name rules with tables of inputs, and the record's life against a
 * real database from the fixture. Store tests save through Put or Update and read back through
 * LoadUser, FindUser or ListUsers, so encoding and decoding are tested together. Raised errors are
 * caught as text by act::RaisedText, whereas returned ones are compared directly. Put stores a
 * ready hash and seed; Created leaves password and secret waiting, which the saving test needs.
 */
#include "ident/user.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "act/refusal.h"
#include "act/test_util.h"
#include "ident/user_testing.h"
#include "zel/reply.h"

namespace ident {
namespace {

using testing::UserStoreTest;

TEST(IsLogin, MobileNumbersOnly) {
  struct Case {
    std::string login;
    bool ok;
  };
  // "12", "16" and "19" are second digits just outside the allowed set. "1|812345678" has the
  // right length, so only its second character can refuse it.
  const Case cases[] = {
      {"13800000000", true},     {"14912345678", true},
      {"15012345678", true},     {"17012345678", true},
      {"18912345678", true},     {"12812345678", false},
      {"16012345678", false},    {"19012345678", false},
      {"1|812345678", false},    {"1380000000", false},
      {"138000000000", false},   {"23800000000", false},
      {"1380000000a", false},    {"", false},
      {"+8613800000000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLogin(c.login), c.ok) << c.login;
}

TEST(DisplayName, NormalisedAndChecked) {
  struct Case {
    std::string in;
    std::string out;  // "!" = refused
  };
  const std::string han64 = [] {
    std::string s;
    // Each of these characters takes three bytes in UTF-8, so the 192-byte name passes only if the
    // limit counts characters. One more "x" makes 65 and is refused.
    for (int i = 0; i < 64; ++i) s += "质";
    return s;
  }();
  const Case cases[] = {
      {"质检（一组）", "质检 (一组) "},
      {"张三，李四", "张三, 李四"},
      {"a\u3000\u3000b", "a b"},
      {" a \t\r\n\f b ", " a b "},  // runs become one blank, nothing is trimmed
      {"Line_1-2 (A)", "Line_1-2 (A)"},
      {han64, han64},
      {han64 + "x", "!"},
      {"", "!"},
      {"a.b", "!"},
      {"a\vb", "!"},  // vertical tab is neither folded nor allowed
      {"名字!", "!"},
      {"\xff", "!"},
      {"한국", "!"},  // Hangul is not Han
      {"𠀀", "𠀀"},   // Han beyond the basic plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    act::Error err = un(c.in, &out);
    if (c.out == "!") {
      EXPECT_EQ(err.Text(), "长度必须为1~64，允许大小写字母、数字、中文、空格、逗号、减号和括号");
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out, c.out);
    }
  }
}

// The reply code and message an endpoint gives for CreateUser's error: 0 and the text for a
// failure, -1 for none.
std::pair<int, std::string> Outcome(std::string_view login, std::string_view name, Role role) {
  User u;
  act::Error err = CreateUser(login, name, role, &u);
  if (!err) return {-1, ""};
  // Only a refusal goes through zel::ReplyFor; any other error keeps code 0, which lets the tests
  // tell a bad role from a bad login or name.
  if (!err.As<act::Refusal>()) return {0, err.Text()};
  zel::Reply r = zel::ReplyFor(err);
  return {r.Code(), r.Mesg()};
}

User Created(std::string_view login, std::string_view name, Role role) {
  User u;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // User.
  EXPECT_FALSE(CreateUser(login, name, role, &u));
  return u;
}

TEST_F(UserStoreTest, CreateUserChecksInOrderAndStoresNothing) {
  // The name is over 16 bytes as well, so getting the login's message shows that the login is
  // checked first.
  EXPECT_EQ(Outcome("12812345678", "a very long name that is refused", Role(7)),
            std::make_pair(400, std::string("'12812345678'不是合法的手机号")));
  EXPECT_EQ(Outcome("13812345678", "一二三四五六", Role(7)),  // 18 bytes
            std::make_pair(400, std::string("名字（name）长度超过16字符")));
  EXPECT_EQ(Outcome("13812345678", "", RoleOfIndex(2)),
            std::make_pair(0, std::string("role的值不合法")));

  User u = Created("13812345678", "", Role());
  EXPECT_EQ(u.Name, "手机用户5678");
  EXPECT_FALSE(CheckStrength(u.Password));
  EXPECT_EQ(u.Secret.size(), 32u);
  EXPECT_TRUE(u.OTPSeed.empty());
  EXPECT_EQ(u.Role, Role());
  EXPECT_EQ(Created("13812345678", "质检一", kAdministrator).Name, "质检一");
  // CreateUser works in memory only; without a call to Update there is nothing to find.
  EXPECT_FALSE(FindUser(db(), "13812345678"));
}

TEST_F(UserStoreTest, SavedFormHashesAndKeepsSecrets) {
  User u = Created("13812345678", "", kAdministrator);
  // Copied now, because Update empties both waiting fields.
  const std::string password = u.Password, secret = u.Secret;
  nlohmann::json before = u;
  // The unsaved form shows the waiting password but leaves out the secret. The role is bit 39 + 1
  // = 40, and 2 to the power of 40 is 1099511627776.
  EXPECT_EQ(before, (nlohmann::json{{"login", "13812345678"},
                                    {"name", "手机用户5678"},
                                    {"password", password},
                                    {"role", 1099511627776ull}}));
  u.Update(db());
  EXPECT_TRUE(u.Password.empty());
  EXPECT_TRUE(u.Secret.empty());

  User stored = LoadUser(db(), "13812345678");
  EXPECT_TRUE(ComparePassword(stored.Passwd, password));
  EXPECT_EQ(stored.OTPSeed, secret);
  // A loaded user has nothing waiting, so Bytes hashes nothing and writes the stored hash and seed
  // again.
  nlohmann::json saved = nlohmann::json::parse(stored.Bytes());
  EXPECT_FALSE(saved.contains("password"));
  EXPECT_EQ(saved["otp_seed"], secret);
  EXPECT_EQ(saved["role"], 1099511627776ull);

  // A change of name and role keeps hash and seed.
  stored.Name = "改名";
  stored.Role = Role();
  stored.Update(db());
  User again = LoadUser(db(), "13812345678");
  EXPECT_EQ(again.Passwd, stored.Passwd);
  EXPECT_EQ(again.OTPSeed, secret);
  EXPECT_EQ(again.Name, "改名");
  EXPECT_EQ(again.Role, Role());
}

TEST_F(UserStoreTest, LoadDeleteAndUnreadableRecords) {
  EXPECT_EQ(act::RaisedText([this] { LoadUser(db(), "13800000000"); }), "用户'13800000000'不存在");
  EXPECT_FALSE(DeleteUser(db(), "13800000000"));  // no bucket yet
  Put("13800000000");
  EXPECT_EQ(LoadUser(db(), "13800000000").Name, "user 0000");
  EXPECT_FALSE(FindUser(db(), ""));
  EXPECT_FALSE(FindUser(db(), std::string(600, '1')));  // longer than any key
  EXPECT_TRUE(DeleteUser(db(), "13800000000"));
  EXPECT_FALSE(DeleteUser(db(), "13800000000"));

  // Written straight into the bucket, since User::Update can only produce valid JSON.
  ASSERT_FALSE(db().Update([](store::Tx& tx) {
    tx.CreateBucketIfNotExists(kUsersBucket).Put("13900000000", "{not json");
    return act::Error();
  }));
  // Only the presence of a text is checked, as its wording includes the JSON library's own
  // message.
  EXPECT_NE(act::RaisedText([this] { FindUser(db(), "13900000000"); }), "");
  EXPECT_NE(act::RaisedText([this] { ListUsers(db(), 1, 10); }), "");
}

TEST_F(UserStoreTest, PagesInLoginOrder) {
  EXPECT_EQ(ListUsers(db(), 1, 10).total, 0u);  // no bucket
  // Stored from the highest login down, so that ascending pages can only come from the key order.
  for (int i = 24; i >= 0; --i) Put(act::Sprintf("138%08d", i));
  struct Case {
    std::int64_t page, limit;
    std::size_t count;
    std::string first;
  };
  // All 25 users fill two pages of 10 and leave 5 for the third. For the last case (page - 1) *
  // 100 is 18446744073709551500, which fits an unsigned 64-bit number but not a signed one.
  const Case cases[] = {
      {1, 10, 10, "13800000000"},
      {3, 10, 5, "13800000020"},
      {4, 10, 0, ""},
      {1, 100, 25, "13800000000"},
      {25, 1, 1, "13800000024"},
      {INT64_MAX, 100, 0, ""},  // no overflow into a small skip
      {INT64_MAX / 50, 100, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(act::Sprintf("page %d limit %d", c.page, c.limit));
    UserPage p = ListUsers(db(), c.page, c.limit);
    EXPECT_EQ(p.total, 25u);
    // ASSERT stops the test here on a wrong count, before p.list[0] could read an empty list.
    ASSERT_EQ(p.list.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(p.list[0].Login, c.first);
    }
  }
}

TEST_F(UserStoreTest, VerifyChecksTheCodeBeforeThePassword) {
  User u = Put("13800000000");
  // One fixed time serves all the checks; reading the clock again could cross into the next step
  // and change which codes match.
  const auto now = WallClock::now();
  const std::int64_t step = OtpStep(now);
  const std::string code = OtpCode(u.OTPSeed, step);
  // The current code could by chance be "000000", so the wrong one is picked to differ from it.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(u.Verify("wrong", wrong, now).Text(), "OTP码错误");
  EXPECT_EQ(u.Verify(UserStoreTest::kPassword, wrong, now).Text(), "OTP码错误");
  EXPECT_EQ(u.Verify("wrong", code, now).Text(), "密码错误");
  std::int64_t got = 0;
  EXPECT_FALSE(u.Verify(UserStoreTest::kPassword, code, now, kNoStep, &got));
  EXPECT_EQ(got, step);
  // A code of a used step or an earlier one is refused before the password is looked at.
  EXPECT_EQ(u.Verify("wrong", code, now, step).Text(), "OTP码错误");
  // The previous step is within the leeway, so it is `used_step` that refuses this code. The next
  // step's code is later than the used one and passes.
  EXPECT_EQ(u.Verify(UserStoreTest::kPassword, OtpCode(u.OTPSeed, step - 1), now, step).Text(),
            "OTP码错误");
  EXPECT_FALSE(u.Verify(UserStoreTest::kPassword, OtpCode(u.OTPSeed, step + 1), now, step));

  u.OTPSeed.clear();
  EXPECT_EQ(u.Verify(UserStoreTest::kPassword, code, now).Text(), "OTP码错误");
}

TEST_F(UserStoreTest, OtpKeysUseTheIssuerAndTheLogin) {
  User u = Put("13800000000");
  EXPECT_EQ(u.GetOTPKey("tazrin-test"), OTPKeyURL("tazrin-test", "13800000000", u.OTPSeed));
  const std::string key = u.SetOTPKey("tazrin-test");
  EXPECT_EQ(key, OTPKeyURL("tazrin-test", "13800000000", u.Secret));
  EXPECT_NE(u.Secret, u.OTPSeed);
  // Saving moves the waiting secret into the seed, so the link given out beforehand equals the one
  // built from the stored record.
  u.Update(db());
  EXPECT_EQ(LoadUser(db(), "13800000000").GetOTPKey("tazrin-test"), key);
}

}  // namespace
}  // namespace ident
