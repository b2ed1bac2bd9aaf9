/*
 * Registers a handful of endpoints once, then checks the generated document both as a direct
 * result of OpenApiDocument and as served over HTTP. The fixture's static router and server are
 * shared by the tests, and the endpoints cover the cases the generator treats differently: hidden
 * and unusual methods, path variables with and without a declaration, raw and enveloped replies,
 * and typed defaults.
 */
#include "zel/openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "http/test_client.h"
#include "zel/checker.h"
#include "zel/trace.h"

namespace zel {
namespace {

using nlohmann::json;

// Endpoints under "/oa/" keep these tests apart from others registered in this program.
class OpenApiTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because the endpoints go into a catalogue that outlives a
  // single test. The endpoints are registered on the router before the server starts with it.
  static void SetUpTestSuite() {
    auto ok = [](Args&, http::ResponseWriter&, http::Request&) { return ActionResult(Reply(200)); };
    Handler get("GET");
    // "ID" differs in letter case from "{id}" on purpose, to show that it still becomes the path
    // parameter. The two JSON replies with code 200 force a numbered example name, and the raw 403
    // must end up outside the examples.
    get.WithParams(NewParam<std::int64_t>("limit")
                       .WithDefault(10)
                       .WithHelp("rows\n\n  per page")
                       .WithCheckers(ValueBetween<std::int64_t>(1, 100)),
                   NewParam<std::string>("ID"), NewParam<bool>("all").WithDefault(true),
                   NewParam<std::uint8_t>("stat").IsRequired(),
                   NewParam<double>("ratio").WithDefault(0.5))
        .WithHelp("A user\n\nand more about it")
        .WithTags({{"kind", "user"}, {"", "plain"}})
        .WithReplySpec({Reply(404).WithHelp("none"), Reply(200).WithData(1),
                        Reply(200).WithHelp("again"), Reply::Raw(403).WithHelp("far away")})
        .WithActions({ok});
    Register(New("/oa/user/{id}")
                 ->WithHandlers(std::move(get), Handler("DELETE").WithActions({ok}),
                                Handler("*").IsHidden(), Handler("BREW").WithActions({ok})),
             {router_.get()});
    Register(
        New("/oa/files/{rest...}")->WithHandlers(Handler("GET").WithRawReply().WithActions({ok})),
        {router_.get()});
    Register(New("/oa/form/?")->WithHandlers(Handler("POST").WithActions({ok})), {router_.get()});
    // The path is given without a leading slash and is still expected, and fetched, as
    // "/oa/openapi.json".
    Register(OpenApiDoc("oa/openapi.json", nullptr), {router_.get()});
    server_ = new http::testing::TestServer(http::ServerOptions{.address = "127.0.0.1"}, router_);
  }
  static void TearDownTestSuite() { delete server_; }

  static inline std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
  static inline http::testing::TestServer* server_ = nullptr;
};

TEST_F(OpenApiTest, DescribesEveryVisibleOperation) {
  json doc = OpenApiDocument("svc", "V1.abc", nullptr);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "svc");
  EXPECT_EQ(doc["info"]["version"], "V1.abc");
  const json& paths = doc["paths"];
  // An assertion that stops the test, since the next line indexes a const object, which is
  // undefined for a missing key.
  ASSERT_TRUE(paths.contains("/oa/user/{id}"));
  const json& user = paths["/oa/user/{id}"];
  std::vector<std::string> verbs;
  // A json object iterates in key order, not in order of registration, hence "delete" before
  // "get".
  for (auto it = user.begin(); it != user.end(); ++it) verbs.push_back(it.key());
  EXPECT_THAT(verbs, ::testing::ElementsAre("delete", "get"));  // no hidden, no "BREW"
  EXPECT_TRUE(paths.contains("/oa/files/{rest}"));
  EXPECT_TRUE(paths.contains("/oa/form"));
  EXPECT_FALSE(paths.contains("/oa/form/?"));
  EXPECT_TRUE(paths.contains("/oa/openapi.json"));

