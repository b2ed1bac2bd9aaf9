/*
 * Drives the simulator over real HTTP and checks both its answers and the state one call leaves
 * for the next. The fixture loads the repository's seed, mounts a Simulator on a router served on
 * localhost, and its tests use Raw for bare HTTP replies or Envelope for JSON answers with `code`,
 * `data` and `mesg`. Envelope adds a session token that Session obtains once through Login, and
 * Login calls Envelope without a session. Session expiry follows the hand-moved now_, while delays
 * and stalls are measured in real time. Steps within a test share one simulator and depend on
 * their order. The remaining tests parse seeds directly or run the program as a child process.
 */
#include "erpsim/sim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "erp/static_auth.h"
#include "http/router.h"
#include "http/test_client.h"
#include "line/line.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace erpsim {
namespace {

using http::testing::Call;
using http::testing::Fetch;
using nlohmann::json;

// An absolute path, so the tests run from any working directory. Many expected serials, counts and
// codes below come from this seed; changing it means changing them too.
constexpr char kSeed[] = TAZRIN_SOURCE_DIR "/tools/erpsim/seed.yaml";
constexpr std::int64_t kStart = 1700000000;  // a TOTP step boundary
// The seeded jig at ST01 that already has two playbooks; its id has the 32 hexadecimal digits that
// registration asks for.
constexpr char kJig1[] = "0123456789abcdef0123456789abcdef";

// Percent-encodes all bytes but letters, digits and "-_.~", so a space becomes %20 and "+" becomes
// %2B. UTF-8 text is encoded byte by byte.
std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: a negative char would be undefined for isalnum and would give
  // a negative index into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // High digit first: for '+' (0x2B), c >> 4 is 2 and c & 15 is 11, which gives "%2B".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Joins the pairs in the order given, repeated names included. Only values are escaped, so a name
// must already be fit for a URL.
std::string Form(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) out += (out.empty() ? "" : "&") + k + "=" + Escape(v);
  return out;
}

// The simulator of the repository's seed file on a free port, with a clock the test moves.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a server.
    ASSERT_FALSE(LoadSeed(kSeed, &seed_));
    Start();
  }
  void Start() {
    Options o;
    // Read anew at each use, so a test that moves now_ changes the simulator's time without
    // restarting it.
    o.now = [this] { return now_.load(); };
    o.log = [this](const std::string& line) {
      // Calls are handled while the test thread runs, so log_ is touched only under log_mu_, here
      // and in the test that reads it.
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    };
    // Built in place, because the mutex and atomics inside a Simulator make it neither copyable
    // nor movable. It gets its own copy of the seed, so seed_ keeps the original credentials for
    // Login however the simulator's state changes.
    sim_.emplace(seed_, o);
    router_ = std::make_shared<http::Router>();
    sim_->Mount(*router_);
    // Four workers let the four threads of ConcurrentSerialsAreUnique have requests in progress at
    // the same time.
    server_.emplace(http::ServerOptions{.address = "127.0.0.1", .workers = 4}, router_);
  }

  // Sends one request and returns the reply unjudged, for tests that expect another HTTP status
  // than 200 or a body that is not an envelope.
  http::testing::Reply Raw(const std::string& method, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& form) {
    Call c{.method = method, .url = server_->Url(path)};
    if (method == "POST") {
      c.body = Form(form);
      c.headers = {"Content-Type: application/x-www-form-urlencoded"};
    } else if (!form.empty()) {
      // GET and DELETE carry the form in the query. The "?" is added here, so a path with a query
      // of its own may only be used with POST, as the uploads do with "?t=".
      c.url += "?" + Form(form);
    }
    return Fetch(c);
  }
  // Expects HTTP 200 even for refusals, since these travel in the envelope's `code`. A test that
  // needs another HTTP status has to call Raw.
  json Envelope(const std::string& method, const std::string& path,
                std::vector<std::pair<std::string, std::string>> form, bool session = true) {
    // The form is taken by value so that the token can be appended. A caller that passes its own
    // "t" must set `session` to false, or the name would be sent twice.
    if (session) form.emplace_back("t", Session());
    auto r = Raw(method, path, form);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    // Parsing does not throw: a body that is not JSON gives a discarded value.
    return json::parse(r.body, nullptr, false);
  }
  // Logs in as the service's ERP client does and returns the clear session token.
  std::string Login(act::Error* err = nullptr) {
    // `session` must be false here: with true, Envelope would call Session, which calls Login
    // again without end.
    json j =
        Envelope("POST", "/api/um/login", {{"realm", "erp"}, {"apikey", seed_.api_key}}, false);
    EXPECT_EQ(j["code"], 200) << j.dump();
    std::string session;
    const erp::StaticAuth auth{seed_.api_key, seed_.api_secret, seed_.totp_secret};
    // Opens the sealed token with the test's clock, while the simulator sealed it with the same
    // clock plus its skew. The skew is therefore the whole difference between the two sides.
    act::Error e = auth.Decode(j["data"]["token"].get<std::string>(), now_, &session);
    // A caller that passes `err` judges the outcome itself; without it, a token that cannot be
    // opened fails the test here.
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    return session;
  }
  // Logs in on first use and keeps the token. It does not notice expiry, so a test that moves now_
  // past the session lifetime needs a new token from Login.
  const std::string& Session() {
    if (session_.empty()) session_ = Login();
    return session_;
  }
  int VerifyCode(const std::string& t) {
    // The token under test is passed as the only "t"; the cached session stays out of it.
    return Envelope("GET", "/api/um/token/verify", {{"t", t}}, false)["code"];
  }

  // Members are destroyed in reverse order: the server goes first, then the router and the
  // simulator, and only then the log, its mutex and the clock that the simulator's callbacks use.
  // Keep server_ last and the callbacks' data above sim_.
  Seed seed_;
  std::atomic<std::int64_t> now_{kStart};
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::string session_;
  std::optional<Simulator> sim_;
  std::shared_ptr<http::Router> router_;
  std::optional<http::testing::TestServer> server_;
};

