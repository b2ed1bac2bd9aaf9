// The identity endpoints' handler bodies, called without HTTP.
#include "ident/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "ident/haux.h"
#include "ident/user_testing.h"

namespace ident {
namespace {

using testing::UserStoreTest;

// The reply an action gave; fails the test for any other result.
zel::Reply ReplyOf(zel::ActionResult result) {
  // EXPECT does not stop the test, so the kind is asked again: another result becomes a reply of
  // code 0, which fails the caller's checks, instead of a reply() call on the wrong kind.
  EXPECT_EQ(result.kind(), zel::ActionResult::Kind::kReply);
  return result.kind() == zel::ActionResult::Kind::kReply ? result.reply() : zel::Reply(0);
}

TEST_F(UserStoreTest, UserEndpointPagesAndRefusesToDeleteTheCaller) {
  for (const char* login : {"13800000002", "13800000000", "13800000001"}) Put(login);
  zel::Args caller;
  // Stands in for CheckToken, which is not run here; DeleteUser reads the caller from this
  // context.
  caller.WithContext("user", LoadUser(db(), "13800000000"));

  zel::Args page = caller;
  // With two to a page, page 2 of the three users holds the one with the highest login, though it
  // was stored first.
  page.Add("page", std::int64_t{2});
  page.Add("limit", std::int64_t{2});
  zel::Reply listed = ReplyOf(api::GetUser(deps_, page));
  EXPECT_EQ(listed.Code(), 200);
  EXPECT_EQ(listed.Data(),
            (nlohmann::json{
                {"total", 3},
                {"list", {{{"login", "13800000002"}, {"name", "user 0002"}, {"admin", 0}}}},
            }));

  struct Case {
    std::string login;
    int code;
    std::string mesg;
  };
  // Run in order on one store; the 403 case names a user who exists, and just the last case
  // removes anybody.
  const Case cases[] = {
      {"", 400, "需提供要删除的用户手机号"},
      {"13900000000", 404, "用户'13900000000'不存在"},
      {"13800000000", 403, "不能自杀"},
      {"13800000001", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    zel::Args args = caller;
    args.Add("login", c.login);
    zel::Reply reply = ReplyOf(api::DeleteUser(deps_, args));
    EXPECT_EQ(reply.Code(), c.code);
    if (!c.mesg.empty()) {
      EXPECT_EQ(reply.Mesg(), c.mesg);
    }
  }
  EXPECT_FALSE(FindUser(db(), "13800000001"));
}

}  // namespace
}  // namespace ident
