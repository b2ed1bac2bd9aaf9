// GET /api/health and GET /metrics over real sockets: well, then failing through an ERP
// outage at the simulator, well again; and refused to callers from outside this host,
// forwarded headers or not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace {

using namespace testing_support;
using nlohmann::json;

// Runs the service against a simulated ERP and checks its two monitoring endpoints through
// healthy, failing and recovered states. Each test talks to a child started in SetUp, with Health
// parsing the JSON reply and Metric picking one number out of the metrics text. Metric also leaves
// that whole text in metrics_, so later assertions print or search what the latest call fetched.
// An outage is a fault set with SimFault, which the same running service must notice and then get
// over.
class HealthIT : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    // Has to precede the base set-up: a process inherits the network namespace of the one that
    // starts it, so anything started earlier would stay outside.
    network_error_ = EnterOwnNetwork();
    ServiceTest::SetUpTestSuite();
  }
  void SetUp() override {
    ServiceTest::SetUp();
    child_ = Start(WriteConf());
  }
  // Runs even after a fatal assertion has ended a test early, so a fault set there is withdrawn in
  // any case.
  void TearDown() override { SimFault({}); }

  // The health reply's status and body.
  std::pair<long, json> Health() {
    http::testing::Reply r = http::testing::Get(Url("/api/health"));
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << r.body;
    // With exceptions turned off, a body that is not JSON becomes a discarded value and the status
    // still reaches the caller.
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  // The value of the sample `series` (name with labels) in the /metrics text; -1 if absent.
  double Metric(const std::string& series) {
    http::testing::Reply r = http::testing::Get(Url("/metrics"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    metrics_ = r.body;
    // The newline and the space pin the full series name, so a longer name or a "# HELP" line does
    // not match. For a name of 2 characters the number starts at `at` + 4; stod stops at the
    // line's end.
    const std::size_t at = r.body.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(r.body.substr(at + series.size() + 2));
  }

  static std::string network_error_;
  std::unique_ptr<Child> child_;
  std::string metrics_;  // the last /metrics text
};

std::string HealthIT::network_error_;

TEST_F(HealthIT, FailsWhileTheErpIsDownAndRecovers) {
  auto [status, body] = Health();
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["erp"]["session"], "valid");
  EXPECT_TRUE(body["erp"]["last_answer"].is_string()) << body.dump();
  EXPECT_TRUE(body["upload_store"]["free_bytes"].is_number()) << body.dump();
  EXPECT_EQ(body["backup"]["last"], nullptr) << "the first backup comes a minute after start";

  // Only the token check is made to fail, and that alone must turn the whole reply to 503.
  SimFault({{"path", "/api/um/token/verify"}, {"status", "503"}});
  std::tie(status, body) = Health();
  EXPECT_EQ(status, 503) << body.dump();
  EXPECT_EQ(body["failing"], json::array({"erp"}));
  EXPECT_EQ(body["erp"]["session"], "invalid");
  EXPECT_TRUE(body["erp"]["error"].is_string());
  // The ERP's credentials never show.
  EXPECT_EQ(body.dump().find("dGF6cmlu"), std::string::npos);

  SimFault({});
  std::tie(status, body) = Health();
  EXPECT_EQ(status, 200) << body.dump();
}

TEST_F(HealthIT, MetricsCountRequestsErpCallsAndLogins) {
  // Start-up has already added to both counters by an amount the test does not fix, so the later
  // checks are relative to these two readings.
  const double calls = Metric("tazrin_erp_calls_total");
  const double failures = Metric("tazrin_erp_failures_total");
  ASSERT_GT(calls, 0) << metrics_;  // the health check and start-up asked the ERP
  EXPECT_GE(Metric("tazrin_worker_queue_length"), 0) << metrics_;
  EXPECT_GT(Metric("tazrin_store_size_bytes"), 0) << metrics_;
  EXPECT_EQ(Metric("tazrin_login_failures_total"), 0) << metrics_;

  SimFault({{"path", "/api/um/token/verify"}, {"status", "503"}});
  EXPECT_EQ(Health().first, 503);
  SimFault({});
  Health();
  json login =
      Call("POST", "/api/login", {{"user", "13800000009"}, {"pass", "x"}, {"otp", "123456"}});
  EXPECT_NE(login["code"], 200);

  // Exactly one more: the single health check under the fault failed, and neither the recovery nor
  // the refused login may count as an ERP failure.
  EXPECT_EQ(Metric("tazrin_erp_failures_total"), failures + 1) << metrics_;
  EXPECT_GE(Metric("tazrin_erp_calls_total"), calls + 2) << metrics_;
  EXPECT_EQ(Metric("tazrin_login_failures_total"), 1) << metrics_;
  EXPECT_EQ(Metric("tazrin_request_duration_seconds_count{route=\"/api/health\",code=\"503\"}"), 1)
      << metrics_;
  EXPECT_GE(Metric("tazrin_request_duration_seconds_count{route=\"/api/health\",code=\"200\"}"), 1)
      << metrics_;
  // In a Prometheus histogram the +Inf bucket holds every observation, so one login gives 1
  // however long it took.
  EXPECT_EQ(Metric("tazrin_request_duration_seconds_bucket{route=\"/api/login\",code=\"" +
                   std::to_string(login["code"].get<int>()) + "\",le=\"+Inf\"}"),
            1)
      << metrics_;
  // No phone number, credential or token in the figures.
  for (const char* secret : {"13800000009", "dGF6cmlu", "ORQXU4TJ"}) {
    EXPECT_EQ(metrics_.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HealthIT, CallersFromOutsideAreRefused) {
  if (!network_error_.empty()) {
    GTEST_SKIP() << "no network namespace of its own for a caller from outside loopback ("
                 << network_error_ << "); the test needs CAP_SYS_ADMIN";
  }
  // On Linux a connection to one of the host's own addresses also takes that address as its
  // source, so the service sees a caller that is not loopback.
  const std::string outside =
      "http://" + std::string(kOutsideAddress) + ":" + std::to_string(port_);
  for (const char* path : {"/api/health", "/metrics"}) {
    // One plain request and two whose headers claim loopback; all must get the same 404, so the
    // decision has to rest on the connection and not on the headers.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, {"X-Forwarded-For: 127.0.0.1"}, {"X-Real-IP: 127.0.0.1"}}) {
      SCOPED_TRACE(path);
      http::testing::Reply r = http::testing::Fetch({.url = outside + path, .headers = headers});
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.body.find("upload_store"), std::string::npos);
      EXPECT_EQ(r.body.find("tazrin_"), std::string::npos);
    }
  }
}

}  // namespace
