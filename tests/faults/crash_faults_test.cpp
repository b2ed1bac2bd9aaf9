// kill -9 of the service at its busiest: while sixteen writers add records, and while
// requests fill a log that rotates every few kilobytes. After a restart every acknowledged
// write is there, and the log files are whole and rotate on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "fault_proxy.h"
#include "service_fixture.h"
#include "store_writes.h"
#include "testing/shell.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using nlohmann::json;
namespace fs = std::filesystem;

class CrashIT : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Tokens stay valid across restarts.
    conf_["token_seed"] = "faults-crash";
  }
  void TearDown() override { SimFault({}); }
  void KillHard(Child& child) {
    child.Signal(SIGKILL);
    ASSERT_EQ(child.Wait(30s), 128 + SIGKILL);
  }
};

TEST_F(CrashIT, NoAcknowledgedWriteLostToKill9) {
  const int runs = 3;
  // Acknowledged writes to wait for before the kill, per run.
  const std::size_t before_kill = faults::Long() ? 1500 : 60;
  const std::string conf = WriteConf();
  auto child = Start(conf);
  const std::string token = InitAdmin(kAdmin);
  ASSERT_FALSE(token.empty());

  faults::Records all_acked;
  std::size_t attempts = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    char id[8];
    std::snprintf(id, sizeof id, "3%02d", run);
    faults::Writers writers(port_, token, id, 16);
    ASSERT_TRUE(writers.WaitAcked(before_kill, 120s))
        << writers.acked().size() << " acknowledged of " << writers.attempts();
    attempts += writers.attempts();  // sent before the kill; the rest meet a closed port
    KillHard(*child);
    writers.Stop();
    const faults::Records acked = writers.acked();
    for (const std::string& k : acked.keys) all_acked.keys.insert(k);
    for (const std::string& c : acked.cpus) all_acked.cpus.insert(c);
    for (const std::string& u : acked.users) all_acked.users.insert(u);

    child = Start(conf);
    const faults::Records held = faults::Listed(port_, token);
    std::size_t lost = 0;
    for (const auto& [name, want, have] : {std::tuple{"master key", &all_acked.keys, &held.keys},
                                           {"CPU", &all_acked.cpus, &held.cpus},
                                           {"user", &all_acked.users, &held.users}}) {
      for (const std::string& r : *want) {
        if (!have->contains(r)) {
          ++lost;
          ADD_FAILURE() << name << " " << r << " was acknowledged and is gone";
        }
      }
    }
    std::printf("[figure] kill -9 run %d: %zu of %zu acknowledged writes lost (%zu sent)\n",
                run + 1, lost, all_acked.size(), attempts);
  }
  EXPECT_EQ(child->Err().find("Sanitizer"), std::string::npos) << child->Err();
}

// The log's files as they lie: name -> content (gzip archives unpacked); a file that cannot
// be read or unpacked fails the test.
std::map<std::string, std::string> LogFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename();
    if (name.ends_with(".gz")) {
      testing_util::ShellRun r = testing_util::Shell("gzip -dc '" + e.path().string() + "'");
      EXPECT_EQ(r.code, 0) << name << " is not a whole gzip archive";
      out[name] = r.out;
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// Every record of a log file is whole and of the log's own form: "- <time>: <message>", then
// its attributes on lines indented by two blanks.
void ExpectWholeRecords(const std::string& name, const std::string& text) {
  if (name.ends_with(".part")) return;  // a compression cut off: removed by housekeeping
  static const std::regex kRecord(R"((- \d{8}_\d{6}\.\d{3}Z: |  ).*)");
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << name << " ends inside a record: " << text.substr(start);
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, kRecord)) << name << " line " << lines + 1 << ": " << line;
    start = end + 1;
    ++lines;
  }
}

TEST_F(CrashIT, LogRotationSurvivesKill9) {
  conf_["logging"] = "{path: logs, debug: true, split: 4096, keep: 4}";
  const std::string conf = WriteConf();
  const std::string logs = dir_ + "/logs";
  auto child = Start(conf);
  const std::string token = InitAdmin(kAdmin);
  ASSERT_FALSE(token.empty());

  // Requests that log: a failed firmware download is logged with its stack lines.
  SimFault({{"path", "/api/fw"}, {"status", "502"}});
  std::atomic<bool> stop = false;
  auto traffic = [&] {
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 4; ++i) {
      callers.push_back(std::async(std::launch::async, [&] {
        while (!stop) {
          http::testing::Fetch({.url = Url("/api/fw?ftype=ap"), .timeout = 10s});
        }
      }));
    }
    return callers;
  };
  auto rotated = [&] {
    std::set<std::string> names;
    if (!fs::exists(logs)) return names;
    for (const auto& e : fs::directory_iterator(logs)) {
      const std::string n = e.path().filename();
      if (n != "log" && n.starts_with("log.") && !n.ends_with(".part")) names.insert(n);
    }
    return names;
  };
  auto wait_rotations = [&](const std::set<std::string>& before, std::size_t n) {
    for (int i = 0; i < 1200; ++i) {
      std::size_t fresh = 0;
      for (const std::string& r : rotated()) fresh += before.contains(r) ? 0 : 1;
      if (fresh >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  const int kills = faults::Long() ? 10 : 2;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1));
    auto callers = traffic();
    ASSERT_TRUE(wait_rotations(rotated(), 2)) << "no rotation; logs: " << Logs().size() << " bytes";
    KillHard(*child);
    stop = true;
    for (auto& c : callers) c.get();
    stop = false;
    for (const auto& [name, text] : LogFiles(logs)) ExpectWholeRecords(name, text);

    child = Start(conf);
    // Rotation goes on after the restart.
    const std::set<std::string> before = rotated();
    callers = traffic();
    EXPECT_TRUE(wait_rotations(before, 1)) << "no rotation after the restart";
    stop = true;
    for (auto& c : callers) c.get();
    stop = false;
  }
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(60s), 0) << child->Err();
  const auto files = LogFiles(logs);
  std::size_t parts = 0;
  for (const auto& [name, text] : files) {
    ExpectWholeRecords(name, text);
    parts += name.ends_with(".part") ? 1 : 0;
  }
  EXPECT_EQ(parts, 0u) << "a cut-off compression was left behind";
  std::printf("[figure] log rotation: %d kill -9 during logging, %zu log files, all whole\n", kills,
              files.size());
}

}  // namespace
