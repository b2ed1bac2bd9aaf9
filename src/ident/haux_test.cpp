/*
 * Tests token checks, argument lookup, caller addresses and the login guard by calling them
 * directly, without a server. The throttle and login tests run on clocks that stand still until
 * moved: a steady one for the delays and a wall clock for the code steps, so waits and steps can
 * be checked exactly. Within a login test one desk serves all logins, and its throttle counts and
 * used steps carry over from call to call, so the order of the logins matters.
 */
#include "ident/haux.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "act/test_util.h"
#include "http/recorder.h"
#include "http/request.h"
#include "ident/user_testing.h"
#include "token/token.h"

namespace ident {
namespace {

using std::chrono::seconds;
using testing::UserStoreTest;

// A clock that moves only when told.
struct FakeClock {
  SteadyClock::time_point now = SteadyClock::time_point(std::chrono::hours(1000));
  // The function captures `this`, so the clock must outlive whatever holds it and stay in place.
  std::function<SteadyClock::time_point()> Fn() {
    return [this] { return now; };
  }
};

TEST(Throttle, FiveFreeFailuresThenADoublingDelayCappedAtAMinute) {
  FakeClock clock;
  Throttle t(clock.Fn());
  for (int i = 0; i < Throttle::kFreeFailures; ++i) {
    ASSERT_EQ(t.Admit("p"), 0) << i;
    t.Done("p", false);
  }
  // Each further failure doubles the wait: 1, 2, 4, ... 32, then 60 for good.
  const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  // The waits belong to 5, 6, ... 13 failures. Each round asks twice too early, which adds no
  // failure, then goes in at the exact end of the delay and fails once more.
  for (int want : waits) {
    SCOPED_TRACE(want);
    EXPECT_EQ(t.Admit("p"), want);
    clock.now += seconds(want) - std::chrono::milliseconds(1);
    EXPECT_EQ(t.Admit("p"), 1);  // a millisecond left still reads as a second
    clock.now += std::chrono::milliseconds(1);
    ASSERT_EQ(t.Admit("p"), 0);
    t.Done("p", false);
  }
  EXPECT_EQ(t.Admit("other"), 0);  // keys are apart
  t.Done("other", true);

  // A success clears the key.
  clock.now += seconds(60);
  ASSERT_EQ(t.Admit("p"), 0);
  t.Done("p", true);
  for (int i = 0; i < Throttle::kFreeFailures; ++i) {
    ASSERT_EQ(t.Admit("p"), 0);
    t.Done("p", false);
  }
  // 1 s again, not 60, so counting restarted at the success.
  EXPECT_EQ(t.Admit("p"), 1);
}

TEST(Throttle, NeverMoreThanAMinuteAndQuietKeysAreForgotten) {
  for (int failures = 0; failures < 100; ++failures) {
    EXPECT_LE(Throttle::Delay(failures), seconds(60)) << failures;
  }
  EXPECT_EQ(Throttle::Delay(4), seconds(0));
  EXPECT_EQ(Throttle::Delay(5), seconds(1));
  // Far past any shift that fits 64 bits, so the cap must apply before the doubling.
  EXPECT_EQ(Throttle::Delay(1000000), seconds(60));

  FakeClock clock;
  Throttle t(clock.Fn());
  // 61 s is past the longest delay yet well short of kForget, so every round is admitted and
  // fails: 40 in a row.
  for (int i = 0; i < 40; ++i) {
    if (t.Admit("p") == 0) t.Done("p", false);
    clock.now += seconds(61);
  }
  EXPECT_EQ(t.Admit("p"), 0);
  t.Done("p", false);
  EXPECT_EQ(t.Admit("p"), 60);
  // 601 s of quiet is just over the 600 of kForget. Five free failures follow, where a remembered
  // key would be refused after the first.
  clock.now += Throttle::kForget + seconds(1);
  for (int i = 0; i < Throttle::kFreeFailures; ++i) {
    ASSERT_EQ(t.Admit("p"), 0) << i;
    t.Done("p", false);
  }
}

TEST(Throttle, AttemptsInProgressCountAsPossibleFailures) {
  FakeClock clock;
  Throttle t(clock.Fn());
  // Parallel guesses get no more tries than sequential ones.
  for (int i = 0; i < Throttle::kFreeFailures; ++i) ASSERT_EQ(t.Admit("p"), 0) << i;
  // No failure yet, but five pending attempts fill the free tries.
  EXPECT_EQ(t.Admit("p"), 1);
  t.Cancel("p");  // gives its slot back without counting
  EXPECT_EQ(t.Admit("p"), 0);
  // The five let in together all fail, which makes five failures and a delay of 1 s.
  for (int i = 0; i < Throttle::kFreeFailures; ++i) t.Done("p", false);
  clock.now += seconds(1);
  // Past the delay, one attempt at a time.
  EXPECT_EQ(t.Admit("p"), 0);
  EXPECT_EQ(t.Admit("p"), 1);
  t.Done("p", true);
  EXPECT_EQ(t.Admit("p"), 0);
  EXPECT_EQ(t.Admit("p"), 0);

  // An address lets more people log in at once, but not without bound.
  Throttle wide(clock.Fn(), 8);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(wide.Admit("a"), 0) << i;
  EXPECT_EQ(wide.Admit("a"), 1);
  // The success is reported first; reported last, it would clear the seven failures and no delay
  // would follow.
  for (int i = 0; i < 8; ++i) wide.Done("a", i == 0);
  EXPECT_EQ(wide.Admit("a"), 4);  // seven failures in a row: 4 s
  clock.now += seconds(4);
  EXPECT_EQ(wide.Admit("a"), 0);
  EXPECT_EQ(wide.Admit("a"), 1);  // one at a time while throttled
}

class LoginTest : public UserStoreTest {
 protected:
  LoginTest() {
    deps_.now = [this] { return wall_; };
  }
  // The code `steps_from_now` steps away from the wall clock's: 1 is the next, -1 the previous.
  std::string Code(const User& u, int steps_from_now = 0) {
    return OtpCode(u.OTPSeed, OtpStep(wall_) + steps_from_now);
  }
  zel::Reply Login(const std::string& phone, const std::string& password, const std::string& code,
                   const std::string& address = "10.0.0.1") {
    return desk_.Login(phone, password, code, address);
  }

