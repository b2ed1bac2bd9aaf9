/*
 * Turns a user into an access token and back, and guards the login against repeated guesses. A
 * login takes a slot from the phone's throttle and then from the address's, has the stored user
 * verify password and code, claims the code's step, reports the outcome to both throttles and
 * issues a token. On later requests the check step verifies that token, reloads the user by the
 * number in its low 40 bits and leaves him in the request context for the handler. Throttle
 * entries and used steps live in memory behind mutexes.
 */
#include "ident/haux.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "http/form.h"
#include "http/request.h"
#include "store/store.h"
#include "token/token.h"
#include "zel/args.h"
#include "zel/checker.h"
#include "zel/ipnet.h"

namespace ident {

namespace {

// The low 40 bits hold the login: up to 1,099,511,627,775, so an 11-digit phone number fits. Role
// masks must use higher bits, or the OR in IssueToken would alter the number.
constexpr std::uint64_t kLoginBits = (std::uint64_t{1} << 40) - 1;
constexpr std::size_t kMultipartMemory = 10 << 20;

// Holds the throttle slots of one login attempt until its outcome is known; an attempt
// that raises gives its slots back without counting.
class Attempt {
 public:
  // Build it just after both throttles admitted the attempt: it owns one slot in each and hands
  // back exactly those.
  Attempt(Throttle& phones, std::string phone, Throttle& addresses, std::string address)
      : phones_(phones),
        addresses_(addresses),
        phone_(std::move(phone)),
        address_(std::move(address)) {}
  ~Attempt() {
    if (done_) return;
    phones_.Cancel(phone_);
    addresses_.Cancel(address_);
  }
  void Done(bool success) {
    // Set first, so the destructor does not give the slots back a second time.
    done_ = true;
    phones_.Done(phone_, success);
    addresses_.Done(address_, success);
  }

 private:
  Throttle& phones_;
  Throttle& addresses_;
  std::string phone_, address_;
  bool done_ = false;
};

zel::Reply Refused(std::string_view why) { return zel::Reply(403).WithHelpf("%s", why); }

}  // namespace

// ---- access tokens ----

IssuedToken IssueToken(const Deps& deps, const User& user, WallClock::time_point now) {
  std::uint64_t login = 0;
  // Expects decimal digits: "138" goes 1, 13, 138. checkToken turns the number back into text to
  // find the user.
  for (char c : user.Login) login = login * 10 + static_cast<std::uint64_t>(c - '0');
  const auto expiry = now + std::chrono::seconds(deps.token_ttl);
  return IssuedToken{
      .token = token::New((login & kLoginBits) | user.Role.Mask(), expiry),
      .valid =
          std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count()};
}

std::optional<zel::Reply> checkToken(const Deps& deps, std::string_view t, Role role, User* user) {
  std::uint64_t value = 0;
  if (t.empty() || token::Verify(t, &value)) return zel::Reply(401).WithHelpf("访问令牌无效");
  // A user deleted since the token was issued: the credential is no longer honoured, which
  // is the caller's problem (back to the login page), not a server fault.
  std::optional<User> found = FindUser(*deps.db, std::to_string(value & kLoginBits));
  if (!found) return zel::Reply(401).WithHelpf("访问令牌无效");
  *user = std::move(*found);
  // `user` is already written when the role is refused, so callers may rely on it only after
  // nullopt.
  if (role.Mask() != 0 && !user->Role.Is(role)) {
    return zel::Reply(403).WithHelpf("用户必须是%s", RoleNames(role));
  }
  return std::nullopt;
}

zel::Action CheckToken(const Deps& deps, Role role) {
  return
      [&deps, role](zel::Args& args, http::ResponseWriter&, http::Request&) -> zel::ActionResult {
        User user;
        if (std::optional<zel::Reply> refused =
                checkToken(deps, zel::Get<std::string>(args, "t"), role, &user)) {
          return std::move(*refused);
        }
        args.WithContext("user", std::move(user));
        return args;
      };
}

const User& Caller(const zel::Args& args) {
  const User* user = zel::GetContext<User>(args, "user");
  if (user == nullptr) act::Raise(act::Error("no logged-in user in the request context"));
  return *user;
}

zel::Param<std::string> TokenParam() {
  return zel::NewParam<std::string>("t").IsRequired().WithHelp("访问令牌");
}

zel::Param<std::int64_t> PageParam() {
  return zel::NewParam<std::int64_t>("page")
      .WithDefault(1)
      .WithHelp("返回的页码")
      .WithCheckers(zel::ValueGreaterThan<std::int64_t>(0).WithHelp("正整数"));
}

zel::Param<std::int64_t> LimitParam() {
  return zel::NewParam<std::int64_t>("limit")
      .WithDefault(10)
      .WithHelp("每页返回条数")
      .WithCheckers(zel::ValueBetween<std::int64_t>(1, 100).WithHelp("1~100之间的整数"));
}

// ---- request helpers ----

std::string CallerAddress(const http::Request& r) {
  std::string host, port;
  if (!zel::SplitHostPort(r.remote_addr, &host, &port)) return r.remote_addr;
  return host;
}

bool IsLoopbackCaller(const http::Request& r) {
  std::optional<zel::IpAddr> ip = zel::IpAddr::Parse(CallerAddress(r));
  return ip && zel::IsLoopback(*ip);
}

// Looks in the query, the headers, the cookies and then the body, and stops at the first hit.
// `key` is compared as given, so it must already be in the form zel::Key produces.
bool Carries(const http::Request& r, std::string_view key) {
  auto named = [key](const http::Values& values) {
    return std::any_of(values.begin(), values.end(),
                       [key](const auto& kv) { return zel::Key(kv.first) == key; });
  };
  http::Values query;
  http::ParseUrlEncoded(r.raw_query, &query);
  if (named(query)) return true;
  for (const auto& [name, value] : r.headers) {
    std::string k = zel::Key(name);
    if (k.starts_with("x-") && std::string_view(k).substr(2) == key) return true;
  }
  for (const http::Cookie& c : r.cookies) {
    if (c.name == key) return true;  // cookies keep their names as sent
  }
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  const std::string ctype = r.headers.Get("Content-Type");
  http::MediaType mt;
  if (ctype.empty() || http::ParseMediaType(ctype, &mt)) return false;
  if (mt.type == "application/x-www-form-urlencoded") {
    http::Values form;
    http::ParseUrlEncoded(r.body, &form);
    return named(form);
  }
  if (mt.type == "multipart/form-data") {
    http::MultipartForm mf;
    return !http::ParseMultipart(ctype, r.body, kMultipartMemory, &mf) && named(mf.values);
  }
  if (mt.type == "application/json") {
    // With exceptions off, bad JSON gives a discarded value, which is no object and so carries
    // nothing.
    nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object()) return false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (zel::Key(it.key()) == key) return true;
    }
  }
  return false;
}

