// Extraction of uploaded report archives: what lands where, and the archives a hostile or
// broken jig could send.
#include "line/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "act/refusal.h"
#include "line/zip_testing.h"
#include "testing/temp_dir.h"

namespace line {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;
using testing::ZipEntry;

// A file that can't be opened reads as "", so comparing with non-empty text also proves that the
// file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the data is on file before the
// next call reads it.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Uses lstat, so for a link it would give the link's own bits and not those of its target.
unsigned Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(UnZip, WritesEntriesInOrderWithTheirPermissions) {
  testing_util::TempDir tmp("unzip");
  Spit(tmp / "in.zip", MakeZip({{.name = "sub/", .data = "", .type = AE_IFDIR, .perm = 0750},
                                {.name = "sub/a.txt", .data = "hello", .perm = 0600},
                                {.name = "top.yaml", .data = "stat: done\n"},
                                {.name = "link", .data = "sub/a.txt", .type = AE_IFLNK}}));
  ::testing::internal::CaptureStdout();
  // Neither "out" nor "out/deep" exists yet, so this also covers making the missing parents.
  ASSERT_FALSE(UnZip(tmp / "out/deep", tmp / "in.zip", {}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string out = tmp / "out/deep";
  EXPECT_EQ(Slurp(out + "/sub/a.txt"), "hello");
  EXPECT_EQ(Slurp(out + "/top.yaml"), "stat: done\n");
  EXPECT_EQ(fs::read_symlink(out + "/link"), "sub/a.txt");
  // The usual umask 022 shares no bit with 0750 or 0600, so both modes come through unchanged.
  EXPECT_EQ(Perm(out + "/sub"), 0750u & ~0022u);
  EXPECT_EQ(Perm(out + "/sub/a.txt"), 0600u);
  // Only the two files are reported, not the folder or the link. The counts are bytes: "hello" has
  // 5, and "stat: done" with its line break has 11.
  EXPECT_EQ(printed, "成功解压 " + out + "/sub/a.txt ，共写入了 5 个字符的数据\n成功解压 " + out +
                         "/top.yaml ，共写入了 11 个字符的数据\n");
}

TEST(UnZip, RefusesWhatWouldLeaveTheFolderOrExceedItsBounds) {
  struct Case {
    std::string name;
    std::string archive;
    UnzipLimits limits;
    std::string error;  // the error's text contains this
    // False marks an ordinary I/O failure, which must not be reported as an invalid archive. It is
    // ignored when no error is expected.
    bool refusal = true;
    std::string kept = {};  // a file of the folder that must keep its content "old"
  };
  // Low enough for tiny archives to pass: the single file of 5000 bytes breaks the byte limit, and
  // the fourth one-byte file breaks the entry limit.
  const UnzipLimits small{.bytes = 1000, .entries = 3};
  // In "link pointing out" the link itself is refused, so the error names 'ln' and the second
  // entry is not reached. In "file written through an earlier link" the link to "d" stays inside
  // and is accepted, and it is the path 'ln/x' that is refused. An empty error text means that the
  // extraction must succeed.
  const Case cases[] = {
      {"dot-dot name", MakeZip({{.name = "../escaped", .data = "x"}}), {}, "指向解压目录之外"},
      {"dot-dot inside a name",
       MakeZip({{.name = "a/../../escaped", .data = "x"}}),
       {},
       "指向解压目录之外"},
      {"absolute name",
       MakeZip({{.name = "/tmp/escaped-abs", .data = "x"}}),
       {},
       "指向解压目录之外"},
      {"link pointing out",
       MakeZip(
           {{.name = "ln", .data = "../", .type = AE_IFLNK}, {.name = "ln/escaped", .data = "x"}}),
       {},
       "'ln'指向解压目录之外"},
      {"absolute link",
       MakeZip({{.name = "ln", .data = "/etc", .type = AE_IFLNK}}),
       {},
       "指向解压目录之外"},
      {"file written through an earlier link",
       MakeZip({{.name = "d/", .data = "", .type = AE_IFDIR, .perm = 0755},
                {.name = "ln", .data = "d", .type = AE_IFLNK},
                {.name = "ln/x", .data = "x"}}),
       {},
       "'ln/x'指向解压目录之外"},
      {"bomb", MakeZip({{.name = "zeros", .data = std::string(5000, '\0')}}), small,
       "解压后超过1000字节"},
      {"too many entries",
       MakeZip({{.name = "a", .data = "1"},
                {.name = "b", .data = "2"},
                {.name = "c", .data = "3"},
                {.name = "d", .data = "4"}}),
       small, "的条目超过3个"},
      {"not a zip", "this is plain text, not an archive", {}, "不是有效的zip文件"},
      {"cut-off zip",
       MakeZip({{.name = "a", .data = std::string(4000, 'a')}}).substr(0, 60),
       {},
       "不是有效的zip文件"},
      {"existing file kept", MakeZip({{.name = "keep", .data = "new"}}), {}, "", true, "keep"},
      {"file whose folder never came",
       MakeZip({{.name = "none/a", .data = "x"}}),
       {},
       "open ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir tmp("unzip");
    Spit(tmp / "in.zip", c.archive);
    const std::string out = tmp / "out";
    // Made beforehand so that a file to keep can be placed in it, and so that the listing below is
    // the same for cases that fail early.
    fs::create_directory(out);
    if (!c.kept.empty()) Spit(out + "/" + c.kept, "old");
    ::testing::internal::CaptureStdout();
    const act::Error err = UnZip(out, tmp / "in.zip", c.limits);
    ::testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      // Compared with the expected flag, not just required to be true, so the I/O case fails if
      // its error turns into a refusal.
      EXPECT_EQ(act::IsRefusal(err, act::Refusal::Kind::kInvalid), c.refusal) << err.Text();
    }
    if (!c.kept.empty()) {
      EXPECT_EQ(Slurp(out + "/" + c.kept), "old");
    }
    // Nothing beside the extraction folder, and nothing written through a link.
    EXPECT_EQ(tmp.List(), (std::vector<std::string>{"in.zip", "out"}));
    // This path lies outside the temporary folder, where the listing above couldn't show it.
    EXPECT_FALSE(fs::exists("/tmp/escaped-abs"));
    // The link "ln" leads to "d", so writing "ln/x" through it would have created this file.
    EXPECT_FALSE(fs::exists(out + "/d/x"));
  }
}

TEST(UnZip, MissingArchiveIsNotFound) {
  testing_util::TempDir tmp("unzip");
  const act::Error err = UnZip(tmp / "out", tmp / "gone.zip", {});
  EXPECT_TRUE(act::IsRefusal(err, act::Refusal::Kind::kNotFound)) << err.Text();
  // The text carries only the file name, not the temporary folder it was looked for in.
  EXPECT_EQ(err.Text(), "文件'gone.zip'不存在");
}

}  // namespace
}  // namespace line
