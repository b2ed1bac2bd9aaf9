/*
 * Runs the backup cycle, the archive check and the restore on real files and judges the results
 * from outside. BackupTest fills the keystore fixture's database, calls Backup at chosen seconds
 * and unpacks the archives with the system's tar, so the format is read by a second program and
 * not just by the code that wrote it. RestoreTest builds on it with a separate target folder whose
 * database holds different content, which tells whether a restore replaced the file or left it.
 * The table-driven tests depend on their order where cases share a database or unpacked files.
 */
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
#include "keystore/relation.h"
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

// A file that does not open yields "", so a missing file shows up in the caller's comparison and
// not here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits and leaves the permissions, so 0600 compares directly. When
// stat fails, the zeroed struct makes the result 0 after the failed expectation.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The names of the files in `folder`, sorted.
std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> names;
  // Hidden files are listed too, which is how the tests see leftovers whose names begin with a
  // dot. A missing folder makes the iterator throw.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory order is unspecified; sorting also puts archives of one database in time order,
  // since their names differ only in the stamp.
  std::sort(names.begin(), names.end());
  return names;
}

// Tests call Cycle with rising seconds, because the second is the part of the archive name that
// keeps two cycles apart.
class BackupTest : public KeyStoreTest {
 protected:
  // Adds `n` records numbered upwards from `from`, so a later call can extend an earlier one:
  // AddCpus(50) followed by AddCpus(1, 50) gives CPU000000 to CPU000050. Numbers already present
  // are written again.
  void AddCpus(int n, int from = 0) {
    // One transaction holds the whole batch, which keeps 25000 records from costing 25000 commits.
    ASSERT_FALSE(db().Update([&](store::Tx& tx) -> act::Error {
      for (int i = from; i < from + n; ++i) {
        CPU c;
        // The zero padding makes the byte order of the keys equal to the numeric order, which the
        // checks on first and last records rely on.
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
    // Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value; the test goes on with whatever path Backup left here.
    std::string archive;
    act::Error err = Backup(db(), folder_, start_ + std::chrono::seconds(second), &archive);
    EXPECT_FALSE(err) << err.Text();
    return archive;
  }
  // Unpacks an archive with the system's tar into a fresh folder.
  std::string Untar(const std::string& archive) {
    // The counter gives x1, x2 and so on, so files of one archive never mix with those of another
    // within a test.
    std::string out = dir_ + "/x" + std::to_string(++untarred_);
    fs::create_directories(out);
    // tar is silent on success and Shell merges its error output, so expecting "" catches warnings
    // as well as failures.
    EXPECT_EQ(Shell("tar -xf '" + archive + "' -C '" + out + "'"), "");
    return out;
  }
  // Only the path is set in SetUp; creating the folder is left to Backup.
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

// 25000 records make two full files and a third of 5000, so this covers full files, a partial last
// one and the numbering across them.
TEST_F(BackupTest, RecordsAreSplitIntoFilesOf10000AndTheCopyOpens) {
  AddCpus(25000);
  std::uint64_t key = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "k", &key));
  const std::string archive = Cycle(0);

  // The expected stamp is worked out with localtime_r, as the name uses local time; a fixed string
  // would hold in one time zone only.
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
  // In tar's long listing the first dash marks a regular file and 0/0 is the numeric owner and
  // group. Real owners or times in the headers would make archives of unchanged content differ.
  std::istringstream lines(listing);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("-rw------- 0/0 ")) << line;
    EXPECT_THAT(line, HasSubstr(" 1970-01-01 ")) << line;
    // The name is what follows the last space, which works because no entry name contains one.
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
    // `first` is taken from the first file only, while `last` is overwritten by each file and ends
    // as the final record of the third. Together with the sizes they show that the split keeps the
    // order.
    if (first.empty()) first = list.front()["ident"];
    last = list.back()["ident"];
  }
  EXPECT_THAT(sizes, ElementsAre(10000u, 10000u, 5000u));
  EXPECT_EQ(first, "CPU000000");
  EXPECT_EQ(last, "CPU024999");

  // The copy is a database our store opens, holding the same records.
  std::unique_ptr<store::DB> copy;
  // Opening the unpacked entry through the store itself shows that it is a usable database and not
  // just bytes of the right length.
  ASSERT_FALSE(store::DB::Open(x + "/boltdb", store::Options{.read_only = true}, &copy));
  ASSERT_FALSE(copy->View([](store::Tx& tx) -> act::Error {
    EXPECT_EQ(tx.GetBucket(kStockBucket)->Count(), 25000u);
    EXPECT_EQ(tx.GetBucket(kKeysBucket)->Count(), 1u);
    return {};
  }));
}

// The cases build on one another: each changes the database the one before left. The third fills
// the empty stock bucket with 10000 records and the fourth adds a single one to reach 10001, so
// reordering them would change the expected entries.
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
         // An empty keys bucket still produces master_keys.json, while an empty stock bucket
         // produces no cpu_keys file.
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
    // A fresh second for each case keeps the archive names distinct.
    std::string archive = Cycle(second++);
    std::string listing = Shell("tar -tf '" + archive + "'");
    std::string expected;
    // tar -tf prints one name a line in archive order, so this comparison checks the order as well
    // as the set.
    for (const std::string& e : c.entries) expected += e + "\n";
    EXPECT_EQ(listing, expected);
  }
  // After the loop `second` is 4, so this is a new archive of the fourth case's state: the keys
  // bucket is still empty and gives an empty list, and the second CPU file holds just record
  // 10001.
  const std::string x = Untar(Cycle(second));
  EXPECT_EQ(Slurp(x + "/master_keys.json"), "[]\n");
  EXPECT_EQ(nlohmann::json::parse(Slurp(x + "/cpu_keys_0002.json")).size(), 1u);
}

