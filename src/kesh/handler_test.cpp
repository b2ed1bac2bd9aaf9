/*
 * Drives a rotating log handler through real files in a temporary folder and compares what lies
 * there with the expected text byte for byte. The fixture supplies the clock that names rotated
 * files and an error sink that collects failures, so names and error lists are exact. Writing and
 * renaming are finished when Emit returns, but compressing and pruning run on another thread, so a
 * test calls Drain before it looks at archives. A split of 1 makes one record enough to rotate,
 * while 1 << 20 keeps rotation out of the way.
 */
#include "kesh/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "act/error.h"
#include "kesh/local_time.h"
#include "kesh/test_util.h"
#include "testing/shell.h"

namespace {

using kesh::LogItem;
using kesh_test::ReadFile;
using kesh_test::TestTime;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_util::Shell;

// 28 bytes, which holds only while the zone is written as five characters such as "+0800"; under
// UTC a single "Z" would make the prefix shorter.
constexpr std::size_t kPrefix = sizeof("- 20240315_143005.123+0800: ") - 1;

// A record whose text is `size` bytes long, for base name `base` (none when empty).
LogItem Record(std::size_t size, const std::string& base = "", char fill = 'x') {
  // The text is the prefix, the fill and a newline: for 60 that is 28 + 31 + 1. `size` must be at
  // least 29, since the unsigned subtraction wraps below that. The base name does not count,
  // because the handler takes the attribute out before writing when it follows the name.
  LogItem item{TestTime(), std::string(size - kPrefix - 1, fill), {}};
  if (!base.empty()) item.Attr.emplace("basename", base);
  return item;
}

// Expected file contents come from the same AppendTo that the handler's records use, so these
// tests check where records land and that they stay whole, not the format itself.
std::string Text(const LogItem& item) {
  std::string out;
  item.AppendTo(&out);
  return out;
}

// Content of a gzip archive, checked by the gzip tool itself.
std::string Gunzip(const std::string& path) {
  EXPECT_EQ(Shell("gzip -t " + path + " 2>&1").code, 0) << path;
  return Shell("gzip -dc " + path).out;
}

// A rotated file handler on a temporary folder with a settable clock and collected errors.
class RotatedTest : public testing::Test {
 protected:
  void SetUp() override {
    kesh_test::UseTestZone();
    // Fixes the mode of new files at 0666 & ~022 = 0644 whatever umask the test run was started
    // with.
    umask(022);
  }

  // The hooks capture the fixture, so a handler must not outlive it; the tests hold theirs in
  // local variables, which are gone before the members below are destroyed.
  std::shared_ptr<kesh::RotatedHandler> Open(std::int64_t split, int keep) {
    kesh::RotatedHandler::Hooks hooks;
    // Logging threads may read the clock while a test moves it, hence the atomic.
    hooks.clock = [this] { return now_.load(); };
    hooks.on_error = [this](const act::Error& err) {
      // The sink can be called from logging threads and from the housekeeping thread at the same
      // time.
      std::lock_guard lock(mu_);
      errors_.push_back(err);
    };
    act::Error err;
    auto h = kesh::RotatedHandler::New(dir_.path(), split, keep, &err, hooks);
    EXPECT_FALSE(err);
    return h;
  }

  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    for (const act::Error& e : errors_) texts.push_back(e.Text());
    return texts;
  }

  kesh_test::TempDir dir_;
  std::atomic<std::chrono::system_clock::time_point> now_{TestTime()};
  std::mutex mu_;
  std::vector<act::Error> errors_;  // guarded by mu_
};