  const json& get = user["get"];
  EXPECT_EQ(get["operationId"], "get_oa_user__id");
  EXPECT_EQ(get["summary"], "A user");
  EXPECT_EQ(get["description"], "A user\n\nand more about it");
  // The empty tag key sorts before "kind", so "plain" comes first although it was declared second.
  EXPECT_EQ(get["tags"], json({"plain", "kind:user"}));
  std::map<std::string, json> params;
  for (const json& p : get["parameters"]) params[p["name"]] = p;
  struct Case {
    std::string name;
    json expected;
  };
  const Case cases[] = {
      {"id",
       json::parse(R"({"name":"id","in":"path","required":true,"schema":{"type":"string"}})")},
      {"limit", json::parse(R"({"name":"limit","in":"query","required":false,
                  "schema":{"type":"integer","format":"int64","default":10},
                  "description":"rows\n\nper page\n\nRule: value between 1~100",
                  "x-zel-rules":[["value between 1~100"]]})")},
      {"all", json::parse(R"({"name":"all","in":"query","required":false,
                "schema":{"type":"boolean","default":true}})")},
      {"stat", json::parse(R"({"name":"stat","in":"query","required":true,
                 "schema":{"type":"integer","minimum":0,"maximum":255}})")},
      {"ratio", json::parse(R"({"name":"ratio","in":"query","required":false,
                  "schema":{"type":"number","format":"double","default":0.5}})")},
  };
  // Compared before the loop, because params[c.name] adds a null entry for a missing name and
  // would change the size. A parameter listed twice, as "ID" and "id", would show up here as a
  // sixth entry.
  EXPECT_EQ(params.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(params[c.name], c.expected);
  }

  // JSON specimens are examples of the 200 envelope; a raw one is a response of its own.
  const json& responses = get["responses"];
  EXPECT_EQ(responses["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Envelope");
  const json& examples = responses["200"]["content"]["application/json"]["examples"];
  // The names follow the order of declaration within one code: the reply with data comes first and
  // keeps "code_200", the next becomes "code_200_2". The 404 is an example here, not a response
  // key.
  EXPECT_EQ(examples["code_200"]["value"]["data"], 1);
  EXPECT_EQ(examples["code_200_2"]["summary"], "again");
  EXPECT_EQ(examples["code_404"]["value"]["mesg"], "none");
  EXPECT_EQ(responses["403"]["description"], "far away");
  EXPECT_TRUE(responses["403"]["headers"].contains("X-Zel-Mesg"));

  // A raw handler without specimens still says how it answers; an undeclared path variable
  // is still a parameter.
  const json& files = paths["/oa/files/{rest}"]["get"];
  EXPECT_TRUE(files["responses"].contains("default"));
  EXPECT_FALSE(files["responses"].contains("200"));
  EXPECT_EQ(files["parameters"][0]["name"], "rest");
  EXPECT_EQ(files["parameters"][0]["in"], "path");
  EXPECT_TRUE(paths["/oa/form"]["post"]["responses"].contains("200"));
}

TEST_F(OpenApiTest, ServedAsRawJson) {
  // The service info is shared by the whole program. It is set just for the fetch and cleared
  // right after it, before parsing, which throws on malformed JSON and would otherwise leave it
  // set for later tests.
  SetServiceInfo(std::make_shared<ServiceInfo>(
      ServiceInfo{.Name = "tz", .Address = "", .Version = "V2.x", .Environ = ""}));
  http::testing::Reply r = http::testing::Fetch({.url = server_->Url("/oa/openapi.json")});
  SetServiceInfo(nullptr);
  EXPECT_EQ(r.status, 200);
  json doc = json::parse(r.body);
  EXPECT_EQ(doc["info"]["title"], "tz");
  EXPECT_EQ(doc["info"]["version"], "V2.x");
  // The document describes the endpoint that serves it, with the media type taken from its
  // declared raw reply.
  EXPECT_EQ(doc["paths"]["/oa/openapi.json"]["get"]["responses"]["200"]["content"].begin().key(),
            "application/json");
}

}  // namespace
}  // namespace zel
