// The identity endpoints served over HTTP: which requests the I/O thread serves itself, and
// that their store reads never wait for a writer (an I/O thread that did would stall every
// connection it holds).
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/request.h"
#include "http/router.h"
#include "http/test_client.h"
#include "ident/api.h"
#include "ident/haux.h"
#include "ident/user_testing.h"

namespace ident {
namespace {

using testing::UserStoreTest;

TEST_F(UserStoreTest, OnlyReadsWithoutTheERPSkipTheWorkerPool) {
  const zel::APIPtr auth = api::AuthApi(deps_);
  const zel::APIPtr user = api::UserApi(deps_);
  struct Case {
    const zel::APIPtr* api;
    std::string method, query, body;
    bool may_block;
  };
  const Case cases[] = {
      {&auth, "GET", "t=x", "", false},
      {&auth, "GET", "t=x&jid=", "", false},  // an empty jid asks nothing
      {&auth, "GET", "t=x&jid=J1", "", true},
      {&auth, "GET", "t=x&%20JID=J1", "", true},  // argument names are matched like this
      {&auth, "GET", "", "t=x&jid=J1", true},
      {&auth, "POST", "t=x", "", true},
      {&user, "GET", "t=x&page=2", "", false},
      {&user, "HEAD", "t=x", "", false},
      {&user, "POST", "t=x", "login=1&pass=secret", true},  // hashes the password
      {&user, "DELETE", "t=x&login=1", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + (*c.api)->Endpoint() + "?" + c.query + " " + c.body);
    http::Request r;
    r.method = c.method;
    ASSERT_FALSE(http::SetTarget(&r, (*c.api)->Endpoint() + "?" + c.query));
    r.body = c.body;
    EXPECT_EQ((*c.api)->MayBlock(r), c.may_block);
  }
}

TEST_F(UserStoreTest, TokenCheckedReadsAnswerWhileAWriteIsOpen) {
  const User admin = Put("13800000000", kAdministrator);
  const std::string t = IssueToken(deps_, admin, WallClock::now()).token;
  auto router = std::make_shared<http::Router>();
  zel::Register(api::AuthApi(deps_), {router.get()});
  zel::Register(api::UserApi(deps_), {router.get()});
  http::testing::TestServer server(http::ServerOptions{.address = "127.0.0.1", .workers = 2},
                                   router);

  std::promise<void> holding, release;
  std::thread writer([&] {
    act::Error err = db().Update([&](store::Tx& tx) {
      tx.CreateBucketIfNotExists("held").Put("k", "v");
      holding.set_value();
      release.get_future().wait();
      return act::Error();
    });
    EXPECT_FALSE(err) << err.Text();
  });
  holding.get_future().wait();
  // A read that waited for the writer would never answer: the bound only turns that hang
  // into a failure.
  for (const std::string path : {"/api/auth?t=", "/api/user?t="}) {
    SCOPED_TRACE(path);
    http::testing::Reply reply =
        http::testing::Fetch({.url = server.Url(path + t), .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false).value("code", 0), 200)
        << reply.body;
  }
  release.set_value();
  writer.join();
}

}  // namespace
}  // namespace ident
