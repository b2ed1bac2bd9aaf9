// /api/user: administrators list, create, change and delete users.
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "ident/api.h"
#include "ident/haux.h"
#include "ident/password.h"
#include "ident/user.h"
#include "zel/api.h"

namespace ident::api {

zel::ActionResult GetUser(const Deps& deps, zel::Args& args) {
  UserPage page = ListUsers(*deps.db, zel::Get<std::int64_t>(args, "page"),
                            zel::Get<std::int64_t>(args, "limit"));
  nlohmann::json list;  // null past the last page
  for (const User& u : page.list) {
    list.push_back(
        {{"login", u.Login}, {"name", u.Name}, {"admin", u.Role.Is(kAdministrator) ? 1 : 0}});
  }
  // `total` is the count over all pages, not the length of `list`: three users at two a page give
  // 3 and, on page 2, one entry.
  return zel::Reply(200).WithData(nlohmann::json{{"total", page.total}, {"list", list}});
}

// Creates or changes one user in memory and writes him once at the end, so a refused name or
// password leaves the store as it was.
zel::ActionResult PostUser(const Deps& deps, zel::Args& args, http::Request& r) {
  const std::string login = zel::Get<std::string>(args, "login");
  if (login.empty()) return zel::Reply(400).WithHelpf("需提供要创建或修改的用户手机号");
  std::optional<User> found = FindUser(*deps.db, login);
  // A new user's generated password is not shown: an administrator sets one with `pass`.
  User user;
  if (found) {
    user = std::move(*found);
  } else if (act::Error err = CreateUser(login, "", Role(), &user)) {
    return zel::ReplyFor(err);
  }
  // An empty name is refused, not ignored: the parameter drops empty texts, the request
  // still names it.
  if (args.Has("name") || Carries(r, "name")) {
    std::string name;
    if (act::Error err = un(zel::Get<std::string>(args, "name"), &name)) {
      return zel::Reply(400).WithHelpf("用户名称%s", err.Text());
    }
    user.Name = std::move(name);
  }
  // An empty or absent `pass` leaves the password alone. The check comes before the assignment, so
  // a weak one ends the request with 400.
  if (const std::string pass = zel::Get<std::string>(args, "pass"); !pass.empty()) {
    if (act::Error err = CheckStrength(pass)) return zel::Reply(400).WithHelpf("%s", err.Text());
    user.Password = pass;
  }
  // Nobody changes his own role.
  if (user.Login != Caller(args).Login) {
    // The default 2 keeps the role, so a request without `admin` changes nothing and a new user
    // keeps the Role() he was created with. On the caller's own account `admin` is passed over and
    // the answer is still 200.
    switch (zel::Get<std::uint8_t>(args, "admin")) {
      case 0:
        user.Role = Role();
        break;
      case 1:
        user.Role = kAdministrator;
        break;
      default:
        break;
    }
  }
  user.Update(*deps.db);
  return zel::Reply(200);
}

// An unknown login is answered 404 before the comparison with the caller; the 403 stops an
// administrator from removing his own account.
zel::ActionResult DeleteUser(const Deps& deps, zel::Args& args) {
  const std::string login = zel::Get<std::string>(args, "login");
  if (login.empty()) return zel::Reply(400).WithHelpf("需提供要删除的用户手机号");
  if (!FindUser(*deps.db, login)) return zel::Reply(404).WithHelpf("用户'%s'不存在", login);
  if (login == Caller(args).Login) return zel::Reply(403).WithHelpf("不能自杀");
  // Qualified because the plain name would find this very function. The user may have gone since
  // the lookup above, so a delete that removes nobody gets the same 404.
  if (!ident::DeleteUser(*deps.db, login))
    return zel::Reply(404).WithHelpf("用户'%s'不存在", login);
  return zel::Reply(200);
}

// Every handler runs CheckToken first, which turns away non-administrators and leaves the user for
// Caller; without that step Caller would raise. The actions hold `deps` by reference, so it must
// outlive the API.
zel::APIPtr UserApi(const Deps& deps) {
  return zel::New("/api/user")
      ->WithHandlers(
          zel::Handler("GET")
              .WithHelp("获取用户列表")
              .WithParams(TokenParam(), PageParam(), LimitParam())
              .WithActions({CheckToken(deps, kAdministrator),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return GetUser(deps, args);
                            }}),
          zel::Handler("POST")
              .WithHelp("设置用户属性")
              .WithParams(TokenParam(),
                          zel::NewParam<std::string>("login").WithHelp("登录凭证（手机号）"),
                          zel::NewParam<std::string>("name").WithHelp("用户姓名/昵称"),
                          zel::NewParam<std::string>("pass").WithHelp("（新）密码"),
                          zel::NewParam<std::uint8_t>("admin")
                              .WithDefault(2)
                              .WithHelp("用户身份（是否为管理员）")
                              .WithCheckers(zel::ValueIsOneOf<std::uint8_t>(0, 1, 2).WithHelp(
                                  "0=不是管理员；1=是管理员；2=不更改")))
              .WithActions({CheckToken(deps, kAdministrator),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request& r) {
                              // The raw request goes along because Carries has to see a `name`
                              // sent empty, which the arguments no longer show.
                              return PostUser(deps, args, r);
                            }}),
          zel::Handler("DELETE")
              .WithHelp("删除用户")
              .WithParams(TokenParam(),
                          zel::NewParam<std::string>("login").WithHelp("登录凭证（手机号）"))
              .WithActions({CheckToken(deps, kAdministrator),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return DeleteUser(deps, args);
                            }}))
      // Its reads are a token check and store reads; its writes go to the worker pool.
      ->NonBlocking(zel::IsRead);
}

}  // namespace ident::api
