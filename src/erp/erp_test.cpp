/*
 * Runs the ERP client over real HTTP against a simulated ERP on the loopback address. The
 * fixture's server records a request first, then lets a canned answer take it if the test has set
 * one for its path, and otherwise passes it to the simulator. Tests steer the outcome with faults,
 * canned answers and a clock they move, and check both what the caller gets and what reached the
 * server. The client's session is process-wide, so the fixture starts it anew with Init before
 * each of its tests, and login counts begin at 1. The record tests at the end need no server.
 */
#include "erp/erp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "act/act.h"
#include "erpsim/sim.h"
#include "factory/version.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/test_client.h"
#include "testing/temp_dir.h"
#include "zel/reply.h"

namespace erp {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kSeed[] = TAZRIN_SOURCE_DIR "/tools/erpsim/seed.yaml";
constexpr std::int64_t kStart = 1700000000;
constexpr char kJig1[] = "0123456789abcdef0123456789abcdef";
constexpr char kDevice[] = "KVS2TMD05-23A1-00001";

// What reached the ERP.
struct Seen {
  std::string method, path, query, body;
  http::Headers headers;
  // A GET carries its fields in the query and a POST in its body, so the method decides which of
  // the two is parsed.
  http::Values Form() const {
    http::Values v;
    (void)http::ParseUrlEncoded(method == "POST" ? body : query, &v);
    return v;
  }
};

// With times at 0 the tests rely on the fault staying until it is replaced or cleared; 1 makes it
// strike once. The code goes into the ERP's envelope, unlike StatusFault, which changes the HTTP
// status.
erpsim::Fault CodeFault(int code, std::string mesg = {}, int times = 0) {
  erpsim::Fault f;
  f.code = code;
  f.mesg = std::move(mesg);
  f.times = times;
  return f;
}
erpsim::Fault StatusFault(int status) {
  erpsim::Fault f;
  f.status = status;
  return f;
}
erpsim::Fault MalformedFault() {
  erpsim::Fault f;
  f.malformed = true;
  return f;
}
erpsim::Fault DelayFault(std::chrono::milliseconds delay) {
  erpsim::Fault f;
  f.delay = delay;
  return f;
}

// The raised failure of `body` as the reply it carries (code 0 when it raised something else
// or nothing).
zel::Reply Raised(const std::function<void()>& body) {
  act::Error err = act::Catch(body);
  if (const zel::Reply* r = zel::ReplyOf(err)) return *r;
  // No test expects code 0, so an operation that fails to raise shows up as a wrong code, with the
  // text of any other error as the message.
  zel::Reply other(0);
  other.WithHelpf("%s", err.Text());
  return other;
}

// The simulator of the repository's seed on a free port, with a clock the test moves, behind
// a handler that records every request and may answer some itself; the client started on it.
class ErpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An act::Error converts to true when it holds an error, so ASSERT_FALSE here and in the tests
    // below means success.
    ASSERT_FALSE(erpsim::LoadSeed(kSeed, &seed_));
    erpsim::Options o;
    o.now = [this] { return now_.load(); };
    // Called while the server handles requests, on its threads, so the log needs the lock.
    o.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      sim_log_.push_back(line);
    };
    sim_.emplace(seed_, o);
    router_ = std::make_shared<http::Router>();
    sim_->Mount(*router_);
    // More workers than the eight callers of ConcurrentExpiryLogsInOnce, so their session checks
    // can be served side by side.
    server_.emplace(http::ServerOptions{.address = "127.0.0.1", .workers = 16},
                    [this](http::ResponseWriter& w, http::Request& r) {
                      std::function<bool(http::ResponseWriter&, http::Request&)> answer;
                      {
                        std::lock_guard lock(mu_);
                        seen_.push_back({r.method, r.path, r.raw_query, r.body, r.headers});
                        // Copied so that it runs after the lock is released. The simulator's log
                        // callback takes the same mutex, so serving a request with it held would
                        // deadlock.
                        answer = answer_;
                      }
                      if (!answer || !answer(w, r)) router_->ServeHTTP(w, r);
                    });
    // Has to come before Init: the login opens its token by this clock, and the simulator's time
    // starts at kStart, far from the system clock.
    SetClock([this] { return now_.load(); });
    ASSERT_FALSE(Init(Settings()));
  }
  void TearDown() override {
    // The clock and the logger are process-wide and capture this fixture, so they must be gone
    // before it is destroyed.
    SetClock({});
    SetDebugLog({});
  }

  Config Settings() const {
    return Config{server_->Url(""), seed_.api_key, seed_.api_secret, seed_.totp_secret};
  }
  // Answers the calls of one path with this envelope (instead of the simulator).
  void Answer(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    // Holds one path at a time: a second Answer replaces the first. Returning false passes a
    // request for another path on to the simulator.
    answer_ = [path, body](http::ResponseWriter& w, http::Request& r) {
      if (r.path != path) return false;
      (void)w.Write(body);
      return true;
    };
  }
  // Counts requests that arrived, whatever their answer. The count includes those of SetUp, so
  // tests often compare with an earlier value.
  int Calls(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
      return s.method == method && s.path == path;
    }));
  }
  // Logins the simulator granted.
  int Logins() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(sim_log_.begin(), sim_log_.end(), [](const auto& l) {
      // Matches the status in the simulator's log, so refused logins do not count, nor do logins
      // taken by a canned answer, which never reach the simulator.
      return l.find("POST /api/um/login 200 ") != std::string::npos;
    }));
  }
  std::vector<Seen> SeenAt(const std::string& path) {
    std::lock_guard lock(mu_);
    // Returns copies, so a test can look at them without the lock while the server goes on
    // recording.
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  Seen Last(const std::string& path) {
    std::vector<Seen> all = SeenAt(path);
    // With no such request the record is empty, and the comparison in the test fails instead of
    // reading past the end.
    return all.empty() ? Seen{} : all.back();
  }

  erpsim::Seed seed_;
  // Read by the simulator and the client alike, so time stands still for both until a test moves
  // it.
  std::atomic<std::int64_t> now_{kStart};
  std::mutex mu_;
  std::vector<std::string> sim_log_;                                   // guarded by mu_
  std::vector<Seen> seen_;                                             // guarded by mu_
  std::function<bool(http::ResponseWriter&, http::Request&)> answer_;  // guarded by mu_
  std::optional<erpsim::Simulator> sim_;
  std::shared_ptr<http::Router> router_;
  // Declared last and so destroyed first, before the router, the records and the mutex that its
  // handler uses.
  std::optional<http::testing::TestServer> server_;
};

