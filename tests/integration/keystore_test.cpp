// The key store over real sockets: master keys, the CPU stock, key generation and board
// binding as administrators and jigs use them, and no answered write lost to a kill -9.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Drives the key store through its HTTP interface the way administrators and jigs do. A test first
// calls StartWithUsers, which leaves the tokens of an administrator and of a worker without a role
// in the fixture; Admin adds the first to its calls, and the worker's is passed by hand. Within a
// test each step builds on what the earlier ones stored, so the order of calls and table rows
// matters. Two tests go beyond single requests: one kills the service under load and restarts it,
// the other waits for a real backup.
constexpr char kJig[] = "0123456789abcdef0123456789abcdef";
constexpr char kWorker[] = "13900000002";

// The host's IPv4 addresses other than loopback ones.
std::vector<std::string> OtherAddresses() {
  std::vector<std::string> out;
  std::istringstream words(RunToEnd({"/usr/bin/hostname", "-I"}).out);
  for (std::string w; words >> w;) {
    // Words with a colon are IPv6 addresses, which a URL would need in brackets. The result may be
    // empty, and the caller's loop then checks nothing.
    if (w.find(':') == std::string::npos && !w.starts_with("127.")) out.push_back(w);
  }
  return out;
}

class KeyStoreIT : public ServiceTest {
 protected:
  // Does not start the service, so the settings made here are in place when a test first writes
  // the configuration, and a test may start it more than once.
  void SetUp() override {
    ServiceTest::SetUp();
    // A fixed token key keeps tokens valid across a restart.
    conf_["token_seed"] = "keystore-integration";
    conf_["otp_issuer"] = "tazrin-it";
  }

  // Works on its own copy of `params` and replaces any "t" in it. admin_ has to be set, so
  // StartWithUsers must have run.
  json Admin(const std::string& method, const std::string& path,
             std::map<std::string, std::string> params = {}) {
    params["t"] = admin_;
    return Call(method, path, params);
  }

  // Starts the service with an administrator and a worker (no role) logged in.
  std::unique_ptr<Child> StartWithUsers() {
    // The order is fixed: the administrator's token is needed to create the worker, who must exist
    // before he can log in. The worker's password mixes upper and lower case, digits and a symbol
    // to meet the password rule.
    std::unique_ptr<Child> child = Start(WriteConf());
    admin_ = InitAdmin(kAdmin);
    EXPECT_EQ(Admin("POST", "/api/user", {{"login", kWorker}, {"pass", "Worker-pass1"}})["code"],
              200);
    worker_ = LogIn(kWorker, "Worker-pass1");
    return child;
  }

  // Both tokens stay usable after a restart within a test, thanks to the fixed token seed.
  std::string admin_, worker_;
};

