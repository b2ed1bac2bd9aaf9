/*
 * Tests the API dispatcher mostly from the outside: a test mounts endpoints on its own router,
 * serves that router on loopback and checks what an HTTP client gets back, while a few tests look
 * at API and Handler objects without a server. Endpoints are mounted first, then served, then
 * fetched. Ordinary answers are judged by the code, data and mesg of the JSON envelope, refusals
 * and raw answers by the HTTP status and body. The registry, the global actions and the failure
 * and trace hooks belong to the whole process, so a test that sets a hook clears it before its
 * locals go away.
 */
#include "zel/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "act/test_util.h"
#include "http/router.h"
#include "http/test_client.h"
#include "zel/ipnet.h"
#include "zel/trace.h"

namespace zel {
namespace {

using http::testing::Call;
using http::testing::Fetch;
using nlohmann::json;
using ::testing::HasSubstr;

// A router with the endpoints of one test, served on a free loopback port.
class ApiTest : public ::testing::Test {
 protected:
  // Must run before Url or Get, which dereference server_ while it is still empty otherwise.
  void Serve() {
    server_.emplace(http::ServerOptions{.address = "127.0.0.1", .workers = 4}, router_);
  }
  // Naming the router keeps the endpoint off the process-wide one, so tests do not meet each
  // other's routes; the registry is still shared.
  void Mount(APIPtr api) { Register(api, {router_.get()}); }
  std::string Url(const std::string& path) { return server_->Url(path); }
  http::testing::Reply Get(const std::string& path, std::vector<std::string> headers = {}) {
    return Fetch(Call{.url = Url(path), .headers = std::move(headers)});
  }
  static json Body(const http::testing::Reply& r) { return json::parse(r.body); }

