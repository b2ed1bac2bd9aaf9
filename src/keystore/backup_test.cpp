#include "keystore/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "keystore/keys.h"
#include "keystore/keystore_testing.h"
#include "keystore/stock.h"
#include "testing/shell.h"

namespace keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::KeyStoreTest;
using Clock = std::chrono::system_clock;

// What `command` printed on both of its outputs.
std::string Shell(const std::string& command) { return testing_util::Shell(command + " 2>&1").out; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The names of the files in `folder`, sorted.
std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupTest : public KeyStoreTest {
 protected:
  void AddCpus(int n, int from = 0) {
    ASSERT_FALSE(db().Update([&](store::Tx& tx) -> act::Error {
      for (int i = from; i < from + n; ++i) {
        CPU c;
        c.Ident = act::Sprintf("CPU%06d", i);
        c.MKey = 1;
        c.Batch = "0123456789abcdef0123456789abcdef";
        c.Updated = "2024-01-05 09:30:00";
        PutCPU(tx, c);
      }
      return {};
    }));
  }
  // A cycle at the given second of a fixed day.
  std::string Cycle(int second) {
    std::string archive;
    act::Error err = Backup(db(), folder_, start_ + std::chrono::seconds(second), &archive);
    EXPECT_FALSE(err) << err.Text();
    return archive;
  }
  // Unpacks an archive with the system's tar into a fresh folder.
  std::string Untar(const std::string& archive) {
    std::string out = dir_ + "/x" + std::to_string(++untarred_);
    fs::create_directories(out);
    EXPECT_EQ(Shell("tar -xf '" + archive + "' -C '" + out + "'"), "");
    return out;
  }
  std::string folder_ = "";
  Clock::time_point start_ = Clock::from_time_t(1709626150);  // 2024-03-05 08:09:10 UTC
  int untarred_ = 0;

  void SetUp() override {
    KeyStoreTest::SetUp();
    folder_ = dir_ + "/conf/backup";
  }
};

TEST(BackupFolder, BesideTheConfiguration) {
  EXPECT_EQ(BackupFolder("/etc/tazrin/config.yaml"), "/etc/tazrin/backup");
}

TEST_F(BackupTest, RecordsAreSplitIntoFilesOf10000AndTheCopyOpens) {
  AddCpus(25000);
  std::uint64_t key = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "k", &key));
  const std::string archive = Cycle(0);

  std::time_t t = Clock::to_time_t(start_);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  EXPECT_EQ(archive, folder_ + "/data.db." + stamp + ".tar");
  EXPECT_EQ(Mode(folder_), 0700u);
  EXPECT_EQ(Mode(archive), 0600u);
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(archive).filename()));  // no leftovers

  // Entries in order, each a 0600 regular file with neither owner nor time.
  std::string listing = Shell("tar --numeric-owner -tvf '" + archive + "'");
  std::istringstream lines(listing);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("-rw------- 0/0 ")) << line;
    EXPECT_THAT(line, HasSubstr(" 1970-01-01 ")) << line;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_THAT(names, ElementsAre("boltdb", "master_keys.json", "cpu_keys_0001.json",
                                 "cpu_keys_0002.json", "cpu_keys_0003.json"));

  const std::string x = Untar(archive);
  std::vector<std::size_t> sizes;
  std::string first, last;
  for (const char* f : {"cpu_keys_0001.json", "cpu_keys_0002.json", "cpu_keys_0003.json"}) {
    nlohmann::json list = nlohmann::json::parse(Slurp(x + "/" + f));
    sizes.push_back(list.size());
    if (first.empty()) first = list.front()["ident"];
    last = list.back()["ident"];
  }
  EXPECT_THAT(sizes, ElementsAre(10000u, 10000u, 5000u));
  EXPECT_EQ(first, "CPU000000");
  EXPECT_EQ(last, "CPU024999");

  // The copy is a database our store opens, holding the same records.
  std::unique_ptr<store::DB> copy;
  ASSERT_FALSE(store::DB::Open(x + "/boltdb", store::Options{.read_only = true}, &copy));
  ASSERT_FALSE(copy->View([](store::Tx& tx) -> act::Error {
    EXPECT_EQ(tx.GetBucket(kStockBucket)->Count(), 25000u);
    EXPECT_EQ(tx.GetBucket(kKeysBucket)->Count(), 1u);
    return {};
  }));
}

