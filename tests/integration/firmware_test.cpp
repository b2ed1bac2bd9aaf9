// The firmware proxy over real sockets, against the simulator's release and version-list
// services: downloads with the default key and with a bound board's key, the `ver` table as
// the release service receives it, HEAD, refusals, upstream failures, downloads broken off
// upstream or by the jig, and the version lists with the full-version list's time limit.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service_fixture.h"
#include "testing/shell.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kJig[] = "0123456789abcdef0123456789abcdef";
// The development installation secret of the simulator's seed (fw_secret).
constexpr char kSecretHex[] = "74617a72696e2d6465762d696e7374616c6c6174696f6e2d7365637265742d31";
constexpr char kBoard[] = "PLB7-24A1-00001";

// The default key as documented: lower-case hex HMAC-SHA-256 of the installation secret over
// "tazrin firmware default key", computed by another tool.
std::string DefaultKey() {
  const std::string out = testing_util::ShellOut(
      std::string("printf %s 'tazrin firmware default key' | openssl dgst -sha256 -mac HMAC "
                  "-macopt hexkey:") +
      kSecretHex);
  return out.substr(out.find("= ") + 2);
}

class FirmwareIT : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The installation secret the simulator's release service knows.
    std::string secret;
    for (std::size_t i = 0; i + 1 < sizeof kSecretHex; i += 2) {
      secret.push_back(static_cast<char>(std::stoi(std::string(kSecretHex + i, 2), nullptr, 16)));
    }
    std::ofstream(dir_ + "/tazrin.secret", std::ios::binary) << secret;
    std::filesystem::permissions(dir_ + "/tazrin.secret", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    conf_["secret_file"] = "tazrin.secret";
    conf_["logging"] = "{path: logs, debug: true}";
    conf_["token_seed"] = "firmware-integration";
    conf_["otp_issuer"] = "tazrin-it";
  }

  http::testing::Reply Fw(const std::string& method, const std::map<std::string, std::string>& q,
                          std::chrono::milliseconds timeout = 10s) {
    return http::testing::Fetch(
        {.method = method, .url = Url("/api/fw" + Query(q)), .timeout = timeout});
  }
  json Admin(const std::string& method, const std::string& path,
             std::map<std::string, std::string> params = {}) {
    params["t"] = admin_;
    return Call(method, path, params);
  }

  // The simulator's own controls.
  http::testing::Reply Sim(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& params = {}) {
    return http::testing::Fetch({.method = method, .url = sim_->Url() + path + Query(params)});
  }
  // A fault for the next call only.
  static void SimFault(std::map<std::string, std::string> fault) {
    fault["times"] = "1";
    ServiceTest::SimFault(fault);
  }
  json SimStats() { return Envelope(Sim("GET", "/sim/fw"))["data"]; }
  // The simulator's downloads in progress, once they have settled (within 10 s).
  json SettledStats() {
    json s;
    for (int i = 0; i < 200; ++i) {
      s = SimStats();
      if (s["active"] == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  // Starts the service with an administrator logged in (code read from the QR image).
  std::unique_ptr<Child> StartWithAdmin() {
    std::unique_ptr<Child> child = Start(WriteConf());
    admin_ = InitAdmin(kAdmin);
    return child;
  }

  // Registers the CPU through a jig's key request and binds it to `board`; the key.
  std::string Bind(const std::string& cpuid, const std::string& board) {
    json key = Admin("GET", "/api/keygen", {{"cpuid", cpuid}, {"jid", kJig}});
    EXPECT_EQ(key["code"], 200) << key.dump();
    EXPECT_EQ(Admin("POST", "/api/bind", {{"cpuid", cpuid}, {"board", board}})["code"], 200);
    return key["data"].value("key", "");
  }
  // The first characters of the CPU's batch, as the stock listing shows them.
  std::string BatchPrefix(const std::string& cpuid) {
    return Admin("GET", "/api/stock/cpu", {{"cpuid", cpuid}})["data"]["list"][0]["batch"];
  }
  // Everything the service wrote about itself: standard output and error, and its log files.
  std::string Logged(Child& child) { return child.Out() + child.Err() + Logs(); }

  std::string admin_;
};

// Without a serial: the default key material; what `ver` and `vtype` ask the release service
// for, its query keys in alphabetical order; the image and its headers passed on unchanged.
TEST_F(FirmwareIT, DefaultKeyAndTheVerTable) {
  auto child = Start(WriteConf());
  const std::string key = DefaultKey();
  ASSERT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{64}"));

  static const struct {
    std::map<std::string, std::string> q;
    const char* upstream;  // the query the release service received, key masked
  } kCases[] = {
      {{{"ftype", "ap"}, {"ver", "1.2.3"}},
       "batch=default&fm=&ftype=ap&key=*&model=DEFAULT&tag=&ver=1.2.3"},
      {{{"ftype", "mcu"}, {"ver", "M1_1.2.3"}, {"vtype", "ota"}},
       "batch=default&fm=&ftype=mcu&key=*&model=M1&tag=ota&ver=1.2.3"},
      {{{"ftype", "ap"}, {"ver", "M1_X_v1.2.3-rc4"}, {"vtype", "rom"}},
       "batch=default&fm=X&ftype=ap&key=*&model=M1&tag=rom&ver=1.2.3"},
      {{{"ftype", "ap"}, {"ver", "a_b_c_d"}},
       "batch=default&fm=&ftype=ap&key=*&model=&tag=&ver=0.0.0"},
      {{{"ftype", "ap"}}, "batch=default&fm=&ftype=ap&key=*&model=DEFAULT&tag=&ver=0.0.0"},
      {{{"ftype", "ap"}, {"ver", "fw 10.4"}, {"jid", kJig}},
       "batch=default&fm=&ftype=ap&key=*&model=DEFAULT&tag=&ver=10.4.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.upstream);
    http::testing::Reply r = Fw("GET", c.q);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(SimStats()["last_query"], c.upstream);
    EXPECT_EQ(r.body.size(), 65536u);
  }

  // The same bytes and headers as the release service's own answer.
  http::testing::Reply proxied = Fw("GET", {{"ftype", "ap"}, {"ver", "KVS2TMD05_3.0.0"}});
  http::testing::Reply direct = http::testing::Get(sim_->Url() + "/api/fw" +
                                                   Query({{"batch", "default"},
                                                          {"fm", ""},
                                                          {"ftype", "ap"},
                                                          {"key", key},
                                                          {"model", "KVS2TMD05"},
                                                          {"tag", ""},
                                                          {"ver", "3.0.0"}}));
  ASSERT_EQ(direct.status, 200);
  ASSERT_EQ(proxied.status, 200);
  EXPECT_EQ(proxied.body.size(), 4u << 20);
  EXPECT_TRUE(proxied.body == direct.body);
  EXPECT_EQ(proxied.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(proxied.headers.Get("Content-Length"), "4194304");
  EXPECT_EQ(proxied.headers.Get("X-FileName"), "KVS2TMD05_ap_fw_3.0.0.bin");
  EXPECT_EQ(proxied.headers.Get("Content-Disposition"), direct.headers.Get("Content-Disposition"));
  // Without a length upstream, none is made up: the answer is streamed in chunks.
  http::testing::Reply chunked = Fw("GET", {{"ftype", "ap"}, {"ver", "3.0.1"}});
  EXPECT_EQ(chunked.body.size(), 4u << 20);
  EXPECT_FALSE(chunked.headers.Has("Content-Length"));
  EXPECT_EQ(chunked.headers.Get("Transfer-Encoding"), "chunked");
  http::testing::Reply empty = Fw("GET", {{"ftype", "ap"}, {"ver", "0.0.1"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Length"), "0");

  // Refused before anything goes upstream.
  static const struct {
    const char* name;
    std::map<std::string, std::string> q;
    long status;
    const char* mesg;
  } kRefusals[] = {
      {"unknown jig", {{"ftype", "ap"}, {"jid", "nosuch"}}, 404, "治具'nosuch'不存在"},
      {"no ftype", {}, 400, "missing required argument 'ftype'"},
      {"bad ftype", {{"ftype", "dsp"}}, 400, "ap或mcu"},
      {"bad vtype",
       {{"ftype", "ap"}, {"vtype", "OTA"}},
       400,
       "ota=MCU升级固件;base=烧录固件;"
       "boot=MCU引导程序;rom=AP系统升级固件;"
       "app=AP应用程序升级包"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    http::testing::Reply r = Fw("GET", c.q);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("X-Zel-Mesg"), c.mesg);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_THAT(Logged(*child), Not(HasSubstr(key)));
}

// A bound board's key material, HEAD, and every refusal of a serial.
TEST_F(FirmwareIT, BoundAndUnboundSerials) {
  auto child = StartWithAdmin();
  ASSERT_EQ(Admin("POST", "/api/masterkey", {{"name", "产线"}})["data"]["id"], 1);
  const std::string key = Bind("CPU-FW1", kBoard);
  ASSERT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{64}"));
  const std::string prefix = BatchPrefix("CPU-FW1");

  // Until the release service knows the device's key it refuses the download.
  http::testing::Reply refused = Fw("GET", {{"ftype", "ap"}, {"serial", kBoard}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "403 Forbidden");
  ASSERT_EQ(Envelope(Sim("POST", "/sim/fwkey", {{"key", key}, {"batch", prefix}}))["code"], 200);

  http::testing::Reply ok =
      Fw("GET", {{"ftype", "ap"}, {"serial", " plb7-24a1-1 "}, {"ver", "PLB7_2.0"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.size(), 65536u);
  const std::string upstream = SimStats()["last_query"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(upstream, m,
                               std::regex("batch=([0-9a-f]{32})&fm=&ftype=ap&key=\\*&model=PLB7&"
                                          "tag=&ver=2\\.0\\.0")))
      << upstream;
  EXPECT_THAT(m[1].str(), StartsWith(prefix));
  // The very image the release service builds for this key and batch.
  http::testing::Reply direct = http::testing::Get(sim_->Url() + "/api/fw" +
                                                   Query({{"batch", m[1].str()},
                                                          {"fm", ""},
                                                          {"ftype", "ap"},
                                                          {"key", key},
                                                          {"model", "PLB7"},
                                                          {"tag", ""},
                                                          {"ver", "2.0.0"}}));
  EXPECT_TRUE(ok.body == direct.body);

  http::testing::Reply head = Fw("HEAD", {{"serial", kBoard}, {"jid", kJig}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("X-MasterKey"), "1");
  EXPECT_EQ(head.body, "");

  // A CPU without a usable master key gets no key material, as GET /api/keygen answers.
  ASSERT_EQ(Admin("POST", "/api/stock/cpu", {{"cpuid", "CPU-FW0"}})["code"], 200);
  ASSERT_EQ(
      Admin("POST", "/api/bind", {{"cpuid", "CPU-FW0"}, {"board", "PLB7-24A1-00002"}})["code"],
      200);
  EXPECT_EQ(Fw("HEAD", {{"serial", "PLB7-24A1-00002"}}).headers.Get("X-MasterKey"), "0");

  static const struct {
    const char* name;
    const char* method;
    std::map<std::string, std::string> q;
    long status;
    const char* mesg;
  } kCases[] = {
      {"model differs",
       "GET",
       {{"ftype", "ap"}, {"serial", kBoard}, {"ver", "M2_1.2.3"}},
       400,
       "SN'PLB7-24A1-00001'与固件型号'M2'不匹配"},
      {"no model in ver",
       "GET",
       {{"ftype", "ap"}, {"serial", kBoard}, {"ver", "a_b_c_d"}},
       400,
       "SN'PLB7-24A1-00001'与固件型号''不匹配"},
      {"unbound",
       "GET",
       {{"ftype", "ap"}, {"serial", "plb7-24a1-9"}},
       400,
       "无效的SN'PLB7-24A1-00009'"},
      {"unbound", "HEAD", {{"serial", "plb7-24a1-9"}}, 404, "无效的SN'PLB7-24A1-00009'"},
      {"no master key",
       "GET",
       {{"ftype", "ap"}, {"serial", "PLB7-24A1-00002"}},
       404,
       "CPU'CPU-FW0'的母密钥(0)不存在"},
      {"jid alone", "HEAD", {{"jid", kJig}}, 400, "missing 'jid' or 'serial'"},
      {"nothing", "HEAD", {}, 400, "missing 'jid' or 'serial'"},
      {"unknown jig", "HEAD", {{"jid", "nosuch"}, {"serial", kBoard}}, 404, "治具'nosuch'不存在"},
      {"not a serial", "GET", {{"ftype", "ap"}, {"serial", "nope"}}, 500, "invalid serial"},
      {"not a serial", "HEAD", {{"serial", "nope"}}, 500, "invalid serial"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name);
    http::testing::Reply r = Fw(c.method, c.q);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.Get("X-Zel-Mesg"), c.mesg);
    EXPECT_EQ(r.body, c.method == std::string("GET") ? c.mesg : "");
  }

  ASSERT_EQ(Admin("POST", "/api/masterkey", {{"id", "1"}, {"stat", "1"}})["code"], 200);
  http::testing::Reply disabled = Fw("GET", {{"ftype", "ap"}, {"serial", kBoard}});
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body, "CPU'CPU-FW1'的母密钥(1)已停用");
  EXPECT_EQ(Fw("HEAD", {{"serial", kBoard}}).headers.Get("X-MasterKey"), "1") << "a number only";

  const std::string logged = Logged(*child);
  EXPECT_THAT(logged, Not(HasSubstr(key)));
  EXPECT_THAT(logged, Not(HasSubstr(DefaultKey())));
}

// Upstream failures fail the download; one that breaks off midway never looks complete, and a
// jig that hangs up ends the upstream transfer.
TEST_F(FirmwareIT, BrokenDownloads) {
  auto child = Start(WriteConf());
  SimFault({{"path", "/api/fw"}, {"status", "502"}});
  http::testing::Reply r = Fw("GET", {{"ftype", "ap"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "502 Bad Gateway") << "the upstream's status line";

  for (const char* ver : {"3.0.0", "3.0.1"}) {
    SCOPED_TRACE(ver);
    SimFault({{"path", "/api/fw"}, {"cut", "true"}});
    r = Fw("GET", {{"ftype", "ap"}, {"ver", ver}});
    EXPECT_EQ(r.status, 200) << "the answer had begun";
    EXPECT_NE(r.error, "") << "but the client sees it fail";
    EXPECT_LT(r.body.size(), 4u << 20);
    EXPECT_EQ(r.body.find("transfer closed"), std::string::npos) << "no failure text in the image";
  }
  // The server is still there, and the connection cut was the failed one only.
  EXPECT_EQ(Fw("GET", {{"ftype", "ap"}, {"ver", "3.0.1"}}).body.size(), 4u << 20);

  // 500 MiB through the proxy: the jig takes 2 MiB and hangs up.
  const json before = SettledStats();
  {
    http::testing::RawClient jig(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(jig.Send("GET /api/fw?ftype=ap&ver=9.9.9 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = jig.ReadUntil("\r\n\r\n", 10s);
    EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 524288000\r\n"));
    std::size_t got = 0;
    while (got < (2u << 20)) {
      std::string piece = jig.ReadSome(1 << 20, 10s);
      if (piece.empty()) break;
      got += piece.size();
    }
    EXPECT_GE(got, 2u << 20);
  }
  const auto hung_up = std::chrono::steady_clock::now();
  json after = SettledStats();
  EXPECT_EQ(after["active"], 0);
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, 5s);
  EXPECT_EQ(after["failed"], before["failed"].get<int>() + 1) << "the upstream saw it end";

  // Unreachable: the failure text names the service but not the query with the key.
  conf_["frs_addr"] = "http://127.0.0.1:" + std::to_string(FreePort());
  child.reset();
  child = Start(WriteConf());
  r = Fw("GET", {{"ftype", "ap"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("GET " + conf_["frs_addr"] + "/api/fw: "));
  EXPECT_THAT(r.body, Not(HasSubstr(DefaultKey())));
  EXPECT_THAT(Logged(*child), Not(HasSubstr(DefaultKey())));
}

// The version lists: relayed as they are, refused and failed, and the full-version list's
// 9-second limit.
TEST_F(FirmwareIT, VersionLists) {
  auto child = Start(WriteConf());
  json r = Call("GET", "/api/fw/version", {{"ftype", "ap"}, {"upd", "1695000000"}});
  EXPECT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(r["data"], json::parse(R"([{"ftype": "ap", "memo": "正式版", "tag": "fw",
                                        "upd": 1700000000, "ver": "2.1.3"}])"));
  r = Call("GET", "/api/fw/version", {{"tag", "ver"}});
  ASSERT_EQ(r["data"].size(), 1u);
  EXPECT_EQ(r["data"][0]["ver"], "2.1");
  r = Call("GET", "/api/fw/version", {{"tag", "all"}});
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "ver=版本号,fw=固件");

  static const struct {
    const char* name;
    std::map<std::string, std::string> fault;
  } kFailures[] = {
      {"status", {{"status", "502"}}},
      {"malformed", {{"malformed", "true"}}},
      {"no list", {{"code", "503"}, {"mesg", "维护中"}}},
  };
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    auto fault = c.fault;
    fault["path"] = "/api/fw/version";
    SimFault(fault);
    r = Call("GET", "/api/fw/version", {});
    EXPECT_EQ(r["code"], 500);
    EXPECT_EQ(r["mesg"],
              "Request failed due to a technical issue. Please retry later or contact support.");
  }

  r = Call("GET", "/api/fullvers", {{"sn", "kvs2tmd05-23a1-1"}});
  EXPECT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(r["data"], json::parse(R"([{"full": "2.1", "ap": "2.1.3", "mcu": "1.0.9"},
                                       {"full": "2.0", "ap": "2.0.7", "mcu": "1.0.4"}])"));
  r = Call("GET", "/api/fullvers", {{"sn", "KVS2TMD05-23A1-00099"}});
  EXPECT_EQ(r["code"], 404);
  EXPECT_EQ(r["mesg"], "设备不存在(未入库)");
  for (const char* sn : {"nope", ""}) {
    SCOPED_TRACE(sn);
    r = Call("GET", "/api/fullvers", {{"sn", sn}});
    EXPECT_EQ(r["code"], 400);
    EXPECT_EQ(r["mesg"], "invalid serial");
  }

  SimFault({{"path", "/api/fwvers"}, {"delay", "12s"}});
  const auto start = std::chrono::steady_clock::now();
  r = Call("GET", "/api/fullvers", {{"sn", "KVS2TMD05-23A1-00001"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["code"], 500);
  EXPECT_GE(took, 8900ms);
  EXPECT_LT(took, 11s);
}

}  // namespace
