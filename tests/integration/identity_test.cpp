// Users, login, one-time-password enrolment and access checks of the real binary, with
// oathtool computing the codes and zbarimg reading the QR images.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service_fixture.h"
#include "testing/shell.h"

namespace {

using namespace std::chrono_literals;
using http::testing::Call;
using http::testing::Fetch;
using nlohmann::json;
using testing_support::Envelope;
using testing_util::ShellOut;

// The code oathtool gives for `secret`, `steps` steps from now.
std::string Code(const std::string& secret, int steps = 0) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A step is 30 seconds, so `steps` = 1 gives the code of the next period. Tests use that when
  // the current code has been spent by an earlier login.
  const long long t = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 30 * steps;
  // The -b option makes oathtool read the secret as base32, the form in which the key link carries
  // it.
  return ShellOut("oathtool --totp -b --now=@" + std::to_string(t) + " " + secret);
}

// Reads width and height from the PNG header: 8 bytes of signature, 4 of chunk length and 4 of
// chunk type put the width at offset 16 and the height at 20. Anything that is not a PNG gives {0,
// 0}, so an error reply fails the size comparison.
std::pair<int, int> PngSize(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    // The bytes are big-endian: 00 00 03 E8 is 3 * 256 + 232 = 1000. Without the casts a char of
    // 0x80 or more could be negative, and its sign bits would overwrite the higher bytes in the
    // OR.
    return static_cast<int>(
        static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
        static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
  };
  // The length is tested first, since the two reads below reach up to byte 23.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

// The service, the simulator and the client share a network namespace of their own, where
// kOutsideAddress stands for a caller from outside this host.
class IdentityTest : public testing_support::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    // Comes before the base set-up so that the processes started from there on inherit the
    // namespace.
    network_error_ = testing_support::EnterOwnNetwork();
    ServiceTest::SetUpTestSuite();
  }

  void SetUp() override {
    ServiceTest::SetUp();
    // Both settings come back in the checks: the issuer in the key link, and the 600 seconds in
    // the expiry time that a login reports. They must be in conf_ before WriteConf is called.
    conf_["otp_issuer"] = "tazrin-it";
    conf_["token_ttl"] = "600";
    service_ = Start(WriteConf());
  }

  http::testing::Reply Get(const std::string& path) {
    return Fetch(http::testing::Call{.url = Url(path)});
  }
  // Sends `form` as it stands, so the caller must have percent-encoded it already.
  http::testing::Reply Send(const std::string& method, const std::string& path,
                            const std::string& form) {
    return Fetch(http::testing::Call{.method = method,
                                     .url = Url(path),
                                     .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                     .body = form});
  }
  // Inside the fixture this member hides the namespace function of the same name, so the call has
  // to be qualified; without that it would call itself without end.
  json Envelope(const http::testing::Reply& r) { return testing_support::Envelope(r); }

  // The key link of a user's QR image as zbarimg reads it.
  std::string ReadQr(const std::string& query) {
    http::testing::Reply r = Get("/api/otp?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
    const std::string file = dir_ + "/qr.png";
    // The stream is a temporary and is closed at the end of this statement, so the image is
    // complete on disk before zbarimg opens it.
    std::ofstream(file, std::ios::binary) << r.body;
    return ShellOut("zbarimg --nodbus -q --raw " + file);
  }
  static std::string SecretOf(const std::string& link) {
    std::smatch m;
    // Base32 uses A to Z and 2 to 7, so the match ends at the next "&" or at the end of the link.
    // A link without a secret gives "", which the callers' length checks catch or a later login
    // turns into a failure.
    return std::regex_search(link, m, std::regex("[?&]secret=([A-Z2-7]+)")) ? m[1].str() : "";
  }
  // Makes an administrator locally; its password and (enrolled) secret.
  std::pair<std::string, std::string> Admin(const std::string& login) {
    // Init gives the login a new password and a new key, so the QR image must be read after it.
    // Calling this again for the same login voids the pair returned before.
    json init = Envelope(Get("/api/init?login=" + login));
    EXPECT_EQ(init["code"], 200) << init;
    return {init["data"]["password"], SecretOf(ReadQr("login=" + login))};
  }
  // Only the password is escaped, because the phone numbers and codes passed here consist of
  // digits.
  json Login(const std::string& login, const std::string& pass, const std::string& otp) {
    return Envelope(
        Send("POST", "/api/login", "user=" + login + "&pass=" + Escape(pass) + "&otp=" + otp));
  }
  // Generated passwords may hold "+" and "/".
  static std::string Escape(const std::string& text) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and a negative c would
    // also give a wrong index in the hex digits below.
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        // For "+", 0x2B, the high half is 2 and the low half is 11, giving "%2B". Sent bare, a
        // plus sign in a form would be decoded as a space.
        out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
      }
    }
    return out;
  }
  // A successful login spends the code, so a second one for the same user within the same 30
  // seconds needs another value of `steps`.
  std::string TokenOf(const std::string& login, const std::string& pass, const std::string& secret,
                      int steps = 0) {
    json r = Login(login, pass, Code(secret, steps));
    EXPECT_EQ(r["code"], 200) << r;
    return r["data"].value("token", "");
  }

  // A call from kOutsideAddress (where EnterOwnNetwork succeeded).
  http::testing::Reply FromOutside(const std::string& path) {
    return Fetch(http::testing::Call{.url = "http://" +
                                            std::string(testing_support::kOutsideAddress) + ":" +
                                            std::to_string(port_) + path});
  }

  static std::string network_error_;  // why there is no namespace of our own, or ""
  std::unique_ptr<testing_support::Child> service_;
};