TEST_F(ErpTest, InitAddress) {
  EXPECT_EQ(Logins(), 1);
  static const struct {
    std::string suffix;
    const char* error;
    const char* login_path;
  } kCases[] = {
      {"/", "", "/api/um/login"},                                // one trailing "/" goes
      {"/erp/", "HTTP/500 404 Not Found", "/erp/api/um/login"},  // a prefix stays
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suffix);
    // "/" leaves the plain address, so the login succeeds. "/erp/" keeps "/erp", and the login
    // goes to "/erp/api/um/login", which the simulator does not serve; its HTTP 404 comes back as
    // the client's code 500.
    Config cfg = Settings();
    cfg.Addr += c.suffix;
    const int before = Calls("POST", c.login_path);
    EXPECT_EQ(Init(cfg).Text(), c.error);
    EXPECT_EQ(Calls("POST", c.login_path), before + 1);
  }
  // The downloads use the address's host only.
  std::string doc;
  // The session still holds the address ending in "/erp", since Init stores it before the login
  // fails. The request arriving without that prefix shows that it was dropped.
  EXPECT_FALSE(GetPlayBook("7", [&](std::string_view p) {
    doc += p;
    return act::Error();
  }));
  EXPECT_EQ(Calls("GET", "/api/pl/script/export"), 1);

  // Both end up empty once the trailing slash is removed, and are refused before any login.
  for (const char* addr : {"", "/"}) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(Init(Config{addr, "k", "s", "t"}).Text(), "ERP地址未配置");
  }
  Config wrong = Settings();
  wrong.ApiKey = "nope";
  act::Error err = Init(wrong);
  // The login's error still carries the ERP's own reply, so the caller can tell a refused key from
  // a transport failure.
  ASSERT_NE(zel::ReplyOf(err), nullptr);
  EXPECT_EQ(zel::ReplyOf(err)->Code(), 401);
  EXPECT_EQ(zel::ReplyOf(err)->Mesg(), "apikey无效");
}

