// The fixture of the integration tests: the ERP simulator (one per test program), a
// temporary folder with a configuration and a station file, and the tazrin binary started on
// a free port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "child.h"
#include "http/test_client.h"
#include "testing/temp_dir.h"

namespace testing_support {

using namespace std::chrono_literals;

// Under the sanitizers start-up takes a while.
inline constexpr auto kStartWait = 60s;

class Simulator {
 public:
  Simulator();
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

class ServiceTest : public ::testing::Test {
 protected:
  // The phone number the tests make their administrator with.
  static constexpr char kAdmin[] = "13800000001";

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Writes the configuration `conf_` (keys with an empty value are left out) into the
  // temporary folder and gives its path.
  std::string WriteConf(const std::string& name = "svc.yaml");
  // Starts the service and waits until it answers.
  std::unique_ptr<Child> Start(const std::string& conf, bool tls = false);
  std::string Url(const std::string& path, bool tls = false) const;
  // The JSON envelope of a call with its parameters in the query.
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& params);
  // Logs `login` in with its password and a code read from its one-time-password QR image
  // (zbarimg, oathtool); the token, or "" after a failed expectation.
  std::string LogIn(const std::string& login, const std::string& password);
  // The service's log files, concatenated.
  std::string Logs() const;
  // Makes `login` the administrator (/api/init) and logs it in; the token, or "" after a
  // failed expectation.
  std::string InitAdmin(const std::string& login);
  // Switches a fault of the simulator on (see its README), or with no parameters every fault
  // off; a switch the simulator refuses fails the test.
  static void SimFault(const std::map<std::string, std::string>& fault);

  static Simulator* sim_;
  // The temporary folder; removed when the test's object goes, after the services it started.
  testing_util::TempDir tmp_{"tazrin-it"};
  const std::string dir_ = tmp_.path();
  int port_ = 0;                             // the service's port
  std::map<std::string, std::string> conf_;  // top-level key -> YAML value text
};

// The service started with the fixture's configuration and an administrator logged in; every
// simulator fault is switched off after each test.
class LoggedInTest : public ServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override { SimFault({}); }
  // A call with the administrator's token.
  nlohmann::json Line(const std::string& method, const std::string& path,
                      std::map<std::string, std::string> params);

  std::unique_ptr<Child> child_;
  std::string token_;
};

// A caller from outside this host, as the tests make one: a documentation address (TEST-NET-1)
// on the loopback device of the test's own network namespace.
inline constexpr char kOutsideAddress[] = "192.0.2.10";

// Moves this process into a network namespace of its own, with the loopback device up and
// kOutsideAddress on it: a call to that address then comes from outside loopback while
// nothing leaves the namespace. Threads and children started afterwards share it, so call it
// before the servers start. Returns "" or why it could not be done (unshare needs
// CAP_SYS_ADMIN); the process then stays where it was.
std::string EnterOwnNetwork();

std::string FirstLine(const std::string& text);

// "?k=v&..." with the values percent-encoded; "" for no parameters.
std::string Query(const std::map<std::string, std::string>& params);

// The JSON envelope of a reply (HTTP status 200 expected).
nlohmann::json Envelope(const http::testing::Reply& reply);

}  // namespace testing_support
