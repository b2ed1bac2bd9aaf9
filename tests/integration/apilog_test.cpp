// The API call log of the real service against the simulator's collector: the record of a
// real call, the filters, batches of 128, a failing collector, and the records of the last
// calls posted when the service is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using nlohmann::json;

std::string RandomHex(int n) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  while (static_cast<int>(out.size()) < n) out += "0123456789abcdef"[rng() % 16];
  return out;
}

class ApiLogIT : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    run_ = RandomHex(8);
    DeleteFaults();
  }
  void TearDown() override { DeleteFaults(); }

  // The api_log section for the simulator's collector with these filters (YAML flow list).
  void CallLog(const std::string& filters = "[]") {
    conf_["api_log"] =
        "{logger: '127.0.0.1:" + std::to_string(sim_->port()) + "', filter: " + filters + "}";
  }

  // GET on the service with these header lines.
  http::testing::Reply Get(const std::string& path, std::vector<std::string> headers) {
    return http::testing::Fetch({.url = Url(path), .headers = std::move(headers)});
  }

  static json Collected() {
    auto reply = http::testing::Get(sim_->Url() + "/sim/submit");
    return json::parse(reply.body)["data"];
  }

  // The kept record whose user agent is `ua`, once it arrived (nullopt after `wait`).
  static std::optional<json> RecordOf(const std::string& ua, std::chrono::milliseconds wait = 5s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      const json c = Collected();
      for (const json& r : c["kept"]) {
        if (r.value("user_agent", "") == ua) return r;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // Returns just after the call log posted a batch: the next tick is about a second away.
  void AfterATick() {
    const std::int64_t before = Collected()["batches"];
    Get("/api/version", {"User-Agent: tick-" + run_});
    for (int i = 0; i < 600 && Collected()["batches"] == before; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(Collected()["batches"], before) << "no batch within 3 s";
  }

  static void Fault(const std::string& query) {
    auto r = http::testing::Fetch({.method = "POST", .url = sim_->Url() + "/sim/fault?" + query});
    ASSERT_EQ(json::parse(r.body)["code"], 200) << r.body;
  }
  static void DeleteFaults() {
    http::testing::Fetch({.method = "DELETE", .url = sim_->Url() + "/sim/fault"});
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string run_;  // tells this test's calls from the others' in the collector
};

// A filter that does not check stops the start with its message.
TEST_F(ApiLogIT, ABadFilterStopsTheStart) {
  struct Case {
    std::string filters, first_line;
  };
  const Case cases[] = {
      {"[{subj: host, expr: '*'}]", "ApiLog.Init(#0): invalid 'subj': host"},
      {"[{subj: UA, expr: '*'}, {expr: 'a\\'}]", "ApiLog.Init(#1): dangling escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    CallLog(c.filters);
    testing_support::Run run = RunToEnd({TAZRIN_BINARY, "-conf", WriteConf()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(FirstLine(run.err), c.first_line) << run.err;
  }
}

// One call's record as the collector received it, its trace ids those of the traceparent the
// call sent.
TEST_F(ApiLogIT, TheRecordOfARealCall) {
  conf_["service"] = "{name: it-svc, address: it-host, environ: it-env}";
  CallLog("[{expr: /api/version, rate: 1}]");
  auto svc = Start(WriteConf());
  const std::string trace_id = RandomHex(32), parent = RandomHex(16);
  const std::string ua = "jig-" + run_;
  const std::int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  auto reply = Get("/api/version?x=1",
                   {"User-Agent: " + ua, "Traceparent: 00-" + trace_id + "-" + parent + "-01"});
  ASSERT_EQ(reply.status, 200);

  std::optional<json> r = RecordOf(ua);
  ASSERT_TRUE(r) << "no record";
  EXPECT_TRUE(std::regex_match(r->value("traceparent", ""),
                               std::regex("00-" + trace_id + "-[0-9a-f]{16}-01")))
      << *r;
  EXPECT_EQ((*r)["prev_span"], parent);
  EXPECT_EQ((*r)["environ"], "it-env");
  EXPECT_EQ((*r)["svcname"], "it-svc");
  EXPECT_EQ((*r)["svcaddr"], "it-host");
  EXPECT_EQ((*r)["http_method"], "GET");
  EXPECT_EQ((*r)["http_route"], "/api/version");
  EXPECT_EQ((*r)["api_path"], "/api/version");
  EXPECT_TRUE(std::regex_match(r->value("cli_addr", ""), std::regex("127\\.0\\.0\\.1:\\d+"))) << *r;
  EXPECT_EQ((*r)["indexes"], json::object());
  EXPECT_EQ((*r)["props"], json::object());
  EXPECT_EQ(json::parse(r->value("args", "")), json::parse(R"({"x":["1"]})"));
  json sent = json::parse(r->value("reply", ""));
  EXPECT_EQ(sent["code"], 200);
  EXPECT_EQ(sent["data"], json::parse(reply.body)["data"]);
  EXPECT_EQ(sent["service"], "it-svc");
  const std::int64_t start = (*r)["start_nano"], spent = (*r)["spent_nano"],
                     logged = (*r)["logged_nano"];
  EXPECT_GE(start, before);
  EXPECT_GE(spent, 0);
  EXPECT_LT(spent, 5'000'000'000);
  EXPECT_GE(logged, start + spent);
  EXPECT_EQ(r->size(), 17u);
}

// Filters by path and User-Agent, with and without folding, first match wins, rates 0 and 1;
// a traceparent's own flags stay; debug mode reports every call and logs the unsampled.
TEST_F(ApiLogIT, FiltersDecideWhichCallsAreReported) {
  CallLog(
      "[{subj: ua, expr: 'Quiet*', rate: 0}, {subj: PATH, expr: /API/VERSION, fold: true, "
      "rate: 1}, {expr: '/api/*', rate: 0}]");
  auto svc = Start(WriteConf());
  const std::string sampled = "Traceparent: 00-" + RandomHex(32) + "-" + RandomHex(16) + "-01";
  const std::string unsampled = "Traceparent: 00-" + RandomHex(32) + "-" + RandomHex(16) + "-00";
  struct Case {
    std::string name;  // also the User-Agent
    std::string path;
    std::string header;  // an extra header line
    bool reported;
  };
  const Case cases[] = {
      {"jig-a", "/api/version", "", true},          // path, folded
      {"Quiet-b", "/api/version", "", false},       // the agent filter comes first
      {"quiet-c", "/api/version", "", true},        // the agent filter does not fold
      {"jig-d", "/api/auth", "", false},            // "/api/*" at rate 0
      {"jig-e", "/api/auth", sampled, true},        // the caller's sampled flag
      {"jig-f", "/api/version", unsampled, false},  // the caller's unsampled flag
      {"jig-g", "/api/version", "", true},          // last: once it is in, all are
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers{"User-Agent: " + c.name + "-" + run_};
    if (!c.header.empty()) headers.push_back(c.header);
    ASSERT_EQ(Get(c.path, headers).status, 200) << c.name;
  }
  ASSERT_TRUE(RecordOf("jig-g-" + run_));
  std::set<std::string> seen;
  const json collected = Collected();
  for (const json& r : collected["kept"]) seen.insert(r.value("user_agent", ""));
  for (const Case& c : cases) {
    EXPECT_EQ(seen.count(c.name + "-" + run_), c.reported ? 1u : 0u) << c.name;
  }

  // Debug mode: rate 1 for every call without a filter; an unsampled call goes to the log.
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->Wait(30s), 0);
  conf_["logging"] = "{path: logs, debug: true}";
  CallLog();
  svc = Start(WriteConf());
  ASSERT_EQ(Get("/api/auth", {"User-Agent: dbg-h-" + run_}).status, 200);
  ASSERT_EQ(Get("/api/version", {"User-Agent: dbg-i-" + run_, unsampled}).status, 200);
  ASSERT_EQ(Get("/api/version", {"User-Agent: dbg-j-" + run_}).status, 200);
  ASSERT_TRUE(RecordOf("dbg-j-" + run_));
  EXPECT_TRUE(RecordOf("dbg-h-" + run_, 0ms));
  EXPECT_FALSE(RecordOf("dbg-i-" + run_, 0ms));
  EXPECT_NE(Logs().find("\"user_agent\": \"dbg-i-" + run_ + "\","), std::string::npos) << Logs();
}

// 300 calls within a few milliseconds: two full batches at once, the rest at the next tick.
TEST_F(ApiLogIT, ABurstIsPostedAs128And128And44) {
  CallLog("[{expr: /api/version, rate: 1}]");
  auto svc = Start(WriteConf());
  AfterATick();
  const std::int64_t batches = Collected()["batches"];
  std::vector<std::thread> callers;
  for (int t = 0; t < 10; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) Get("/api/version", {"User-Agent: burst-" + run_});
    });
  }
  for (std::thread& t : callers) t.join();
  json c = Collected();
  for (int i = 0; i < 60 && c["batches"] < batches + 3; ++i) {
    std::this_thread::sleep_for(50ms);
    c = Collected();
  }
  ASSERT_EQ(c["batches"], batches + 3);
  const json& sizes = c["sizes"];
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(json(std::vector<json>(sizes.end() - 3, sizes.end())), json::array({128, 128, 44}));
  int burst = 0;
  for (const json& r : c["kept"]) burst += r.value("user_agent", "") == "burst-" + run_ ? 1 : 0;
  EXPECT_EQ(burst, 300);
}

// A collector that answers with code 500: each batch is logged once and dropped, never
// posted again.
TEST_F(ApiLogIT, AFailingCollectorIsLoggedOnceAndNotRetried) {
  CallLog("[{expr: /api/version, rate: 1}]");
  auto svc = Start(WriteConf());
  const std::string mesg = "collector-down-" + run_;
  Fault("path=/api/submit&code=500&times=100&mesg=" + mesg);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get("/api/version", {}).status, 200);
  auto posts = [] {
    auto r = http::testing::Get(sim_->Url() + "/sim/fault");
    json f = json::parse(r.body)["data"];
    return f.contains("/api/submit") ? 100 - f["/api/submit"]["times"].get<int>() : -1;
  };
  for (int i = 0; i < 60 && posts() == 0; ++i) std::this_thread::sleep_for(50ms);
  const int tried = posts();
  ASSERT_GE(tried, 1);
  std::this_thread::sleep_for(2500ms);  // two more ticks
  EXPECT_EQ(posts(), tried) << "a failed batch is not posted again";
  const std::string logs = Logs();
  EXPECT_EQ(Count(logs, "call records not posted: " + mesg), tried) << logs;
  EXPECT_EQ(Get("/api/version", {}).status, 200) << "callers never see the collector's failure";
}

// SIGTERM: the records of the calls answered before it are posted before the process ends;
// with a collector that hangs, the stop waits for it at most 3 seconds.
TEST_F(ApiLogIT, RecordsAreFlushedOnSigterm) {
  CallLog("[{expr: /api/version, rate: 1}]");
  auto svc = Start(WriteConf());
  AfterATick();
  for (int i = 0; i < 5; ++i) Get("/api/version", {"User-Agent: last-" + run_});
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->Wait(30s), 0);
  int last = 0;
  const json collected = Collected();
  for (const json& r : collected["kept"]) last += r.value("user_agent", "") == "last-" + run_;
  EXPECT_EQ(last, 5);

  svc = Start(WriteConf());
  AfterATick();
  Fault("path=/api/submit&delay=20s&times=1");
  for (int i = 0; i < 5; ++i) Get("/api/version", {"User-Agent: hung-" + run_});
  const auto t0 = std::chrono::steady_clock::now();
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->Wait(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

}  // namespace