  std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
  std::optional<http::testing::TestServer> server_;
};

// The window bits 15 + 16 ask zlib for the largest window and a gzip wrapper only, so a bare zlib
// stream is refused. The output buffer is fixed at 1 MiB; a longer or damaged stream does not
// reach Z_STREAM_END and gives the failure text, which is not JSON and so fails the caller's
// parse.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out(1 << 20, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "gunzip failed";
}

// Adapts a function that needs only the arguments to the full action signature. The function is
// captured by value because the action outlives the call that made it.
Action Answer(std::function<Reply(Args&)> fn) {
  return [fn](Args& a, http::ResponseWriter&, http::Request&) { return ActionResult(fn(a)); };
}

// A missing leading slash is added, so the empty path becomes "/", and the dots of "{rest...}" are
// not part of the argument's name.
TEST(ApiNew, PathAndArguments) {
  EXPECT_EQ(API("api/x").Endpoint(), "/api/x");
  EXPECT_EQ(API("").Endpoint(), "/");
  EXPECT_THAT(API("/a/{id}/b/{rest...}").PathArgs(), ::testing::ElementsAre("id", "rest"));
}

TEST_F(ApiTest, MethodsHeadOptionsAnd405) {
  auto ok = Answer([](Args&) { return Reply(200); });
  Mount(New("/get")->WithHandlers(Handler("GET").WithActions({ok})));
  Mount(New("/many")->WithHandlers(Handler("GET").WithActions({ok}), Handler("POST").WithActions({ok}),
                     Handler("*").WithActions({ok})));
  Serve();

  auto head = Fetch(Call{.method = "HEAD", .url = Url("/get")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Allow"), "GET");
  EXPECT_THAT(head.headers.Get("Date"), HasSubstr(" GMT"));
  // The "*" handler is not a method, so Allow lists just the two verbs that were named.
  EXPECT_EQ(Fetch(Call{.method = "HEAD", .url = Url("/many")}).headers.Get("Allow"), "GET, POST");

  auto del = Fetch(Call{.method = "DELETE", .url = Url("/get")});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.body, "Method Not Allowed\n");
  auto options = Fetch(Call{.method = "OPTIONS", .url = Url("/get")});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  // "*" takes any method not listed.
  EXPECT_EQ(Body(Fetch(Call{.method = "PUT", .url = Url("/many")}))["code"], 200);
}

TEST_F(ApiTest, ArgumentSourcesInOrder) {
  // Neither handler declares a parameter, so everything gathered stays in the extras and can be
  // echoed back as lists of texts.
  auto echo = [](Args& a, http::ResponseWriter&, http::Request&) {
    json out = json::object();
    for (const auto& [k, v] : a.Extras()) out[k] = v;
    return ActionResult(Reply(200).WithData(out));
  };
  Mount(New("/echo/{id}")->WithHandlers(Handler("GET").WithActions({echo}),
                                       Handler("POST").WithActions({echo})));
  Serve();

  // The precedence rows show one source replacing another, not adding to it: with t=c in the
  // query, t=b in the cookie and X-T: a, only "c" is left. The header X-T arrives as "t", whereas
  // the cookie T keeps its capital. In a JSON body the number 5 becomes "5", null becomes the
  // empty text and an object becomes its compact JSON. In the form row the body gives a=1, the
  // query's a=2 replaces it, and B is stored as "b".
  struct {
    const char* name;
    Call call;
    json want;  // the extras answered
  } cases[] = {
      {"query beats cookie and header",
       {.url = Url("/echo/7?t=c"), .headers = {"X-T: a", "Cookie: t=b"}},
       {{"t", {"c"}}, {"id", {"7"}}}},
      {"cookie beats header", {.url = Url("/echo/7"), .headers = {"X-T: a", "Cookie: t=b"}},
       {{"t", {"b"}}, {"id", {"7"}}}},
      {"header alone", {.url = Url("/echo/7"), .headers = {"X-T: a"}}, {{"t", {"a"}}, {"id", {"7"}}}},
      {"cookie names are kept", {.url = Url("/echo/7"), .headers = {"Cookie: T=b"}},
       {{"T", {"b"}}, {"id", {"7"}}}},
      {"json body",
       {.method = "POST",
        .url = Url("/echo/7"),
        .headers = {"Content-Type: application/json; charset=utf-8"},
        .body = R"({"ids":["1","2"],"n":5,"o":{"a":1},"z":null})"},
       {{"ids", {"1", "2"}}, {"n", {"5"}}, {"o", {R"({"a":1})"}}, {"z", {""}}, {"id", {"7"}}}},
      {"empty json body",
       {.method = "POST", .url = Url("/echo/7"), .headers = {"Content-Type: application/json"}},
       {{"id", {"7"}}}},
      {"form body then query",
       {.method = "POST",
        .url = Url("/echo/7?a=2"),
        .headers = {"Content-Type: application/x-www-form-urlencoded"},
        .body = "a=1&B=3"},
       {{"a", {"2"}}, {"b", {"3"}}, {"id", {"7"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fetch(c.call);
    // A fatal check, because the body of a failed fetch would make the parse on the next line
    // throw.
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(Body(r)["data"], c.want);
  }
}

TEST_F(ApiTest, UnreadableBodies) {
  Mount(New("/p")->WithHandlers(Handler("POST").WithActions({Answer([](Args&) { return Reply(200); })})));
  Serve();
  // The first body is valid JSON but not an object, so it has no names to turn into arguments; the
  // second is not JSON at all. Both must end in the same failure reply instead of the action's
  // 200.
  for (const char* body : {"[1,2]", "{bad"}) {
    SCOPED_TRACE(body);
    auto r = Fetch(Call{.method = "POST",
                        .url = Url("/p?q=1"),
                        .headers = {"Content-Type: application/json"},
                        .body = body});
    json j = Body(r);
    EXPECT_EQ(j["code"], 500);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(j["data"], (json{{"func", "parseArgs"}, {"method", "POST"}, {"uri", "/p?q=1"}}));
  }
}

TEST_F(ApiTest, Validation) {
  auto h = Handler("GET");
  h.WithParams(NewParam<std::int64_t>("limit").WithDefault(10).WithCheckers(
                   ValueBetween<std::int64_t>(1, 100)),
               NewParam<std::string>("t").IsRequired())
      .WithActions({Answer([](Args& a) { return Reply(200).WithData(zel::Get<std::int64_t>(a, "limit")); })});
  Mount(New("/v")->WithHandlers(std::move(h)));
  Serve();

  // The rows cover an absent limit that takes its default of 10, a prefixed number (0x10 is 16), a
  // missing required argument, and one value on each side of the range 1 to 100. The offending
  // value is printed with thousands separators, so 15000 appears as 15,000. A null mesg means the
  // message is not checked.
  struct {
    const char* query;
    int code;
    json data;
    const char* mesg;
  } const cases[] = {
      {"?t=x", 200, 10, nullptr},
      {"?t=x&limit=0x10", 200, 16, nullptr},
      {"?limit=5", 400, "", "missing required argument 't'"},
      {"?t=x&limit=0", 400, "value (0) less than min (1) (arg: limit)", "value between 1~100"},
      {"?t=x&limit=15000", 400, "value (15,000) greater than max (100) (arg: limit)",
       "value between 1~100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json j = Body(Get(std::string("/v") + c.query));
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["data"], c.data);
    if (c.mesg) {
      EXPECT_EQ(j["mesg"], c.mesg);
    }
  }
}

// The divisor is read at run time, so the division is really made; UBSan's own check, which
// would stop the test first, is left out so that the processor's trap is what is tested.
volatile int zero = 0;
__attribute__((no_sanitize_undefined)) int Quotient(int a) { return a / zero; }

TEST_F(ApiTest, ActionResults) {
  // One endpoint with its chain of actions and the envelope expected from it; non_blocking has the
  // chain run on the thread that read the request instead of on a worker.
  struct Fixture {
    const char* path;
    std::vector<Action> actions;
    int code;
    const char* mesg;
    bool non_blocking = false;
  };
  // Returning the arguments hands control to the next action. As the last of its chain it leaves
  // the request without a reply, which is reported as a broken chain.
  auto next = [](Args& a, http::ResponseWriter&, http::Request&) { return ActionResult(a); };
  auto unauthorised = [](Args&, http::ResponseWriter&, http::Request&) {
    return ActionResult(Reply(401).WithHelp("bad token").AsError());
  };
  // The percent sign checks that an error's text reaches the client unchanged and is not taken for
  // a format.
  auto plain_error = [](Args&, http::ResponseWriter&, http::Request&) {
    return ActionResult(act::Error("disk 100% full"));
  };
  // Placed after an action that should end the chain. ADD_FAILURE does not stop the function, so a
  // value still has to be returned.
  auto never = [](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
    ADD_FAILURE() << "ran after the chain stopped";
    return {};
  };
  // Carries a value that is neither a reply, an error nor the arguments, so the dispatcher answers
  // with the path and the value's type name.
  auto five = [](Args&, http::ResponseWriter&, http::Request&) {
    return ActionResult::Other(5);
  };
  auto raises = [](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
    act::Raise("boom");
  };
  // A raised Reply is itself the answer, so it keeps its code 409 and is not logged as a failure.
  auto raises_reply = [](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
    act::Raise(Reply(409).WithHelp("busy"));
  };
  // An int is not derived from std::exception, so a guard that caught only that base would miss
  // it.
  auto throws_int = [](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
    throw 42;
  };
  auto divides = [](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
    return Reply(200).WithData(Quotient(100));
  };
  // The fixtures hold plain character pointers, so this text needs an owner that lives as long as
  // the table.
  static const std::string kTech(kTechnicalIssue);
  const Fixture fixtures[] = {
      {"/reply-error", {unauthorised, never}, 401, "bad token"},
      {"/plain-error", {plain_error, never}, 500, "disk 100% full"},
      {"/broken", {next}, 500, "action chain broken"},
      {"/five", {five}, 500, "/five: invalid action reply 'int'"},
      {"/none", {}, 501, "Not Implemented"},
      {"/raises", {raises}, 500, kTech.c_str()},
      {"/raises-reply", {raises_reply}, 409, "busy"},
      {"/throws-int", {throws_int}, 500, kTech.c_str()},
      {"/divides", {divides}, 500, kTech.c_str()},
      {"/divides-on-io-thread", {divides}, 500, kTech.c_str(), true},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> logged;
  std::mutex mu;
  // The hook is called while a request is being served, on another thread than the test's, hence
  // the mutex around the shared list.
  SetFailureLogHook([&](const std::string& text, const std::vector<std::string>& stack) {
    std::lock_guard lock(mu);
    logged.emplace_back(text, stack);
  });
  for (const auto& f : fixtures) {
    APIPtr api = New(f.path)->WithHandlers(Handler("GET").WithActions(f.actions));
    Mount(f.non_blocking ? api->NonBlocking() : api);
  }
  Serve();
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.path);
    json j = Body(Get(f.path));
    EXPECT_EQ(j["code"], f.code);
    EXPECT_EQ(j["mesg"], f.mesg);
  }
  // The hook refers to logged and mu, both locals, so it must be gone before the test returns.
  SetFailureLogHook(nullptr);
  // Requests are made one at a time, so the entries follow the table: raises, throws-int, then the
  // two divisions. The raised 409 leaves none.
  ASSERT_EQ(logged.size(), 4u);  // the failures that are not replies
  EXPECT_EQ(logged[0].first, "boom");
  EXPECT_THAT(logged[0].second.at(0), HasSubstr("api_test.cpp"));
  // Entries 2 and 3 are the division on a worker and on the reading thread; both must be caught
  // and described alike.
  for (std::size_t i : {2, 3}) {
    EXPECT_EQ(logged[i].first, "runtime error: integer divide by zero");
    ASSERT_FALSE(logged[i].second.empty());
    // The first frame has to be the function that divided, not the code that handled the trap,
    // which is why the division sits in a named function.
    EXPECT_THAT(logged[i].second[0], HasSubstr("Quotient"));
  }
  EXPECT_EQ(Body(Get("/raises-reply"))["code"], 409);  // still serving
}

TEST_F(ApiTest, MockReplies) {
  // With a reply specification but no actions, the declared reply is served as a sample and its
  // message says so; with neither, the answer is the 501 of the "/none" fixture above.
  Mount(New("/mock")->WithHandlers(Handler("GET").WithReplySpec(
      {Reply(200).WithData(json{{"a", 1}}).WithHelp("sample")})));
  Serve();
  json j = Body(Get("/mock"));
  EXPECT_EQ(j["code"], 200);
  EXPECT_EQ(j["data"], (json{{"a", 1}}));
  EXPECT_EQ(j["mesg"], "sample (Mock data. Backend not implemented)");
}

TEST_F(ApiTest, RawHandlers) {
  // In raw mode the reply's code becomes the HTTP status and its help text the body, with the same
  // text in a header. The second endpoint is the reverse case: raw bytes from an action of a JSON
  // handler are put in the envelope as base64, "abc" giving "YWJj".
  Mount(New("/raw")->WithHandlers(Handler("GET").WithRawReply().WithActions(
      {Answer([](Args&) { return Reply(403).WithHelp("denied"); })})));
  Mount(New("/json")->WithHandlers(Handler("GET").WithActions(
      {Answer([](Args&) { return Reply::Raw(200).WithData("abc"); })})));
  Serve();
  auto raw = Get("/raw");
  EXPECT_EQ(raw.status, 403);
  EXPECT_EQ(raw.headers.Get("X-Zel-Mesg"), "denied");
  EXPECT_EQ(raw.body, "denied");
  // A JSON handler answers in the envelope, whatever the action made.
  EXPECT_EQ(Body(Get("/json"))["data"], "YWJj");
}

TEST_F(ApiTest, AccessControlAndRateLimit) {
  auto ok = Answer([](Args&) { return Reply(200); });
  auto remote_only = std::make_shared<NetRange>(std::vector<IpNet>{*IpNet::Parse("10.0.0.0/8")});
  // Loopback is always trusted, so take it from a forwarded address.
  Mount(New("/acl")->WithHandlers(Handler("GET").WithAccessControl(remote_only, true).WithActions({ok})));
  // One token every ten seconds, so a slow test machine cannot refill the bucket in time.
  Mount(New("/rate")->WithHandlers(Handler("GET").WithRateLimit(2, 0.1).WithActions({ok})));
  Serve();

  auto refused = Get("/acl", {"X-Forwarded-For: 192.168.1.1"});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "Not Found\n");
  // The missing language header shows that the address check refuses the request before a language
  // is chosen.
  EXPECT_FALSE(refused.headers.Has("Content-Language"));
  EXPECT_EQ(Body(Get("/acl", {"X-Forwarded-For: 10.1.2.3"}))["code"], 200);

  // The bucket holds two tokens, so two requests pass at once and the third is refused.
  EXPECT_EQ(Get("/rate").status, 200);
  EXPECT_EQ(Get("/rate").status, 200);
  auto limited = Get("/rate");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "Too Many Requests\n");
}

TEST_F(ApiTest, LanguageAndCompression) {
  // Five thousand equal characters compress to well under the 1000 bytes checked below, so a body
  // sent uncompressed cannot pass.
  auto big = Answer([](Args&) { return Reply(200).WithData(std::string(5000, 'x')); });
  Mount(New("/gz")->EnableGZIP()->WithHandlers(Handler("GET").WithActions({big}),
                                            Handler("POST").WithActions({big})));
  Serve();
  auto zh = Get("/gz", {"Accept-Language: zh-CN,zh;q=0.9"});
  EXPECT_EQ(zh.headers.Get("Content-Language"), "zh-Hans");
  EXPECT_EQ(Get("/gz", {"Accept-Language: fr"}).headers.Get("Content-Language"), "en");

  // curl does not decode unless asked, so the body arrives compressed.
  auto gz = Get("/gz", {"Accept-Encoding: deflate, gzip"});
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  // Guards the read of the first byte, which for a gzip stream is 0x1f.
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  EXPECT_LT(gz.body.size(), 1000u);
  EXPECT_EQ(json::parse(Gunzip(gz.body))["data"], std::string(5000, 'x'));
  // The same API and the same accepted encoding, but compression applies to GET alone.
  auto post = Fetch(Call{.method = "POST", .url = Url("/gz"), .headers = {"Accept-Encoding: gzip"}});
  EXPECT_FALSE(post.headers.Has("Content-Encoding"));
  EXPECT_EQ(Body(post)["code"], 200);
}

TEST_F(ApiTest, CorsRule) {
  auto ok = Answer([](Args&) { return Reply(200); });
  Mount(New("/c")->WithCORSHandler(SameOrigin({" B.c ", ""}))->WithHandlers(Handler("GET").WithActions({ok})));
  Serve();
  // The configured domain is trimmed and lower-cased to b.c, and the port is ignored, so
  // a.B.C:8080 matches through its parent domain. A match has to begin at a dot: xb.c ends in the
  // same letters but is another domain, and b.c.d only begins with it.
  struct {
    const char* origin;
    bool accepted;
  } const cases[] = {
      {"http://a.B.C:8080", true}, {"https://b.c", true}, {"http://b.c.d", false},
      {"http://xb.c", false},      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = Get("/c", {std::string("Origin: ") + c.origin});
    // An accepted origin is echoed exactly as sent, capitals and port included; a header that is
    // absent reads as the empty text.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.accepted ? c.origin : "");
    if (c.accepted) {
      EXPECT_EQ(r.headers.Get("Vary"), "Origin");
    }
  }
  auto pre = Fetch(Call{.method = "OPTIONS", .url = Url("/c"), .headers = {"Origin: http://b.c"}});
  // The CORS handler sets this status itself; without one, the OPTIONS request in the methods test
  // gets 200.
  EXPECT_EQ(pre.status, 204);
}

TEST_F(ApiTest, DoubleMount) {
  Mount(New("/api/x/?")->WithHandlers(Handler("GET").WithActions({Answer([](Args&) { return Reply(200); })})));
  Serve();
  EXPECT_EQ(Body(Get("/api/x"))["code"], 200);
  // The mount that ends in a slash also answers for the paths below it.
  EXPECT_EQ(Body(Get("/api/x/more"))["code"], 200);
  auto reg = Registered();
  EXPECT_TRUE(reg.contains("/api/x/"));
  EXPECT_TRUE(reg.contains("/api/x"));
}

TEST(ApiNonBlocking, OnlyWhenDeclaredAndNoGlobalActionMightBlock) {
  // A request without a method is enough here, since an API declared non-blocking without a filter
  // does not look at the request.
  const http::Request r;
  const APIPtr fast = New("/nb")->NonBlocking();
  EXPECT_FALSE(fast->MayBlock(r));
  EXPECT_TRUE(New("/b")->MayBlock(r));
  http::Request get, post;
  get.method = "GET";
  post.method = "POST";
  const APIPtr reads = New("/nb/reads")->NonBlocking(IsRead);
  EXPECT_FALSE(reads->MayBlock(get));
  EXPECT_TRUE(reads->MayBlock(post));
  // Global actions run before every API's own; one that passes the arguments on leaves
  // other tests' answers alone.
  AddGlobalAction([](Args& a, http::ResponseWriter&, http::Request&) { return ActionResult(a); });
  // The same API and request gave false above. The global action stays registered afterwards, so
  // the checks that expect false have to come before it is added.
  EXPECT_TRUE(fast->MayBlock(r));
}

TEST_F(ApiTest, TraceIsOpenedOnlyForAnExitHook) {
  bool traced = false;
  Mount(New("/traced")->WithHandlers(Handler("GET").WithActions(
      {[&](Args&, http::ResponseWriter&, http::Request& r) {
        // Records whether the request carried a trace context while its action ran, which the test
        // reads once the answer has arrived.
        traced = GetTraceContext(r) != nullptr;
        return ActionResult(Reply(202));
      }})));
  Serve();
  Get("/traced");
  EXPECT_FALSE(traced);

  std::vector<int> hooked;  // the codes the hook saw
  // The hook runs after the reply is set, so it can read the reply's code; the single 202 expected
  // below shows that the request made before the hook was set is not reported.
  SetTraceExitHook([&](const TraceContext& c) { hooked.push_back(c.Reply()->Code()); });
  Get("/traced");
  SetTraceExitHook(nullptr);
  EXPECT_TRUE(traced);
  EXPECT_EQ(hooked, std::vector<int>{202});
}

// Parameter names are compared in normal form, so "T" collides with "t", and the clash is raised
// when the handler is declared, before any request.
TEST(HandlerDecl, DuplicatedParam) {
  EXPECT_EQ(act::RaisedText([] {
              Handler("GET").WithParams(NewParam<std::string>("t"), NewParam<std::string>("T"));
            }),
            "duplicated param: t");
}

}  // namespace
}  // namespace zel
