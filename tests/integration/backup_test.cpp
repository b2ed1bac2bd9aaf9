// Backups an operator can rely on: the restore drill of a lost database with
// `tazrin backup verify` and `tazrin restore`, against the real service and its own archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace fs = std::filesystem;

constexpr char kJig[] = "0123456789abcdef0123456789abcdef";
constexpr char kWorker[] = "13900000002";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BackupIT : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fixed token key keeps the administrator's token valid across the drill.
    conf_["token_seed"] = "backup-integration";
    // Kept away from the configuration, as a packaged service keeps them.
    conf_["backup_dir"] = "vault/archives";
  }

  json Admin(const std::string& method, const std::string& path,
             std::map<std::string, std::string> params = {}) {
    params["t"] = admin_;
    return Call(method, path, params);
  }

  testing_support::Run Tazrin(std::vector<std::string> args) {
    args.insert(args.begin(), TAZRIN_BINARY);
    return RunToEnd(args, 60s);
  }

  std::string admin_, worker_;
};

TEST_F(BackupIT, RestoreDrillBringsEveryAcknowledgedRecordBack) {
  const auto started = std::chrono::steady_clock::now();
  const std::string conf = WriteConf();
  auto child = Start(conf);

  // Records of every kind, each acknowledged by the service.
  admin_ = InitAdmin(kAdmin);
  ASSERT_FALSE(admin_.empty());
  ASSERT_EQ(Admin("POST", "/api/user", {{"login", kWorker}, {"pass", "Worker-pass1"}})["code"],
            200);
  worker_ = LogIn(kWorker, "Worker-pass1");
  ASSERT_EQ(Admin("POST", "/api/masterkey", {{"name", "line 1"}})["code"], 200);
  std::map<std::string, std::string> keys;    // CPU-ID -> key material
  std::map<std::string, std::string> boards;  // board -> CPU-ID
  for (int i = 0; i < 20; ++i) {
    const std::string cpu = "DRILL-" + std::to_string(i);
    json r = Call("GET", "/api/keygen", {{"t", worker_}, {"cpuid", cpu}, {"jid", kJig}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    keys[cpu] = r["data"]["key"];
    ASSERT_EQ(Call("POST", "/api/keygen", {{"t", worker_}, {"cpuid", cpu}, {"jid", kJig}})["code"],
              200);
    if (i % 4 == 0) {
      const std::string board = "BOARD-" + std::to_string(i);
      ASSERT_EQ(
          Call("POST", "/api/bind", {{"t", worker_}, {"cpuid", cpu}, {"board", board}})["code"],
          200);
      boards[board] = cpu;
    }
  }

  const json before = Admin("GET", "/api/stock/cpu", {{"cpuid", "DRILL-"}, {"limit", "100"}});
  ASSERT_EQ(before["data"]["total"], 20) << before.dump();

  // The first archive, a minute after start, in the configured folder.
  const std::string folder = dir_ + "/vault/archives";
  std::string archive;
  while (archive.empty() && std::chrono::steady_clock::now() - started < 150s) {
    std::this_thread::sleep_for(1s);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().extension() == ".tar") archive = e.path();
    }
  }
  ASSERT_FALSE(archive.empty()) << "no archive in " << folder;
  EXPECT_FALSE(fs::exists(dir_ + "/backup"));

  // The archive checks out, and says what it holds.
  testing_support::Run verify = Tazrin({"backup", "verify", archive});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_EQ(verify.out, archive +
                            ": the lists agree with the database copy\n"
                            "master keys: 1\nCPUs: 20\nbindings: 5\nusers: 2\n");

  // A corrupted archive is refused, naming the first disagreement.
  const std::string x = dir_ + "/unpacked";
  fs::create_directories(x);
  ASSERT_EQ(RunToEnd({"/usr/bin/tar", "-xf", archive, "-C", x}).code, 0);
  json list = json::parse(Slurp(x + "/cpu_keys_0001.json"));
  list[3]["batch"] = std::string(32, '0');
  std::ofstream(x + "/cpu_keys_0001.json") << list.dump(4);
  const std::string forged = dir_ + "/forged.tar";
  ASSERT_EQ(RunToEnd({"/usr/bin/tar", "-cf", forged, "-C", x, "boltdb", "master_keys.json",
                      "cpu_keys_0001.json"})
                .code,
            0);
  const std::string cut = dir_ + "/cut.tar";
  std::ofstream(cut, std::ios::binary) << Slurp(archive).substr(0, 5000);
  struct Bad {
    std::string file;
    std::string error;
  };
  for (const Bad& bad :
       {Bad{forged, "cpu_keys_0001.json: CPU \"" + list[3]["ident"].get<std::string>() +
                        "\" differs from the copy in \"batch\""},
        Bad{cut, "backup verify: " + cut + ": read archive: Truncated tar archive"}}) {
    SCOPED_TRACE(bad.file);
    testing_support::Run refused = Tazrin({"backup", "verify", bad.file});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr(bad.error));
  }

  // Not while the service holds the database.
  testing_support::Run busy = Tazrin({"restore", "-conf", conf, archive});
  EXPECT_EQ(busy.code, 1);
  EXPECT_THAT(busy.err, HasSubstr("is locked by a running service: stop it before restoring"));

  // The disk goes bad: the service stops and its database is garbage.
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(30s), 0);
  const std::string database = dir_ + "/data.db";
  std::ofstream(database, std::ios::binary | std::ios::trunc) << std::string(20000, '\xee');

  // Not with a secret other than the one the master keys were sealed with.
  const std::string secret = dir_ + "/tazrin.secret";
  const std::string real_secret = Slurp(secret);
  std::ofstream(secret, std::ios::binary | std::ios::trunc) << std::string(32, 'q');
  testing_support::Run wrong = Tazrin({"restore", "-conf", conf, archive});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_THAT(wrong.err, HasSubstr("does not open master key 1 of the archive"));
  std::ofstream(secret, std::ios::binary | std::ios::trunc) << real_secret;
  EXPECT_EQ(Slurp(database), std::string(20000, '\xee'));

  testing_support::Run restore = Tazrin({"restore", "-conf", conf, archive});
  ASSERT_EQ(restore.code, 0) << restore.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(restore.out, m, std::regex("kept as (\\S+)\n"))) << restore.out;
  EXPECT_THAT(m[1].str(), MatchesRegex(".*/data\\.db\\.[0-9]{8}_[0-9]{6}"));
  EXPECT_EQ(Slurp(m[1].str()), std::string(20000, '\xee'));
  EXPECT_THAT(restore.out, HasSubstr("restored " + database + " from " + archive + "\n"));

  // Every acknowledged record is back, and the same keys come out of it.
  child = Start(conf);
  json stock = Admin("GET", "/api/stock/cpu", {{"cpuid", "DRILL-"}, {"limit", "100"}});
  ASSERT_EQ(stock["code"], 200) << stock.dump();
  EXPECT_EQ(stock["data"], before["data"]);
  for (const auto& [cpu, key] : keys) {
    SCOPED_TRACE(cpu);
    json r = Call("GET", "/api/keygen", {{"t", worker_}, {"cpuid", cpu}, {"jid", kJig}});
    EXPECT_EQ(r["code"], 200) << r.dump();
    EXPECT_EQ(r["data"]["key"], key);
  }
  for (const auto& [board, cpu] : boards) {
    EXPECT_EQ(Call("GET", "/api/bind", {{"t", worker_}, {"board", board}})["data"]["cpuid"], cpu);
  }
  json masters = Admin("GET", "/api/masterkey");
  EXPECT_EQ(masters["data"], json::parse(R"([{"data":"","id":"1","name":"line 1","stat":0}])"));
}

}  // namespace