TEST_F(BackupTest, EntriesFollowTheBuckets) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"fresh", [] {}, {"boltdb"}},
      {"empty keys and stock buckets",
       [&] {
         ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
           tx.CreateBucketIfNotExists(kKeysBucket);
           tx.CreateBucketIfNotExists(kStockBucket);
           return {};
         }));
       },
       {"boltdb", "master_keys.json"}},
      {"exactly 10000",
       [&] { AddCpus(10000); },
       {"boltdb", "master_keys.json", "cpu_keys_0001.json"}},
      {"10001",
       [&] { AddCpus(1, 10000); },
       {"boltdb", "master_keys.json", "cpu_keys_0001.json", "cpu_keys_0002.json"}},
  };
  int second = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::string archive = Cycle(second++);
    std::string listing = Shell("tar -tf '" + archive + "'");
    std::string expected;
    for (const std::string& e : c.entries) expected += e + "\n";
    EXPECT_EQ(listing, expected);
  }
  const std::string x = Untar(Cycle(second));
  EXPECT_EQ(Slurp(x + "/master_keys.json"), "[]\n");
  EXPECT_EQ(nlohmann::json::parse(Slurp(x + "/cpu_keys_0002.json")).size(), 1u);
}

TEST_F(BackupTest, JsonIsIndentedSortedHtmlSafeAndKeepsStoredRecords) {
  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "a", &n));
  ASSERT_FALSE(EditMasterKey(db(), n, "<x&y>", 1));
  CPU c;
  c.Ident = "<cpu&1>";
  c.MKey = 1;
  c.Batch = "b";
  c.UsedBy = "S1";
  c.Stat = 1;
  c.Updated = "2024-01-05 09:30:00";
  ASSERT_FALSE(SaveCPU(db(), c));
  const std::string x = Untar(Cycle(0));

  std::string sealed;
  ASSERT_FALSE(db().View([&](store::Tx& tx) -> act::Error {
    sealed = nlohmann::json::parse(*tx.GetBucket(kKeysBucket)->Get(MasterKeyId(1)))["data"];
    return {};
  }));
  EXPECT_EQ(Slurp(x + "/master_keys.json"),
            "[\n"
            "    {\n"
            "        \"data\": \"" +
                sealed +
                "\",\n"
                "        \"id\": 1,\n"
                "        \"name\": \"\\u003cx\\u0026y\\u003e\",\n"
                "        \"stat\": 1\n"
                "    }\n"
                "]\n");
  EXPECT_EQ(Slurp(x + "/cpu_keys_0001.json"),
            "[\n"
            "    {\n"
            "        \"batch\": \"b\",\n"
            "        \"ident\": \"\\u003ccpu\\u00261\\u003e\",\n"
            "        \"mkey\": 1,\n"
            "        \"stat\": 1,\n"
            "        \"updated\": \"2024-01-05 09:30:00\",\n"
            "        \"used_by\": \"S1\"\n"
            "    }\n"
            "]\n");
}

TEST_F(BackupTest, IdenticalArchivesAreThinnedToTheNewest) {
  AddCpus(50);
  const std::string a1 = Cycle(0);
  const std::string a2 = Cycle(1);
  EXPECT_EQ(Slurp(a1), Slurp(a2));  // unchanged content, same bytes
  EXPECT_EQ(Files(folder_).size(), 2u);
  const std::string a3 = Cycle(2);
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(a2).filename(), fs::path(a3).filename()));

  // A change makes a different archive; the next cycle thins what was there before it.
  AddCpus(1, 50);
  const std::string a4 = Cycle(3);
  EXPECT_NE(Slurp(a3), Slurp(a4));
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(a3).filename(), fs::path(a4).filename()));
  const std::string a5 = Cycle(4);
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(a3).filename(), fs::path(a4).filename(),
                                          fs::path(a5).filename()));

  // Any other "*.tar" takes part: a copy named after the archives outlives them, and a
  // file of another name or an unreadable one is left alone.
  fs::copy_file(a5, folder_ + "/zz-manual.tar");
  std::ofstream(folder_ + "/notes.txt") << "x";
  fs::create_directory(folder_ + "/dir.tar");
  const std::string a6 = Cycle(5);
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(a3).filename(), fs::path(a6).filename(),
                                          "dir.tar", "notes.txt", "zz-manual.tar"));
}