std::string IdentityTest::network_error_;

// /api/init and /api/otp by login are for callers on this host only.
TEST_F(IdentityTest, CallersFromOutsideAreRefused) {
  if (!network_error_.empty()) {
    GTEST_SKIP() << "no network namespace of its own for a caller from outside loopback ("
                 << network_error_ << "); the test needs CAP_SYS_ADMIN";
  }
  // Init answers a foreign caller with 404, as though the path did not exist, while the image
  // request below gets 403 with a reason.
  http::testing::Reply init = FromOutside("/api/init?login=13800000000");
  EXPECT_EQ(init.status, 404) << init.body;

  // The user has to exist before the next request: an unknown login makes /api/otp fail with 500,
  // which would hide the check on the caller's address.
  Admin("13800000000");
  http::testing::Reply otp = FromOutside("/api/otp?login=13800000000");
  EXPECT_EQ(otp.status, 403);
  EXPECT_EQ(otp.headers.Get("X-Zel-Mesg"), "仅允许本机调用");
  // The same from loopback is served.
  EXPECT_EQ(Get("/api/otp?login=13800000000").status, 200);
}

TEST_F(IdentityTest, InitIsLocalAndReplacesTheAdministrator) {
  json first = Envelope(Get("/api/init?login=13800000000"));
  ASSERT_EQ(first["code"], 200) << first;
  const std::string password = first["data"]["password"];
  // Comparing the whole object also rules out extra fields. Without a name parameter the name ends
  // in the last four digits of the login, and the role is 2^40, too big for 32 bits, hence the ull
  // suffix.
  EXPECT_EQ(first["data"], (json{{"login", "13800000000"},
                                 {"name", "手机用户0000"},
                                 {"password", password},
                                 {"role", 1099511627776ull}}));
  const std::string link = ReadQr("login=13800000000");
  // The whole link is matched, with its parameters in alphabetical order. 32 base32 characters of
  // 5 bits each make a key of 160 bits.
  EXPECT_TRUE(std::regex_match(
      link, std::regex("otpauth://totp/tazrin-it:13800000000\\?algorithm=SHA1"
                       "&digits=6&issuer=tazrin-it&period=30&secret=[A-Z2-7]{32}")))
      << link;

  // Again: a new password and a new key; the old ones are void.
  json second = Envelope(Get("/api/init?login=13800000000&name=%E7%AE%A1%E7%90%86%E5%91%98"));
  ASSERT_EQ(second["code"], 200) << second;
  EXPECT_EQ(second["data"]["name"], "管理员");
  const std::string secret = SecretOf(ReadQr("login=13800000000"));
  EXPECT_NE(secret, SecretOf(link));
  // Each of the two refused logins has just one wrong part, first the old password and then a code
  // from the old key, so the message shows which part was found wrong.
  EXPECT_EQ(Login("13800000000", password, Code(secret))["mesg"], "密码错误");
  EXPECT_EQ(Login("13800000000", second["data"]["password"], Code(SecretOf(link)))["mesg"],
            "OTP码错误");
  // The code may well be the one already sent with the old password above; a refused login must
  // not have spent it.
  json ok = Login("13800000000", second["data"]["password"], Code(secret));
  EXPECT_EQ(ok["code"], 200) << ok;

  struct Case {
    std::string query;
    std::string mesg;
  };
  // "%7C" decodes to "|", which gives a text of the right length, 11 characters, with a wrong
  // second one. The name in the third row has 17 characters, one over the limit.
  const Case refused[] = {
      {"login=12812345678", "'12812345678'不是合法的手机号"},
      {"login=1%7C812345678", "'1|812345678'不是合法的手机号"},
      {"login=13812345678&name=12345678901234567", "名字（name）长度超过16字符"},
      {"", "missing required argument 'login'"},
  };
  for (const Case& c : refused) {
    json r = Envelope(Get("/api/init?" + c.query));
    EXPECT_EQ(r["code"], 400) << c.query;
    EXPECT_EQ(r["mesg"], c.mesg) << c.query;
  }
}

