/*
 * Starts the ERP simulator and the service as child processes and gives the tests ways to talk to
 * both. SetUp picks a port and fills conf_, a test may change entries, WriteConf turns them into a
 * file, and Start launches the binary on it and polls until it answers. Calls then run through
 * Url, Query and Envelope, which build the address and parse the JSON reply. The simulator is
 * shared by the tests of a suite, so faults set with SimFault last until they are cleared.
 * EnterOwnNetwork stands apart and works on the whole process before servers start.
 */
#include "service_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "act/strings.h"

namespace testing_support {

// Port 0 lets the system pick a free port, which is then read from the simulator's first output.
// Without that line the constructor throws, with the child's standard error in the message.
Simulator::Simulator() {
  child_ = std::make_unique<Child>(std::vector<std::string>{
      ERPSIM_BINARY, "-seed", TAZRIN_SOURCE_DIR "/tools/erpsim/seed.yaml", "-port", "0"});
  // Waiting for the newline makes sure the port number has arrived whole.
  std::optional<std::string> out = child_->WaitOut("\n", kStartWait);
  std::smatch m;
  if (!out || !std::regex_search(*out, m, std::regex("listening on 127.0.0.1:(\\d+)"))) {
    throw std::runtime_error("erpsim did not start: " + child_->Err());
  }
  port_ = std::stoi(m[1]);
}

// Static because SetUpTestSuite runs before a test object exists. It is made and deleted once for
// each suite.
Simulator* ServiceTest::sim_ = nullptr;

void ServiceTest::SetUpTestSuite() { sim_ = new Simulator(); }

void ServiceTest::TearDownTestSuite() {
  delete sim_;
  sim_ = nullptr;
}

// Writes the station file but starts nothing, so a test can still edit conf_. The relative names
// in it resolve to places inside dir_, where the tests look for them.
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
           "', api_key: tazrin-dev, api_secret: dGU3utmaWMYwim9xgrWtYADvUQYeD3WtvY7mVrR5wCM, "
           "totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE}"},
  };
}

std::string ServiceTest::WriteConf(const std::string& name) {
  std::ofstream out(dir_ + "/" + name);
  for (const auto& [key, value] : conf_) {
    // Values go out as raw YAML, so a test can pass lists, maps or deliberately broken text.
    if (!value.empty()) out << key << ": " << value << "\n";
  }
  return dir_ + "/" + name;
}

