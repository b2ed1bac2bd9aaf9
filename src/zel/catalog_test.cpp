/*
 * Fetches the catalogue from a running HTTP server and checks the JSON it returns. Suite set-up
 * registers a few endpoints and the catalogue itself on one router and then starts the server. The
 * tests only send requests, so they can share that server and run in any order. Most go through
 * Ask, which parses the reply body, and Listed reduces a reply to "endpoint method" texts that
 * show both selection and order.
 */
#include "zel/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "http/test_client.h"
#include "zel/checker.h"

namespace zel {
namespace {

using nlohmann::json;

// Endpoints under "/cat/" keep these tests apart from others registered in this program.
class CatalogTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since registering the same endpoints again for every test is
  // not needed.
  static void SetUpTestSuite() {
    auto ok = [](Args&, http::ResponseWriter&, http::Request&) { return ActionResult(Reply(200)); };
    Handler get("GET");
    // The declarations are untidy on purpose of the checks below: a help text with a blank line
    // and an indent, an upper-case "ID", "kind" beside "Kind", and the 404 reply ahead of the 200.
    get.WithParams(NewParam<std::int64_t>("limit").WithDefault(10).WithHelp("rows\n\n  per page"),
                   NewParam<std::string>("ID"))
        .WithTags({{"kind", "user"}, {"Kind", "admin"}})
        .WithReplySpec({Reply(404).WithHelp("none"), Reply(200).WithData(1)})
        .WithActions({ok});
    // The hidden "*" handler must not show up in a listing; only GET and DELETE are expected for
    // this path.
    Register(New("/cat/user/{id}")->WithHandlers(std::move(get), Handler("DELETE").WithActions({ok}),
                                                 Handler("*").IsHidden()),
             {router_.get()});
    Register(New("/cat/util")->WithHandlers(Handler("POST").WithActions({ok})), {router_.get()});
    // Given without a leading slash, yet requested and listed as "/cat/api".
    Register(ListAPIs("cat/api", nullptr), {router_.get()});
    server_ = new http::testing::TestServer(http::ServerOptions{.address = "127.0.0.1"}, router_);
  }
  static void TearDownTestSuite() { delete server_; }

  // `query` is appended to the path unchanged, so it has to bring its own "?".
  static json Ask(const std::string& query, std::vector<std::string> headers = {}) {
    auto r = http::testing::Fetch({.url = server_->Url("/cat/api" + query), .headers = std::move(headers)});
    return json::parse(r.body);
  }
  static std::vector<std::string> Listed(const json& reply) {
    std::vector<std::string> out;
    for (const auto& s : reply["data"]) out.push_back(s["endpoint"].get<std::string>() + " " + s["method"].get<std::string>());
    return out;
  }

  static inline std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
  static inline http::testing::TestServer* server_ = nullptr;
};

TEST_F(CatalogTest, FiltersAndOrder) {
  using ::testing::ElementsAre;
  EXPECT_THAT(Listed(Ask("?endpoint=/cat/")),
              ElementsAre("/cat/api GET", "/cat/user/{id} DELETE", "/cat/user/{id} GET", "/cat/util POST"));
  // The prefix is plain text and need not end at a slash: "/cat/u" covers both "/cat/user/{id}"
  // and "/cat/util".
  EXPECT_THAT(Listed(Ask("?endpoint=/cat/u")),
              ElementsAre("/cat/user/{id} DELETE", "/cat/user/{id} GET", "/cat/util POST"));
  EXPECT_THAT(Listed(Ask("?endpoint=/cat/util")), ElementsAre("/cat/util POST"));
  // The tag was declared under "Kind" but is found as "kind:admin".
  EXPECT_THAT(Listed(Ask("?endpoint=/cat/&tags=kind:admin")), ElementsAre("/cat/user/{id} GET"));
  // With no text after the colon the filter asks for handlers without a "kind" tag, which drops
  // the GET handler of the user endpoint.
  EXPECT_THAT(Listed(Ask("?endpoint=/cat/u&tags=kind:")),
              ElementsAre("/cat/user/{id} DELETE", "/cat/util POST"));

  json none = Ask("?endpoint=/cat/util&method=GET");
  EXPECT_EQ(none["code"], 404);
  EXPECT_EQ(none["mesg"], "No matching endpoint");
  EXPECT_EQ(Ask("?endpoint=/cat/util&method=post")["code"], 404);  // the filter is exact

  // The parameter's checker refuses this value, so the reply carries the checker's help as "mesg"
  // and the formatted failure as "data".
  json bad = Ask("?endpoint=cat");
  EXPECT_EQ(bad["code"], 400);
  EXPECT_EQ(bad["mesg"], "Must start with `/`");
  EXPECT_EQ(bad["data"], "'cat' does not start with '/' (arg: endpoint)");
  EXPECT_EQ(Ask("?method=PUT")["mesg"], "GET/POST/DELETE (case-insensitive)");
}

TEST_F(CatalogTest, Description) {
  json s = Ask("?endpoint=/cat/user/{id}&method=GET")["data"][0];
  EXPECT_EQ(s["tags"], (json{{"kind", {"user", "admin"}}}));
  json params = s["params"];
  // Asserted because the lines below index both elements.
  ASSERT_EQ(params.size(), 2u);
  // Sorted by name; the path variable is required; no default means no "default".
  EXPECT_EQ(params[0], (json{{"name", "id"}, {"type", "string"}, {"required", true}}));
  // The default 10 is shown as the text "10", and the blank line in the help splits it into two
  // paragraphs, the second without its indent.
  EXPECT_EQ(params[1], (json{{"name", "limit"},
                             {"type", "int64"},
                             {"default", "10"},
                             {"required", false},
                             {"help", {"rows", "per page"}}}));
  ASSERT_EQ(s["output"].size(), 2u);
  // Declared second, but listed first because outputs are sorted by status code.
  EXPECT_EQ(s["output"][0]["spec"]["code"], 200);
  EXPECT_EQ(s["output"][0]["mime"], "application/json");
  EXPECT_EQ(s["output"][1]["spec"]["mesg"], "none");

  // The catalogue also describes itself, with the sample description as the data of its reply.
  json self = Ask("?endpoint=/cat/api")["data"][0];
  EXPECT_EQ(self["help"], json::array({"List of available APIs"}));
  EXPECT_EQ(self["output"][0]["spec"]["data"][0]["endpoint"], "/api/endpoint");
}

TEST_F(CatalogTest, TagsOnly) {
  json tags = Ask("?tagsonly")["data"];
  // All tags arrive merged in one object, however many handlers carry them.
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_THAT(tags[0]["tags"]["kind"], ::testing::UnorderedElementsAre("user", "admin"));
}

TEST_F(CatalogTest, Compressed) {
  auto r = http::testing::Fetch({.url = server_->Url("/cat/api"), .headers = {"Accept-Encoding: gzip"}});
  EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
}

}  // namespace
}  // namespace zel