TEST_F(SimTest, LoginVerifyAndExpiry) {
  json j = Envelope("POST", "/api/um/login", {{"realm", "erp"}, {"apikey", "tazrin-dev"}}, false);
  EXPECT_EQ(j["data"]["id"], 1001);
  std::string session = Login();
  EXPECT_EQ(session.size(), 32u);
  // The clock has not moved between the two logins, so the difference cannot come from time alone.
  // The first session stays valid after the second login, as the next check shows.
  EXPECT_NE(session, Login()) << "each login gets its own session";

  EXPECT_EQ(VerifyCode(session), 200);
  EXPECT_EQ(VerifyCode(""), 401);
  EXPECT_EQ(VerifyCode("0000"), 401);
  // One second short of the 1800-second lifetime. The next step reaches exactly 1800, where the
  // session is already refused: the expiry second itself no longer counts.
  now_ += 30 * 60 - 1;
  EXPECT_EQ(VerifyCode(session), 200);
  now_ += 1;
  EXPECT_EQ(VerifyCode(session), 401) << "expired after the session lifetime";
  EXPECT_EQ(VerifyCode(Login()), 200) << "a new login after expiry";

  std::lock_guard lock(log_mu_);
  ASSERT_FALSE(log_.empty());
  // The newest line belongs to the last VerifyCode call, not to the login made for its argument.
  // The number logged is the envelope's code.
  EXPECT_NE(log_.back().find("GET /api/um/token/verify 200 "), std::string::npos) << log_.back();
}

TEST_F(SimTest, LoginRefusals) {
  static const struct {
    const char* realm;
    const char* apikey;
    // The realm is judged before the key: "mes" with the right key gives 400, while "erp" with a
    // wrong key gives 401.
    int code;
  } kCases[] = {{"erp", "wrong", 401}, {"erp", "", 401}, {"mes", "tazrin-dev", 400}, {"", "", 400}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.realm) + "/" + c.apikey);
    json j = Envelope("POST", "/api/um/login", {{"realm", c.realm}, {"apikey", c.apikey}}, false);
    EXPECT_EQ(j["code"], c.code);
    // Accepts both an envelope without `data` and one whose `data` has no token.
    EXPECT_FALSE(j.contains("data") && j["data"].contains("token"));
  }
  // The path exists but only for POST, so the refusal is an HTTP status of its own and Raw has to
  // be used.
  EXPECT_EQ(Raw("GET", "/api/um/login", {{"realm", "erp"}, {"apikey", "tazrin-dev"}}).status, 405);
}

// An ERP whose clock is off by up to two steps is still understood; three steps are not.
TEST_F(SimTest, LoginWithSkewedClock) {
  // One step is 30 seconds, so these skews move the sealing time by exactly two or three whole
  // steps either way, wherever in a step the clock stands.
  static constexpr struct {
    std::int64_t skew;
    bool opens;
  } kCases[] = {{60, true}, {-60, true}, {90, false}, {-90, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.skew);
    sim_->SetClockSkew(c.skew);
    act::Error err;
    // Passing &err keeps Login from failing the test in the cases where the token is meant to stay
    // closed.
    std::string session = Login(&err);
    if (c.opens) {
      EXPECT_FALSE(err) << err.Text();
      // Only asked when the token opened, because otherwise there is no clear session to verify.
      // The skew touches the sealing alone, so the session itself is valid at the unskewed time.
      EXPECT_EQ(VerifyCode(session), 200);
    } else {
      EXPECT_EQ(err.Text(), "StaticAuth.Decode: decryption failed");
    }
  }
}

TEST_F(SimTest, OperationsNeedASession) {
  for (const char* path : {"/api/list/plan", "/api/mfg/snnext", "/api/pl/station"}) {
    SCOPED_TRACE(path);
    // A valid pid is sent so that the refusal can only be about the session; snnext without a
    // usable pid would answer 400. A missing token and an unknown one get the same code.
    EXPECT_EQ(Envelope("GET", path, {{"pid", "1"}}, false)["code"], 401);
    EXPECT_EQ(Envelope("GET", path, {{"t", "stale"}, {"pid", "1"}}, false)["code"], 401);
  }
}

TEST_F(SimTest, PlansAndSerials) {
  json plans = Envelope("GET", "/api/list/plan", {{"model", "KVS2TMD05"}})["data"];
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0]["batch"], "23A1");
  // A model without plans is a success with an empty list, not a 404.
  EXPECT_EQ(Envelope("GET", "/api/list/plan", {{"model", "NONE"}})["data"], json::array());

  // The call hands out a serial and moves the plan's counter, so the same request gives a
  // different answer each time and `made` then reads 2. The counter does not look at stock, where
  // serial 00001 of this batch is seeded already.
  EXPECT_EQ(Envelope("GET", "/api/mfg/snnext", {{"pid", "1"}})["data"], "KVS2TMD05-23A1-00001");
  EXPECT_EQ(Envelope("GET", "/api/mfg/snnext", {{"pid", "1"}})["data"], "KVS2TMD05-23A1-00002");
  EXPECT_EQ(Envelope("GET", "/api/list/plan", {{"model", "KVS2TMD05"}})["data"][0]["made"], 2);
  // Plan 2 is for three devices. This loop uses it up, and the 409 in the table below depends on
  // that.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Envelope("GET", "/api/mfg/snnext", {{"pid", "2"}})["data"],
              "KVS2TMD05-23B2-0000" + std::to_string(i));
  }
  static constexpr struct {
    const char* pid;
    // 409 is a plan with no serial left, 404 an unknown plan. "1x" is refused rather than read as
    // plan 1, so the whole text must be a number.
    int code;
  } kRefused[] = {{"2", 409}, {"99", 404}, {"", 400}, {"1x", 400}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.pid);
    json j = Envelope("GET", "/api/mfg/snnext", {{"pid", c.pid}});
    EXPECT_EQ(j["code"], c.code);
    EXPECT_FALSE(j.value("mesg", "").empty());
  }
}