TEST_F(IdentityTest, LoginWithEnrolledCodeAndTokenChecks) {
  json init = Envelope(Get("/api/init?login=13800000000"));
  const std::string password = init["data"]["password"];
  // Nobody knows the secret before the QR image was read.
  EXPECT_EQ(Login("13800000000", password, "123456")["mesg"], "OTP码错误");
  const std::string secret = SecretOf(ReadQr("login=13800000000&size=300"));
  // Fatal, because SecretOf gives an empty string when the link could not be read, and each code
  // computed from that would be meaningless.
  ASSERT_EQ(secret.size(), 32u);

  const std::string code = Code(secret);
  // Picks a fixed code that differs from the real one, so the check holds even when the real code
  // happens to be 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // The three refusals share one valid code or its password, and each has a single fault. The
  // login after them uses the same code again, so it also shows that failed attempts leave the
  // code usable.
  EXPECT_EQ(Login("13900000000", password, code)["mesg"], "手机号未注册");
  EXPECT_EQ(Login("13800000000", password, wrong)["mesg"], "OTP码错误");
  EXPECT_EQ(Login("13800000000", "wrong", code)["mesg"], "密码错误");
  const auto before = std::chrono::system_clock::now();
  json ok = Login("13800000000", password, code);
  ASSERT_EQ(ok["code"], 200) << ok;
  EXPECT_EQ(ok["data"]["login"], "13800000000");
  EXPECT_EQ(ok["data"]["name"], "手机用户0000");
  EXPECT_EQ(ok["data"]["role"], json::parse(R"([{"id": 1}])"));
  const long long valid = ok["data"]["valid"];
  // The reply gives the expiry in milliseconds since the epoch, so the expected value is the time
  // before the login plus the configured 600 seconds. The tolerance is 5 seconds either way.
  const long long expected =
      std::chrono::duration_cast<std::chrono::milliseconds>((before + 600s).time_since_epoch())
          .count();
  EXPECT_NEAR(valid, expected, 5000);
  const std::string t = ok["data"]["token"];
  EXPECT_EQ(t.size(), 59u);

  // The same code again, even with the right password: refused.
  json replay = Login("13800000000", password, code);
  EXPECT_EQ(replay["code"], 403);
  EXPECT_EQ(replay["mesg"], "OTP码错误");

  json auth = Envelope(Get("/api/auth?t=" + t));
  ASSERT_EQ(auth["code"], 200) << auth;
  EXPECT_EQ(auth["data"], (json{{"token", t},
                                {"login", "13800000000"},
                                {"name", "手机用户0000"},
                                {"role", 1099511627776ull}}));
  // With a jid the reply also describes the jig. An unknown jid fails the whole request with 404
  // although the token is good.
  json jig = Envelope(Get("/api/auth?t=" + t + "&jid=0123456789abcdef0123456789abcdef"));
  ASSERT_EQ(jig["code"], 200) << jig;
  EXPECT_EQ(jig["data"]["jig"], (json{{"init", true}, {"type", 2}}));
  json nojig = Envelope(Get("/api/auth?t=" + t + "&jid=00000000000000000000000000000000"));
  EXPECT_EQ(nojig["code"], 404);
  EXPECT_EQ(nojig["mesg"], "治具'00000000000000000000000000000000'不存在");

  struct Case {
    std::string query;
    int code;
    std::string mesg;
  };
  // An empty t counts as a missing one. The last row changes a single character at index 30, to B
  // if it was A and otherwise to A, so the length stays right and the refusal must come from the
  // content.
  const Case refused[] = {
      {"", 400, "missing required argument 't'"},
      {"t=", 400, "missing required argument 't'"},
      {"t=abc", 401, "访问令牌无效"},
      {"t=" + t.substr(0, 30) + (t[30] == 'A' ? "B" : "A") + t.substr(31), 401, "访问令牌无效"},
  };
  for (const Case& c : refused) {
    json r = Envelope(Get("/api/auth?" + c.query));
    EXPECT_EQ(r["code"], c.code) << c.query;
    EXPECT_EQ(r["mesg"], c.mesg) << c.query;
  }
}