TEST_F(RotatedTest, RotatesAfterTheRecordThatReachesSplit) {
  auto h = Open(100, 10);
  // 60 bytes stay below the split of 100 and the second record brings the file to 120, so both
  // share one archive and the third starts a new file.
  LogItem first = Record(60), second = Record(60, "", 'y'), third = Record(60, "", 'z');
  h->Emit(first);
  EXPECT_EQ(ReadFile(dir_ / "log"), Text(first));
  h->Emit(second);
  // Already true without Drain, because the rename happens inside Emit; a new "log" appears only
  // with the next record.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
  h->Emit(third);
  h->Drain();
  EXPECT_THAT(dir_.List(), ElementsAre("log", "log.20240315_143005.gz"));
  EXPECT_EQ(Gunzip(dir_ / "log.20240315_143005.gz"), Text(first) + Text(second));
  EXPECT_EQ(ReadFile(dir_ / "log"), Text(third));
  // 0666 before the umask.
  struct stat st;
  ASSERT_EQ(stat((dir_ / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir_ / "log.20240315_143005.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(Errors(), IsEmpty());
}

// Every record rotates its file; the clock advances by `steps[i]` seconds before record i.
TEST_F(RotatedTest, KeepsTheNewestArchives) {
  const struct {
    const char* name;
    int keep;
    std::vector<int> seconds;  // clock offset of each rotation
    std::vector<std::string> want;
  } kCases[] = {
      {"keep 3 after four rotations",
       3,
       {0, 1, 2, 3},
       {"log.20240315_143007.gz", "log.20240315_143008.gz"}},
      {"keep 1 keeps none", 1, {0, 1}, {}},
      {"fewer than keep", 10, {0, 1}, {"log.20240315_143005.gz", "log.20240315_143006.gz"}},
      {"several in one second are all kept",
       10,
       {0, 0, 0, 1},
       {"log.20240315_143005.1.gz", "log.20240315_143005.2.gz", "log.20240315_143005.gz",
        "log.20240315_143006.gz"}},
      {"counters sort as numbers",
       3,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {"log.20240315_143005.10.gz", "log.20240315_143005.9.gz"}},
      {"a counted name is older than the next second",
       3,
       {0, 0, 1},
       {"log.20240315_143005.1.gz", "log.20240315_143006.gz"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Archives left by the case before would count against this case's `keep`.
    for (const std::string& name : dir_.List()) std::filesystem::remove(dir_ / name);
    auto h = Open(1, c.keep);
    std::map<std::string, std::string> written;  // archive name -> its record
    std::map<std::string, int> per_second;
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      // Offsets count from TestTime, not from the record before: {0, 0, 0, 1} puts three rotations
      // into second 05 and one into 06.
      now_ = TestTime(c.seconds[i]);
      // A different length per record lets the content show which rotation an archive came from.
      LogItem item = Record(40 + i);
      std::string stamp = kesh::detail::FileStamp(now_.load());
      // The first rotation in a second gets the plain name and later ones are numbered from 1, so
      // n = 0 gives "log.20240315_143005.gz" and n = 1 gives "log.20240315_143005.1.gz".
      int n = per_second[stamp]++;
      written["log." + stamp + (n ? "." + std::to_string(n) : "") + ".gz"] = Text(item);
      h->Emit(item);
      // Housekeeping between rotations must not let a later file take a pruned name.
      if (i % 2 == 1) h->Drain();
    }
    h->Drain();
    // The wanted names stand in byte order, which is not their age: ".10.gz" comes before ".9.gz"
    // and ".1.gz" before the older plain ".gz". Pruning by byte order would therefore keep the
    // wrong archives.
    EXPECT_THAT(dir_.List(), ElementsAreArray(c.want));
    for (const std::string& name : c.want) EXPECT_EQ(Gunzip(dir_ / name), written[name]) << name;
    EXPECT_THAT(Errors(), IsEmpty());
  }
}

TEST_F(RotatedTest, BaseNames) {
  const struct {
    const char* name;
    const char* basename;  // nullptr: no attribute
    const char* file;
    bool attribute_kept;
  } kCases[] = {
      {"no base name", nullptr, "log", false},
      {"base name", "erp", "erp", false},
      {"blanks trimmed", "  erp\t", "erp", false},
      {"empty", " ", "log", false},
      {"subfolder", "sub/dir/api", "sub/dir/api", false},
      {"leaving the folder", "../escape", "log", true},
      {"absolute", "/tmp/escape", "log", true},
      {"leaving through a subfolder", "a/../../escape", "log", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto h = Open(1 << 20, 10);
    LogItem item = Record(50);
    if (c.basename != nullptr) item.Attr.emplace("basename", c.basename);
    // The expected record is copied before the attribute is erased, so `item` still carries the
    // base name into Emit. A name that is not followed stays visible in the written text.
    LogItem want = item;
    if (!c.attribute_kept) want.Attr.erase("basename");
    h->Emit(item);
    EXPECT_EQ(ReadFile(dir_ / c.file), Text(want));
    h.reset();
    // Several cases write to "log"; without the removal the next one would read this record as
    // well.
    std::filesystem::remove(dir_ / c.file);
  }
  // "../escape" and "a/../../escape" both lead to this path beside the log folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../escape"));
  EXPECT_THAT(Errors(), IsEmpty());
}

// Housekeeping touches only the names its own rotations make.
TEST_F(RotatedTest, OtherFilesAreLeftAlone) {
  // Near misses of the rotated name pattern. Even ".0" is foreign, since numbered names start at
  // 1.
  const std::vector<std::string> others = {"log.b",
                                           "log.old",
                                           "log.20240101_000000.txt",
                                           "log.20240101_000000.0",
                                           "logx.20240101_000000",
                                           "log.2024_01"};
  for (const std::string& name : others) kesh_test::WriteFile(dir_ / name, "keep me\n");
  // A folder can carry a perfect archive name; it has to survive pruning too.
  std::filesystem::create_directory(dir_ / "log.20240101_000000.gz");
  // With `keep` 1 no archive of the log survives, the strictest pruning there is, so whatever
  // remains was not taken for an archive.
  auto h = Open(1, 1);
  h->Emit(Record(40));
  h->Drain();
  std::vector<std::string> want = others;
  want.push_back("log.20240101_000000.gz");
  std::sort(want.begin(), want.end());
  EXPECT_THAT(dir_.List(), ElementsAreArray(want));
  for (const std::string& name : others) EXPECT_EQ(ReadFile(dir_ / name), "keep me\n") << name;
  // "log.b" is a log of its own: rotating it leaves the "log" archives alone.
  auto b = Record(40, "log.b");
  // "log.b" looks like a relative of "log" but is also a valid base name. Its file exists from
  // above, and with split 1 this record is enough to rename it away.
  h->Emit(b);
  h->Drain();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log.b"));
  EXPECT_THAT(Errors(), IsEmpty());
}

// An archive is written in pieces; a file of several of them comes back whole.
TEST_F(RotatedTest, LargeRotatedFileRoundTrips) {
  // Sizes grow to 100000, 200000 and 300000 bytes, so only the third record passes 250000 and all
  // three share one archive. The different fills would reveal pieces lost or swapped.
  auto h = Open(250000, 10);
  std::string want;
  for (char fill : {'a', 'b', 'c'}) {
    LogItem item = Record(100000, "", fill);
    want += Text(item);
    h->Emit(item);
  }
  h->Drain();
  EXPECT_THAT(dir_.List(), ElementsAre("log.20240315_143005.gz"));
  EXPECT_EQ(Gunzip(dir_ / "log.20240315_143005.gz"), want);
  EXPECT_THAT(Errors(), IsEmpty());
}

// A ".gz.part" file is an archive that was not finished. Housekeeping clears it away on the log's
// next rotation, even though it belongs to an older rotated file.
TEST_F(RotatedTest, LeftoverPartialArchiveIsRemoved) {
  kesh_test::WriteFile(dir_ / "log.20240101_000000.gz.part", "half");
  auto h = Open(1, 10);
  h->Emit(Record(40));
  h->Drain();
  EXPECT_THAT(dir_.List(), ElementsAre("log.20240315_143005.gz"));
}

// ---- failures: reported, never thrown; a write failure drops only its record ----

TEST_F(RotatedTest, FileWhereAFolderShouldBe) {
  // A plain file named "sub" makes it impossible to create the subfolder for "sub/api". The record
  // after it shows that the handler goes on working for other base names.
  kesh_test::WriteFile(dir_ / "sub", "");
  auto h = Open(1 << 20, 10);
  h->Emit(Record(40, "sub/api"));
  EXPECT_THAT(Errors(), ElementsAre("mkdir " + (dir_ / "sub") + ": Not a directory"));
  LogItem ok = Record(40);
  h->Emit(ok);
  EXPECT_EQ(ReadFile(dir_ / "log"), Text(ok));
  EXPECT_EQ(ReadFile(dir_ / "sub"), "");
}

TEST_F(RotatedTest, FolderWhereTheFileShouldBe) {
  std::filesystem::create_directory(dir_ / "log");
  auto h = Open(1 << 20, 10);
  h->Emit(Record(40));
  EXPECT_THAT(Errors(), ElementsAre("open " + (dir_ / "log") + ": Is a directory"));
}

TEST_F(RotatedTest, WriteFailure) {
  // /dev/full can be opened but fails writes with "No space left on device", so the error comes
  // from the write and not from the open. Two errors for two records show that the second write is
  // tried afresh.
  std::filesystem::create_symlink("/dev/full", dir_ / "log");
  auto h = Open(1 << 20, 10);
  h->Emit(Record(40));
  h->Emit(Record(40));
  EXPECT_THAT(Errors(), ElementsAre("write " + (dir_ / "log") + ": No space left on device",
                                    "write " + (dir_ / "log") + ": No space left on device"));
}

TEST_F(RotatedTest, FailedCompressionKeepsTheFile) {
  const std::string rotated = dir_ / "log.20240315_143005";
  // A folder in the place of the partial archive makes compression fail after the rename has
  // succeeded, so the record must still be found uncompressed under the rotated name.
  std::filesystem::create_directory(rotated + ".gz.part");
  auto h = Open(1, 10);
  LogItem first = Record(40), second = Record(41);
  h->Emit(first);
  h->Drain();
  EXPECT_THAT(Errors(), ElementsAre("open " + rotated + ".gz.part: Is a directory"));
  EXPECT_EQ(ReadFile(rotated), Text(first));
  EXPECT_FALSE(std::filesystem::exists(rotated + ".gz"));
  // The next rotation of the log compresses it.
  std::filesystem::remove(rotated + ".gz.part");
  // Moves to the next second, so that the second file is named 143006 instead of 143005.1.
  now_ = TestTime(1);
  h->Emit(second);
  h->Drain();
  EXPECT_THAT(dir_.List(), ElementsAre("log.20240315_143005.gz", "log.20240315_143006.gz"));
  EXPECT_EQ(Gunzip(rotated + ".gz"), Text(first));
  EXPECT_EQ(Gunzip(dir_ / "log.20240315_143006.gz"), Text(second));
}

TEST_F(RotatedTest, PermissionFailureIsReportedAsOne) {
  int code = kesh_test::RunAsNobody([&] {
    bool permission = false;
    kesh::RotatedHandler::Hooks hooks;
    hooks.on_error = [&](const act::Error& err) { permission = act::IsPermission(err); };
    auto h = kesh::RotatedHandler::New(dir_.path(), 0, 0, nullptr, hooks);
    h->Emit(Record(40));
    // Ends the housekeeping thread, which may also call the sink, before `permission` is read.
    h->Close();
    return permission ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(dir_.List(), IsEmpty());
}

TEST_F(RotatedTest, AfterCloseRecordsAreWrittenButNotHousekept) {
  auto h = Open(100, 10);
  h->Close();
  h->Emit(Record(60));
  h->Emit(Record(60));
  // Returns although nothing will handle the rotation any more. The two records make 120 bytes, so
  // the file was still renamed at the split of 100 but stays uncompressed.
  h->Drain();
  EXPECT_THAT(dir_.List(), ElementsAre("log.20240315_143005"));
}

// Records of many threads into one rotating file: each one lands exactly once and whole,
// and every rotated file ends on a whole record.
TEST_F(RotatedTest, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8, kRecords = 1000;
  // Records average about 90 bytes, so 8000 of them fill more than 40 files of 16384 bytes. A
  // `keep` of 1000 stops pruning from removing records that are counted below.
  auto h = Open(16 << 10, 1000);
  // The record depends on t and i alone, so the check can rebuild its exact text from the two
  // numbers found in a file. Pads of 0 to 49 bytes vary the lengths, and the list spreads a record
  // over several lines.
  auto make = [](int t, int i) {
    LogItem item{TestTime(), "t" + std::to_string(t) + " r" + std::to_string(i), {}};
    item.Attr.emplace("pad", std::string(static_cast<std::size_t>(i % 50), 'p'));
    item.Attr.emplace("list", kesh::Lines{"a", "b"});
    return item;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        h->Emit(make(t, i));
        // Rotations at different times in different seconds.
        if (t == 0 && i % 100 == 0) now_ = TestTime(i / 100);
      }
    });
  }
  for (auto& th : threads) th.join();
  h->Drain();

  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const std::string& name : dir_.List()) {
    std::string content = name.ends_with(".gz") ? Gunzip(dir_ / name) : ReadFile(dir_ / name);
    ++files;
    while (!content.empty()) {
      int t = -1, i = -1;
      // Reading at a fixed offset works only while `content` starts at a record; a torn or
      // interleaved record fails here or in the comparison below.
      ASSERT_EQ(std::sscanf(content.c_str() + kPrefix, "t%d r%d", &t, &i), 2) << name;
      std::string want = Text(make(t, i));
      ASSERT_EQ(content.substr(0, want.size()), want) << name;
      EXPECT_TRUE(seen.emplace(t, i).second) << "twice: " << t << " " << i;
      content.erase(0, want.size());
    }
  }
  // Duplicates were caught on insertion, so the full count means that no record was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  EXPECT_GT(files, 10);
  EXPECT_THAT(Errors(), IsEmpty());
}

}  // namespace