TEST_F(SimTest, VerifySnCodes) {
  static constexpr struct {
    const char* serial;
    int code;
    // How many items come back in `data`. Items that were found are returned even with a refusal:
    // one known and one unknown serial give 404 with one item.
    std::size_t items;
  } kCases[] = {
      {"PLB7-24C1-00002", 200, 1},
      {"KVS2TMD05-23A1-00001,PLB7-24C1-00001", 200, 2},  // a device and its part
      {"KVS2TMD05-23A1-00001,PLB7-24C1-00002", 409, 2},  // not related
      {"PLB7-24C1-00001,KVS2TMD05-23A1-00001", 200, 2},  // part first, as the line sends it
      {"NOPE-0000-00001", 404, 0},
      {"KVS2TMD05-23A1-00001,NOPE", 404, 1},
      {"PLB7-24C1-00003", 406, 1},  // seeded refusals
      {"KVS2TMD05-23A1-00002", 417, 1},
      {"", 400, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.serial);
    json j = Envelope("GET", "/api/verifysn", {{"serial", c.serial}});
    EXPECT_EQ(j["code"], c.code);
    // The default covers answers that leave `data` out, which count as zero items.
    EXPECT_EQ(j.value("data", json::array()).size(), c.items);
  }
  // The link between device and part is visible from both ends: the device lists the part, and the
  // part names the device as its owner.
  json dev = Envelope("GET", "/api/verifysn", {{"serial", "KVS2TMD05-23A1-00001"}})["data"][0];
  EXPECT_EQ(dev["parts"][0]["serial"], "PLB7-24C1-00001");
  json part = Envelope("GET", "/api/verifysn", {{"serial", "PLB7-24C1-00001"}})["data"][0];
  EXPECT_EQ(part["status"], 1);
  EXPECT_EQ(part["owner"]["serial"], "KVS2TMD05-23A1-00001");
  // The text is the seeded `verify_mesg` of the item, passed on beside its seeded code; it says
  // that the part has been scrapped.
  EXPECT_EQ(Envelope("GET", "/api/verifysn", {{"serial", "PLB7-24C1-00003"}})["mesg"],
            "该部件已报废");
}

TEST_F(SimTest, StockFitsParts) {
  const std::string dev = "KVS2TMD05-23A1-00009";
  EXPECT_EQ(Envelope("POST", "/api/mfg/stock", {{"serial", dev}, {"wrote", "false"}})["code"], 200);
  // Plan 1 is the one whose serials begin with KVS2TMD05-23A1, as this device's does.
  EXPECT_EQ(Envelope("GET", "/api/verifysn", {{"serial", dev}})["data"][0]["plan"], 1);
  // A refused fitting changes nothing, not even the parts that could be fitted.
  EXPECT_EQ(Envelope("POST", "/api/mfg/stock",
                     {{"serial", dev}, {"parts", "PLB7-24C1-00002,PLB7-24C1-00001"}})["code"],
            409);
  // This alone would not prove that nothing changed, since a part already fitted to the same
  // device is accepted again. The 409 of the next check shows that the two are still unrelated.
  EXPECT_EQ(Envelope("GET", "/api/compatible", {{"psn", "PLB7-24C1-00002"}, {"dsn", dev}})["code"],
            200);
  EXPECT_EQ(Envelope("GET", "/api/verifysn", {{"serial", dev + ",PLB7-24C1-00002"}})["code"], 409);
  // An unknown part gives 404. A device offered as its own part is known but cannot be fitted,
  // hence 409.
  EXPECT_EQ(Envelope("POST", "/api/mfg/stock", {{"serial", dev}, {"parts", "NOPE"}})["code"], 404);
  EXPECT_EQ(Envelope("POST", "/api/mfg/stock", {{"serial", dev}, {"parts", dev}})["code"], 409);

  EXPECT_EQ(
      Envelope("POST", "/api/mfg/stock", {{"serial", dev}, {"parts", "PLB7-24C1-00002"}})["code"],
      200);
  EXPECT_EQ(Envelope("GET", "/api/verifysn", {{"serial", dev + ",PLB7-24C1-00002"}})["code"], 200);
  // Fitting the same part again is harmless; elsewhere it is refused.
  EXPECT_EQ(
      Envelope("POST", "/api/mfg/stock", {{"serial", dev}, {"parts", "PLB7-24C1-00002"}})["code"],
      200);
  // Fitting twice left one entry, so a repeated request does not add the part again.
  EXPECT_EQ(Envelope("GET", "/api/verifysn", {{"serial", dev}})["data"][0]["parts"].size(), 1u);
  EXPECT_EQ(Envelope("GET", "/api/compatible",
                     {{"psn", "PLB7-24C1-00002"}, {"dsn", "KVS2TMD05-23A1-00001"}})["code"],
            409);
}

TEST_F(SimTest, JigsAndPlaybooks) {
  json jig = Envelope("GET", "/api/pl/station", {{"id", kJig1}})["data"];
  // `book` is the number of playbooks assigned, not an id.
  EXPECT_EQ(jig, json({{"id", kJig1}, {"loc", "ST01"}, {"memo", "主板测试治具"}, {"book", 2}}));
  // JSON arrays compare in order, so 8 before 7 also checks that the list is not sorted by id.
  EXPECT_EQ(Envelope("GET", "/api/pl/script", {{"station", kJig1}})["data"],
            json::parse(R"([{"id": 8, "name": "主板烧录"}, {"id": 7, "name": "QC"}])"));

  const std::string fresh = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(Envelope("GET", "/api/pl/station", {{"id", fresh}})["code"], 404);
  // Registration needs only the id. A new jig starts with no playbooks, and its script list is
  // then empty instead of a 404.
  EXPECT_EQ(Envelope("POST", "/api/pl/station", {{"id", fresh}})["code"], 200);
  EXPECT_EQ(Envelope("GET", "/api/pl/station", {{"id", fresh}})["data"]["book"], 0);
  EXPECT_EQ(Envelope("GET", "/api/pl/script", {{"station", fresh}})["data"], json::array());
  EXPECT_EQ(Envelope("POST", "/api/pl/station", {{"id", kJig1}})["code"], 200);
  EXPECT_EQ(Envelope("GET", "/api/pl/station", {{"id", kJig1}})["data"]["book"], 2)
      << "registering again keeps the playbooks";
  // Too short, the right length with a "g" at the end, and empty: both the length and the digits
  // are checked.
  for (const char* bad : {"0123", "0123456789abcdef0123456789abcdeg", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Envelope("POST", "/api/pl/station", {{"id", bad}})["code"], 400);
  }
  EXPECT_EQ(Envelope("GET", "/api/pl/script", {{"station", "nope"}})["code"], 404);

  // The export answers with the bare YAML document and real HTTP statuses, so it goes through Raw
  // and the token is added by hand.
  auto doc = Raw("GET", "/api/pl/script/export", {{"t", Session()}, {"id", "7"}});
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "name: QC\nsteps:\n  - name: 上电\n    action: power.on\n");
  EXPECT_NE(doc.headers.Get("Content-Type").find("yaml"), std::string::npos);
  EXPECT_EQ(Raw("GET", "/api/pl/script/export", {{"t", Session()}, {"id", "70"}}).status, 404);
}

