// Report entries, a device's progress and the flow check, and loading an uploaded report,
// without HTTP or ERP.
#include "line/reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "act/refusal.h"
#include "act/strings.h"
#include "fab/playbook.h"
#include "line/zip_testing.h"
#include "mfg/playbook.h"
#include "testing/temp_dir.h"

namespace line::reports {
namespace {

using testing::MakeZip;
using testing::ZipEntry;

// Seconds since 0001-01-01 of 2024-01-05 09:30:00 UTC.
constexpr std::int64_t kJan5 = 63840043800;

// Played documents in both formats.
std::string Current(const std::string& stat) {
  // The current format nests steps within steps and names their sort `kind`. `stat` is the one
  // part that varies, since ParseReport decides by it.
  return "ident: sn\nstat: " + stat +
         "\nsteps:\n- steps: [{kind: ask, choices: [{action: done, "
         "label: ok}]}]\n";
}
std::string Earlier(const std::string& stat) {
  // Here the step is flat and its sort is called `type`, for the entries meant for fab::Playbook.
  return "ident: sn\nstat: " + stat +
         "\nsteps:\n- {type: ask, choices: [{action: done, label: "
         "ok}]}\n";
}

TEST(ReadReportName, TimeAndStation) {
  struct Case {
    const char* name;
    bool ok;
    std::int64_t time = 0;
    const char* station = "";
  };
  // The leap day is worked out from kJan5: less 34200 seconds it is midnight of 5 January, and 55
  // days on is 29 February. Groups "0" and "6" lie just outside the mapped digits and stay as
  // written. Impossible dates still count as report names, with time 0, whereas a fault in the
  // layout refuses the name.
  const Case cases[] = {
      {"20240105_093000.1.yaml", true, kJan5, "B0"},
      {"20240105_093000.B0.yaml", true, kJan5, "B0"},
      {"20240105_093000.2.yaml", true, kJan5, "B1"},
      {"20240105_093000.3.yaml", true, kJan5, "B2"},
      {"20240105_093000.4.yaml", true, kJan5, "Z0"},
      {"20240105_093001.5.yaml", true, kJan5 + 1, "Z1"},
      {"20240105_093000.0.yaml", true, kJan5, "0"},
      {"20240105_093000.6.yaml", true, kJan5, "6"},
      {"20240105_093000.B100+Z1.yaml", true, kJan5, "B100+Z1"},
      {"20240229_000000.B0.yaml", true, kJan5 - 34200 + 55 * 86400, "B0"},
      {"20241399_250000.B0.yaml", true, 0, "B0"},  // not a date: the zero time
      {"20230229_120000.B0.yaml", true, 0, "B0"},
      {"20240105_240000.B0.yaml", true, 0, "B0"},
      {"00010101_000000.B0.yaml", true, 0, "B0"},  // the zero time itself
      {"20240105_093000.b0.yaml", false},
      {"20240105_093000..yaml", false},
      {"20240105_093000.B0.yml", false},
      {"2024010_093000.B0.yaml", false},
      {"20240105-093000.B0.yaml", false},
      {"20240105_093000.B.0.yaml", false},
      {"x/20240105_093000.B0.yaml", false},
      {"20240105_093000.B0.yaml.bak", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    ASSERT_EQ(ReadReportName(c.name, &r), c.ok);
    // A refused name promises nothing about the report, so its fields are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.time, c.time);
    EXPECT_EQ(r.station, c.station);
  }
}

TEST(MissingStations, AlternativesInOrder) {
  // Z0 is present but has time 0, so it must be listed as missing just like B3, which has no
  // record.
  const Progress done = {{"B0", {kJan5, "B0"}},
                         {"B1", {kJan5, "B1"}},
                         {"B2", {kJan5, "B2"}},
                         {"Z0", {0, "Z0"}}};  // a report of no valid date
  using List = std::vector<std::string>;
  struct Case {
    const char* stations;
    Progress progress;
    std::optional<List> want;
  };
  // With nothing done, "B0,B1||B2" first lacks {B0, B1} and then {B2}, and the second is the
  // answer. In "B9||  ||" the blank alternatives must not wipe out {B9}. The gap in "B0,,B1" is
  // looked up as a station with an empty name and reported as such.
  const Case cases[] = {
      {"B0,B1||B2", {{"B0", {kJan5, "B0"}}, {"B2", {kJan5, "B2"}}}, List{}},
      {"B0,B1||B2", {}, List{"B2"}},  // the last alternative's, not the first's
      {"B1,B0", {}, List{"B0", "B1"}},
      {"B3,B1,Z0", done, List{"B3", "Z0"}},
      {"B0, B1", done, List{" B1"}},  // names are not trimmed
      {"  B0,B1  ", done, List{}},    // alternatives are
      {"B0,B1||", done, List{}},
      {"||", done, std::nullopt},
      {" \t || ", done, std::nullopt},
      {"", done, std::nullopt},
      {"B9||  ||", done, List{"B9"}},
      {"B0,,B1", done, List{""}},
      {"B1,B0||B3,B2", {}, List{"B2", "B3"}},
      {"b0", done, List{"b0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stations);
    // Compared as optionals, so "nothing missing" (an empty list) and "nothing asked for" (no
    // list) cannot pass for each other.
    EXPECT_EQ(MissingStations(c.stations, c.progress), c.want);
  }
}

class ArchiveTest : public ::testing::Test {
 protected:
  // The progress read from an archive of `entries`.
  act::Error Read(const std::vector<ZipEntry>& entries, Progress* out) {
    const std::string path = tmp_ / "rpt.zip";
    // The stream is a temporary, closed at the end of this statement; the bytes are therefore in
    // the file before it is opened for reading below.
    std::ofstream(path, std::ios::binary) << MakeZip(entries);
    act::Fd fd(open(path.c_str(), O_RDONLY));
    return ReadProgress(fd.get(), out);
  }
  testing_util::TempDir tmp_{"reports"};
};

// B1 comes twice with the later time first, so 10:00 must survive the 09:30 entry that follows it:
// kJan5 + 1800. The group "1" is filed under B0. B2 and Z0 are not "done", and the entry under
// sub/ has no report name. Z1 has an impossible date but is finished, so it is kept with time 0.
TEST_F(ArchiveTest, ProgressKeepsTheLatestFinishedReportOfEachStation) {
  Progress p;
  ASSERT_FALSE(Read({{.name = "20240105_093000.1.yaml", .data = Current("done")},
                     {.name = "20240105_100000.B1.yaml", .data = Earlier("done")},
                     {.name = "20240105_093000.2.yaml", .data = Current("done")},  // earlier
                     {.name = "20240105_110000.B2.yaml", .data = Current("wip")},
                     {.name = "20240105_110000.Z0.yaml", .data = Earlier("abort")},
                     {.name = "20241399_250000.Z1.yaml", .data = Current("done")},
                     {.name = "sub/20240105_093000.B9.yaml", .data = Current("done")},
                     {.name = "readme.txt", .data = "not a report"}},
                    &p));
  std::map<std::string, std::int64_t> got;
  for (const auto& [station, r] : p) got[station] = r.time;
  EXPECT_EQ(got,
            (std::map<std::string, std::int64_t>{{"B0", kJan5}, {"B1", kJan5 + 1800}, {"Z1", 0}}));
  // Z1 is on record but its time 0 does not count, so the first alternative fails; the second
  // lacks B2, whose report is unfinished.
  EXPECT_EQ(MissingStations("B0,B1,Z1||B2", p), std::vector<std::string>{"B2"});
}

// One unreadable entry fails the whole reading, even after a good one.
TEST_F(ArchiveTest, AnEntryOfNeitherFormatFailsWithTheEarlierFormatsError) {
  const std::string bad = "steps: [\n";
  fab::Playbook earlier;
  // The expected text is taken from the earlier loader itself, so the test does not depend on its
  // wording.
  const act::Error want = earlier.Load(bad);
  ASSERT_TRUE(want);
  Progress p;
  const act::Error err = Read({{.name = "20240105_093000.B0.yaml", .data = Current("done")},
                               {.name = "20240105_093000.B1.yaml", .data = bad}},
                              &p);
  EXPECT_EQ(err.Text(), want.Text());

  // Not a zip at all.
  std::ofstream(tmp_ / "text", std::ios::binary) << "404 page not found";
  act::Fd fd(open((tmp_ / "text").c_str(), O_RDONLY));
  EXPECT_TRUE(ReadProgress(fd.get(), &p));
}

class LoadPlayBookTest : public ArchiveTest {
 protected:
  void SetUp() override {
    // Just the upload folder is made here; the folder for extraction is left for LoadPlayBook to
    // create.
    std::filesystem::create_directories(folders_.uploads);
    // The playbook is "abort" on purpose: unlike the progress, loading an upload does not ask for
    // a finished run. The folder entry and the file in it leave something nested to be removed
    // afterwards.
    Upload("r1.zip", MakeZip({{.name = "20231221_114835.B0.yaml", .data = Current("abort")},
                              {.name = "logs/", .data = "", .type = AE_IFDIR, .perm = 0755},
                              {.name = "logs/run.txt", .data = "ok"}}));
  }
  void Upload(const std::string& name, const std::string& bytes) {
    std::ofstream(folders_.uploads + "/" + name, std::ios::binary) << bytes;
  }
  // Built from `tmp_`, which is ready by then because base class members are initialized first.
  ReportFolders folders_{.reports = tmp_ / "report", .uploads = tmp_ / "upload", .limits = {}};
};

TEST_F(LoadPlayBookTest, LoadsTheNamedPlaybookAndLeavesNothingBehind) {
  struct Case {
    std::string archive;
    std::string pbname;
    std::string error;  // "" for success
    std::optional<act::Refusal::Kind> refusal = std::nullopt;
  };
  // `error` is a part of the expected text. ".yaml" is appended to the name given, so a name that
  // already has it looks for ".yaml.yaml". "logs/../…" would lead to an existing file and is still
  // refused, for its slash.
  const Case cases[] = {
      {"r1.zip", "20231221_114835.B0", ""},
      {"r1.zip", "20231221_114835.B0.yaml", "20231221_114835.B0.yaml.yaml"},
      {"../upload/r1.zip", "20231221_114835.B0", "不能包含目录", act::Refusal::Kind::kInvalid},
      {"r1.zip", "logs/../20231221_114835.B0", "不能包含目录", act::Refusal::Kind::kInvalid},
      {"..", "x", "不能包含目录", act::Refusal::Kind::kInvalid},
      {"gone.zip", "x", "文件'gone.zip'不存在", act::Refusal::Kind::kNotFound},
      {"bomb.zip", "x", "解压后超过", act::Refusal::Kind::kInvalid},
  };
  // 2 << 20 is 2 MiB of blanks against the limit of 1 MiB set below. That limit holds for the
  // other rows too, whose files are far smaller.
  Upload("bomb.zip", MakeZip({{.name = "x.yaml", .data = std::string(2 << 20, ' ')}}));
  folders_.limits.bytes = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.pbname);
    mfg::Playbook pb;
    ::testing::internal::CaptureStdout();
    const act::Error err = LoadPlayBook(folders_, c.archive, c.pbname, &pb);
    ::testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(pb.stat, "abort");
      EXPECT_EQ(pb.ident, "sn");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      if (c.refusal) {
        EXPECT_TRUE(act::IsRefusal(err, *c.refusal)) << err.Text();
      }
    }
    // Names are refused before the folder is made, so it may not exist yet, and is_empty would
    // throw on a missing path.
    if (std::filesystem::exists(folders_.reports)) {
      EXPECT_TRUE(std::filesystem::is_empty(folders_.reports));
    }
  }
}

// Four threads load the same archive ten times each. With a shared folder, one load's clean-up
// could delete the playbook another is about to open.
TEST_F(LoadPlayBookTest, UploadsOfOneNameEachExtractIntoTheirOwnFolder) {
  std::vector<std::thread> threads;
  // Atomic because the threads count into it together; the checks wait until they are done.
  std::atomic<int> failed{0};
  ::testing::internal::CaptureStdout();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        mfg::Playbook pb;
        // A returned error converts to true, so this counts failed loads.
        if (LoadPlayBook(folders_, "r1.zip", "20231221_114835.B0", &pb)) ++failed;
      }
    });
  }
  // The threads use `folders_` and `failed` by reference, and the folder is sure to be empty just
  // when the last of them has finished its clean-up.
  for (std::thread& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(std::filesystem::is_empty(folders_.reports));
}

}  // namespace
}  // namespace line::reports