TEST_F(ErpTest, RequestBuilding) {
  const int checks = Calls("GET", "/api/um/token/verify");
  httpc::HttpRequest req = request("POST", "/api/x", {{"b", {"2"}}, {"a", {"x y"}}});
  EXPECT_EQ(req.url, server_->Url("/api/x"));
  // The fields are encoded in the order of their names, not as given, and a space becomes "+".
  // This makes the text exact enough to compare.
  EXPECT_EQ(req.body, "a=x+y&b=2");
  EXPECT_EQ(req.headers.Get("User-Agent"), "erp_test " + factory::SysVer());
  req = request("GET", "/api/x?old=1", {{"b", {"2"}}, {"a", {"x y"}}});
  // The form replaces the query that was already in the path: old=1 is gone.
  EXPECT_EQ(req.url, server_->Url("/api/x?a=x+y&b=2"));
  EXPECT_EQ(Calls("GET", "/api/um/token/verify"), checks) << "no t, no session check";

  EXPECT_EQ(act::Catch([] { request("PUT", "/api/x", {}); }).Text(), "method 'PUT' not supported");

  // Whatever t the caller gives, the call carries the session's token.
  req = request("GET", "/api/list/plan", {{"t", {"bogus"}}, {"model", {"PLB7"}}});
  // The "t" in the form caused exactly one check, made while the request was being built and
  // before exec ran.
  EXPECT_EQ(Calls("GET", "/api/um/token/verify"), checks + 1);
  EXPECT_THAT(req.url, Not(HasSubstr("bogus")));
  json plans;
  zel::Reply r = exec(req, [&](const json& data) { plans = data; });
  EXPECT_EQ(r.Code(), 200);
  EXPECT_EQ(plans.size(), 1u);
}

TEST_F(ErpTest, SessionCheckLogsInAgainOnlyOn401) {
  // The fault strikes once: the check gets a 401, one login follows, and the operation goes on
  // with the new token and succeeds.
  sim_->SetFault("/api/um/token/verify", CodeFault(401, "", 1));
  json plans;
  GetPlanList("KVS2TMD05", &plans);
  EXPECT_EQ(plans.size(), 2u);
  EXPECT_EQ(Logins(), 2) << "one login after the 401";

  // A check that keeps answering 401 costs one login per call, no more.
  sim_->SetFault("/api/um/token/verify", CodeFault(401));
  // Both calls succeed although the check keeps failing, because a fresh token is used without
  // being checked again. Two calls make two logins: 2 + 2 = 4.
  GetPlanList("KVS2TMD05", &plans);
  GetPlanList("KVS2TMD05", &plans);
  EXPECT_EQ(Logins(), 4);

  sim_->SetFault("/api/um/token/verify", CodeFault(403, "禁止"));
  // Any other refusal of the check is raised as the operation's own failure, and the plan request
  // is not sent.
  zel::Reply r = Raised([&] { GetPlanList("KVS2TMD05", &plans); });
  EXPECT_EQ(r.Code(), 403);
  EXPECT_EQ(r.Mesg(), "禁止");
  EXPECT_EQ(Logins(), 4) << "no login on 403";
  // ValidateToken returns the failure that request() would raise.
  EXPECT_FALSE(ValidateToken().Text().empty());
  sim_->ClearFaults();

  // An expired session: the check answers 401 by itself.
  now_ += 31 * 60;
  // The clock has moved 1860 seconds, which is past the life of the simulator's session. The call
  // logs in once, 4 + 1 = 5, and still returns its result.
  EXPECT_EQ(GetNextSn(1), "KVS2TMD05-23A1-00001");
  EXPECT_EQ(Logins(), 5);
  // The session is fresh now, so this check passes and adds no login.
  EXPECT_FALSE(ValidateToken());
  EXPECT_EQ(Logins(), 5);
}