TEST_F(KeyStoreIT, MasterKeys) {
  auto child = StartWithUsers();
  json r = Admin("GET", "/api/masterkey");
  EXPECT_EQ(r["code"], 200);
  // An empty store gives an empty array, not null.
  EXPECT_EQ(r["data"], json::array());

  struct Case {
    std::string name;
    std::string method;
    std::map<std::string, std::string> params;
    int code;
    std::string mesg;
    json data;  // null: not checked
  };
  // The rows run in order on the same two keys. An id of 0 means a new key, like no id at all.
  // Creating turns full-width brackets into ASCII ones with a space outside, while the later
  // rename keeps the name as given, so the two listings of key 1 differ. A stat of 2 means any
  // state in a listing and is refused in an edit. Ids are numbers in the replies to edits but
  // strings in the listings.
  const Case cases[] = {
      {"create", "POST", {{"name", "A（B）"}}, 200, "", {{"id", 1}}},
      {"create another", "POST", {{"name", "line 2"}, {"id", "0"}}, 200, "", {{"id", 2}}},
      {"no name", "POST", {}, 400, "新建时'name'不能为空", nullptr},
      {"bad name",
       "POST",
       {{"name", "a<b>"}},
       400,
       "母密钥长度必须为1~64，允许大小写字母、数字、中文、空格、逗号、减号和括号",
       nullptr},
      {"disable", "POST", {{"id", "1"}, {"stat", "1"}}, 200, "", {{"id", 1}}},
      {"stat 2 refused on edit",
       "POST",
       {{"id", "1"}, {"stat", "2"}},
       400,
       "0=在用；1=停用",
       "value (2) is not allowed (arg: stat)"},
      {"unknown key", "POST", {{"id", "9"}, {"name", "x"}}, 404, "需编辑的母密钥不存在", nullptr},
      {"list disabled",
       "GET",
       {{"stat", "1"}},
       200,
       "",
       json::parse(R"([{"data":"","id":"1","name":"A (B) ","stat":1}])")},
      {"list in use",
       "GET",
       {{"stat", "0"}},
       200,
       "",
       json::parse(R"([{"data":"","id":"2","name":"line 2","stat":0}])")},
      {"bad stat",
       "GET",
       {{"stat", "3"}},
       400,
       "0=在用；1=停用；2=任意状态",
       "value (3) is not allowed (arg: stat)"},
      {"rename as given", "POST", {{"id", "1"}, {"name", "A（B）"}}, 200, "", {{"id", 1}}},
      {"list all",
       "GET",
       {},
       200,
       "",
       json::parse(R"([{"data":"","id":"1","name":"A（B）","stat":1},
                       {"data":"","id":"2","name":"line 2","stat":0}])")},
      {"delete locally", "DELETE", {}, 501, "尚未实现", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = Admin(c.method, "/api/masterkey", c.params);
    EXPECT_EQ(r["code"], c.code) << r.dump();
    // A reply without a message counts as "", so successful rows also check that no message came.
    EXPECT_EQ(r.value("mesg", ""), c.mesg);
    if (!c.data.is_null()) {
      EXPECT_EQ(r["data"], c.data);
    }
  }

  // From another address of this host deleting is refused outright.
  for (const std::string& host : OtherAddresses()) {
    // The target is this same machine, but the connection's source is then not loopback, and the
    // answer is 403 instead of the 501 a local call gets.
    SCOPED_TRACE(host);
    http::testing::Reply far =
        http::testing::Fetch({.method = "DELETE",
                              .url = "http://" + host + ":" + std::to_string(port_) +
                                     "/api/masterkey" + Query({{"t", admin_}})});
    r = Envelope(far);
    EXPECT_EQ(r["code"], 403);
    EXPECT_EQ(r["mesg"], "母密钥仅允许本地删除");
  }

  // Administrators only.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // All three methods must refuse the worker because of his role, even where the parameters
    // would also be incomplete. Only the start of the message is compared.
    r = Call(method, "/api/masterkey", {{"t", worker_}, {"name", "x"}});
    EXPECT_EQ(r["code"], 403);
    EXPECT_THAT(r.value("mesg", ""), StartsWith("用户必须是'"));
    EXPECT_EQ(Call(method, "/api/masterkey", {{"t", "forged"}})["code"], 401);
    EXPECT_EQ(Call(method, "/api/masterkey", {})["mesg"], "missing required argument 't'");
  }
}