// ---- login guard ----

Throttle::Throttle(std::function<SteadyClock::time_point()> now, int parallel)
    : now_(std::move(now)), parallel_(parallel), last_prune_(now_()) {}

// 5 failures give 1 s, 7 give 4 s, 10 give 32 s, and 11 or more give 60 s.
std::chrono::seconds Throttle::Delay(int failures) {
  if (failures < kFreeFailures) return std::chrono::seconds(0);
  const int doublings = failures - kFreeFailures;
  // Returning here also keeps the shift below small: a million failures would otherwise shift a
  // 64-bit one by 999,995.
  if (doublings >= 6) return kMaxDelay;  // 2^6 s is past the cap already
  return std::min(kMaxDelay, std::chrono::seconds(std::int64_t{1} << doublings));
}

// A refusal leaves the counts alone, so asking early does not lengthen the delay; an admission
// takes a slot that Done or Cancel must return.
int Throttle::Admit(const std::string& key) {
  const SteadyClock::time_point now = now_();
  std::lock_guard lock(mu_);
  if (now - last_prune_ > std::chrono::minutes(1)) Prune(now);
  Entry& e = entries_[key];
  // Prune runs about once a minute at most, so an expired count may still be here.
  if (e.failures > 0 && e.pending == 0 && now - e.last_failure > kForget) e.failures = 0;
  if (e.failures >= kFreeFailures) {
    const SteadyClock::time_point until = e.last_failure + Delay(e.failures);
    if (now < until) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(until - now);
      // `now` was read before the lock, so another thread may have set a later `last_failure` and
      // the rest may round up past the delay; the clamp keeps the promised 1 to 60.
      return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, kMaxDelay.count()));
    }
    // Past the delay: one attempt at a time.
    if (e.pending > 0) return 1;
  } else if (parallel_ == 0 ? e.failures + e.pending >= kFreeFailures : e.pending >= parallel_) {
    // A slot is missing, not time, so 1 s is just a hint to retry. With `parallel` 0, three
    // failures and two pending make five, and the next attempt is refused.
    return 1;
  }
  ++e.pending;
  return 0;
}