// Many calls find the session expired at once: one login, the others wait for it.
TEST_F(ErpTest, ConcurrentExpiryLogsInOnce) {
  now_ += 31 * 60;
  // Keeps the one login open for 300 ms, long enough for the other threads to get their 401 for
  // the old token and to find a login under way.
  sim_->SetFault("/api/um/login", DelayFault(300ms));
  constexpr int kCalls = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      json plans;
      // Success needs both plans, not just the absence of an error. The threads count into an
      // atomic and the main thread does the checking.
      if (!act::Catch([&] { GetPlanList("KVS2TMD05", &plans); }) && plans.size() == 2) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kCalls);
  // One check per call: threads that waited for the login share its outcome and do not check
  // again.
  EXPECT_EQ(Calls("GET", "/api/um/token/verify"), kCalls);
  EXPECT_EQ(Logins(), 2) << "the start's login and one more";
}

TEST_F(ErpTest, FailuresBecomeReplies) {
  static const struct {
    const char* name;
    erpsim::Fault fault;
    int code;
    const char* mesg;  // prefix
  } kCases[] = {
      {"http status", StatusFault(502), 500, "502 Bad Gateway"},
      {"malformed", MalformedFault(), 500, "[json.exception.parse_error."},
      {"refusal", CodeFault(404, "not found"), 404, "not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A bad HTTP status and a body that is not JSON become the client's own code 500, while a
    // refusal inside the envelope keeps its code 404.
    sim_->SetFault("/api/list/plan", c.fault);
    json plans;
    zel::Reply r = Raised([&] { GetPlanList("KVS2TMD05", &plans); });
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_THAT(r.Mesg(), StartsWith(c.mesg));
    if (c.code == 500) {
      // A 500 made by the client carries an array as its data. VerifySN depends on telling such
      // data from items.
      EXPECT_TRUE(r.Data().is_array()) << "stack lines";
    }
  }
  sim_->ClearFaults();
  // An unknown path is an HTTP 404, not the ERP's.
  zel::Reply r = exec(request("GET", "/api/nope", {{"t", {""}}}));
  // The 404 is the HTTP status here, so it moves into the message and the code is 500, unlike the
  // refusal with code 404 above.
  EXPECT_EQ(r.Code(), 500);
  EXPECT_EQ(r.Mesg(), "404 Not Found");
  // Data of the wrong shape.
  Answer("/api/mfg/snnext", R"({"code": 200, "data": {"sn": 1}})");
  r = Raised([] { GetNextSn(1); });
  // The reader's type error on an object in place of a string reaches the caller as a reply with
  // code 500.
  EXPECT_EQ(r.Code(), 500);
  EXPECT_THAT(r.Mesg(), HasSubstr("type must be string"));
}

TEST_F(ErpTest, LoginTokenAndClocks) {
  static constexpr struct {
    std::int64_t skew;
    const char* error;
  } kCases[] = {{60, ""},
                {-60, ""},
                {90, "StaticAuth.Decode: decryption failed"},
                {-90, "StaticAuth.Decode: decryption failed"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.skew);
    // Moves the simulator's clock against the client's. A difference of 60 seconds either way is
    // tolerated, and at 90 the client can no longer open the token it was given.
    sim_->SetClockSkew(c.skew);
    EXPECT_EQ(M2MLogin().Text(), c.error);
  }
  // The failed login left no session; the next call tries again from the check.
  sim_->SetClockSkew(0);
  EXPECT_EQ(GetNextSn(1), "KVS2TMD05-23A1-00001");

  Answer("/api/um/login", R"({"code": 200, "data": {"id": 1, "token": "c2hvcnQ"}})");
  // A token that is too short is turned down with its own error before any decryption is tried.
  EXPECT_EQ(M2MLogin().Text(), "ciphertext too short");
}

TEST_F(ErpTest, FormsOfOperations) {
  const std::string dev = "KVS2TMD05-23A1-00009";
  Stock(dev, {});
  http::Values form = Last("/api/mfg/stock").Form();
  // Without parts the field is left out altogether, not sent empty.
  EXPECT_FALSE(form.contains("parts"));
  EXPECT_EQ(http::FirstValue(form, "serial"), dev);

  zel::Reply r = Raised([&] { Stock(dev, {"P1", "P2"}); });
  // The request has reached the ERP even though the call raises, so its form can still be checked
  // below.
  EXPECT_EQ(r.Code(), 404) << "unknown parts, relayed";
  // The comma between the parts is encoded as %2C, and serial follows parts because fields are
  // sorted by name.
  EXPECT_THAT(Last("/api/mfg/stock").body, HasSubstr("parts=P1%2CP2&serial="));

  RegisterSN("KVS2TMD05-23A1-00010");
  form = Last("/api/mfg/stock").Form();
  // This field is what distinguishes the call from Stock without parts, which uses the same path.
  EXPECT_EQ(http::AllValues(form, "wrote"), std::vector<std::string>{"false"});
  EXPECT_FALSE(form.contains("parts"));

  EXPECT_EQ(VerifyEfuse(501, kDevice), 305419896u);
  // Position 0 means that the query begins with cid. The path is shared with SetEfuse, so this
  // must be checked before that call becomes the last one.
  EXPECT_EQ(Last("/api/verify/efuse").query.find("cid=501&sn="), 0u);
  SetEfuse(501, kDevice, 305419896u);
  EXPECT_THAT(Last("/api/verify/efuse").body, HasSubstr("efuse=305419896"));
}

TEST_F(ErpTest, Operations) {
  EXPECT_EQ(GetFcCfg(kDevice, "region", ""), "CN");
  // An empty key with a cpu asks for that CPU's firmware. With both empty, as below, the answer is
  // the specification name.
  EXPECT_EQ(GetFcCfg(kDevice, "", "RK3588"), "rk3588-fw-1.4.2");
  EXPECT_EQ(GetFcCfg(kDevice, "", ""), "KVS2TMD05-标准版");
  // These four return nothing, so passing means that none of them raises.
  IsCompatible("PLB7-24C1-00001", kDevice);
  RegisterFc(kDevice);
  Complete(kDevice);
  SetRepair(kDevice);
  json orders;
  GetShip(&orders);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["efuse"], 305419896);

  std::optional<std::vector<Book>> books = GetPlayBooks(kJig1);
  ASSERT_TRUE(books);
  // Books are read with a numeric id and a name but written with the id as text under "key" and
  // the name as "title". The ERP's order, 8 before 7, is kept.
  EXPECT_EQ(json(*books), json::parse(R"([{"key": "8", "title": "主板烧录"},
                                          {"key": "7", "title": "QC"}])"));

  std::optional<JigConfig> jig = LoadJig(kJig1);
  ASSERT_TRUE(jig);
  EXPECT_EQ(jig->UUID, kJig1);
  EXPECT_EQ(jig->Memo, "主板测试治具");
  EXPECT_EQ(jig->BookCnt, 2);
  EXPECT_TRUE(jig->Updated.empty());
  const std::string fresh = "00112233445566778899aabbccddeeff";
  EXPECT_FALSE(LoadJig(fresh)) << "404: no jig";
  // The id was unknown just before, so finding it with LoadJig afterwards shows that the ERP has
  // the new record.
  JigConfig made = RegisterJig(fresh);
  EXPECT_EQ(made.UUID, fresh);
  EXPECT_EQ(made.BookCnt, 0);
  EXPECT_EQ(LoadJig(fresh)->BookCnt, 0);
  // An id of the wrong length is refused by the ERP itself with 400; the client sends it
  // unchecked.
  EXPECT_EQ(Raised([] { RegisterJig("0123"); }).Code(), 400);

  // Refusals are raised as the ERP's replies.
  static const struct {
    const char* name;
    std::function<void()> op;
    int code;
  } kRefused[] = {
      {"GetNextSn", [] { GetNextSn(99); }, 404},
      {"IsCompatible", [] { IsCompatible("PLB7-24C1-00001", "NOPE"); }, 404},
      {"Complete", [] { Complete("NOPE"); }, 404},
      {"RegisterFc", [] { RegisterFc("NOPE"); }, 404},
      {"SetRepair", [] { SetRepair("NOPE"); }, 404},
      {"SetReport", [] { SetReport(kDevice, "none.zip"); }, 404},
      {"VerifyEfuse", [] { VerifyEfuse(9999, kDevice); }, 404},
      {"SetEfuse", [] { SetEfuse(501, kDevice, 1); }, 409},
      {"GetFcCfg", [] { GetFcCfg("NOPE", "", ""); }, 404},
      {"GetPlayBooks", [] { GetPlayBooks("nope"); }, 404},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    // SetEfuse is the one row with 409: order and device are known, but the value 1 differs from
    // the 305419896 that belongs to them.
    zel::Reply r = Raised(c.op);
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_FALSE(r.Mesg().empty());
  }
}