TEST_F(IdentityTest, AdministratorsManageUsers) {
  auto [password, secret] = Admin("13800000000");
  const std::string admin = TokenOf("13800000000", password, secret);

  // A new user without a name, then named, then given a password.
  EXPECT_EQ(Envelope(Send("POST", "/api/user", "t=" + admin + "&login=13900000001"))["code"], 200);
  json list = Envelope(Get("/api/user?t=" + admin));
  // The total counts the administrator too, and the user created without a name gets the default
  // one ending in 0001.
  EXPECT_EQ(list["data"], json::parse(R"({"total": 2, "list": [
      {"login": "13800000000", "name": "手机用户0000", "admin": 1},
      {"login": "13900000001", "name": "手机用户0001", "admin": 0}]})"));
  struct Case {
    std::string form;
    int code;
    std::string mesg;
  };
  const std::string kNameRule =
      "用户名称长度必须为1~64，允许大小写字母、数字、中文、空格、逗号、减号和括号";
  // The rows act on one user in order, and two of them matter later: the first sets the name found
  // in the next listing, the sixth the password used to log in. "abcd1234" mixes only two kinds of
  // character; "aB3$efg" has all four but is 7 long; "abCd1234" just passes with three kinds and 8
  // characters.
  const Case cases[] = {
      {"login=13900000001&name=%E8%B4%A8%E6%A3%80%EF%BC%88%E4%B8%80%E7%BB%84%EF%BC%89", 200, ""},
      {"login=13900000001&name=", 400, kNameRule},
      {"login=13900000001&name=a.b", 400, kNameRule},
      {"login=13900000001&pass=abcd1234", 400, "密码至少包含数字、大/小写字母和符号中的三种"},
      {"login=13900000001&pass=aB3%24efg", 400, "密码长度必须是8或更长"},
      {"login=13900000001&pass=abCd1234", 200, ""},
      {"login=", 400, "需提供要创建或修改的用户手机号"},
      {"login=12900000001", 400, "'12900000001'不是合法的手机号"},
      {"login=13900000001&admin=3", 400, "0=不是管理员；1=是管理员；2=不更改"},
  };
  for (const Case& c : cases) {
    json r = Envelope(Send("POST", "/api/user", "t=" + admin + "&" + c.form));
    EXPECT_EQ(r["code"], c.code) << c.form << " " << r;
    if (!c.mesg.empty()) {
      EXPECT_EQ(r["mesg"], c.mesg) << c.form;
    }
  }
  // With one entry per page the second page holds the second of the two users. The full-width
  // brackets sent in the form come back as ASCII ones with a space on their outer side.
  list = Envelope(Get("/api/user?t=" + admin + "&page=2&limit=1"));
  EXPECT_EQ(list["data"]["list"],
            json::parse(R"([{"login": "13900000001", "name": "质检 (一组) ", "admin": 0}])"));

  // The new user enrols locally and logs in with the password set for him.
  const std::string user_secret = SecretOf(ReadQr("login=13900000001"));
  const std::string user = TokenOf("13900000001", "abCd1234", user_secret);
  json denied = Envelope(Get("/api/user?t=" + user));
  EXPECT_EQ(denied["code"], 403);
  EXPECT_EQ(denied["mesg"], "用户必须是'管理员'");

  // Role changes act at the next request of the holder of an old token.
  EXPECT_EQ(
      Envelope(Send("POST", "/api/user", "t=" + admin + "&login=13900000001&admin=1"))["code"],
      200);
  EXPECT_EQ(Envelope(Get("/api/user?t=" + user))["code"], 200);
  EXPECT_EQ(
      Envelope(Send("POST", "/api/user", "t=" + admin + "&login=13900000001&admin=0"))["code"],
      200);
  EXPECT_EQ(Envelope(Get("/api/user?t=" + user))["code"], 403);

  // Nobody changes his own role or deletes himself.
  EXPECT_EQ(
      Envelope(Send("POST", "/api/user", "t=" + admin + "&login=13800000000&admin=0"))["code"],
      200);
  // The request above was answered with 200 yet must have changed nothing, so the list still opens
  // for the same administrator.
  EXPECT_EQ(Envelope(Get("/api/user?t=" + admin))["code"], 200);
  // Here `form` holds query parameters. The order matters: the fourth row deletes the user, and
  // the fifth repeats it to get the 404.
  const Case deletions[] = {
      {"login=13800000000", 403, "不能自杀"},
      {"login=13700000000", 404, "用户'13700000000'不存在"},
      {"", 400, "需提供要删除的用户手机号"},
      {"login=13900000001", 200, ""},
      {"login=13900000001", 404, "用户'13900000001'不存在"},
  };
  for (const Case& c : deletions) {
    json r = Envelope(Fetch(http::testing::Call{
        .method = "DELETE", .url = Url("/api/user?t=" + admin + "&" + c.form)}));
    EXPECT_EQ(r["code"], c.code) << c.form << " " << r;
    if (!c.mesg.empty()) {
      EXPECT_EQ(r["mesg"], c.mesg) << c.form;
    }
  }
  // A deleted user's still-valid token is refused as an expired one.
  json gone = Envelope(Get("/api/auth?t=" + user));
  // The answer is 401 and not 404, so the holder of such a token learns no more than with a forged
  // one.
  EXPECT_EQ(gone["code"], 401);
  EXPECT_EQ(gone["mesg"], "访问令牌无效");
}