TEST_F(BackupTest, JsonIsIndentedSortedHtmlSafeAndKeepsStoredRecords) {
  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "a", &n));
  // EditMasterKey stores the name as given, which gets the characters to be escaped into the
  // record.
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

  // The key data is random on every run, so the sealed text has to be fetched from the database
  // before the expected file can be put together. The stored record has no "id" field; the archive
  // adds the number from the bucket key.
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

// Thinning lags one cycle behind: an archive just written does not count against older ones until
// the next cycle. That is why a1 and a2 stand side by side after the second cycle, and a1 goes
// only during the third.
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
  // During this cycle a2 and a3 are compared and a2 goes. The new a4 holds 51 records instead of
  // 50, so a3 remains as the last archive of the old content.
  const std::string a4 = Cycle(3);
  EXPECT_NE(Slurp(a3), Slurp(a4));
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(a3).filename(), fs::path(a4).filename()));
  // a5 equals a4, yet both are present until another cycle runs; a3 differs from a4 and stays.
  const std::string a5 = Cycle(4);
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(a3).filename(), fs::path(a4).filename(),
                                          fs::path(a5).filename()));

  // Any other "*.tar" takes part: a copy named after the archives outlives them, and a
  // file of another name or an unreadable one is left alone.
  fs::copy_file(a5, folder_ + "/zz-manual.tar");
  std::ofstream(folder_ + "/notes.txt") << "x";
  // The directory matches "*.tar" by name but cannot be read as a file, so it stands for the
  // unreadable one.
  fs::create_directory(folder_ + "/dir.tar");
  // a4, a5 and the manual copy share the same bytes, so this cycle removes a4 and a5 and keeps the
  // copy. a3 has no equal left and stays.
  const std::string a6 = Cycle(5);
  EXPECT_THAT(Files(folder_), ElementsAre(fs::path(a3).filename(), fs::path(a6).filename(),
                                          "dir.tar", "notes.txt", "zz-manual.tar"));
}

TEST_F(BackupTest, AFailedOrKilledCycleLeavesNothingBehind) {
  AddCpus(3);
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    // Overwrites a valid record with text that is not JSON, so the cycle fails while listing the
    // CPU records.
    tx.GetBucket(kStockBucket)->Put("CPU000001", "{not json");
    return {};
  }));
  std::string archive;
  act::Error err = Backup(db(), folder_, start_, &archive);
  EXPECT_THAT(err.Text(), HasSubstr("record \"CPU000001\" of bucket \"stock\" does not decode"));
  // The folder itself exists by now; Files would throw otherwise. What is checked is that neither
  // an archive nor a hidden work file remains.
  EXPECT_TRUE(Files(folder_).empty());

  // What a killed cycle left behind goes at the next one; other hidden files stay.
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    // The broken record has to go first, or the next cycle would fail in the same way.
    tx.GetBucket(kStockBucket)->Delete("CPU000001");
    return {};
  }));
  // The names carry an older stamp than the coming cycle's, so they cannot be files it is about to
  // write itself. ".keep" shows that a leading dot alone does not get a file removed.
  for (const char* name : {".data.db.20240101_000000.tar.db", ".data.db.20240101_000000.tar.part",
                           ".data.db.20240101_000000.tar.check",
                           ".data.db.20240101_000000.tar.db.tmp-Ab12Cd", ".keep"}) {
    std::ofstream(folder_ + "/" + name) << "x";
  }
  archive = Cycle(1);
  EXPECT_THAT(Files(folder_), ElementsAre(".keep", fs::path(archive).filename()));

  // A folder that cannot be made.
  std::ofstream(dir_ + "/file") << "x";
  // A regular file stands where a parent folder is needed, so no directory can be made below it.
  EXPECT_TRUE(Backup(db(), dir_ + "/file/backup", start_, &archive));
}