TEST_F(BackupTest, AFailedOrKilledCycleLeavesNothingBehind) {
  AddCpus(3);
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    tx.GetBucket(kStockBucket)->Put("CPU000001", "{not json");
    return {};
  }));
  std::string archive;
  act::Error err = Backup(db(), folder_, start_, &archive);
  EXPECT_THAT(err.Text(), HasSubstr("record \"CPU000001\" of bucket \"stock\" does not decode"));
  EXPECT_TRUE(Files(folder_).empty());

  // What a killed cycle left behind goes at the next one; other hidden files stay.
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    tx.GetBucket(kStockBucket)->Delete("CPU000001");
    return {};
  }));
  for (const char* name : {".data.db.20240101_000000.tar.db", ".data.db.20240101_000000.tar.part",
                           ".data.db.20240101_000000.tar.check",
                           ".data.db.20240101_000000.tar.db.tmp-Ab12Cd", ".keep"}) {
    std::ofstream(folder_ + "/" + name) << "x";
  }
  archive = Cycle(1);
  EXPECT_THAT(Files(folder_), ElementsAre(".keep", fs::path(archive).filename()));

  // A folder that cannot be made.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_TRUE(Backup(db(), dir_ + "/file/backup", start_, &archive));
}

TEST_F(BackupTest, VerificationCatchesDamagedArchives) {
  AddCpus(12);
  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "k", &n));
  const std::string good = Cycle(0);
  EXPECT_FALSE(VerifyArchive(good));
  const std::string x = Untar(good);
  auto repack = [&](const std::string& name, const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& e : entries) list += " " + e;
    const std::string path = dir_ + "/" + name + ".tar";
    EXPECT_EQ(Shell("tar --format=ustar -cf '" + path + "' -C '" + x + "'" + list), "");
    return path;
  };
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string error;
  };
  const Case cases[] = {
      {"repacked",
       [&] {
         return repack("same", {"boltdb", "master_keys.json", "cpu_keys_0001.json"});
       },
       ""},
      {"truncated",
       [&] {
         std::string bytes = Slurp(good);
         std::ofstream(dir_ + "/cut.tar", std::ios::binary) << bytes.substr(0, 3000);
         return dir_ + "/cut.tar";
       },
       "read"},
      {"no copy",
       [&] {
         return repack("nocopy", {"master_keys.json", "cpu_keys_0001.json"});
       },
       "no boltdb entry"},
      {"missing keys",
       [&] {
         return repack("nokeys", {"boltdb", "cpu_keys_0001.json"});
       },
       "master_keys.json lists no records, the copy holds 1"},
      {"missing cpus",
       [&] {
         return repack("nocpus", {"boltdb", "master_keys.json"});
       },
       "cpu_keys files list 0 records, the copy holds 12"},
      {"record lost",
       [&] {
         nlohmann::json list = nlohmann::json::parse(Slurp(x + "/cpu_keys_0001.json"));
         list.erase(list.begin());
         std::ofstream(x + "/cpu_keys_0001.json") << list.dump();
         return repack("lost", {"boltdb", "master_keys.json", "cpu_keys_0001.json"});
       },
       "cpu_keys files list 11 records, the copy holds 12"},
      {"damaged copy",
       [&] {
         std::ofstream(x + "/boltdb", std::ios::binary) << std::string(8192, 'x');
         return repack("badcopy", {"boltdb", "master_keys.json", "cpu_keys_0001.json"});
       },
       "boltdb does not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    act::Error err = VerifyArchive(c.make());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace keystore
