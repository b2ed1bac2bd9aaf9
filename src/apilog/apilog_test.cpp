/*
 * Checks the call log from its filter settings up to the posted records. The first tests use Init
 * and Sampler directly, and one asks a real server which threads run its handlers. The fixture
 * tests send requests through the framework's entry and exit, with the collector replaced by a
 * function that keeps the bodies in memory. They call Stop before they look at the results,
 * because it flushes the records still staged and joins the logger's threads.
 */
#include "apilog/apilog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"
#include "http/server.h"
#include "http/test_client.h"
#include "kesh/kesh.h"
#include "zel/reply.h"
#include "zel/trace.h"

namespace apilog {
namespace {

using namespace std::chrono_literals;

// An empty ua leaves the header out altogether, which is how the cases without a User-Agent are
// made.
http::Request Req(std::string path, std::string ua = "") {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  if (!ua.empty()) r.headers.Add("User-Agent", ua);
  r.remote_addr = "127.0.0.1:5000";
  return r;
}

TEST(ApiLogInit, ChecksFiltersOnlyWithALogger) {
  struct Case {
    const char* name;
    Settings settings;
    std::string error;
    std::vector<std::string> subjects;  // after Init
  };
  // Init compiles a filter's pattern before it looks at the subject, so the last case reports the
  // bad escape although "host" is invalid too. The subject is lower-cased before the check, hence
  // "HOST" comes back as "host" in the message, with index 1 because the filter before it passed.
  const Case cases[] = {
      {"no logger: nothing checked", {"", {{"host", "\\", 1, false}}}, "", {"host"}},
      {"subjects normalised",
       {"c:1", {{"UA", "x*", 1, false}, {"", "/a", 0, false}, {"Path", "/b", 0, true}}},
       "",
       {"ua", "path", "path"}},
      {"unknown subject",
       {"c:1", {{"host", "*", 1, false}}},
       "ApiLog.Init(#0): invalid 'subj': host",
       {}},
      {"unknown subject, upper case",
       {"c:1", {{"ua", "*", 1, false}, {"HOST", "*", 1, false}}},
       "ApiLog.Init(#1): invalid 'subj': host",
       {}},
      {"dangling escape",
       {"c:1", {{"path", "/a\\", 1, false}}},
       "ApiLog.Init(#0): dangling escape",
       {}},
      {"pattern before subject",
       {"c:1", {{"ua", "*", 1, false}, {"host", "\\x", 1, false}}},
       "ApiLog.Init(#1): cannot escape 'x'",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiLog log(c.settings);
    act::Error err = log.Init();
    EXPECT_EQ(err.Text(), c.error);
    // After an error the subjects are left unchecked: Init rewrites them one filter at a time and
    // may have stopped midway.
    if (c.error.empty()) {
      std::vector<std::string> subjects;
      for (const Filter& f : log.settings().filter) subjects.push_back(f.subj);
      EXPECT_EQ(subjects, c.subjects);
    }
  }
}

TEST(ApiLogSampler, FirstMatchingFilterDecidesTheRate) {
  ApiLog log(Settings{"c:1",
                      {{"path", "/api/version", 0, false},
                       {"ua", "Probe*", 0.25, false},
                       {"ua", "jig*/v.", 0.5, true},
                       {"", "/API/KEY*", 1, true},
                       {"path", "/api/*", 1, false}}});
  ASSERT_FALSE(log.Init());
  struct Case {
    const char* path;
    const char* ua;
    double rate;        // normal
    double debug_rate;  // debug mode
  };
  // The two rates differ just where no filter matches. "/api/version" stays at 0 in debug mode,
  // because its filter answers before the base rate is reached.
  const Case cases[] = {
      {"/api/version", "Probe-1", 0, 0},        // the path filter comes first
      {"/api/next/sn", "Probe-1", 0.25, 0.25},  // user agent, case as written
      {"/api/next/sn", "probe-1", 1, 1},        // no fold: falls through to "/api/*"
      {"/api/next/sn", "JIG/V2", 0.5, 0.5},     // folded, extended syntax
      {"/api/next/sn", "jig/v22", 1, 1},        // "." is exactly one character
      {"/api/keygen", "", 1, 1},                // folded path, empty subject = path
      {"/Api/next", "", 0.01, 1},               // nothing matches: the base rate
      {"/other", "curl/8", 0.01, 1},
  };
  // Both samplers hold the same rules and differ in the base rate, 0.01 against 1.
  auto normal = log.NewSampler(0.01, false);
  auto debug = log.NewSampler(0.01, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.ua);
    EXPECT_DOUBLE_EQ(normal->Rate(Req(c.path, c.ua)), c.rate);
    EXPECT_DOUBLE_EQ(debug->Rate(Req(c.path, c.ua)), c.debug_rate);
  }
}

TEST(ApiLogSampler, RateDecidesAgainstAUniformDraw) {
  struct Case {
    double rate;
    int min, max;  // sampled of 10000
  };
  // The rates outside 0 to 1 are decided without a draw, so their counts are exact. For 0.25 the
  // expected count is 2500 with a standard deviation of about 43, so the bounds lie nearly seven
  // deviations away and a chance failure is very unlikely.
  const Case cases[] = {
      {0, 0, 0}, {-1, 0, 0}, {1, 10000, 10000}, {2, 10000, 10000}, {0.25, 2200, 2800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // Without rules the base rate applies to any request.
    Sampler s({}, c.rate);
    int n = 0;
    for (int i = 0; i < 10000; ++i) n += s(Req("/x")) ? 1 : 0;
    EXPECT_GE(n, c.min);
    EXPECT_LE(n, c.max);
  }
}

// The call log tells I/O threads, where it must not wait, from the others by asking the server.
TEST(ApiLogIoThread, TheServerTellsWhichThreadsRunItsSockets) {
  class Probe : public http::Handler {
   public:
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      (void)w.Write(http::OnIoThread() ? "io" : "worker");
      (void)r;
    }
    // Declaring "/quick" as not blocking lets the server run its handler right on the I/O thread;
    // other paths go to a worker.
    bool MayBlock(const http::Request& r) const override { return r.path != "/quick"; }
  };
  http::Server server(http::ServerOptions{.address = "127.0.0.1"}, std::make_shared<Probe>());
  ASSERT_FALSE(server.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(http::testing::Get(base + "/quick").body, "io");
  EXPECT_EQ(http::testing::Get(base + "/slow").body, "worker");
  // The test's own thread belongs to neither group and must not count as an I/O thread.
  EXPECT_FALSE(http::OnIoThread());
}

// Start installs the sampler and the exit hook into the framework; the framework's own
// request path then decides and reports.
class ApiLogStartTest : public ::testing::Test {
 protected:
  // The hooks belong to the whole process and would outlive the test. One of them refers to a
  // local variable of its test, so it has to be gone before another request runs.
  void TearDown() override {
    zel::SetTraceSampler(nullptr);
    zel::SetTraceExitHook(nullptr);
    zel::SetServiceInfo(nullptr);
  }

  // Runs one request through the framework's entry and exit.
  static void Call(http::Request r) {
    zel::ApiOnEnter(r, "/api/route");
    zel::ApiOnExit(r, zel::Reply(200));
  }

  // Options for a logger that needs no network. The post function captures the fixture, so the
  // ApiLog using it must end first; as a local of the test body it does, since its destructor
  // stops the logger.
  LoggerOptions Collect() {
    LoggerOptions o;
    o.tick = 20ms;
    o.post = [this](std::string& body, std::chrono::steady_clock::time_point) {
      // Runs on the logger's posting threads, more than one of which may be at work. The body is
      // copied because the logger clears and refills its buffer afterwards.
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
      return act::Error();
    };
    // With this, unsampled debug records are written by the calling thread itself and do not pass
    // through the ticker's queue.
    o.on_io_thread = [] { return false; };
    return o;
  }

  // How records are split into batches depends on timing, so the bodies are joined and searched as
  // one text.
  std::string Posted() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& b : bodies_) all += b;
    return all;
  }

  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST_F(ApiLogStartTest, OwnTraceparentFlagsAreKept) {
  ApiLog log(Settings{"c:1", {{"path", "/quiet", 0, false}, {"path", "/loud", 1, false}}},
             Collect());
  ASSERT_FALSE(log.Init());
  kesh::LogConfig logging{.Path = ""};
  log.Start(0.01, &logging,
            std::make_shared<zel::ServiceInfo>(zel::ServiceInfo{"svc", "host", "V1", "env"}));
  ASSERT_NE(log.logger(), nullptr);

  // The last two digits are the trace flags: 01 marks the caller's trace as sampled, 00 as not
  // sampled.
  const std::string kSampledParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  const std::string kQuietParent = "00-1af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00";
  // The first two calls carry no parent, so the filters decide: "/loud" at rate 1 is reported,
  // "/quiet" at rate 0 is not. The next two swap the outcome through the parent's flag, which wins
  // over the filter.
  Call(Req("/loud", "loud-agent"));
  Call(Req("/quiet", "quiet-agent"));
  http::Request forced = Req("/quiet", "forced-agent");
  forced.headers.Add("Traceparent", kSampledParent);
  Call(std::move(forced));
  http::Request unsampled = Req("/loud", "unsampled-agent");
  unsampled.headers.Add("Traceparent", kQuietParent);
  Call(std::move(unsampled));
  log.Stop();

  const std::string posted = Posted();
  EXPECT_NE(posted.find("loud-agent"), std::string::npos);
  EXPECT_NE(posted.find("forced-agent"), std::string::npos);
  // The text searched for ends after the trace id, so the test does not depend on the span id that
  // follows.
  EXPECT_NE(posted.find("\"traceparent\":\"00-0af7651916cd43dd8448eb211c80319c-"),
            std::string::npos);
  EXPECT_NE(posted.find("\"svcname\":\"svc\""), std::string::npos);
  EXPECT_EQ(posted.find("quiet-agent"), std::string::npos);
  EXPECT_EQ(posted.find("unsampled-agent"), std::string::npos);
  // Two of the four calls: the loud and the forced one. The logger can still be asked after Stop,
  // as ApiLog keeps it.
  EXPECT_EQ(log.logger()->Stats().posted_records, 2);
}

TEST_F(ApiLogStartTest, DebugModeReportsEveryCallAndLogsTheUnsampled) {
  LoggerOptions o = Collect();
  // Stands in for the debug output. It locks because the calling threads and the ticker may both
  // write to it.
  struct Lines : act::LogWriter {
    std::mutex mu;
    std::string text;
    void Write(std::string_view t) override {
      std::lock_guard lock(mu);
      text += t;
    }
  };
  auto lines = std::make_shared<Lines>();
  o.debug_out = lines;
  ApiLog log(Settings{"c:1", {}}, o);
  ASSERT_FALSE(log.Init());
  kesh::LogConfig logging{.Path = "", .Debug = true};
  // The base rate 0 would sample nothing, but debug mode turns it into 1, so the first call is
  // posted. The second has a parent with flags 00, stays unsampled and goes to the debug output.
  log.Start(0, &logging, nullptr);
  Call(Req("/any", "first"));
  http::Request unsampled = Req("/any", "second");
  unsampled.headers.Add("Traceparent", "00-1af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
  Call(std::move(unsampled));
  log.Stop();

  EXPECT_NE(Posted().find("\"user_agent\":\"first\""), std::string::npos);
  EXPECT_EQ(Posted().find("second"), std::string::npos);
  // Debug records are indented by four spaces with one field per line, unlike the compact form
  // that is posted. Reading the text without its lock is fine here, as the logger's threads have
  // ended.
  EXPECT_NE(lines->text.find("\n    \"user_agent\": \"second\",\n"), std::string::npos)
      << lines->text;
  EXPECT_EQ(log.logger()->Stats().debug_records, 1);
}

TEST_F(ApiLogStartTest, WithoutLoggerNothingIsInstalled) {
  int seen = 0;
  // Set before Start, to show that an empty logger makes Start return before it touches the
  // framework.
  zel::SetTraceExitHook([&](const zel::TraceContext&) { ++seen; });
  ApiLog log(Settings{"", {{"path", "*", 1, false}}}, Collect());
  ASSERT_FALSE(log.Init());
  log.Start(1, nullptr, std::make_shared<zel::ServiceInfo>());
  EXPECT_EQ(log.logger(), nullptr);
  // Start was given a service info, yet none is installed. This relies on TearDown having cleared
  // what earlier tests set.
  EXPECT_EQ(zel::GetServiceInfo(), nullptr);
  Call(Req("/x"));
  EXPECT_EQ(seen, 1);  // the hook set before is still the one called
  // Without a logger Stop returns at once and leaves the test's own hook in place for TearDown to
  // remove.
  log.Stop();
}

}  // namespace
}  // namespace apilog