TEST_F(ErpTest, VerifySnPassesCodesOn) {
  static const struct {
    const char* serial;
    int code;
    std::size_t items;
    const char* mesg;
  } kCases[] = {
      {"KVS2TMD05-23A1-00001,PLB7-24C1-00001", 200, 2, ""},
      {"NOPE-0000-00001", 404, 0, "序列号不在库存中"},
      {"KVS2TMD05-23A1-00001,PLB7-24C1-00002", 409, 2, "两个序列号没有装配关系"},
      {"PLB7-24C1-00003", 406, 1, "该部件已报废"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.serial);
    // Refusals come back in the result instead of being raised, so all four rows take the same
    // path through the test.
    SnVerification v = VerifySN(c.serial);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.mesg, c.mesg);
    // Even the unknown serial has a list, an empty one, because the ERP sent an array. Items are
    // unset when it sends none, as EmptyLists shows.
    ASSERT_TRUE(v.items);
    // The refusals 409 and 406 still bring their items, read from the reply's data after exec has
    // returned.
    EXPECT_EQ(v.items->size(), c.items);
  }
  SnVerification v = VerifySN("PLB7-24C1-00001");
  ASSERT_TRUE(v.items);
  const InventoryItem& part = v.items->front();
  EXPECT_EQ(part.Status, 1);
  // The owner is a nested record of the same type, so this covers the recursion in from_json.
  ASSERT_TRUE(part.Owner);
  EXPECT_EQ(part.Owner->Serial, kDevice);
}

