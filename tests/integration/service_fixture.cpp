#include "service_fixture.h"

#include <fstream>
#include <regex>
#include <thread>

namespace testing_support {

Simulator::Simulator() {
  child_ = std::make_unique<Child>(std::vector<std::string>{
      ERPSIM_BINARY, "-seed", TAZRIN_SOURCE_DIR "/tools/erpsim/seed.yaml", "-port", "0"});
  std::optional<std::string> out = child_->WaitOut("\n", kStartWait);
  std::smatch m;
  if (!out || !std::regex_search(*out, m, std::regex("listening on 127.0.0.1:(\\d+)"))) {
    throw std::runtime_error("erpsim did not start: " + child_->Err());
  }
  port_ = std::stoi(m[1]);
}

Simulator* ServiceTest::sim_ = nullptr;

void ServiceTest::SetUpTestSuite() { sim_ = new Simulator(); }

void ServiceTest::TearDownTestSuite() {
  delete sim_;
  sim_ = nullptr;
}

void ServiceTest::SetUp() {
  port_ = FreePort();
  std::ofstream(dir_ + "/stations.yaml") << "st01: {ident: ST01, memo: 主板测试, models: [PLB7]}\n";
  conf_ = {
      {"http_port", std::to_string(port_)},
      {"database", "data.db"},
      {"station_cfg", "stations.yaml"},
      {"frs_addr", sim_->Url()},
      {"ccs_addr", sim_->Url()},
      {"gui_path", "no-console-here"},
      {"logging", "{path: logs}"},
      {"upload", "{store: upload, queue: upload/queue}"},
      {"erp",
       "{addr: '" + sim_->Url() +
           "', api_key: tazrin-dev, api_secret: dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU, "
           "totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE}"},
  };
}

std::string ServiceTest::WriteConf(const std::string& name) {
  std::ofstream out(dir_ + "/" + name);
  for (const auto& [key, value] : conf_) {
    if (!value.empty()) out << key << ": " << value << "\n";
  }
  return dir_ + "/" + name;
}

std::unique_ptr<Child> ServiceTest::Start(const std::string& conf, bool tls) {
  auto child = std::make_unique<Child>(std::vector<std::string>{TAZRIN_BINARY, "-conf", conf});
  if (!child->WaitOut("service on port", kStartWait)) {
    ADD_FAILURE() << "no listener line; stdout: " << child->Out() << "\nstderr: " << child->Err();
    return child;
  }
  // The line comes just before the listener opens.
  for (int i = 0; i < 500; ++i) {
    if (http::testing::Fetch({.url = Url("/api/version", tls), .insecure = true}).status == 200) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return child;
}

std::string ServiceTest::Url(const std::string& path, bool tls) const {
  return (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

nlohmann::json Envelope(const http::testing::Reply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

}  // namespace testing_support
