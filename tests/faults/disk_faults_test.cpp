// A full disk under the store and under the log: small file systems (tmpfs, in a mount
// namespace of this test's own) hold the database and the log folder, and a filler file takes
// their last byte. The service must keep answering reads, refuse writes it cannot keep with a
// failure (never a 200 for a write that is not there), and work as before once room returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fault_proxy.h"
#include "service_fixture.h"
#include "store_writes.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using nlohmann::json;
namespace fs = std::filesystem;

class DiskIT : public ServiceTest {
 protected:
  // The mounts below are this process's alone: a mount namespace of its own, nothing
  // propagated to the host. Needs CAP_SYS_ADMIN; without it the cases are skipped.
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNS) != 0) {
      no_mounts_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      no_mounts_ = std::string("making / private: ") + std::strerror(errno);
    }
    ServiceTest::SetUpTestSuite();
  }

  void SetUp() override {
    if (!no_mounts_.empty()) GTEST_SKIP() << "no file system of our own here: " << no_mounts_;
    ServiceTest::SetUp();
    for (const char* d : {"store", "logs"}) {
      const std::string path = dir_ + "/" + d;
      fs::create_directory(path);
      ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"),
                0)
          << "mount tmpfs on " << path << ": " << std::strerror(errno);
      mounted_.push_back(path);
    }
    conf_["database"] = "store/data.db";
    conf_["logging"] = "{path: logs, debug: true}";
    conf_["token_seed"] = "faults-disk";
  }
  void TearDown() override {
    SimFault({});
    child_.reset();
    for (const std::string& m : mounted_) EXPECT_EQ(::umount(m.c_str()), 0) << m;
  }

  // Writes a filler file in `dir` until the file system is full; its path.
  static std::string Fill(const std::string& dir) {
    const std::string path = dir + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    const std::string block(4096, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    return path;
  }

  // One write of each kind; whether each was acknowledged, recorded in `acked`.
  struct WriteResult {
    int ok = 0, clear = 0, other = 0;
    std::string last_failure;
  };
  // With `until_refused`, stops after the first refusal.
  WriteResult WriteSome(int n, const std::string& tag, faults::Records* acked,
                        bool until_refused = false) {
    WriteResult w;
    for (int i = 0; i < n && !(until_refused && w.clear + w.other > 0); ++i) {
      const std::string name = "d" + tag + "-" + std::to_string(i);
      const std::pair<std::string, std::map<std::string, std::string>> calls[] = {
          {"/api/masterkey", {{"name", name}}}, {"/api/stock/cpu", {{"cpuid", "CPU-" + name}}}};
      for (const auto& [path, p] : calls) {
        auto params = p;
        params["t"] = token_;
        http::testing::Reply r = http::testing::Fetch(
            {.method = "POST", .url = Url(path + Query(params)), .timeout = 30s});
        json j = json::parse(r.body, nullptr, false);
        const int code = r.status == 200 && j.is_object() ? j.value("code", 0) : 0;
        if (code == 200) {
          ++w.ok;
          (path == "/api/masterkey" ? acked->keys : acked->cpus).insert(p.begin()->second);
        } else if (code >= 500 && !j.value("mesg", "").empty()) {
          ++w.clear;
          w.last_failure = j.value("mesg", "");
        } else {
          ++w.other;
          w.last_failure = "HTTP " + std::to_string(r.status) + " " + r.body + r.error;
        }
      }
    }
    return w;
  }

  // Reads that must answer whatever the disk: a token check, a listing, a log-writing ERP
  // call.
  void ExpectReadsAnswer() {
    for (const auto& [path, params] :
         std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
             {"/api/auth", {{"t", token_}}},
             {"/api/masterkey", {{"t", token_}}},
             {"/api/stock/cpu", {{"t", token_}}},
             {"/api/verifysn", {{"t", token_}, {"serial", "KVS2TMD05-23A1-00001"}}}}) {
      SCOPED_TRACE(path);
      json j = Call("GET", path, params);
      EXPECT_EQ(j["code"], 200) << j.dump();
    }
  }

  static std::string no_mounts_;
  std::vector<std::string> mounted_;
  std::unique_ptr<Child> child_;
  std::string token_;
};