TEST_F(KeyStoreIT, StockKeygenAndBinding) {
  auto child = StartWithUsers();
  // The id must be 1, as a later step disables the key by that number and expects it in a message.
  ASSERT_EQ(Admin("POST", "/api/masterkey", {{"name", "产线（1）"}})["data"]["id"], 1);

  // A jig registers a new CPU and gets the same key every time.
  json first = Call("GET", "/api/keygen", {{"t", worker_}, {"cpuid", "CPU-X"}, {"jid", kJig}});
  ASSERT_EQ(first["code"], 200) << first.dump();
  const std::string key = first["data"]["key"];
  // 64 hex digits stand for 32 bytes.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  json again = Call("GET", "/api/keygen", {{"t", worker_}, {"cpuid", "CPU-X"}, {"jid", kJig}});
  EXPECT_EQ(again["data"]["key"], key);

  // Fetches the one stock entry that matches. The search ignores case and finds parts of an ident,
  // so the helper works only while no other CPU's ident contains the text given.
  auto stock = [&](const std::string& cpuid) {
    json r = Admin("GET", "/api/stock/cpu", {{"cpuid", cpuid}});
    EXPECT_EQ(r["code"], 200) << r.dump();
    EXPECT_EQ(r["data"]["total"], 1) << r.dump();
    return r["data"]["list"][0];
  };
  json x = stock("cpu-x");
  EXPECT_EQ(x["mkey"], "产线 (1) ");
  EXPECT_EQ(x["batch"].get<std::string>().size(), 8u);  // of 32
  EXPECT_EQ(x["stat"], 0);
  EXPECT_EQ(x["stat_label"], "入库中");
  EXPECT_TRUE(std::regex_match(x["updated"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // Fetching the key only registered the CPU, with stat 0. This POST confirms it and moves the
  // label on, and the binding that follows sets stat 2 and the board.
  json confirmed = Call("POST", "/api/keygen", {{"t", worker_}, {"cpuid", "CPU-X"}, {"jid", kJig}});
  EXPECT_EQ(confirmed["code"], 200);
  EXPECT_EQ(confirmed["mesg"], "写入成功");
  EXPECT_EQ(stock("CPU-X")["stat_label"], "已入库");
  EXPECT_EQ(
      Call("POST", "/api/bind", {{"t", worker_}, {"cpuid", "CPU-X"}, {"board", "S1"}})["code"],
      200);
  x = stock("CPU-X");
  EXPECT_EQ(x["stat"], 2);
  EXPECT_EQ(x["stat_label"], "已使用");
  EXPECT_EQ(x["used_by"], "S1");

  struct Case {
    std::string name;
    std::string method, path;
    std::map<std::string, std::string> params;
    int code;
    std::string mesg;
    // Rows that leave this out get null, and their data is not compared.
    json data = nullptr;
  };
  // None of these rows changes the store, since the POST requests among them are all refused. The
  // steps after the loop can therefore rely on CPU-X still being bound to S1.
  const Case cases[] = {
      {"unknown jig",
       "GET",
       "/api/keygen",
       {{"cpuid", "CPU-X"}, {"jid", "nosuch"}},
       404,
       "治具'nosuch'不存在"},
      {"confirm unknown jig",
       "POST",
       "/api/keygen",
       {{"cpuid", "CPU-X"}, {"jid", "nosuch"}},
       404,
       "治具'nosuch'不存在"},
      {"confirm unknown CPU",
       "POST",
       "/api/keygen",
       {{"cpuid", "CPU-Q"}, {"jid", kJig}},
       404,
       "CPU-ID 'CPU-Q'不存在"},
      {"keygen needs cpuid",
       "GET",
       "/api/keygen",
       {{"jid", kJig}},
       400,
       "missing required argument 'cpuid'"},
      {"board of CPU",
       "GET",
       "/api/bind",
       {{"cpuid", "CPU-X"}},
       200,
       "",
       {{"cpuid", "CPU-X"}, {"board", "S1"}}},
      {"CPU of board",
       "GET",
       "/api/bind",
       {{"board", "S1"}},
       200,
       "",
       {{"cpuid", "CPU-X"}, {"board", "S1"}}},
      {"matching pair",
       "GET",
       "/api/bind",
       {{"cpuid", "CPU-X"}, {"board", "S1"}},
       200,
       "",
       {{"cpuid", "CPU-X"}, {"board", "S1"}}},
      {"mismatch",
       "GET",
       "/api/bind",
       {{"cpuid", "CPU-X"}, {"board", "S2"}},
       409,
       "CPUID和主板ID不匹配"},
      {"neither", "GET", "/api/bind", {}, 400, "必须提供CPUID或主板ID"},
      {"unknown CPU", "GET", "/api/bind", {{"cpuid", "CPU-Q"}}, 404, "CPU'CPU-Q'不存在"},
      {"unknown board", "GET", "/api/bind", {{"board", "S9"}}, 404, "主板'S9'不存在"},
      {"bind unknown CPU",
       "POST",
       "/api/bind",
       {{"cpuid", "CPU-Q"}, {"board", "S1"}},
       404,
       "CPU 'CPU-Q'不存在"},
      {"bind needs board",
       "POST",
       "/api/bind",
       {{"cpuid", "CPU-X"}},
       400,
       "missing required argument 'board'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = c.params;
    params["t"] = worker_;
    json r = Call(c.method, c.path, params);
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r.value("mesg", ""), c.mesg);
    if (!c.data.is_null()) {
      EXPECT_EQ(r["data"], c.data);
    }
  }

  // Rebinding the board frees the old CPU; moving the CPU leaves no board pointing at it.
  ASSERT_EQ(Admin("POST", "/api/stock/cpu", {{"cpuid", "CPU-Y"}})["code"], 200);
  EXPECT_EQ(
      Call("POST", "/api/bind", {{"t", worker_}, {"cpuid", "CPU-Y"}, {"board", "S1"}})["code"],
      200);
  // A known CPU without a board answers with an empty string, unlike an unknown one, which gives
  // 404.
  EXPECT_EQ(Call("GET", "/api/bind", {{"t", worker_}, {"cpuid", "CPU-X"}})["data"]["board"], "");
  EXPECT_EQ(stock("CPU-X")["stat_label"], "已入库");
  EXPECT_EQ(
      Call("POST", "/api/bind", {{"t", worker_}, {"cpuid", "CPU-Y"}, {"board", "S2"}})["code"],
      200);
  // CPU-Y has moved from S1 to S2, so S1 must now be unknown instead of still leading to it.
  EXPECT_EQ(Call("GET", "/api/bind", {{"t", worker_}, {"board", "S1"}})["code"], 404);
  EXPECT_EQ(Call("GET", "/api/bind", {{"t", worker_}, {"board", "S2"}})["data"]["cpuid"], "CPU-Y");

  // An R&D CPU has no master key, and a disabled master key gives no key material.
  json rd = Call("GET", "/api/keygen", {{"t", worker_}, {"cpuid", "CPU-Y"}, {"jid", kJig}});
  EXPECT_EQ(rd["code"], 404) << rd.dump();
  // CPU-Y was added through the stock call and not by a jig, so it has no master key and the
  // message shows 0.
  EXPECT_EQ(rd["mesg"], "CPU'CPU-Y'的母密钥(0)不存在");
  // CPU-X received its key earlier in this test; disabling the master key must stop even a
  // repeated request for it.
  ASSERT_EQ(Admin("POST", "/api/masterkey", {{"id", "1"}, {"stat", "1"}})["code"], 200);
  json off = Call("GET", "/api/keygen", {{"t", worker_}, {"cpuid", "CPU-X"}, {"jid", kJig}});
  EXPECT_EQ(off["code"], 403) << off.dump();
  EXPECT_EQ(off["mesg"], "CPU'CPU-X'的母密钥(1)已停用");
  // The field must be absent altogether, so that no part of the key can slip out with the refusal.
  EXPECT_EQ(off.find("data"), off.end());
  // The CPU stock is for administrators.
  EXPECT_EQ(Call("GET", "/api/stock/cpu", {{"t", worker_}})["code"], 403);
  EXPECT_EQ(Call("POST", "/api/stock/cpu", {{"t", worker_}, {"cpuid", "Z"}})["code"], 403);
}

TEST_F(KeyStoreIT, StockListing) {
  auto child = StartWithUsers();
  // Chosen for the search for "ab": "xABy" matches inside the text and in another case, "ab1" at
  // the start, while in "a-b" the two letters are not adjacent.
  for (const char* id : {"xABy", "ab1", "a-b", "zzz"}) {
    ASSERT_EQ(Admin("POST", "/api/stock/cpu", {{"cpuid", id}})["code"], 200);
  }
  auto idents = [](const json& r) {
    std::vector<std::string> out;
    for (const json& e : r["data"]["list"]) out.push_back(e["ident"]);
    return out;
  };
  json r = Admin("GET", "/api/stock/cpu", {{"cpuid", "ab"}});
  EXPECT_EQ(r["data"]["total"], 2);
  EXPECT_THAT(idents(r), ElementsAre("ab1", "xABy"));
  // Compares the complete entry. The time cannot be known beforehand, so it is copied from the
  // reply and thus not checked here.
  EXPECT_EQ(r["data"]["list"][0], json({{"ident", "ab1"},
                                        {"mkey", ""},
                                        {"batch", ""},
                                        {"used_by", ""},
                                        {"stat", 0},
                                        {"stat_label", "入库中"},
                                        {"updated", r["data"]["list"][0]["updated"]}}));
  // In order the four are a-b, ab1, xABy and zzz, so a page of three leaves zzz for the second.
  r = Admin("GET", "/api/stock/cpu", {{"limit", "3"}, {"page", "2"}});
  EXPECT_EQ(r["data"]["total"], 4);
  EXPECT_THAT(idents(r), ElementsAre("zzz"));
  // The page number is 2^63 - 1, whose product with the limit does not fit in 64 bits; the reply
  // must be an empty list and not a wrapped-around page.
  r = Admin("GET", "/api/stock/cpu", {{"page", "9223372036854775807"}, {"limit", "100"}});
  EXPECT_EQ(r["code"], 200);
  EXPECT_EQ(r["data"]["list"], json::array());

  json bad = Admin("GET", "/api/stock/cpu", {{"page", "0"}});
  EXPECT_EQ(bad["code"], 400);
  EXPECT_EQ(bad["mesg"], "正整数");
  bad = Admin("GET", "/api/stock/cpu", {{"limit", "101"}});
  EXPECT_EQ(bad["mesg"], "1~100之间的整数");
  EXPECT_EQ(Admin("POST", "/api/stock/cpu", {})["mesg"], "missing required argument 'cpuid'");
}

TEST_F(KeyStoreIT, AKillDuringConcurrentStockWritesLosesNoAnsweredWrite) {
  auto child = StartWithUsers();
  std::mutex mu;
  std::set<std::string> answered;  // guarded by mu
  std::atomic<int> next{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&] {
      // The shared counter hands each number below 1000 to one thread only, so every ident is
      // posted once. The threads go on after the kill, and their failed requests simply do not
      // count.
      for (int i; (i = next++) < 1000;) {
        const std::string id = "KILL-" + std::to_string(i);
        http::testing::Reply r = http::testing::Fetch(
            {.method = "POST",
             .url = Url("/api/stock/cpu" + Query({{"t", admin_}, {"cpuid", id}})),
             .timeout = 5s});
        json env = json::parse(r.body, nullptr, false);
        // Only a complete success, in the HTTP status and in the envelope, makes a write one that
        // must survive. A reply cut short parses to a discarded value and is left out.
        if (r.status == 200 && env.is_object() && env["code"] == 200) {
          std::lock_guard lock(mu);
          answered.insert(id);
          // The idents differ, so the size reaches 300 at a single insert. The other writers are
          // then still sending, which puts the kill in the middle of their writes.
          if (answered.size() == 300 && !killed.exchange(true)) child->Signal(SIGKILL);
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(killed.load()) << "too few writes answered";
  // Waits for the old process to be gone before another is started with the same configuration.
  EXPECT_TRUE(child->Wait(10s).has_value());
  // Had all 1000 been answered, the kill would have come too late to interrupt anything.
  EXPECT_LT(answered.size(), 1000u);  // the kill came in the middle

  child = Start(WriteConf());
  std::set<std::string> stored;
  // The writers have ended, so the pages do not shift while being read; the first empty one marks
  // the end.
  for (int page = 1;; ++page) {
    json r = Admin("GET", "/api/stock/cpu",
                   {{"cpuid", "KILL-"}, {"limit", "100"}, {"page", std::to_string(page)}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    if (r["data"]["list"].empty()) break;
    for (const json& e : r["data"]["list"]) stored.insert(e["ident"]);
  }
  std::vector<std::string> lost;
  for (const std::string& id : answered) {
    if (!stored.count(id)) lost.push_back(id);
  }
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(lost.empty()) << lost.size() << " answered writes lost, first " << lost.front();
  // More may be stored than was answered: a write can reach the disk just before the kill cuts off
  // its reply.
  EXPECT_GE(stored.size(), answered.size());

  // The clean stop ends the backup task too, without waiting for its first cycle.
  auto asked = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  // A timeout gives no value, which does not equal 0, so a hanging stop fails here too. The limit
  // of 20 seconds below is well under the minute until the first backup, so the stop cannot have
  // sat that wait out.
  EXPECT_EQ(child->Wait(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
}

TEST_F(KeyStoreIT, TheFirstBackupIsWrittenAMinuteAfterStartBesideTheConfiguration) {
  // Taken before the start, so the measured time is at least the age of the service. The lower
  // limit of 55 seconds below leaves some slack under the minute.
  auto started = std::chrono::steady_clock::now();
  auto child = StartWithUsers();
  ASSERT_EQ(Admin("POST", "/api/masterkey", {{"name", "k"}})["code"], 200);
  ASSERT_EQ(Admin("POST", "/api/stock/cpu", {{"cpuid", "CPU-1"}})["code"], 200);
  const std::string folder = dir_ + "/backup";
  std::string archive;
  while (archive.empty() && std::chrono::steady_clock::now() - started < 120s) {
    std::this_thread::sleep_for(1s);
    std::error_code ec;
    // The folder may not exist until the first backup. With an error code the iterator is then
    // empty instead of throwing, and the loop tries again a second later.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (e.path().extension() == ".tar") archive = e.path();
    }
  }
  ASSERT_FALSE(archive.empty()) << "no archive in " << folder;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 55s);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(archive).filename().string(),
                               std::regex(R"(data\.db\.\d{8}_\d{6}\.tar)")))
      << archive;
  // An exact comparison: the folder is open to its owner alone, and the archive can be read and
  // written by its owner and nobody else.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(archive).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  testing_support::Run tar = RunToEnd({"/usr/bin/tar", "-tf", archive});
  // Compares the full listing, so a missing, additional or reordered entry fails the test.
  EXPECT_EQ(tar.out, "boltdb\nmaster_keys.json\ncpu_keys_0001.json\n") << tar.err;
}

}  // namespace