// Empty answers: the two dictionary lists are written as [], the typed lists as null.
TEST_F(ErpTest, EmptyLists) {
  // An envelope without data and one with null must have the same effect; in both the list keeps
  // its preset value.
  for (const char* body : {R"({"code": 200})", R"({"code": 200, "data": null})"}) {
    SCOPED_TRACE(body);
    // Starts as an object, so "[]" afterwards proves that the call replaced it.
    json list = json::object();
    Answer("/api/list/plan", body);
    GetPlanList("KVS2TMD05", &list);
    EXPECT_EQ(list.dump(), "[]");
    Answer("/api/cart/ship", body);
    GetShip(&list);
    EXPECT_EQ(list.dump(), "[]");
    Answer("/api/pl/script", body);
    EXPECT_FALSE(GetPlayBooks(kJig1));
    Answer("/api/verifysn", body);
    SnVerification v = VerifySN(kDevice);
    EXPECT_EQ(v.code, 200);
    EXPECT_FALSE(v.items);
  }
  Answer("/api/pl/script", R"({"code": 200, "data": []})");
  std::optional<std::vector<Book>> books = GetPlayBooks(kJig1);
  // An empty array is an answer and gives an empty list, unlike the missing data above, which
  // gives none.
  ASSERT_TRUE(books);
  EXPECT_TRUE(books->empty());
  EXPECT_EQ(json(*books).dump(), "[]");
}