TEST_F(IdentityTest, PagingAndItsParameters) {
  auto [password, secret] = Admin("13800000000");
  const std::string admin = TokenOf("13800000000", password, secret);
  // Created out of order on purpose: the pages below expect ascending logins, which creation order
  // would not give.
  for (const char* login : {"13900000003", "13900000001", "13900000002"}) {
    ASSERT_EQ(Envelope(Send("POST", "/api/user", "t=" + admin + "&login=" + login))["code"], 200);
  }
  struct Case {
    std::string query;
    json logins;  // null = list null
  };
  // Four users at three a page fill one page and leave one for the second; a page past the end has
  // a null list but still the total of 4. The last page number is 2^63 - 1, so multiplying it by
  // the limit would overflow 64 bits, and the reply must still be an empty page.
  const Case pages[] = {
      {"limit=3", json{"13800000000", "13900000001", "13900000002"}},
      {"limit=3&page=2", json{"13900000003"}},
      {"limit=3&page=3", nullptr},
      {"page=9223372036854775807&limit=100", nullptr},
  };
  for (const Case& c : pages) {
    json r = Envelope(Get("/api/user?t=" + admin + "&" + c.query));
    ASSERT_EQ(r["code"], 200) << c.query << " " << r;
    EXPECT_EQ(r["data"]["total"], 4) << c.query;
    // Iterating over a null list runs no step, and push_back turns the null into an array at the
    // first login. So `logins` stays null exactly when no user was listed.
    json logins = nullptr;
    for (const json& u : r["data"]["list"]) logins.push_back(u["login"]);
    EXPECT_EQ(logins, c.logins) << c.query;
  }
  // Zero is the first value below the range, as 101 further down is the first above its own. The
  // message states the rule and `data` carries the detail about the argument.
  json zero = Envelope(Get("/api/user?t=" + admin + "&page=0"));
  EXPECT_EQ(zero["code"], 400);
  EXPECT_EQ(zero["mesg"], "正整数");
  EXPECT_EQ(zero["data"], "value (0) not greater than min (0) (arg: page)");
  json many = Envelope(Get("/api/user?t=" + admin + "&limit=101"));
  EXPECT_EQ(many["code"], 400);
  EXPECT_EQ(many["mesg"], "1~100之间的整数");
}