TEST_F(SimTest, FaultSwitches) {
  static const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fault;
    // The HTTP status and the envelope code are checked apart: an envelope fault still answers
    // HTTP 200.
    long status;
    int code;  // -1: body is not JSON
  } kCases[] = {
      {"http", {{"status", "502"}}, 502, -1},
      {"envelope", {{"code", "503"}, {"mesg", "维护中"}}, 200, 503},
      {"malformed", {{"malformed", "true"}}, 200, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fault = c.fault;
    fault.emplace_back("path", "/api/list/plan");
    // The switch counts calls to its own path only. The login that Session may make in the next
    // request goes to another path and does not use it up.
    fault.emplace_back("times", "1");
    ASSERT_EQ(Envelope("POST", "/sim/fault", fault, false)["code"], 200);
    auto r = Raw("GET", "/api/list/plan", {{"t", Session()}});
    EXPECT_EQ(r.status, c.status);
    json j = json::parse(r.body, nullptr, false);
    if (c.code < 0) {
      // A cut-off body fails to parse and is discarded. A body that does parse still passes as
      // long as it carries no `code`.
      EXPECT_TRUE(j.is_discarded() || !j.contains("code")) << r.body;
    } else {
      EXPECT_EQ(j["code"], c.code);
      EXPECT_EQ(j["mesg"], "维护中");
    }
    EXPECT_EQ(Envelope("GET", "/api/list/plan", {})["code"], 200) << "times=1 wears off";
  }

  ASSERT_EQ(Envelope("POST", "/sim/fault", {{"path", "/api/um/token/verify"}, {"code", "401"}},
                     false)["code"],
            200);
  // The token is valid; the switch replaces the answer. Two calls show that it does not count down
  // when `times` is not given.
  EXPECT_EQ(VerifyCode(Session()), 401);
  EXPECT_EQ(VerifyCode(Session()), 401) << "without times the fault stays";
  EXPECT_EQ(Envelope("GET", "/sim/fault", {}, false)["data"]["/api/um/token/verify"]["code"], 401);
  // DELETE sends the path in the query and removes that one switch. The next call gets the true
  // answer for the same token.
  EXPECT_EQ(Raw("DELETE", "/sim/fault", {{"path", "/api/um/token/verify"}}).status, 200);
  EXPECT_EQ(VerifyCode(Session()), 200);

  ASSERT_EQ(Envelope("POST", "/sim/fault", {{"path", "/api/mfg/snnext"}, {"delay", "150ms"}},
                     false)["code"],
            200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Envelope("GET", "/api/mfg/snnext", {{"pid", "3"}})["code"], 200);
  // Only the lower bound is checked, because a slow machine may take longer. The call still
  // succeeds: a delay on its own does not change the answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  // Refused are a missing path, the fault endpoint itself, a status outside the HTTP range and an
  // unreadable duration. A switch on /sim/fault would also hit the calls meant to remove it.
  static const std::vector<std::pair<std::string, std::string>> kBad[] = {
      {{"code", "500"}},
      {{"path", "/sim/fault"}, {"code", "500"}},
      {{"path", "/api/x"}, {"status", "42"}},
      {{"path", "/api/x"}, {"delay", "soon"}}};
  for (const auto& bad : kBad) {
    EXPECT_EQ(Envelope("POST", "/sim/fault", bad, false)["code"], 400);
  }
}