// Waits in two stages, for the printed line and then for a real answer. A failure is recorded
// without stopping the test, and the child is returned even then, so callers get no null pointer.
std::unique_ptr<Child> ServiceTest::Start(const std::string& conf, bool tls) {
  auto child = std::make_unique<Child>(std::vector<std::string>{TAZRIN_BINARY, "-conf", conf});
  if (!child->WaitOut("service on port", kStartWait)) {
    ADD_FAILURE() << "no listener line; stdout: " << child->Out() << "\nstderr: " << child->Err();
    return child;
  }
  // The line comes just before the listener opens.
  for (int i = 0; i < 500; ++i) {
    if (http::testing::Fetch({.url = Url("/api/version", tls), .insecure = true}).status == 200) {
      return child;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no answer on port " << port_ << "; stdout: " << child->Out()
                << "\nstderr: " << child->Err();
  return child;
}

std::string ServiceTest::Url(const std::string& path, bool tls) const {
  return (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
}

namespace {

// Reads errno, so call it directly after the system call that failed.
std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Brings the loopback device up and adds kOutsideAddress/32 to it (as the label "lo:1", so
// that 127.0.0.1 stays).
std::string SetUpLoopback() {
  // The socket carries no traffic; it is just the handle that the interface ioctls need.
  act::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket");
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that adding IFF_UP keeps the others.
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &lo) != 0) return SysError("flags of lo");
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &lo) != 0) return SysError("lo up");

  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* addr = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  addr->sin_family = AF_INET;
  ::inet_pton(AF_INET, kOutsideAddress, &addr->sin_addr);
  // Setting the address creates the alias, so it has to come before the netmask, which applies to
  // an existing address.
  if (::ioctl(fd.get(), SIOCSIFADDR, &alias) != 0) {
    return SysError(std::string("add ") + kOutsideAddress + " to lo");
  }
  auto* mask = reinterpret_cast<sockaddr_in*>(&alias.ifr_netmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = INADDR_BROADCAST;  // all ones: /32
  if (::ioctl(fd.get(), SIOCSIFNETMASK, &alias) != 0) return SysError("netmask of lo:1");
  return "";
}

}  // namespace

std::string EnterOwnNetwork() {
  // Opened before unshare, because afterwards this path names the new namespace and the way back
  // would be lost.
  act::Fd host(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!host.valid()) return SysError("open /proc/self/ns/net");
  if (::unshare(CLONE_NEWNET) != 0) return SysError("unshare(CLONE_NEWNET)");
  std::string err = SetUpLoopback();
  // Without a working loopback no test could run here: back to the host's network.
  if (!err.empty() && ::setns(host.get(), CLONE_NEWNET) != 0) err += "; " + SysError("setns back");
  return err;
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

nlohmann::json Envelope(const http::testing::Reply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  // A body that is not JSON gives a discarded value here and no exception.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// Keys are appended as they are and come out in map order: {t: "a b", jid: "x"} becomes
// "?jid=x&t=a%20b". The buffer from curl must be released with curl_free.
std::string Query(const std::map<std::string, std::string>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    char* e = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
    q += (q.empty() ? "?" : "&") + k + "=" + e;
    curl_free(e);
  }
  return q;
}

nlohmann::json ServiceTest::Call(const std::string& method, const std::string& path,
                                 const std::map<std::string, std::string>& params) {
  return Envelope(http::testing::Fetch({.method = method, .url = Url(path + Query(params))}));
}

std::string ServiceTest::InitAdmin(const std::string& login) {
  nlohmann::json init = Call("GET", "/api/init", {{"login", login}});
  EXPECT_EQ(init["code"], 200) << init.dump();
  if (init["code"] != 200) return "";
  // The password comes from the init reply, so it is read after the code has been checked.
  return LogIn(login, init["data"]["password"]);
}

void ServiceTest::SimFault(const std::map<std::string, std::string>& fault) {
  // An empty map becomes DELETE, which clears the faults; anything else is sent as POST with the
  // fault in the query.
  http::testing::Reply r = http::testing::Fetch({.method = fault.empty() ? "DELETE" : "POST",
                                                 .url = sim_->Url() + "/sim/fault" + Query(fault)});
  EXPECT_EQ(Envelope(r)["code"], 200) << r.body;
}

// The base SetUp has to run first, as it sets the port and conf_ that WriteConf and Start use.
// Without a token the test stops here.
void LoggedInTest::SetUp() {
  ServiceTest::SetUp();
  child_ = Start(WriteConf());
  token_ = InitAdmin(kAdmin);
  ASSERT_FALSE(token_.empty());
}

nlohmann::json LoggedInTest::Line(const std::string& method, const std::string& path,
                                  std::map<std::string, std::string> params) {
  // params is a copy, so the token can be added without touching the caller's map.
  params["t"] = token_;
  return Call(method, path, params);
}

// Walks the path of a user with a phone: fetch the QR image, decode it with zbarimg, cut the
// base32 secret out of the text, and let oathtool compute the current code for the login call.
std::string ServiceTest::LogIn(const std::string& login, const std::string& password) {
  http::testing::Reply png = http::testing::Get(Url("/api/otp" + Query({{"login", login}})));
  EXPECT_EQ(png.status, 200) << png.body;
  const std::string file = dir_ + "/qr-" + login + ".png";
  std::ofstream(file, std::ios::binary) << png.body;
  testing_support::Run qr = RunToEnd({"/usr/bin/zbarimg", "--nodbus", "-q", "--raw", file});
  std::smatch m;
  EXPECT_TRUE(std::regex_search(qr.out, m, std::regex("secret=([A-Z2-7]+)"))) << qr.out << qr.err;
  testing_support::Run code = RunToEnd({"/usr/bin/oathtool", "--totp", "-b", m[1].str()});
  nlohmann::json reply = Call("POST", "/api/login",
                              {{"user", login}, {"pass", password}, {"otp", FirstLine(code.out)}});
  EXPECT_EQ(reply["code"], 200) << reply.dump();
  return reply["data"].value("token", "");
}

std::string ServiceTest::Logs() const {
  std::string all;
  // No log folder yet counts as empty logs; iterating a missing folder would throw.
  if (!std::filesystem::exists(dir_ + "/logs")) return all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/logs")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace testing_support
