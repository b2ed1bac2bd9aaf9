// The routing rules, checked through a real server.
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/test_client.h"

namespace http {
namespace {

using testing::Fetch;
using testing::TestServer;

// A handler that answers its name and the path values it was given.
HandlerFunc Named(std::string name) {
  // The name is captured by copy, as the handler outlives this call.
  return [name](ResponseWriter& w, Request& r) {
    std::string text = name;
    for (const auto& [k, v] : r.path_values) text += " " + k + "=" + v;
    w.Write(text);
  };
}

// Fetches each path from a running server. "/" takes whatever nothing else does, so the one 404 in
// the table comes from the inner router.
TEST(Router, MostSpecificPatternWins) {
  auto inner = std::make_shared<Router>();
  // The outer router passes the path on unchanged, so the inner pattern repeats "/sub".
  inner->HandleFunc("/sub/known", Named("sub-known"));

  auto router = std::make_shared<Router>();
  router->HandleFunc("/", Named("root"));
  router->HandleFunc("/api/", Named("api-tree"));
  router->HandleFunc("/api/x", Named("api-x"));
  // Registered before "/a/new", yet "/a/new" must win: specificity decides, not order.
  router->HandleFunc("/a/{id}", Named("a-id"));
  router->HandleFunc("/a/new", Named("a-new"));
  router->HandleFunc("/a/{id}/b/{rest...}", Named("a-b-rest"));
  router->HandleFunc("/dl/", Named("dl"));
  router->HandleFunc("/r", Named("r-first"));
  router->HandleFunc("/r", Named("r-second"));
  // Only the variable name differs, so the shape is the same. "/v/1" must answer "v-y y=1", which
  // shows that the name is replaced along with the handler.
  router->HandleFunc("/v/{x}", Named("v-x"));
  router->HandleFunc("/v/{y}", Named("v-y"));
  router->Handle("/sub/", inner);
  TestServer server({}, router);

  struct Case {
    const char* path;
    long status;
    const char* body;      // for 2xx and 404
    const char* location;  // for 301
  };
  const Case cases[] = {
      {"/", 200, "root", ""},
      {"/anything/else", 200, "root", ""},
      {"/a/", 200, "root", ""},
      {"/api/", 200, "api-tree", ""},
      {"/api/y/z", 200, "api-tree", ""},
      {"/api/x", 200, "api-x", ""},
      {"/api/x?q=1", 200, "api-x", ""},
      {"/api/%78", 200, "api-x", ""},  // an escaped literal still finds its route
      {"/api%2Fx", 200, "root", ""},   // an escaped "/" does not split the segment
      {"/api/x/", 200, "api-tree", ""},
      {"/a/7", 200, "a-id id=7", ""},
      {"/a/new", 200, "a-new", ""},
      {"/a/%E4%B8%AD", 200, "a-id id=\xE4\xB8\xAD", ""},
      {"/a/x%2Fy", 200, "a-id id=x/y", ""},
      {"/a/7/b/c/d", 200, "a-b-rest id=7 rest=c/d", ""},
      {"/a/7/b/", 200, "a-b-rest id=7 rest=", ""},
      {"/dl/file.bin", 200, "dl", ""},
      {"/r", 200, "r-second", ""},
      {"/v/1", 200, "v-y y=1", ""},
      {"/sub/known", 200, "sub-known", ""},
      {"/sub/other", 404, "404 page not found\n", ""},
      // A subtree asked for without its slash, and paths that are not clean.
      {"/api", 301, "", "/api/"},
      {"/api?q=1", 301, "", "/api/?q=1"},
      {"/dl", 301, "", "/dl/"},
      {"/a/7/b", 301, "", "/a/7/b/"},
      {"/x/../api/x", 301, "", "/api/x"},
      {"//api/x?q", 301, "", "/api/x?q"},
      {"/api/./x", 301, "", "/api/x"},
      {"/a%20b/../c%20d", 301, "", "/c%20d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = Fetch({.url = server.Url(c.path)});
    // A failed fetch ends the whole test here, since status and body would mean nothing without a
    // reply.
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    // A redirect's HTML body is not compared, so its entry in the table stays empty; other replies
    // leave the location empty.
    if (c.status == 301) {
      EXPECT_EQ(reply.headers.Get("Location"), c.location);
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// Calls MayBlock directly, without a server. Handlers made from functions keep the default true,
// so each false comes from a NonBlocking handler or from the router itself, as for "/fast/", which
// the literal "/fast" does not take.
TEST(Router, AsksTheRoutedHandlerWhetherItMayBlock) {
  auto router = std::make_shared<Router>();
  router->HandleFunc("/slow", Named("slow"));
  router->Handle("/fast", testing::NonBlocking(Named("fast")));
  router->Handle("/tree/", testing::NonBlocking(Named("tree")));
  router->HandleFunc("/a/{id}", Named("a-id"));
  const struct {
    const char* path;
    bool may_block;
  } cases[] = {
      {"/slow", true},
      {"/fast", false},
      {"/tree/x/y", false},
      {"/a/1", true},
      {"/nowhere", false},  // the router's own 404
      {"/x/../slow", false},  // the router's own redirect
      {"/fast/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    // FindExact reads raw_path and CleanPath is given path. Both can hold the same text, as these
    // paths contain no escapes.
    r.raw_path = r.path = c.path;
    EXPECT_EQ(router->MayBlock(r), c.may_block);
  }
}

TEST(Router, IgnoresTheMethod) {
  auto router = std::make_shared<Router>();
  router->HandleFunc("/m", [](ResponseWriter& w, Request& r) { w.Write(r.method); });
  TestServer server({}, router);
  // HEAD could not be listed here: its reply carries no body to compare.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const auto reply = Fetch({.method = method, .url = server.Url("/m")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, method);
  }
}

}  // namespace
}  // namespace http