// Frees the slot and counts the outcome. A success zeroes the failures even if other attempts on
// the key are still running; a failure restarts the delay from now.
void Throttle::Done(const std::string& key, bool success) {
  const SteadyClock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.pending > 0) --e.pending;
  if (success) {
    e.failures = 0;
  } else {
    ++e.failures;
    e.last_failure = now;
  }
  // An entry with nothing to remember goes at once instead of waiting for Prune.
  if (e.failures == 0 && e.pending == 0) entries_.erase(it);
}

void Throttle::Cancel(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.pending > 0) --it->second.pending;
  if (it->second.failures == 0 && it->second.pending == 0) entries_.erase(it);
}

void Throttle::Prune(SteadyClock::time_point now) {
  last_prune_ = now;
  // Entries with a pending attempt stay, however old, or its Done would find no key and a failure
  // would go uncounted.
  std::erase_if(entries_, [now](const auto& kv) {
    const Entry& e = kv.second;
    return e.pending == 0 && (e.failures == 0 || now - e.last_failure > kForget);
  });
}

// The phone throttle keeps the default `parallel` of 0, so five attempts in flight fill a number;
// an address may have 32.
LoginDesk::LoginDesk(const Deps& deps, std::function<SteadyClock::time_point()> steady)
    : deps_(deps), phones_(steady), addresses_(steady, kParallelPerAddress) {}

std::int64_t LoginDesk::LastStep(std::string_view login) {
  std::lock_guard lock(mu_);
  auto it = used_.find(login);
  return it == used_.end() ? kNoStep : it->second;
}

// Test and record happen under one lock, so of two logins with step 100 one gets true. With the
// current step at 100, records of 98 and earlier go, which keeps the map to recent logins.
bool LoginDesk::Claim(std::string_view login, std::int64_t step) {
  const std::int64_t current = OtpStep(deps_.now());
  std::lock_guard lock(mu_);
  // A step before the previous one can refuse no acceptable code any more.
  std::erase_if(used_, [current](const auto& kv) { return kv.second < current - 1; });
  auto [it, added] = used_.try_emplace(std::string(login), step);
  if (added) return true;
  if (step <= it->second) return false;
  it->second = step;
  return true;
}

namespace {
std::atomic<std::uint64_t> failed_logins{0};
std::atomic<std::uint64_t> throttled_logins{0};
}  // namespace

LoginCounts Logins() {
  return {failed_logins.load(std::memory_order_relaxed),
          throttled_logins.load(std::memory_order_relaxed)};
}

zel::Reply LoginDesk::Login(std::string_view phone, std::string_view password,
                            std::string_view code, const std::string& address) {
  const std::string key(phone);
  // Both throttles must admit. If the address refuses, the phone's slot goes back, or it would
  // stay pending and count against that number.
  int wait = phones_.Admit(key);
  if (wait == 0) {
    wait = addresses_.Admit(address);
    if (wait != 0) phones_.Cancel(key);
  }
  if (wait != 0) {
    throttled_logins.fetch_add(1, std::memory_order_relaxed);
    return zel::Reply(429).WithHelpf("登录尝试过于频繁，请%d秒后再试", wait);
  }
  Attempt attempt(phones_, key, addresses_, address);

  std::optional<User> user = FindUser(*deps_.db, phone);
  if (!user) {
    // An unknown number counts against the address too, which slows one client trying many
    // numbers.
    attempt.Done(false);
    failed_logins.fetch_add(1, std::memory_order_relaxed);
    return Refused("手机号未注册");
  }
  std::int64_t step = 0;
  // LastStep lets the check refuse used codes; the step written here is claimed below, after the
  // verification, so a wrong password does not use up the code.
  act::Error err = user->Verify(password, code, deps_.now(), LastStep(phone), &step);
  // Two logins with one code at once: the first to claim it wins.
  if (!err && !Claim(phone, step)) err = act::Error("OTP码错误");
  if (err) {
    attempt.Done(false);
    failed_logins.fetch_add(1, std::memory_order_relaxed);
    return Refused(err.Text());
  }
  attempt.Done(true);
  IssuedToken issued = IssueToken(deps_, *user, deps_.now());
  nlohmann::json roles = nlohmann::json::array();
  if (user->Role == kAdministrator) roles.push_back({{"id", 1}});
  return zel::Reply(200).WithData(nlohmann::json{{"token", issued.token},
                                                 {"login", user->Login},
                                                 {"name", user->Name},
                                                 {"role", roles},
                                                 {"valid", issued.valid}});
}

}  // namespace ident
