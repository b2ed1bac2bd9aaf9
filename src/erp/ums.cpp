// The machine-to-machine login and the session check.
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "erp/session.h"
#include "erp/static_auth.h"

namespace erp {
namespace internal {
namespace {
// Request compares its path with this one so that the verify call is not itself verified first;
// otherwise Validate and Request would call each other without end.
constexpr std::string_view kVerifyPath = "/api/um/token/verify";
}  // namespace

std::string Session::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

// Token and login count are copied under one lock, so that Validate can later tell whether a login
// has finished since it took this token.
std::pair<std::string, std::uint64_t> Session::Snapshot() const {
  std::lock_guard lock(mu_);
  return {token_, logins_};
}

act::Error Session::Login() {
  std::lock_guard login(login_mu_);
  return LoginLocked();
}

// The caller holds login_mu_, which keeps logins one at a time, and must not hold mu_. That one is
// locked only after the network exchange, so Token() need not wait for the reply.
act::Error Session::LoginLocked() {
  act::Error err;
  try {
    // The form has no "t", so Request does not call Validate, which could wait for the login_mu_
    // already held here.
    httpc::HttpRequest req =
        Request("POST", "/api/um/login", {{"realm", {"erp"}}, {"apikey", {cfg_.ApiKey}}});
    std::uint64_t id = 0;
    std::string sealed;
    zel::Reply reply = exec(req, [&](const nlohmann::json& data) {
      if (!data.is_object()) {
        if (data.is_null()) return;
        // Any other shape is a conversion failure, as for a typed record.
        act::Raise(act::Error("json: cannot unmarshal " + std::string(data.type_name()) +
                              " into the login reply"));
      }
      if (auto it = data.find("id"); it != data.end() && !it->is_null()) {
        id = it->get<std::uint64_t>();
      }
      if (auto it = data.find("token"); it != data.end() && !it->is_null()) {
        sealed = it->get<std::string>();
      }
    });
    if (reply.Code() != 200) {
      err = reply.AsError();  // token and uid stay as they were
    } else {
      std::string clear;
      const StaticAuth auth{cfg_.ApiKey, cfg_.ApiSecret, cfg_.TotpSecret};
      err = auth.Decode(sealed, Now(), &clear);
      std::lock_guard lock(mu_);
      // A reply that fails to decode clears the token, while uid_ changes only on success.
      token_ = err ? std::string() : std::move(clear);
      if (!err) uid_ = id;
    }
  } catch (...) {
    err = act::ToError(std::current_exception());
  }
  std::lock_guard lock(mu_);
  // Failed logins count too, so callers waiting in Validate take over the failure instead of
  // repeating it.
  ++logins_;
  last_login_ = err;
  return err;
}

act::Error Session::Validate() {
  try {
    auto [token, seen] = Snapshot();
    zel::Reply reply = exec(Request("GET", kVerifyPath, {{"t", {token}}}));
    if (reply.Code() == 200) return {};
    if (reply.Code() != 401) return reply.AsError();
    // Several callers may get 401 for one token. With seen at 3, the first logs in and makes
    // logins_ 4; the others wait here, find 4 and return its outcome.
    std::lock_guard login(login_mu_);
    {
      // A login that finished after the token was read replaced it: use its outcome.
      std::lock_guard lock(mu_);
      if (logins_ != seen) return last_login_;
    }
    return LoginLocked();
  } catch (...) {
    return act::ToError(std::current_exception());
  }
}

httpc::HttpRequest Session::Request(std::string_view method, std::string_view path,
                                    httpc::Form form) {
  // Validation comes before Token() is read because it may log in and replace the token.
  if (path != kVerifyPath && form.contains("t")) {
    if (act::Error err = Validate()) act::Raise(err);
    // Whatever the caller put there, the call carries the session's token.
    form["t"] = {Token()};
  }
  httpc::HttpRequest req;
  if (act::Error err = httpc::MakeRequest(method, cfg_.Addr + std::string(path), form, &req)) {
    act::Raise(err);
  }
  return req;
}

}  // namespace internal

httpc::HttpRequest request(std::string_view method, std::string_view path, httpc::Form form) {
  return internal::Current()->Request(method, path, std::move(form));
}

act::Error M2MLogin() {
  try {
    return internal::Current()->Login();
  } catch (...) {
    return act::ToError(std::current_exception());
  }
}

act::Error ValidateToken() {
  try {
    return internal::Current()->Validate();
  } catch (...) {
    return act::ToError(std::current_exception());
  }
}

}  // namespace erp