// Binary mode keeps archive bytes as they are. A file that cannot be opened gives an empty string,
// so callers check the size.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A report archive made with the zip tool, uploaded in 16 KiB chunks out of order, filed for
// a serial, and fetched back as that serial's archive, which unzip reads.
TEST_F(SimTest, UploadReportAndArchive) {
  testing_util::TempDir dir("erpsim_test");
  const std::string b0 = "name: QC\nstat: done\n", z0 = "name: 终检\nstat: abort\n";
  // Each of these streams is a temporary that closes at the end of its statement, so the files are
  // complete before zip reads them.
  std::ofstream(dir / "20240105_093000.B0.yaml") << b0;
  std::ofstream(dir / "20240105_100000.4.yaml") << z0;
  std::ofstream(dir / "notes.txt") << "not a report\n";
  std::string blob(40000, '\0');
  // The pattern repeats every 251 bytes and would compress to very little. With -0, zip stores it
  // as it is, and the 40000 bytes push the archive past two chunks of 16384.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7919 % 251);
  std::ofstream(dir / "blob.bin", std::ios::binary) << blob;
  testing_util::Shell(
      "cd '" + dir.path() +
      "' && zip -q -0 up.zip 20240105_093000.B0.yaml 20240105_100000.4.yaml notes.txt blob.bin");
  const std::string zip = ReadFile(dir / "up.zip");
  ASSERT_GT(zip.size(), 2u * 16384) << "needs three chunks";

  // Sends chunk `idx`, counted from 1: chunk 3 starts at byte 32768 and is shorter, since substr
  // stops at the end. With 0 it leaves out `idx` and `file`, which makes the call a status
  // request.
  auto chunk = [&](int idx) {
    std::vector<std::pair<std::string, std::string>> form = {{"name", "up.zip"}, {"cnt", "3"}};
    if (idx > 0) {  // else a status request
      form.emplace_back("idx", std::to_string(idx));
      form.emplace_back("file", zip.substr((idx - 1) * 16384, 16384));
    }
    // The token goes in the URL while the form fills the body. The envelope is parsed directly
    // because this call passes no "t" in the form.
    return json::parse(Raw("POST", "/api/upload?t=" + Session(), form).body);
  };
  // `data` names the lowest chunk still missing. It stays "2" after chunk 3 arrives and is empty
  // once chunk 2 completes the file.
  EXPECT_EQ(chunk(1), json::parse(R"({"code": 100, "data": "2", "mesg": "awaiting next chunk"})"));
  EXPECT_EQ(chunk(3)["data"], "2");
  EXPECT_EQ(chunk(0)["data"], "2") << "a status request names the missing chunk";
  EXPECT_EQ(chunk(2),
            json::parse(R"({"code": 200, "data": "", "mesg": "file uploaded successfully"})"));
  EXPECT_EQ(chunk(0)["code"], 200);
  // The chunks came as 1, 3, 2, so equality with the original shows that they are joined by number
  // and not by arrival.
  EXPECT_EQ(sim_->UploadedFile("up.zip"), zip);
  EXPECT_EQ(sim_->UploadedFile("down.zip"), std::nullopt);

  const std::string sn = "KVS2TMD05-23A1-00001";
  EXPECT_EQ(Envelope("POST", "/api/mfg/report", {{"sn", sn}, {"rpt", "up.zip"}})["code"], 200);
  auto res = Raw("GET", "/api/getres", {{"t", Session()}, {"uri", "rpt/" + sn + ".zip"}});
  ASSERT_EQ(res.status, 200);
  const std::string got = dir / "got.zip";
  std::ofstream(got, std::ios::binary) << res.body;
  // Only the two entries named like reports were filed; notes.txt and blob.bin were left out.
  // Entries are listed by name, which for these timestamps is also by time.
  EXPECT_EQ(testing_util::Shell("unzip -Z1 '" + got + "'").out,
            "20240105_093000.B0.yaml\n20240105_100000.4.yaml\n");
  EXPECT_EQ(testing_util::Shell("unzip -p '" + got + "' 20240105_100000.4.yaml").out, z0);

  // A device in stock without reports: an archive with no entry. Unknown serials: 404.
  res = Raw("GET", "/api/getres", {{"t", Session()}, {"uri", "rpt/PLB7-24C1-00002.zip"}});
  ASSERT_EQ(res.status, 200);
  std::ofstream(got, std::ios::binary) << res.body;
  EXPECT_EQ(testing_util::Shell("unzip -Z1 '" + got + "'").out, "Empty zipfile.\n");
  EXPECT_EQ(
      Raw("GET", "/api/getres", {{"t", Session()}, {"uri", "rpt/PLB7-24C1-09999.zip"}}).status,
      404);
  // Resolved as a path, this would lead to the archive fetched above, yet it answers 404: the
  // `uri` is matched as written.
  EXPECT_EQ(Raw("GET", "/api/getres", {{"t", Session()}, {"uri", "../rpt/" + sn + ".zip"}}).status,
            404);
}

TEST_F(SimTest, UploadAndReportRefusals) {
  auto upload = [&](std::vector<std::pair<std::string, std::string>> form, const std::string& t) {
    return json::parse(Raw("POST", "/api/upload?t=" + t, form).body);
  };
  static const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    int code;
  } kCases[] = {
      {"no name", {{"file", "x"}}, 400},
      {"cnt abc", {{"name", "a"}, {"cnt", "abc"}, {"file", "x"}}, 400},
      {"idx 0", {{"name", "a"}, {"idx", "0"}, {"file", "x"}}, 400},
      {"idx beyond cnt", {{"name", "a"}, {"cnt", "2"}, {"idx", "3"}, {"file", "x"}}, 400},
      {"empty file", {{"name", "a"}, {"file", ""}}, 400},
      {"unknown status", {{"name", "nothing.zip"}}, 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload(c.form, Session())["code"], c.code);
  }
  // Upload answers 403 for a bad session, where the operations tested above answer 401.
  EXPECT_EQ(upload({{"name", "a"}, {"file", "x"}}, "stale")["code"], 403);

  // A name is only its last element.
  EXPECT_EQ(upload({{"name", "../../etc/plain.txt"}, {"file", "not a zip"}}, Session())["code"],
            200);
  static const struct {
    const char* sn;
    const char* rpt;
    int code;
  } kReports[] = {
      {"KVS2TMD05-23A1-00001", "plain.txt", 400},  // not a zip
      {"KVS2TMD05-23A1-00001", "missing.zip", 404},
      {"NOPE-0000-00001", "plain.txt", 404},
  };
  for (const auto& c : kReports) {
    SCOPED_TRACE(c.rpt);
    EXPECT_EQ(Envelope("POST", "/api/mfg/report", {{"sn", c.sn}, {"rpt", c.rpt}})["code"], c.code);
  }
}

