// The access glue of the endpoint declarations: access tokens for users, the check step that
// protected handlers run first, and the guard in front of the login (failure throttling and
// one use of each one-time code).
//
//   zel::Handler("GET")
//       .WithParams(ident::TokenParam(), ...)
//       .WithActions({ident::CheckToken(deps, ident::kAdministrator), Action})
//
// An action behind CheckToken finds the caller with ident::Caller(args).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ident/ident.h"
#include "ident/role.h"
#include "ident/user.h"
#include "zel/handler.h"

namespace http {
struct Request;
}

namespace ident {

// ---- access tokens ----

struct IssuedToken {
  std::string token;
  std::int64_t valid = 0;  // expiry, milliseconds since 1970-01-01 UTC
};

// A token whose subject is the login as a number OR-ed with the user's role, valid for
// `deps.token_ttl` seconds from `now`.
IssuedToken IssueToken(const Deps& deps, const User& user, WallClock::time_point now);

// The user of token `t`, reloaded from the store: reply 401 "访问令牌无效" for a malformed,
// foreign or expired token or one whose user is no longer stored; when `role` is not 0 and
// the stored user holds none of its bits, reply 403 "用户必须是'<role name>'". A store
// failure raises. The stored record decides, so role changes act at the next request.
std::optional<zel::Reply> checkToken(const Deps& deps, std::string_view t, Role role, User* user);

// The check step in front of a protected handler: reads `t`, answers with checkToken's
// reply, or puts the user into the request context under "user" and passes on. `deps` must
// outlive the action.
zel::Action CheckToken(const Deps& deps, Role role);

// The user that CheckToken put into the context. Raises when there is none (a handler
// declared without CheckToken).
const User& Caller(const zel::Args& args);

// The parameter `t`, required, "访问令牌".
zel::Param<std::string> TokenParam();

// The paging parameters of the list endpoints: `page` (from 1, default 1) and `limit`
// (1 to 100, default 10).
zel::Param<std::int64_t> PageParam();
zel::Param<std::int64_t> LimitParam();

// ---- request helpers ----

// Whether the peer (not X-Forwarded-For) is on 127.0.0.0/8 or ::1.
bool IsLoopbackCaller(const http::Request& r);
// The peer's address without the port.
std::string CallerAddress(const http::Request& r);
// Whether the request names the argument `key` (normalised) at all, even with an empty
// value: in the query, a form or JSON body, an "X-" header or a cookie.
bool Carries(const http::Request& r, std::string_view key);

// ---- login guard ----

using SteadyClock = std::chrono::steady_clock;

// Bounds failed attempts per key (a phone number, a client address). After kFreeFailures
// consecutive failures each further attempt waits a delay that doubles from 1 s up to 60 s
// from the last failure; a success clears the key. Keys quiet for kForget are dropped. Safe
// for concurrent use.
//
// Attempts in progress are bounded too, or a burst of parallel guesses would all be checked
// before the first failure counts: with `parallel` 0 they count as possible failures (a phone
// number gets no more tries at once than in a row); otherwise up to `parallel` may run at
// once (a client address, behind which many people may log in at the same moment). Once a
// key is throttled, its attempts run one at a time.
class Throttle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::minutes kForget{10};

  explicit Throttle(std::function<SteadyClock::time_point()> now = SteadyClock::now,
                    int parallel = 0);

  // 0 when the attempt may go on (report it with Done or Cancel), else the whole seconds to
  // wait (at least 1, at most 60).
  int Admit(const std::string& key);
  // The outcome of an admitted attempt.
  void Done(const std::string& key, bool success);
  // An admitted attempt that ended without an outcome (a store failure, say).
  void Cancel(const std::string& key);

  // The delay after `failures` consecutive failures.
  static std::chrono::seconds Delay(int failures);

 private:
  struct Entry {
    int failures = 0;
    int pending = 0;
    SteadyClock::time_point last_failure;
  };
  void Prune(SteadyClock::time_point now);  // mu_ held

  std::function<SteadyClock::time_point()> now_;
  const int parallel_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  SteadyClock::time_point last_prune_;                 // guarded by mu_
};

// Logins refused since start (unknown phone number, wrong password or code) and those
// turned away by the throttle (429).
struct LoginCounts {
  std::uint64_t failed = 0;
  std::uint64_t throttled = 0;
};
LoginCounts Logins();

// The login of /api/login with its guards: throttling per phone number and per client
// address (reply 429 "登录尝试过于频繁，请%d秒后再试"), and one use of each code: after a
// successful login with the code of a step, codes of that step and earlier ones are refused
// ("OTP码错误") for that user. Kept in memory only. Safe for concurrent use. Codes are
// checked against `deps.now`; `deps` must outlive the desk.
class LoginDesk {
 public:
  // Logins that may run at once from one client address before failures begin.
  static constexpr int kParallelPerAddress = 32;

  explicit LoginDesk(const Deps& deps,
                     std::function<SteadyClock::time_point()> steady = SteadyClock::now);

  zel::Reply Login(std::string_view phone, std::string_view password, std::string_view code,
                   const std::string& address);

 private:
  // The last step whose code logged `login` in, or the lowest number.
  std::int64_t LastStep(std::string_view login);
  // Records the step of a successful login; false when that step or a later one was taken
  // meanwhile.
  bool Claim(std::string_view login, std::int64_t step);

  const Deps& deps_;
  Throttle phones_;
  Throttle addresses_;
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> used_;  // guarded by mu_
};

}  // namespace ident