std::string DiskIT::no_mounts_;

TEST_F(DiskIT, FullStoreAndFullLog) {
  struct Case {
    const char* name;
    std::vector<const char*> full;  // the mounts filled
    bool writes_refused;            // the store is full
  };
  const Case cases[] = {
      {"store", {"store"}, true},
      {"log", {"logs"}, false},
      {"store and log", {"store", "logs"}, true},
  };
  const std::string conf = WriteConf();
  child_ = Start(conf);
  token_ = InitAdmin(kAdmin);
  ASSERT_FALSE(token_.empty());
  faults::Records acked;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(round++);
    std::vector<std::string> fillers;
    for (const char* m : c.full) fillers.push_back(Fill(dir_ + "/" + m));
    const auto log_size = [&] {
      std::uintmax_t n = 0;
      for (const auto& e : fs::recursive_directory_iterator(dir_ + "/logs")) {
        if (e.is_regular_file() && e.path().filename() != "filler") n += e.file_size();
      }
      return n;
    };

    // A full store still has room in the pages it freed: write until the writes fail.
    WriteResult w = WriteSome(faults::Long() ? 1000 : 50, tag + "a", &acked, true);
    EXPECT_EQ(w.other, 0) << w.last_failure;
    if (c.writes_refused) {
      EXPECT_GT(w.clear, 0) << "no write failed on a full store";
      // Further writes are kept or refused; a small one may still fit in a page freed by a
      // failed one, so a mix of both is fine.
      WriteResult again = WriteSome(5, tag + "b", &acked);
      EXPECT_EQ(again.other, 0) << again.last_failure;
      EXPECT_GT(again.clear, 0) << "the store took every write on a full disk";
      std::printf("[figure] full %s: %d writes acknowledged, %d refused (\"%s\")\n", c.name,
                  w.ok + again.ok, w.clear + again.clear, again.last_failure.c_str());
    } else {
      EXPECT_EQ(w.clear, 0) << w.last_failure;
      std::printf("[figure] full %s: %d of %d writes acknowledged\n", c.name, w.ok, w.ok + w.clear);
    }
    ExpectReadsAnswer();
    EXPECT_FALSE(child_->Wait(0ms)) << "the service ended: " << child_->Err();

    // Room again: writes are kept and the log is written.
    for (const std::string& f : fillers) fs::remove(f);
    const std::uintmax_t logged = log_size();
    WriteResult after = WriteSome(3, tag + "c", &acked);
    EXPECT_EQ(after.ok, 6) << after.last_failure;
    ExpectReadsAnswer();
    // A failed firmware download is logged with its stack lines.
    SimFault({{"path", "/api/fw"}, {"status", "502"}, {"times", "1"}});
    EXPECT_EQ(http::testing::Get(Url("/api/fw?ftype=ap")).status, 500);
    EXPECT_GT(log_size(), logged) << "nothing logged after room came back";
  }

  // Every acknowledged write is there, also after a restart.
  child_->Signal(SIGTERM);
  ASSERT_EQ(child_->Wait(60s), 0) << child_->Err();
  EXPECT_EQ(child_->Err().find("Sanitizer"), std::string::npos) << child_->Err();
  child_ = Start(conf);
  const faults::Records held = faults::Listed(port_, token_);
  for (const std::string& k : acked.keys) EXPECT_TRUE(held.keys.contains(k)) << k;
  for (const std::string& c : acked.cpus) EXPECT_TRUE(held.cpus.contains(c)) << c;
  std::printf("[figure] full disk: %zu acknowledged writes, all kept across a restart\n",
              acked.size());
}

}  // namespace