TEST_F(IdentityTest, OtpImagesLinksAndWhoMayAsk) {
  auto [password, secret] = Admin("13800000000");
  const std::string admin = TokenOf("13800000000", password, secret);
  ASSERT_EQ(Envelope(Send("POST", "/api/user",
                          "t=" + admin + "&login=13900000001&pass=abCd1234"))["code"],
            200);
  const std::string user_secret = SecretOf(ReadQr("login=13900000001"));
  const std::string user = TokenOf("13900000001", "abCd1234", user_secret);

  // The link form: the query again, without `url`, in key order.
  http::testing::Reply link = Get("/api/otp?url=1&size=200&login=13900000001");
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(link.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(link.body), (json{{"code", 200},
                                          {"data",
                                           {{"url", "http://127.0.0.1:" + std::to_string(port_) +
                                                        "/api/otp?login=13900000001&size=200"}}}}));

  http::testing::Reply big = Get("/api/otp?login=13900000001&size=1000");
  // 1000 is the largest size allowed, and 500 is what a request without a size gets.
  EXPECT_EQ(PngSize(big.body), std::make_pair(1000, 1000));
  EXPECT_EQ(PngSize(Get("/api/otp?login=13900000001").body), std::make_pair(500, 500));

  struct Case {
    std::string query;
    int status;
    std::string mesg;
  };
  // Once a token is given, it decides: the third and fourth rows are refused although the calls
  // come from this host, where the login alone would have been served. Size 99 is one below the
  // range.
  const Case refused[] = {
      {"login=13900000001&size=99", 400, "100~1000之间"},
      {"", 400, "缺少't'或'login'参数"},
      {"t=" + user + "&login=13800000000", 403, "用户必须是'管理员'"},
      {"t=bad&login=13900000001", 401, "访问令牌无效"},
  };
  for (const Case& c : refused) {
    http::testing::Reply r = Get("/api/otp?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // The reply to a refused image request carries its reason in this header, so there is no
    // envelope to parse here.
    EXPECT_EQ(r.headers.Get("X-Zel-Mesg"), c.mesg) << c.query;
  }
  // A login naming nobody fails the request.
  http::testing::Reply nobody = Get("/api/otp?login=13700000000");
  EXPECT_EQ(nobody.status, 500);

  // With a token: one's own key, or any user's for an administrator.
  EXPECT_EQ(SecretOf(ReadQr("t=" + user)), user_secret);
  EXPECT_EQ(SecretOf(ReadQr("t=" + admin + "&login=13900000001")), user_secret);

  // A reset gives a new key that the next login needs.
  const std::string fresh = SecretOf(ReadQr("t=" + user + "&reset=true"));
  ASSERT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, user_secret);
  // Asking by login from this host must show the renewed key as well, so the reset was stored and
  // not just drawn.
  EXPECT_EQ(SecretOf(ReadQr("login=13900000001")), fresh);
  // TokenOf has spent the current code, so both logins use the next step. This one can then fail
  // only for its old key and not as a replay, and the next shows that a code one step ahead is
  // accepted.
  EXPECT_EQ(Login("13900000001", "abCd1234", Code(user_secret, 1))["mesg"], "OTP码错误");
  EXPECT_EQ(Login("13900000001", "abCd1234", Code(fresh, 1))["code"], 200);
}

TEST_F(IdentityTest, RepeatedFailuresAreThrottled) {
  auto [password, secret] = Admin("13800000000");
  // Each attempt has a good code and a wrong password. All five must still be answered with the
  // password error, so the limit starts to bite at the sixth.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Login("13800000000", "wrong", Code(secret))["mesg"], "密码错误") << i;
  }
  // Refused without a look at the credentials, right ones included.
  json refused = Login("13800000000", password, Code(secret));
  EXPECT_EQ(refused["code"], 429);
  EXPECT_EQ(refused["mesg"], "登录尝试过于频繁，请1秒后再试");
  // Just over the one second that the refusal names.
  std::this_thread::sleep_for(1100ms);
  // The throttled attempt with the right credentials must neither have spent the code nor have
  // lengthened the wait.
  json ok = Login("13800000000", password, Code(secret));
  EXPECT_EQ(ok["code"], 200) << ok;
}

}  // namespace