// Each case makes an archive out of the unpacked files of a good one, with one thing altered, and
// expects the error to name that alteration.
TEST_F(BackupTest, VerificationCatchesDamagedArchives) {
  AddCpus(12);
  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "k", &n));
  const std::string good = Cycle(0);
  EXPECT_FALSE(VerifyArchive(good));
  const std::string x = Untar(good);
  // Packs the named files from `x` in the given order, so a case can leave out, reorder or add
  // entries without touching the files.
  auto repack = [&](const std::string& name, const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& e : entries) list += " " + e;
    const std::string path = dir_ + "/" + name + ".tar";
    EXPECT_EQ(Shell("tar --format=ustar -cf '" + path + "' -C '" + x + "'" + list), "");
    return path;
  };
  // An archive whose entry `entry` is changed by `change`; the unpacked files stay as they were.
  auto edited = [&](const std::string& name, const std::string& entry,
                    const std::function<void(nlohmann::json&)>& change) {
    const std::string original = Slurp(x + "/" + entry);
    nlohmann::json list = nlohmann::json::parse(original);
    change(list);
    // dump() writes the list on one line, unlike the indented file from Backup. The check still
    // reports only the intended change, so it compares parsed records and not text. The temporary
    // stream closes at the end of the statement, before tar reads the file.
    std::ofstream(x + "/" + entry) << list.dump();
    const std::string path = repack(name, {"boltdb", "master_keys.json", "cpu_keys_0001.json"});
    // Putting the original back keeps the edits of one case out of the next.
    std::ofstream(x + "/" + entry) << original;
    return path;
  };
  // `make` runs inside the loop, under the trace of its case; an empty `error` means that the
  // archive must verify.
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
         // 3000 is not a multiple of tar's 512-byte block, so the archive ends in the middle of a
         // block.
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
      {"first record lost",
       [&] {
         // With the first record gone the others move up, so the mismatch already shows at entry
         // 1.
         return edited("lost", "cpu_keys_0001.json",
                       [](nlohmann::json& list) { list.erase(list.begin()); });
       },
       "cpu_keys_0001.json entry 1 is CPU \"CPU000001\", the copy has CPU \"CPU000000\" there"},
      {"last record lost",
       [&] {
         // The 11 records left all match the copy in order, so the loss shows only when the totals
         // are compared.
         return edited("lastlost", "cpu_keys_0001.json",
                       [](nlohmann::json& list) { list.erase(list.end() - 1); });
       },
       "cpu_keys files list 11 records, the copy holds 12"},
      {"record added",
       [&] {
         // The extra record is appended after the 12 real ones, so it becomes entry 13, where the
         // copy has nothing left to compare with.
         return edited("added", "cpu_keys_0001.json", [](nlohmann::json& list) {
           nlohmann::json extra = list.back();
           extra["ident"] = "CPU999999";
           list.push_back(extra);
         });
       },
       "cpu_keys_0001.json entry 13 is CPU \"CPU999999\", past the last CPU of the copy"},
      {"CPU field changed",
       [&] {
         // Index 4 counts from zero and the records start at CPU000000, hence CPU000004 in the
         // message.
         return edited("cpufield", "cpu_keys_0001.json",
                       [](nlohmann::json& list) { list[4]["used_by"] = "S9"; });
       },
       "cpu_keys_0001.json: CPU \"CPU000004\" differs from the copy in \"used_by\""},
      {"CPU field added",
       [&] {
         // A field that only the listed record has counts as a difference too, so the comparison
         // cannot stop at the fields of the stored one.
         return edited("cpuextra", "cpu_keys_0001.json",
                       [](nlohmann::json& list) { list[0]["note"] = 1; });
       },
       "CPU \"CPU000000\" differs from the copy in \"note\""},
      {"master key changed",
       [&] {
         return edited("keyname", "master_keys.json",
                       [](nlohmann::json& list) { list[0]["data"] = "AAAA"; });
       },
       "master_keys.json: master key 1 differs from the copy in \"data\""},
      {"master key renumbered",
       [&] {
         return edited("keyid", "master_keys.json",
                       [](nlohmann::json& list) { list[0]["id"] = 2; });
       },
       "master_keys.json entry 1 is master key 2, the copy has master key 1 there"},
      {"entry not a record",
       [&] {
         return edited("notrecord", "cpu_keys_0001.json",
                       [](nlohmann::json& list) { list[0] = "CPU000000"; });
       },
       "cpu_keys_0001.json entry 1 is not a JSON object"},
      {"lists before the copy",
       [&] {
         // The lists may precede the copy they are checked against; the position of the boltdb
         // entry does not matter.
         return repack("late", {"master_keys.json", "cpu_keys_0001.json", "boltdb"});
       },
       ""},
      {"unknown entry",
       [&] {
         // notes.txt stays in `x` afterwards, which is harmless because repack takes only the
         // entries it is given.
         std::ofstream(x + "/notes.txt") << "x";
         return repack("extra", {"boltdb", "master_keys.json", "cpu_keys_0001.json", "notes.txt"});
       },
       "unexpected entry \"notes.txt\""},
      {"damaged copy",
       [&] {
         // This overwrites the unpacked database and nothing restores it, so the case has to
         // remain the last one that packs boltdb.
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

TEST_F(BackupTest, VerificationCountsWhatTheCopyHolds) {
  AddCpus(3);
  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "a", &n));
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "b", &n));
  ASSERT_FALSE((Relation{.Serial = "S1", .CpuID = "CPU000001"}).Save(db()));
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    // The count needs only a record in the bucket, so an empty JSON object will do.
    tx.CreateBucketIfNotExists("users").Put("13800000000", "{}");
    return {};
  }));
  ArchiveCounts counts;
  ASSERT_FALSE(VerifyArchive(Cycle(0), &counts));
  EXPECT_EQ(counts.master_keys, 2u);
  EXPECT_EQ(counts.cpus, 3u);
  EXPECT_EQ(counts.bindings, 1u);
  EXPECT_EQ(counts.users, 1u);
}

