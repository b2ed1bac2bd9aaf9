// The ERP-backed endpoints behind a misbehaving network: a fault proxy between the service
// and the simulator delays, resets, cuts and swallows the traffic. Each call must end with a
// clear failure within the service's own upstream time limits, the service must stay up,
// and once traffic passes again every endpoint must work at the first try.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "fault_proxy.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using faults::FaultProxy;
using Mode = FaultProxy::Mode;
using nlohmann::json;

constexpr char kJig[] = "0123456789abcdef0123456789abcdef";  // seeded
// The installation secret the simulator's release service knows (its seed's fw_secret), so
// that it takes the service's default key.
constexpr char kSecret[] = "tazrin-dev-installation-secret-1";
// The service's own limits: an ERP call's deadline, and the firmware relay's idle limit.
constexpr auto kErpDeadline = 9s;
constexpr auto kFirmwareIdle = 60s;
// Room for a loaded machine and the sanitizers on top of those limits.
constexpr auto kSlack = 15s;

class ErpFaultsIT : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceTest::SetUpTestSuite();
    proxy_ = new FaultProxy(sim_->port());
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
    ServiceTest::TearDownTestSuite();
  }
  void SetUp() override {
    ServiceTest::SetUp();
    proxy_->Set(Mode::kPass);
    std::ofstream(dir_ + "/tazrin.secret", std::ios::binary) << kSecret;
    std::filesystem::permissions(dir_ + "/tazrin.secret", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    conf_["secret_file"] = "tazrin.secret";
    // Every upstream the service has goes through the proxy.
    conf_["frs_addr"] = proxy_->Url();
    conf_["ccs_addr"] = proxy_->Url();
    conf_["erp"] =
        "{addr: '" + proxy_->Url() +
        "', api_key: tazrin-dev, api_secret: dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU, "
        "totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE}";
    child_ = Start(WriteConf());
    token_ = InitAdmin(kAdmin);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { proxy_->Set(Mode::kPass); }

  // One endpoint's call: how it went, and whether that was a success.
  struct Outcome {
    bool ok = false;
    bool clear_failure = false;  // a server-side failure status or code, with a text
    std::string what;
    std::chrono::milliseconds took{0};
  };
  struct Endpoint {
    const char* name;
    std::function<Outcome(ErpFaultsIT&)> call;
    std::chrono::seconds limit;  // the service's own bound for it
    // How late one upstream answer may come: the ERP deadline, or the relay's idle limit.
    std::chrono::seconds wait;
  };

  // An envelope endpoint: success is code 200; a clear failure is code 500 or above with a
  // message (an upstream failure is no verdict on the caller's request).
  Outcome Envelope(const std::string& method, const std::string& path,
                   std::map<std::string, std::string> params) {
    params["t"] = token_;
    const auto start = std::chrono::steady_clock::now();
    http::testing::Reply r =
        http::testing::Fetch({.method = method, .url = Url(path + Query(params)), .timeout = 120s});
    Outcome o;
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    json j = json::parse(r.body, nullptr, false);
    const int code = j.is_object() ? j.value("code", 0) : 0;
    const std::string mesg = j.is_object() ? j.value("mesg", "") : "";
    o.ok = r.status == 200 && code == 200;
    o.clear_failure = r.status == 200 && code >= 500 && !mesg.empty();
    o.what = "HTTP " + std::to_string(r.status) + " code " + std::to_string(code) + " " + mesg +
             (r.error.empty() ? "" : " (" + r.error + ")");
    return o;
  }
  // The firmware relay: success is the whole image; a clear failure is a 5xx status with a
  // text, or an answer that had begun and is seen to break off.
  Outcome Firmware() {
    const auto start = std::chrono::steady_clock::now();
    http::testing::Reply r = http::testing::Fetch(
        {.url = Url("/api/fw?ftype=ap&ver=1.2.3"), .timeout = kFirmwareIdle + 2 * kSlack});
    Outcome o;
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    o.ok = r.status == 200 && r.error.empty() && r.body.size() == 65536;
    o.clear_failure = (r.status >= 500 && !r.body.empty()) || (r.status == 200 && !r.error.empty());
    o.what = "HTTP " + std::to_string(r.status) + " " +
             (r.status == 200 ? std::to_string(r.body.size()) + " bytes" : r.body.substr(0, 200)) +
             (r.error.empty() ? "" : " (" + r.error + ")");
    return o;
  }

  std::vector<Endpoint> Endpoints() {
    std::vector<Endpoint> e = {
        {"verifysn",
         [](ErpFaultsIT& t) {
           return t.Envelope("GET", "/api/verifysn", {{"serial", "KVS2TMD05-23A1-00001"}});
         },
         kErpDeadline, kErpDeadline},
        {"reg/sn",
         [](ErpFaultsIT& t) {
           return t.Envelope("POST", "/api/reg/sn", {{"sn", "KVS2TMD05-23A1-00150"}});
         },
         2 * kErpDeadline, kErpDeadline},  // a check and then the record: two calls
        {"auth?jid",
         [](ErpFaultsIT& t) {
           return t.Envelope("GET", "/api/auth", {{"jid", kJig}});
         },
         kErpDeadline, kErpDeadline},
        {"fw", [](ErpFaultsIT& t) { return t.Firmware(); }, kFirmwareIdle, kFirmwareIdle},
    };
    return e;
  }

  // Calls every endpoint at once; the outcomes in the order of Endpoints().
  std::vector<Outcome> CallAll(const std::vector<Endpoint>& endpoints) {
    std::vector<std::future<Outcome>> calls;
    for (const Endpoint& e : endpoints) {
      calls.push_back(std::async(std::launch::async, [this, &e] { return e.call(*this); }));
    }
    std::vector<Outcome> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  }

  void ExpectAlive() {
    EXPECT_FALSE(child_->Wait(0ms)) << "the service ended: " << child_->Err();
    EXPECT_EQ(child_->Err().find("Sanitizer"), std::string::npos) << child_->Err();
    EXPECT_EQ(child_->Err().find("runtime error"), std::string::npos) << child_->Err();
  }

  static FaultProxy* proxy_;
  std::unique_ptr<Child> child_;
  std::string token_;
};

FaultProxy* ErpFaultsIT::proxy_ = nullptr;

TEST_F(ErpFaultsIT, EveryFaultEndsClearlyAndTrafficRecovers) {
  struct Case {
    Mode mode;
    std::chrono::milliseconds latency;
    std::size_t cut;
    bool ok;        // the calls still succeed (only slower); a latency within an endpoint's
                    // wait succeeds too
    bool long_run;  // only in the long version (TAZRIN_FAULTS_LONG=1)
  };
  const Case cases[] = {
      {Mode::kLatency, 1500ms, 0, true, false},  {Mode::kReset, 0ms, 0, false, false},
      {Mode::kTruncate, 0ms, 60, false, false},  // inside the status line's header block
      {Mode::kTruncate, 0ms, 300, false, false}, {Mode::kBlackHole, 0ms, 0, false, false},
      {Mode::kLatency, 12s, 0, false, true},  // past the ERP deadline
  };
  const int rounds = faults::Long() ? 3 : 1;
  const std::vector<Endpoint> all = Endpoints();

  // Everything works through the proxy to begin with.
  for (const Outcome& o : CallAll(all)) ASSERT_TRUE(o.ok) << o.what;

  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      if (c.long_run && !faults::Long()) continue;
      SCOPED_TRACE(std::string(faults::ModeName(c.mode)) + " " + std::to_string(c.latency.count()) +
                   " ms, cut " + std::to_string(c.cut));
      // A black-holed download waits for the relay's idle limit (60 s): long version only.
      std::vector<Endpoint> endpoints;
      for (const Endpoint& e : all) {
        if (c.mode == Mode::kBlackHole && e.limit == kFirmwareIdle && !faults::Long()) continue;
        endpoints.push_back(e);
      }
      proxy_->Set(c.mode, c.latency, c.cut);
      const std::vector<Outcome> got = CallAll(endpoints);
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(endpoints[i].name);
        if (c.ok || (c.mode == Mode::kLatency && c.latency < endpoints[i].wait)) {
          EXPECT_TRUE(got[i].ok) << got[i].what;
        } else {
          EXPECT_TRUE(got[i].clear_failure) << got[i].what;
        }
        EXPECT_LT(got[i].took, endpoints[i].limit + kSlack) << got[i].what;
        std::printf("[figure] %s latency=%lldms cut=%zu %s: %s in %.2f s\n",
                    faults::ModeName(c.mode), static_cast<long long>(c.latency.count()), c.cut,
                    endpoints[i].name, got[i].what.substr(0, 60).c_str(),
                    static_cast<double>(got[i].took.count()) / 1000);
      }
      ExpectAlive();

      // Traffic passes again: every endpoint works at the first try.
      proxy_->Set(Mode::kPass);
      for (const Outcome& o : CallAll(all)) EXPECT_TRUE(o.ok) << "after the fault: " << o.what;
    }
  }
  ExpectAlive();
}

}  // namespace