  // Declared before `desk_`, whose throttles read this clock while being built. `deps_.now` is
  // replaced later, in the constructor body, which is in time since the desk holds `deps_` by
  // reference and asks it at login.
  FakeClock steady_;
  WallClock::time_point wall_ = WallClock::now();
  LoginDesk desk_{deps_, steady_.Fn()};
};

TEST_F(LoginTest, RefusalsSayWhatWasWrongCodeFirst) {
  User u = Put("13800000000", kAdministrator);
  // Keeps the wrong code from being the current one by chance.
  const std::string wrong = Code(u) == "000000" ? "111111" : "000000";
  struct Case {
    std::string phone, password, code;
    std::string mesg;
  };
  // The second case is wrong in both and is told about the code; a wrong password is named only
  // when the code is good.
  const Case cases[] = {
      {"13900000000", kPassword, Code(u), "手机号未注册"},
      {"13800000000", "wrong", wrong, "OTP码错误"},
      {"13800000000", kPassword, wrong, "OTP码错误"},
      {"13800000000", kPassword, Code(u, -2), "OTP码错误"},
      {"13800000000", "wrong", Code(u), "密码错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mesg);
    // No case meets a throttle: the known phone fails four times, and even if all codes yielded
    // one address, its fifth attempt is still free.
    zel::Reply r = Login(c.phone, c.password, c.code, "10.0.0." + c.code.substr(0, 2));
    EXPECT_EQ(r.Code(), 403);
    EXPECT_EQ(r.Mesg(), c.mesg);
  }
}

TEST_F(LoginTest, SuccessGivesATokenOfLoginAndRole) {
  User admin = Put("13800000000", kAdministrator);
  User plain = Put("13900000000", Role(), "JBSWY3DPEHPK3PXP");
  zel::Reply r = Login(admin.Login, kPassword, Code(admin));
  ASSERT_EQ(r.Code(), 200) << r.Mesg();
  const nlohmann::json& d = r.Data();
  EXPECT_EQ(d["login"], "13800000000");
  EXPECT_EQ(d["name"], "user 0000");
  EXPECT_EQ(d["role"], nlohmann::json::parse(R"([{"id":1}])"));
  const auto valid = std::chrono::duration_cast<std::chrono::milliseconds>(
      (wall_ + seconds(3600)).time_since_epoch());
  EXPECT_EQ(d["valid"], valid.count());
  std::uint64_t value = 0;
  ASSERT_FALSE(token::Verify(d["token"].get<std::string>(), &value));
  EXPECT_EQ(value, 13800000000ull | kAdministrator.Mask());

  zel::Reply p = Login(plain.Login, kPassword, Code(plain));
  ASSERT_EQ(p.Code(), 200) << p.Mesg();
  // A list even with no role, not null.
  EXPECT_EQ(p.Data()["role"], nlohmann::json::array());
}

TEST_F(LoginTest, ACodeLogsInOnce) {
  User u = Put("13800000000");
  User other = Put("13900000000");  // the same seed: codes are per user all the same
  ASSERT_EQ(Login(u.Login, kPassword, Code(u)).Code(), 200);
  zel::Reply again = Login(u.Login, kPassword, Code(u));
  EXPECT_EQ(again.Code(), 403);
  EXPECT_EQ(again.Mesg(), "OTP码错误");
  EXPECT_EQ(Login(other.Login, kPassword, Code(other)).Code(), 200);

  // The next step's code works once; after it, the current step's code is an earlier one.
  ASSERT_EQ(Login(u.Login, kPassword, Code(u, 1)).Code(), 200);
  // Call the first step N. N and N+1 are now used; after 30 s, one step, the current code is N+1
  // and the previous one N, both refused. Another 30 s brings N+2, which is new.
  wall_ += seconds(30);
  EXPECT_EQ(Login(u.Login, kPassword, Code(u)).Mesg(), "OTP码错误");
  EXPECT_EQ(Login(u.Login, kPassword, Code(u, -1)).Mesg(), "OTP码错误");
  wall_ += seconds(30);
  EXPECT_EQ(Login(u.Login, kPassword, Code(u)).Code(), 200);
}

TEST_F(LoginTest, ThrottledPerPhoneAndPerAddress) {
  User u = Put("13800000000");
  for (int i = 0; i < 5; ++i) {
    // Five addresses with one failure apiece, so the phone's count alone reaches five. The code is
    // right, but a wrong password does not claim it, and it still logs in below.
    ASSERT_EQ(Login(u.Login, "wrong", Code(u), act::Sprintf("10.1.0.%d", i)).Mesg(), "密码错误");
  }
  // Refused without looking at the credentials, from any address.
  zel::Reply r = Login(u.Login, kPassword, Code(u), "10.2.0.1");
  EXPECT_EQ(r.Code(), 429);
  EXPECT_EQ(r.Mesg(), "登录尝试过于频繁，请1秒后再试");
  steady_.now += seconds(1);
  ASSERT_EQ(Login(u.Login, kPassword, Code(u), "10.2.0.1").Code(), 200);
  // The success cleared the phone number.
  for (int i = 0; i < 5; ++i) Login(u.Login, "wrong", Code(u, 1), act::Sprintf("10.3.0.%d", i));
  // The next step's code is used because the success took the current one. The address is fresh,
  // so the limit is the phone's.
  EXPECT_EQ(Login(u.Login, "wrong", Code(u, 1), "10.3.1.1").Code(), 429);

  // One address trying many numbers.
  for (int i = 0; i < 5; ++i) {
    // A different number each time, so each has one failure while the address gathers five.
    EXPECT_EQ(Login(act::Sprintf("1390000000%d", i), "x", "123456", "10.9.9.9").Mesg(),
              "手机号未注册");
  }
  r = Login("13900000009", "x", "123456", "10.9.9.9");
  EXPECT_EQ(r.Code(), 429);
  EXPECT_EQ(r.Mesg(), "登录尝试过于频繁，请1秒后再试");
  // The refused try above left nothing on this number: its slot went back when the address
  // refused.
  EXPECT_EQ(Login("13900000009", "x", "123456", "10.9.9.8").Mesg(), "手机号未注册");
}

TEST_F(UserStoreTest, CheckTokenReloadsTheUser) {
  User admin = Put("13800000000", kAdministrator);
  const std::string t = IssueToken(deps_, admin, WallClock::now()).token;
  struct Case {
    std::string name, token;
    Role role;
    int code;  // 0 = accepted
    std::string mesg;
  };
  // The altered token differs in its first character; the expired one was issued 3602 s ago and,
  // with a lifetime of 3600, ran out 2 s ago.
  const Case cases[] = {
      {"valid", t, kAdministrator, 0, ""},
      {"any user", t, Role(), 0, ""},
      {"empty", "", Role(), 401, "访问令牌无效"},
      {"garbage", "abc", Role(), 401, "访问令牌无效"},
      {"altered", (t[0] == 'A' ? "B" : "A") + t.substr(1), Role(), 401, "访问令牌无效"},
      {"expired", IssueToken(deps_, admin, WallClock::now() - seconds(3602)).token, Role(), 401,
       "访问令牌无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User got;
    std::optional<zel::Reply> r = checkToken(deps_, c.token, c.role, &got);
    if (c.code == 0) {
      ASSERT_FALSE(r) << r->Mesg();
      EXPECT_EQ(got.Login, "13800000000");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Code(), c.code);
      EXPECT_EQ(r->Mesg(), c.mesg);
    }
  }

  // The stored role decides, not the one in the token.
  User stored = LoadUser(db(), "13800000000");
  stored.Role = Role();
  stored.Update(db());
  User got;
  // The token still carries the administrator bit, the stored record no longer does.
  std::optional<zel::Reply> r = checkToken(deps_, t, kAdministrator, &got);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code(), 403);
  EXPECT_EQ(r->Mesg(), "用户必须是'管理员'");
  EXPECT_FALSE(checkToken(deps_, t, Role(), &got));

  // A deleted user's still-valid token is refused as an expired one, never a server fault.
  ASSERT_TRUE(DeleteUser(db(), "13800000000"));
  for (Role role : {Role(), kAdministrator}) {
    std::optional<zel::Reply> gone;
    // Both roles get 401, since the missing user is noticed before the role is looked at.
    EXPECT_EQ(act::RaisedText([&] { gone = checkToken(deps_, t, role, &got); }), "");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->Code(), 401);
    EXPECT_EQ(gone->Mesg(), "访问令牌无效");
  }
}

TEST_F(UserStoreTest, CheckTokenStepPutsTheCallerIntoTheContext) {
  User u = Put("13800000000");
  zel::Action step = CheckToken(deps_, kAdministrator);
  http::Request req;
  http::testing::Recorder w;

  zel::Args args;
  args.Add("t", std::string(IssueToken(deps_, u, WallClock::now()).token));
  zel::ActionResult refused = step(args, w, req);
  ASSERT_EQ(refused.kind(), zel::ActionResult::Kind::kReply);
  EXPECT_EQ(refused.reply().Code(), 403);
  // The refused step must leave no user behind in the arguments.
  EXPECT_EQ(act::RaisedText([&] { Caller(args); }), "no logged-in user in the request context");

  zel::ActionResult passed = CheckToken(deps_, Role())(args, w, req);
  ASSERT_EQ(passed.kind(), zel::ActionResult::Kind::kNext);
  EXPECT_EQ(Caller(*passed.next()).Login, "13800000000");
}

TEST(Carries, AnArgumentGivenEmptyIsStillGiven) {
  struct Case {
    std::string method, query, ctype, body;
    bool carried;
  };
  // A name without `=` counts; one letter more or one letter less does not, and broken JSON
  // carries nothing.
  const Case cases[] = {
      {"GET", "name=", "", "", true},
      {"GET", "Name", "", "", true},
      {"GET", "names=x", "", "", false},
      {"POST", "", "application/x-www-form-urlencoded", "a=1&name=", true},
      {"POST", "", "application/json", R"({"NAME": ""})", true},
      {"POST", "", "application/json", R"({"nam": ""})", false},
      {"POST", "", "application/json", "not json", false},
      {"POST", "", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n\r\n--b--\r\n", true},
      {"GET", "", "application/x-www-form-urlencoded", "name=", false},  // GET bodies are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + c.body);
    http::Request r;
    r.method = c.method;
    r.raw_query = c.query;
    if (!c.ctype.empty()) r.headers.Add("Content-Type", c.ctype);
    r.body = c.body;
    EXPECT_EQ(Carries(r, "name"), c.carried);
  }
  http::Request h;
  h.method = "GET";
  h.headers.Add("X-Name", "");
  EXPECT_TRUE(Carries(h, "name"));
  http::Request c;
  c.method = "GET";
  c.cookies.push_back(http::Cookie{.name = "name", .value = ""});
  EXPECT_TRUE(Carries(c, "name"));
}

TEST(CallerAddress, PeerWithoutPortDecidesLoopback) {
  struct Case {
    std::string remote;
    std::string address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", true}, {"127.8.9.1:1", "127.8.9.1", true},
      {"[::1]:5000", "::1", true},           {"[::ffff:127.0.0.1]:5000", "::ffff:127.0.0.1", true},
      {"10.0.0.1:5000", "10.0.0.1", false},  {"[2001:db8::1]:80", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remote_addr = c.remote;
    // Present on every request, so the outside peers prove that the header is ignored.
    r.headers.Add("X-Forwarded-For", "127.0.0.1");
    EXPECT_EQ(CallerAddress(r), c.address) << c.remote;
    EXPECT_EQ(IsLoopbackCaller(r), c.loopback) << c.remote;
  }
}

}  // namespace
}  // namespace ident