// The archive holds five CPUs and a master key, while the target database holds the single CPU
// "NOW". Reading the CPU-IDs of a file therefore tells which of the two it is.
class RestoreTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    AddCpus(5);
    std::uint64_t n = 0;
    ASSERT_FALSE(CreateMasterKey(db(), seal(), "k", &n));
    archive_ = Cycle(0);
    fs::create_directories(target_dir_);
    // These bytes have to be the secret that seal() is derived from, because a restore goes ahead
    // only if the secret file opens the archive's master keys.
    std::ofstream(secret_, std::ios::binary) << std::string(32, '\x5a');
    // What the line holds now: one other CPU.
    std::unique_ptr<store::DB> now;
    // `now` closes when SetUp returns, which frees the lock; a handle kept open would make every
    // restore refuse.
    ASSERT_FALSE(store::DB::Open(target_, store::Options{}, &now));
    CPU c;
    c.Ident = "NOW";
    ASSERT_FALSE(SaveCPU(*now, c));
  }

  // The CPU-IDs of the database file at `path`.
  static std::vector<std::string> Cpus(const std::string& path) {
    // Read-only, so looking at a file does not alter it. A file that does not open or has no stock
    // bucket gives an empty list.
    std::unique_ptr<store::DB> db;
    EXPECT_FALSE(store::DB::Open(path, store::Options{.read_only = true}, &db));
    std::vector<std::string> ids;
    if (!db) return ids;
    EXPECT_FALSE(db->View([&](store::Tx& tx) -> act::Error {
      if (auto b = tx.GetBucket(kStockBucket)) {
        return b->ForEach([&](std::string_view k, std::string_view) {
          ids.emplace_back(k);
          return act::Error();
        });
      }
      return {};
    }));
    return ids;
  }

  std::string archive_;
  // The order of these members matters: they are initialised as declared, and the two paths below
  // are built from this one.
  const std::string target_dir_ = dir_ + "/line";
  const std::string target_ = target_dir_ + "/config.db";
  const std::string secret_ = target_dir_ + "/tazrin.secret";
};

