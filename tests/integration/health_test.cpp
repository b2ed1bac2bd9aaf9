// GET /api/health over real sockets: well, then failing through an ERP outage at the
// simulator, well again; and refused to callers from outside this host, forwarded headers
// or not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace {

using namespace testing_support;
using nlohmann::json;

class HealthIT : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    network_error_ = EnterOwnNetwork();
    ServiceTest::SetUpTestSuite();
  }
  void SetUp() override {
    ServiceTest::SetUp();
    child_ = Start(WriteConf());
  }
  void TearDown() override { Fault({}); }

  void Fault(const std::map<std::string, std::string>& params) {
    http::testing::Reply r =
        http::testing::Fetch({.method = params.empty() ? "DELETE" : "POST",
                              .url = sim_->Url() + "/sim/fault" + Query(params)});
    ASSERT_EQ(Envelope(r)["code"], 200) << r.body;
  }
  // The health reply's status and body.
  std::pair<long, json> Health() {
    http::testing::Reply r = http::testing::Get(Url("/api/health"));
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << r.body;
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  static std::string network_error_;
  std::unique_ptr<Child> child_;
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

  Fault({{"path", "/api/um/token/verify"}, {"status", "503"}});
  std::tie(status, body) = Health();
  EXPECT_EQ(status, 503) << body.dump();
  EXPECT_EQ(body["failing"], json::array({"erp"}));
  EXPECT_EQ(body["erp"]["session"], "invalid");
  EXPECT_TRUE(body["erp"]["error"].is_string());
  // The ERP's credentials never show.
  EXPECT_EQ(body.dump().find("dGF6cmlu"), std::string::npos);

  Fault({});
  std::tie(status, body) = Health();
  EXPECT_EQ(status, 200) << body.dump();
}

TEST_F(HealthIT, CallersFromOutsideAreRefused) {
  if (!network_error_.empty()) {
    GTEST_SKIP() << "no network namespace of its own for a caller from outside loopback ("
                 << network_error_ << "); the test needs CAP_SYS_ADMIN";
  }
  const std::string outside =
      "http://" + std::string(kOutsideAddress) + ":" + std::to_string(port_) + "/api/health";
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {"X-Forwarded-For: 127.0.0.1"}, {"X-Real-IP: 127.0.0.1"}}) {
    http::testing::Reply r = http::testing::Fetch({.url = outside, .headers = headers});
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.body.find("upload_store"), std::string::npos);
  }
}

}  // namespace