TEST_F(ErpTest, Downloads) {
  std::string doc;
  auto sink = [&](std::string_view p) {
    doc += p;
    return act::Error();
  };
  ASSERT_FALSE(GetPlayBook("7", sink));
  EXPECT_EQ(doc, "name: QC\nsteps:\n  - name: 上电\n    action: power.on\n");
  Seen s = Last("/api/pl/script/export");
  // Download clears the headers after building the request, so neither the client's name nor a
  // form type is sent.
  EXPECT_FALSE(s.headers.Has("User-Agent"));
  EXPECT_FALSE(s.headers.Has("Content-Type"));
  EXPECT_EQ(http::FirstValue(s.Form(), "id"), "7");
  // The stored token goes along all the same, though nothing checks it first.
  EXPECT_FALSE(http::FirstValue(s.Form(), "t").empty());
  // Taken after the first download; the two that follow must leave it unchanged.
  const int checks = Calls("GET", "/api/um/token/verify");

  // An error answer is copied like a document.
  doc.clear();
  // The call reports success although the document does not exist: the ERP's error text goes into
  // the sink, and the caller has to deal with it there.
  ASSERT_FALSE(GetPlayBook("70", sink));
  EXPECT_EQ(doc, "剧本70不存在");
  doc.clear();
  ASSERT_FALSE(GetResource("rpt/NOPE.zip", sink));
  EXPECT_EQ(doc, "资源rpt/NOPE.zip不存在");
  EXPECT_EQ(http::FirstValue(Last("/api/getres").Form(), "uri"), "rpt/NOPE.zip");
  EXPECT_EQ(Calls("GET", "/api/um/token/verify"), checks) << "no session check";

  // An error from the sink becomes the result of the download, with its text unchanged.
  EXPECT_EQ(GetPlayBook("7", [](std::string_view) { return act::Error("disk full"); }).Text(),
            "disk full");
}

class UploadTest : public ErpTest {
 protected:
  void SetUp() override {
    // The base comes first because it starts the server and the client. The logger is set
    // afterwards, so nothing from the first login gets into debug_.
    ErpTest::SetUp();
    SetDebugLog([this](std::string_view message, std::span<const act::Value> attrs) {
      std::string line(message);
      // Names and values are joined by spaces, so a record reads as the message, "file" and the
      // path.
      for (const act::Value& a : attrs) line += " " + a.Text();
      std::lock_guard lock(mu_);
      debug_.push_back(line);
    });
  }
  std::string File(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    // The bytes repeat every 251 positions, and 16384 is no multiple of that, so neighbouring
    // chunks differ and a swapped or repeated one is noticed. Zero bytes and values above 127 also
    // put the form encoding to the test.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7919 % 251);
    std::ofstream(dir_ / name, std::ios::binary) << content;
    contents_[name] = content;
    return dir_ / name;
  }

  testing_util::TempDir dir_{"erp_upload"};
  std::map<std::string, std::string> contents_;
  std::vector<std::string> debug_;  // guarded by mu_
};

TEST_F(UploadTest, ChunksOfAFile) {
  static const struct {
    const char* name;
    std::size_t size;
    std::vector<std::string> cnt_idx;  // per request
  } kCases[] = {
      {"empty.zip", 0, {}},
      {"one.zip", 16384, {"1/1"}},
      {"two.zip", 16385, {"2/1", "2/2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The record grows over all the cases, so the requests of earlier files are cut off before
    // counting.
    const std::size_t before = SeenAt("/api/upload").size();
    const std::string path = File(c.name, c.size);
    ASSERT_FALSE(Upload(path));
    std::vector<Seen> sent = SeenAt("/api/upload");
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    // The sizes sit at the edges of the rounding: 0 bytes need no request, 16384 exactly one, and
    // 16385 a second one for the last byte.
    ASSERT_EQ(sent.size(), c.cnt_idx.size());
    std::string joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      http::Values form = sent[i].Form();
      EXPECT_EQ(http::FirstValue(form, "cnt") + "/" + http::FirstValue(form, "idx"), c.cnt_idx[i]);
      EXPECT_EQ(http::FirstValue(form, "name"), c.name);
      joined += http::FirstValue(form, "file");
    }
    // Putting the chunks together again shows that none is lost, repeated or padded.
    EXPECT_EQ(joined, contents_[c.name]);
    // The empty file caused no request, so the simulator has nothing stored to compare.
    if (c.size > 0) {
      EXPECT_EQ(sim_->UploadedFile(c.name), contents_[c.name]);
    }
    std::lock_guard lock(mu_);
    EXPECT_EQ(debug_.back(), "上传文件成功 file " + path);
  }
  std::vector<Seen> sent = SeenAt("/api/upload");
  // The last request belongs to two.zip: 16385 - 16384 leaves one byte, without leftovers from the
  // full chunk before it.
  EXPECT_EQ(http::FirstValue(sent.back().Form(), "file").size(), 1u) << "the second chunk";
}

TEST_F(UploadTest, Refusals) {
  // 40000 bytes make three chunks: 16384, 16384 and 7232.
  const std::string path = File("r.zip", 40000);
  Answer("/api/upload", R"({"code": 413, "mesg": "file too large"})");
  EXPECT_EQ(Upload(path).Text(), "upload failed: file too large");
  EXPECT_EQ(SeenAt("/api/upload").size(), 1u) << "stops at the first refused chunk";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(debug_.back(), "上传文件失败 file " + path);
  }
  // 100 after the last chunk: the file has no more data, the upload ends normally.
  Answer("/api/upload", R"({"code": 100, "data": "9", "mesg": "awaiting next chunk"})");
  EXPECT_FALSE(Upload(path));
  // One request from the refused upload and three from this one. The ERP never answers 200 here,
  // so the end of the file stops the loop.
  EXPECT_EQ(SeenAt("/api/upload").size(), 4u);

  Answer("/api/upload", "not json");
  // The parser's exception is caught inside Upload and returned as an error, not thrown at the
  // caller.
  EXPECT_THAT(Upload(path).Text(), StartsWith("[json.exception.parse_error"));
  EXPECT_THAT(Upload(dir_ / "missing.zip").Text(), HasSubstr("No such file or directory"));
}