TEST_F(RestoreTest, PutsTheCopyInPlaceAndKeepsTheOldFileBeside) {
  RestoreResult result;
  act::Error err = RestoreArchive(archive_, target_, secret_, start_, &result);
  ASSERT_FALSE(err) << ErrorChain(err);
  EXPECT_EQ(result.counts.cpus, 5u);
  EXPECT_EQ(result.counts.master_keys, 1u);
  std::time_t t = Clock::to_time_t(start_);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  EXPECT_EQ(result.kept, target_ + "." + stamp);
  EXPECT_THAT(Cpus(target_),
              ElementsAre("CPU000000", "CPU000001", "CPU000002", "CPU000003", "CPU000004"));
  // The kept file is opened as a database too, so it must be the whole old file and not merely a
  // name.
  EXPECT_THAT(Cpus(result.kept), ElementsAre("NOW"));
  EXPECT_EQ(Mode(target_), 0600u);
  // The restored file opens as a service opens it, and its keys derive CPU keys.
  std::unique_ptr<store::DB> back;
  // This open also needs the database lock, so it shows that the restore has let go of it.
  ASSERT_FALSE(store::DB::Open(target_, store::Options{}, &back));
  MasterKey key;
  ASSERT_FALSE(LoadMasterKey(*back, 1, &key));
  std::string cpu_key;
  EXPECT_FALSE(DeriveCpuKey(seal(), key.Data, "CPU000000", "b", &cpu_key));
  // The handle must be closed before the next restore, which would otherwise be refused for the
  // lock instead of for the kept file's name.
  back.reset();

  // A second restore in the same second would overwrite the kept file: refused.
  err = RestoreArchive(archive_, target_, secret_, start_, &result);
  EXPECT_THAT(ErrorChain(err), HasSubstr("keep " + target_ + " as "));
  EXPECT_THAT(Cpus(result.kept), ElementsAre("NOW"));

  // After a lost disk there is nothing to keep.
  fs::remove(target_);
  // One second later the kept name would be free anyway, so the empty `kept` comes from the
  // missing database file alone.
  err = RestoreArchive(archive_, target_, secret_, start_ + std::chrono::seconds(1), &result);
  ASSERT_FALSE(err) << ErrorChain(err);
  EXPECT_EQ(result.kept, "");
  EXPECT_EQ(Cpus(target_).size(), 5u);
}

TEST_F(RestoreTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Declared outside the cases so that the database opened by "a running service" stays open, and
  // locked, while RestoreArchive runs.
  std::unique_ptr<store::DB> service;
  const Case cases[] = {
      {"another secret", [&] { std::ofstream(secret_, std::ios::binary) << std::string(32, 'x'); },
       "installation secret " + secret_ +
           " does not open master key 1 of the archive: put back the secret the backup was "
           "made with"},
      {"no secret", [&] { fs::remove(secret_); }, "installation secret " + secret_ + " is missing"},
      {"a running service",
       [&] { ASSERT_FALSE(store::DB::Open(target_, store::Options{}, &service)); },
       "database file " + target_ + " is locked by a running service: stop it before restoring"},
      {"a damaged archive",
       [&] {
         // XOR with a nonzero value is certain to change both bytes, whatever they were.
         std::string bytes = Slurp(archive_);
         bytes[bytes.size() / 2] ^= 0x55;
         bytes[bytes.size() / 2 + 1] ^= 0x55;
         std::ofstream(archive_, std::ios::binary) << bytes;
       },
       "does not verify"},
  };
  // Copies taken before any case runs, since the cases overwrite or delete the files themselves.
  const std::string good_secret = Slurp(secret_);
  const std::string good_archive = Slurp(archive_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RestoreResult result;
    act::Error err = RestoreArchive(archive_, target_, secret_, start_, &result);
    EXPECT_THAT(ErrorChain(err), HasSubstr(c.error));
    // The lock is released before the target is opened below, and before the next case begins.
    service.reset();
    // Opening for output truncates an altered file and creates a removed one, so this undoes both
    // secret cases.
    std::ofstream(secret_, std::ios::binary) << good_secret;
    std::ofstream(archive_, std::ios::binary) << good_archive;
    EXPECT_THAT(Cpus(target_), ElementsAre("NOW"));
    // The exact listing rules out a kept copy or a temporary file after a refusal; the lock file
    // stays even when no one holds the lock.
    EXPECT_THAT(Files(target_dir_), ElementsAre("config.db", "config.db-lock", "tazrin.secret"));
  }
}

}  // namespace
}  // namespace keystore