// Operations that record a production step, each as (verb, path, form) -> code.
TEST_F(SimTest, LineRecords) {
  // The rows run in order against one simulator, and the checks after the loop rely on what they
  // leave behind. A new row that changes this device can break those checks.
  static const struct {
    const char* verb;
    const char* path;
    std::vector<std::pair<std::string, std::string>> form;
    int code;
    json data;  // checked when not null
  } kCases[] = {
      {"POST", "/api/mfg/complete", {{"sn", "KVS2TMD05-23A1-00001"}}, 200, nullptr},
      {"POST", "/api/mfg/complete", {{"sn", "NOPE"}}, 404, nullptr},
      {"POST", "/api/reg/fc", {{"sn", "KVS2TMD05-23A1-00001"}}, 200, nullptr},
      {"POST", "/api/reg/fc", {{"sn", "NOPE"}}, 404, nullptr},
      {"POST", "/api/repair", {{"sns", "KVS2TMD05-23A1-00001,PLB7-24C1-00001"}}, 200, nullptr},
      {"POST", "/api/repair", {{"sns", "KVS2TMD05-23A1-00001,NOPE"}}, 404, nullptr},
      {"POST", "/api/repair", {{"sns", ""}}, 400, nullptr},
      {"GET", "/api/fwcfg/sn", {{"sn", "KVS2TMD05-23A1-00001"}}, 200, "KVS2TMD05-标准版"},
      {"GET", "/api/fwcfg/sn", {{"sn", "KVS2TMD05-23A1-00001"}, {"key", "region"}}, 200, "CN"},
      {"GET",
       "/api/fwcfg/sn",
       {{"sn", "PLB7-24C1-00002"}, {"cpu", "RK3588"}},
       200,
       "rk3588-fw-1.4.2"},
      {"GET", "/api/fwcfg/sn", {{"sn", "KVS2TMD05-23A1-00001"}, {"key", "nope"}}, 404, nullptr},
      {"GET", "/api/fwcfg/sn", {{"sn", "PLB7-24C1-00002"}, {"cpu", "X1"}}, 404, nullptr},
      {"GET", "/api/fwcfg/sn", {{"sn", "NOPE"}}, 404, nullptr},
      {"GET",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", "KVS2TMD05-23A1-00001"}},
       200,
       305419896},
      {"GET", "/api/verify/efuse", {{"cid", "502"}, {"sn", "KVS2TMD05-23A1-00001"}}, 404, nullptr},
      {"GET", "/api/verify/efuse", {{"cid", "501"}, {"sn", "NOPE"}}, 404, nullptr},
      {"POST",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", "KVS2TMD05-23A1-00001"}, {"efuse", "305419896"}},
       200,
       nullptr},
      {"POST",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", "KVS2TMD05-23A1-00001"}, {"efuse", "7"}},
       409,
       nullptr},
      {"POST",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", "KVS2TMD05-23A1-00001"}, {"efuse", "4294967296"}},
       400,
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path + " " + Form(c.form));
    json j = Envelope(c.verb, c.path, c.form);
    EXPECT_EQ(j["code"], c.code) << j.dump();
    if (!c.data.is_null()) {
      EXPECT_EQ(j["data"], c.data);
    }
  }
  json dev = Envelope("GET", "/api/verifysn", {{"serial", "KVS2TMD05-23A1-00001"}})["data"][0];
  EXPECT_EQ(dev["repair"], 1) << "the refused repair of a list changed nothing";
  // The first row completed this device and the later repair took that back; the key is left out
  // when the flag is not set.
  EXPECT_FALSE(dev.contains("complete")) << "a repair reopens the device";
  EXPECT_EQ(dev["efuse"], 305419896);
  json ships = Envelope("GET", "/api/cart/ship", {})["data"];
  ASSERT_EQ(ships.size(), 1u);
  EXPECT_EQ(ships[0]["id"], 501);
}

