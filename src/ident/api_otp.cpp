// GET /api/otp: the QR image of a user's one-time-password key, optionally with a new key.
#include <nlohmann/json.hpp>

#include "http/form.h"
#include "http/request.h"
#include "ident/api.h"
#include "ident/haux.h"
#include "ident/otp.h"
#include "zel/api.h"

namespace ident::api {
namespace {

// The request's query without `url`, keys in byte order, values in their order.
std::string QueryWithoutUrl(const http::Request& r) {
  http::Values query;
  http::ParseUrlEncoded(r.raw_query, &query);
  std::string out;
  for (const auto& [name, value] : query) {
    // The name is normalised first, so `URL=1` is dropped as well. Left in, the link would answer
    // with another link instead of the image.
    if (zel::Key(name) == "url") continue;
    if (!out.empty()) out += '&';
    out += http::QueryEscape(name) + "=" + http::QueryEscape(value);
  }
  return out;
}

}  // namespace

// Two ways in: with `t`, the caller gets his own key, or another user's if he is an administrator;
// without `t`, a local process names the user by `login`. Both ways end in `user`, and the rest
// does not care which was taken.
zel::ActionResult GetOtp(const Deps& deps, zel::Args& args, http::Request& r) {
  const std::string t = zel::Get<std::string>(args, "t");
  const std::string login = zel::Get<std::string>(args, "login");
  User user;
  if (!t.empty()) {
    User caller;
    // Role() asks for no role, so any stored user's token passes here; the administrator check
    // waits until somebody else's login is named.
    if (std::optional<zel::Reply> refused = checkToken(deps, t, Role(), &caller))
      return std::move(*refused);
    if (login.empty() || login == caller.Login) {
      user = std::move(caller);
    } else if (std::optional<zel::Reply> refused = checkToken(deps, t, kAdministrator, &caller)) {
      return std::move(*refused);
    } else {
      user = LoadUser(*deps.db, login);
    }
  } else {
    if (login.empty()) return zel::Reply(400).WithHelpf("缺少't'或'login'参数");
    if (!IsLoopbackCaller(r)) return zel::Reply(403).WithHelpf("仅允许本机调用");
    user = LoadUser(*deps.db, login);
  }

  // Answered before the key is touched: with `reset=1&url=1` nothing changes yet, and the link
  // still carries `reset`, so opening it does the reset. For `?t=x&url=1&size=300` the link ends
  // in `?size=300&t=x`.
  if (zel::Get<bool>(args, "url")) {
    std::string link = "http://" + r.host + r.path;
    if (std::string query = QueryWithoutUrl(r); !query.empty()) link += "?" + query;
    nlohmann::json body{{"code", 200}, {"data", {{"url", link}}}};
    return zel::Reply::Raw(200).WithMimeType("application/json").WithBytes(body.dump());
  }
  std::string key;
  if (zel::Get<bool>(args, "reset")) {
    key = user.SetOTPKey(deps.otp_issuer);
    // Without this the image would show a key the store does not hold.
    user.Update(*deps.db);
  } else {
    key = user.GetOTPKey(deps.otp_issuer);
  }
  std::string png;
  // The parameter's checker keeps `size` within 100 to 1000, so the cast loses nothing.
  act::Assert(QrPng(key, static_cast<int>(zel::Get<long long>(args, "size")), &png));
  return zel::Reply::Raw(200).WithMimeType("image/png").WithBytes(std::move(png));
}

// `t` and `login` are optional here because GetOtp decides which of them it needs. The action
// keeps a reference to `deps`, which must outlive the returned API.
zel::APIPtr OtpApi(const Deps& deps) {
  return zel::New("/api/otp")
      ->WithHandlers(
          zel::Handler("GET")
              .WithHelp("获取或设置用户OTP二维码")
              .WithRawReply()
              .WithReplySpec(
                  {zel::Reply::Raw(200).WithMimeType("image/png").WithHelp("OTP二维码图片")})
              .WithParams(
                  zel::NewParam<std::string>("t").WithHelp("访问令牌"),
                  zel::NewParam<std::string>("login").WithHelp("手机号"),
                  zel::NewParam<bool>("reset").WithDefault(false).WithHelp("是否重置OTP密钥"),
                  zel::NewParam<bool>("url").WithDefault(false).WithHelp(
                      "false=直接返回图片；1=返回图片地址信息"),
                  zel::NewParam<long long>("size")
                      .WithDefault(500)
                      .WithHelp("二维码图片边长（像素）")
                      .WithCheckers(
                          zel::ValueBetween<long long>(100, 1000).WithHelp("100~1000之间")))
              .WithActions({[&deps](zel::Args& args, http::ResponseWriter&, http::Request& r) {
                return GetOtp(deps, args, r);
              }}));
}

}  // namespace ident::api