TEST(JigConfig, Validate) {
  static const struct {
    std::string uuid;
    std::size_t memo;
    const char* error;
  } kCases[] = {
      {std::string(32, 'a'), 0, ""},
      {"0123456789ABCDEF0123456789abcdef", 1024, ""},
      {std::string(31, 'a'), 0, "治具标识（Ident）格式错误"},
      {std::string(33, 'a'), 0, "治具标识（Ident）格式错误"},
      {std::string(31, 'a') + "g", 0, "治具标识（Ident）格式错误"},
      {"", 0, "治具标识（Ident）格式错误"},
      {std::string(32, 'a'), 1025, "备注（Memo）的长度不能超过1024字节"},
      {std::string(31, 'a'), 1025, "治具标识（Ident）格式错误"},  // the first check decides
  };
  // The rows try one digit too few and one too many, a letter outside the hexadecimal range, and a
  // memo just at and just over 1024 bytes. Upper and lower case may be mixed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uuid + "/" + std::to_string(c.memo));
    JigConfig jig;
    jig.UUID = c.uuid;
    jig.Memo = std::string(c.memo, 'm');
    EXPECT_EQ(jig.Validate().Text(), c.error);
  }
}

TEST(Records, JsonForms) {
  // Writing and reading use different names, so a written Book cannot be read back, unlike the
  // other two records here.
  EXPECT_EQ(json(Book{7, "QC"}).dump(), R"({"key":"7","title":"QC"})");
  EXPECT_EQ(json::parse(R"({"id": 8, "name": "主板烧录"})").get<Book>().Name, "主板烧录");

  JigConfig jig;
  jig.ID = 5;
  jig.UUID = kJig1;
  jig.BookCnt = 2;
  // ID 5 does not appear because the local number is not serialised. The keys come out in
  // alphabetical order, which makes the exact comparison possible.
  EXPECT_EQ(json(jig).dump(),
            R"({"memo":"","type":2,"updated":"","uuid":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(json(jig).get<JigConfig>().BookCnt, 2);

  InventoryItem item;
  item.Serial = "A";
  // An absent owner and an empty parts list leave their keys out instead of writing null or [].
  EXPECT_FALSE(json(item).contains("owner"));
  EXPECT_FALSE(json(item).contains("parts"));
  item.Owner = std::make_shared<InventoryItem>();
  item.Owner->Serial = "D";
  item.Parts.push_back(InventoryItem{});
  json j = item;
  EXPECT_EQ(j["owner"]["serial"], "D");
  EXPECT_EQ(j["parts"].size(), 1u);
  // Reading back goes through both kinds of nesting, the single owner and the list of parts.
  InventoryItem back = j.get<InventoryItem>();
  EXPECT_EQ(back.Owner->Serial, "D");
  EXPECT_EQ(back.Parts.size(), 1u);
}

}  // namespace
}  // namespace erp