// The firmware release service: the key material it accepts, images of several sizes with
// and without a length, generated as they go out, and its fault switches.
TEST_F(SimTest, FirmwareReleaseService) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  // Derived from the seeded installation secret by the line's own function, so the test also
  // checks that both sides arrive at the same key.
  const std::string default_key = line::DefaultFirmwareKey(seed_.fw_secret);
  // Asks for an image with the full set of parameters. An empty `key` argument means the default
  // key, so a request without a key has to be built by hand, as in the table below.
  auto fw = [&](const std::string& ver, const std::string& key = "",
                const std::string& batch = "default") {
    return Raw("GET", "/api/fw",
               {{"batch", batch},
                {"fm", ""},
                {"ftype", "ap"},
                {"key", key.empty() ? default_key : key},
                {"model", "KVS2TMD05"},
                {"tag", "base"},
                {"ver", ver}});
  };
  auto stats = [&] { return Envelope("GET", "/sim/fw", {}, false)["data"]; };

  auto a = fw("2.1.3");
  ASSERT_EQ(a.status, 200) << a.body;
  // Version 2.1.3 has no size of its own in the seed and gets the general image size.
  EXPECT_EQ(a.body.size(), 65536u);
  EXPECT_EQ(a.headers.Get("Content-Length"), "65536");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.headers.Get("X-FileName"), "KVS2TMD05_ap_base_2.1.3.bin");
  EXPECT_EQ(a.headers.Get("Content-Disposition"),
            "attachment; filename=\"KVS2TMD05_ap_base_2.1.3.bin\"");
  // Bodies are compared inside EXPECT_TRUE so that a mismatch does not print whole images.
  EXPECT_TRUE(fw("2.1.3").body == a.body) << "deterministic";
  // The key appears as "*": what is kept for display never holds the key itself.
  EXPECT_EQ(stats()["last_query"],
            "batch=default&fm=&ftype=ap&key=*&model=KVS2TMD05&tag=base&ver=2.1.3");

  // Sizes by version; every 64 KiB block differs from the others.
  auto big = fw("3.0.0");
  ASSERT_EQ(big.body.size(), 4u << 20);
  EXPECT_EQ(big.headers.Get("Content-Length"), "4194304");
  // The first 8 bytes of a 65536-byte block depend on its position; the other 65528 are the same
  // in each block compared here. A lost or swapped block therefore shows up in a comparison.
  EXPECT_FALSE(big.body.substr(0, 8) == big.body.substr(65536, 8)) << "blocks are numbered";
  EXPECT_TRUE(big.body.substr(8, 65528) == big.body.substr(65536 + 8, 65528));
  auto chunked = fw("3.0.1");
  EXPECT_EQ(chunked.body.size(), 4u << 20);
  // The length is not announced, so the end is marked by the chunked encoding.
  EXPECT_FALSE(chunked.headers.Has("Content-Length"));
  EXPECT_EQ(chunked.headers.Get("Transfer-Encoding"), "chunked");
  auto empty = fw("0.0.1");
  // An image of size zero is a normal success with an empty body.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // Key material: the service's default key with batch "default", or a device's once known.
  const std::string device_key(64, 'a');
  const std::string batch = "0123456789abcdef0123456789abcdef";
  static const struct {
    // Missing key material is a bad request (400), while material that is present but not accepted
    // is 403. In the table, "-" as the key means that the parameter is left out.
    const char* name;
    std::string key, batch;
    long status;
  } kKeys[] = {
      {"default key", "", "default", 200},
      {"other default key", std::string(64, 'b'), "default", 403},
      {"unknown device", device_key, batch, 403},
      {"no key", "-", "default", 400},
      {"no batch", "", "", 400},
  };
  for (const auto& c : kKeys) {
    SCOPED_TRACE(c.name);
    Query q{{"ftype", "mcu"}, {"ver", "1.0.0"}};
    if (c.key != "-") q.emplace_back("key", c.key.empty() ? default_key : c.key);
    if (!c.batch.empty()) q.emplace_back("batch", c.batch);
    EXPECT_EQ(Raw("GET", "/api/fw", q).status, c.status);
  }
  // Registers only the first 8 characters of the batch. The full batch is then accepted because it
  // begins with them; with its first character changed to "f" it is not.
  ASSERT_EQ(
      Envelope("POST", "/sim/fwkey", {{"key", device_key}, {"batch", "01234567"}}, false)["code"],
      200);
  EXPECT_EQ(fw("2.1.3", device_key, batch).status, 200);
  EXPECT_FALSE(fw("2.1.3", device_key, batch).body == a.body) << "built for the device's key";
  EXPECT_EQ(fw("2.1.3", device_key, "f" + batch.substr(1)).status, 403) << "another batch";
  EXPECT_EQ(Raw("GET", "/api/fw", {{"ftype", "dsp"}}).status, 400);

  // Faults of downloads: a body broken off halfway, with and without a length; a pause.
  const json before = stats();
  for (const auto& [ver, whole] : {std::pair{"3.0.0", &big.body}, {"3.0.1", &chunked.body}}) {
    SCOPED_TRACE(ver);
    ASSERT_EQ(Envelope("POST", "/sim/fault", {{"path", "/api/fw"}, {"cut", "true"}, {"times", "1"}},
                       false)["code"],
              200);
    auto cut = fw(ver);
    // With a length, the client misses announced bytes; without one, it misses the final chunk.
    // Either way a broken download cannot pass for a complete one.
    EXPECT_NE(cut.error, "") << "the client sees the transfer fail";
    // Half of the 4 MiB image is the most that can have arrived.
    EXPECT_LE(cut.body.size(), 2u << 20);
    EXPECT_TRUE(whole->starts_with(cut.body)) << "what came is the image's beginning";
  }
  ASSERT_EQ(Envelope("POST", "/sim/fault",
                     {{"path", "/api/fw"}, {"stall", "300ms"}, {"times", "1"}}, false)["code"],
            200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fw("3.0.0").body == big.body) << "paused, then whole";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  json after = stats();
  EXPECT_EQ(after["cut"], before["cut"].get<int>() + 2);
  EXPECT_EQ(after["active"], 0);

  // 500 MiB, sent as it is made: a reader that takes a little and hangs up ends the sending.
  {
    // A raw client is used because Fetch reads a reply to its end. The braces end the client's
    // life, and with it the connection, before the counters are polled.
    http::testing::RawClient c(server_->port());
    ASSERT_TRUE(c.Send("GET /api/fw?ftype=ap&ver=9.9.9&batch=default&key=" + default_key +
                       " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = c.ReadUntil("\r\n\r\n", std::chrono::seconds(5));
    EXPECT_NE(head.find("Content-Length: 524288000\r\n"), std::string::npos) << head;
    std::size_t got = 0;
    while (got < (4u << 20)) {
      std::string piece = c.ReadSome(1 << 20, std::chrono::seconds(5));
      // An empty read means a timeout or a closed connection; the size check after the loop then
      // fails instead of the loop running on.
      if (piece.empty()) break;
      got += piece.size();
    }
    EXPECT_GE(got, 4u << 20);
  }
  json ended;
  // The sender learns of the hang-up only when a later send fails, so the counters are polled for
  // up to 200 times 50 ms, about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    ended = stats();
    if (ended["active"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ended["active"], 0);
  EXPECT_EQ(ended["failed"], after["failed"].get<int>() + 1);
}

// The version-list and collector services on the same port, without a session.
TEST_F(SimTest, FirmwareVersionsAndCollector) {
  static const struct {
    std::vector<std::pair<std::string, std::string>> q;
    std::vector<std::string> vers;
  } kLists[] = {
      {{{"ftype", "ap"}}, {"2.1.3", "2.0.7"}},
      {{{"ftype", "ap"}, {"upd", "1695000000"}}, {"2.1.3"}},
      {{}, {"2.1.3", "1.0.9", "2.0.7"}},
      {{{"tag", "ver"}}, {"2.1"}},
  };
  for (const auto& c : kLists) {
    SCOPED_TRACE(Form(c.q));
    json j = Envelope("GET", "/api/fw/version", c.q, false);
    // Looping over a missing `data` would run zero times and hide the real fault behind an empty
    // list.
    ASSERT_TRUE(j["data"].is_array());
    std::vector<std::string> got;
    for (const json& v : j["data"]) got.push_back(v["ver"]);
    EXPECT_EQ(got, c.vers);
  }

  // The serial leads to its model, and the model to the full versions that suit it, with the
  // artifacts in their stored order.
  json full =
      Envelope("GET", "/api/fwvers", {{"brief", "1"}, {"sn", "KVS2TMD05-23A1-00001"}}, false);
  EXPECT_EQ(full["data"][0], json::parse(R"({"full_ver": "2.1", "artifacts":
      [{"type": "ap", "ver": "2.1.3"}, {"type": "mcu", "ver": "1.0.9"}]})"));
  EXPECT_EQ(Envelope("GET", "/api/fwvers", {{"brief", "1"}, {"sn", "NOPE"}}, false)["code"], 404);

  // The collector takes a bare JSON array as its body, so the form helpers cannot be used.
  auto submit = [&](const std::string& body) {
    return json::parse(Fetch(Call{.method = "POST",
                                  .url = server_->Url("/api/submit"),
                                  .headers = {"Content-Type: application/octet-stream"},
                                  .body = body})
                           .body);
  };
  EXPECT_EQ(submit(R"([{"traceparent": "00-a-b-01"}, {"traceparent": "00-c-d-01"}])")["code"], 200);
  EXPECT_EQ(submit(R"([{"traceparent": "00-e-f-01"}])")["code"], 200);
  // Valid JSON, but the element is not an object. Neither this batch nor the unreadable one is
  // counted below: two batches with 2 + 1 records remain.
  EXPECT_EQ(submit("[1]")["code"], 400);
  EXPECT_EQ(submit("{not json")["code"], 400);
  json seen = Envelope("GET", "/sim/submit", {}, false)["data"];
  EXPECT_EQ(seen["batches"], 2);
  EXPECT_EQ(seen["records"], 3);
  // Records are kept oldest first, so index 2 is the single record of the second batch.
  EXPECT_EQ(seen["kept"][2]["traceparent"], "00-e-f-01");
  EXPECT_EQ(seen["sizes"], json::array({2, 1}));
}

// Serials handed out to callers at the same time never repeat.
TEST_F(SimTest, ConcurrentSerialsAreUnique) {
  // Fetched before the threads start, because Session fills session_ without a lock.
  const std::string t = Session();
  // Sized up front, so each thread appends to a vector of its own that never moves.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = Raw("GET", "/api/mfg/snnext", {{"t", t}, {"pid", "3"}});
        mine.push_back(json::parse(r.body, nullptr, false).value("data", ""));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& mine : got) all.insert(mine.begin(), mine.end());
  // Four threads times 25 calls. 100 different serials from 00001 to 00100 show that none was
  // repeated or skipped; the zero padding makes text order equal number order.
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(*all.begin(), "PLB7-24C1-00001");
  EXPECT_EQ(*all.rbegin(), "PLB7-24C1-00100");
}

TEST(Seed, Refusals) {
  // The smallest seed that is accepted. The cases below either spoil one of its fields or append
  // one bad section.
  const std::string auth = "auth: {api_key: k, api_secret: c2VjcmV0, totp_secret: ONSWG4TFOQ}\n";
  static const struct {
    std::string yaml;
    const char* want;
  } kCases[] = {
      {auth, ""},
      {"auth: {api_secret: c2VjcmV0, totp_secret: ONSWG4TFOQ}", "api_key"},
      {"auth: {api_key: k, api_secret: 'c2V+', totp_secret: ONSWG4TFOQ}", "api_secret"},
      {"auth: {api_key: k, api_secret: c2VjcmV0, totp_secret: '1!'}", "totp_secret"},
      {auth + "jigs: [{id: abc}]", "jig id"},
      {auth + "stock: [{serial: A, parts: [B]}]", "not in stock"},
      {auth + "faults: [{path: /api/x, delay: soon}]", "duration"},
      {auth + "session_ttl: [", ""},  // a YAML syntax error
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    Seed s;
    act::Error err = ParseSeed(c.yaml, &s);
    // The accepted case is recognised by its text; all others must fail with a message that names
    // the trouble.
    if (c.yaml == auth) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    }
  }
}

TEST(Seed, Durations) {
  static constexpr struct {
    const char* text;
    // Units add up: 1h30m is 3600000 + 1800000. A bare number is seconds. An unknown unit, a unit
    // without a number and a negative value are refused, which leaves -1 free as the marker.
    long long ms;  // -1: refused
  } kCases[] = {{"30m", 1800000}, {"1h30m", 5400000}, {"200ms", 200}, {"45", 45000}, {"0s", 0},
                {"", -1},         {"5d", -1},         {"m", -1},      {"-5", -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::chrono::milliseconds d{};
    act::Error err = ParseDuration(c.text, &d);
    if (c.ms < 0) {
      EXPECT_TRUE(err);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(d.count(), c.ms);
    }
  }
}

#ifdef ERPSIM_BINARY
// The program: its ready line, one log line per call, and a clean stop on either signal.
TEST(Program, ServesAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The program's standard output becomes the pipe, from which the test reads the ready line
      // and the log.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      // Port 0 lets the system choose a free port; the test learns it from the ready line. The
      // closing null is cast because a variadic call does not convert it to a pointer by itself.
      execl(ERPSIM_BINARY, ERPSIM_BINARY, "-seed", kSeed, "-port", "0", "-session-ttl", "90s",
            static_cast<char*>(nullptr));
      // Reached only if the program could not be started. _exit leaves without running the test
      // process's exit handlers a second time in the child.
      _exit(127);
    }
    // Without this, the parent would hold the write end open itself, and fgets would wait forever
    // if the child died before printing.
    close(out[1]);
    std::unique_ptr<FILE, int (*)(FILE*)> in(fdopen(out[0], "r"), fclose);
    char line[256] = {};
    // Standard output is a pipe here, so the line arrives only when the program flushes it, not at
    // the newline as on a terminal.
    ASSERT_NE(fgets(line, sizeof line, in.get()), nullptr);
    std::string ready(line);
    const std::string prefix = "erpsim listening on 127.0.0.1:";
    ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready;
    // The last character is the newline from fgets and is cut off, so the port ends the base URL.
    std::string base =
        "http://127.0.0.1:" + ready.substr(prefix.size(), ready.size() - prefix.size() - 1);

    auto r = Fetch(Call{.url = base + "/api/um/token/verify?t=x"});
    EXPECT_EQ(json::parse(r.body)["code"], 401);
    ASSERT_NE(fgets(line, sizeof line, in.get()), nullptr);
    // The number in the log is the envelope's code, here 401 for the unknown token "x".
    EXPECT_NE(std::string(line).find("GET /api/um/token/verify 401"), std::string::npos) << line;

    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A process ended by the signal's default action would not count as exited, so this passes
    // only if the program handles the signal and returns 0. The pipe stays open until then, so
    // late output still has a reader.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(Program, RefusesBadCommandLines) {
  const std::string seed = std::string(" -seed ") + kSeed;
  static const struct {
    std::string args;
    // 2 is a command line that cannot be used, 1 a seed that cannot be read. A duration of "0s"
    // parses, as the test above shows, but is refused as a session lifetime.
    int exit_code;
  } kCases[] = {
      {"", 2},
      {seed + " -port 70000", 2},
      {seed + " -port x", 2},
      {seed + " -session-ttl soon", 2},
      {seed + " -session-ttl 0s", 2},
      {seed + " -bogus 1", 2},
      {seed + " -port", 2},
      {" -seed /nonexistent/seed.yaml", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    // The call waits for the program to end, so each row has to be one that is refused; an
    // accepted command line would go on serving and block the test.
    int status = std::system((std::string(ERPSIM_BINARY) + c.args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
}
#endif

}  // namespace
}  // namespace erpsim
