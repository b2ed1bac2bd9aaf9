/*
 * Checks the text helpers with tables of raw byte strings, ReadFile against real files in a
 * temporary directory, and Fd by asking the system whether a descriptor is still open.
 */
#include "act/strings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testing/temp_dir.h"

namespace act {
namespace {

TEST(Strings, TrimAndLower) {
  static constexpr struct {
    std::string_view in, trimmed, left;
  } kTrims[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b \n", "a b", "a b \n"},
      {"x", "x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII space
  };
  for (const auto& c : kTrims) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in), c.trimmed);
    EXPECT_EQ(TrimLeft(c.in), c.left);
  }
  EXPECT_EQ(AsciiLower("Hello, WORLD-09 \xc3\x84"), "hello, world-09 \xc3\x84");

  // The last row loses its blank first; the scan back then stops at four continuation bytes, which
  // do not decode, so they stay.
  static constexpr struct {
    std::string_view in, trimmed;
  } kUnicode[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0x y\xe3\x80\x80", "x y"},                  // U+0085, U+00A0, U+3000
      {"\xe2\x80\x8a\xe2\x80\xa8x\xe1\x9a\x80", "x"},              // U+200A, U+2028, U+1680
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no space
      {"\xa0x\xc2", "\xa0x\xc2"},                                  // not UTF-8: kept
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},
  };
  for (const auto& c : kUnicode) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
  }
  // Upper-case digits come back in lower case: 'A' has the value 10, and kHexDigits[10] is 'a'.
  for (char c : std::string_view("0123456789abcdefABCDEF")) {
    EXPECT_EQ(kHexDigits[HexDigitValue(c)], AsciiLower(c)) << c;
  }
  // Mostly the neighbours of the digit ranges, such as '/' before '0' and ':' after '9'. The
  // explicit length 9 carries the view past the embedded NUL.
  for (char c : std::string_view("gG/:@`\0 \xff", 9)) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

using ReadFileTest = testing_util::TempDirTest;

TEST_F(ReadFileTest, ContentAndErrors) {
  // Larger than one read, with NUL bytes.
  std::string content(200000, 'x');
  content[7] = '\0';
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir_ / "f", std::ios::binary) << content;
  std::string out = "old";
  ASSERT_FALSE(ReadFile(dir_ / "f", &out));
  EXPECT_EQ(out, content);
  std::ofstream(dir_ / "empty", std::ios::binary).flush();
  ASSERT_FALSE(ReadFile(dir_ / "empty", &out));
  EXPECT_EQ(out, "");

  // ReadFile assigns its output only after the whole file was read, so a failure must leave this
  // text alone.
  out = "kept";
  Error err = ReadFile(dir_ / "missing", &out);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Text(), "open " + (dir_ / "missing") + ": No such file or directory");
  EXPECT_EQ(out, "kept");
  // A directory can be opened read-only but not read, which reaches the "read" error instead of
  // the "open" one.
  err = ReadFile(dir_.path(), &out);
  EXPECT_FALSE(IsNotExist(err));
  EXPECT_EQ(err.Text(), "read " + dir_.path() + ": Is a directory");
}

// Only EBADF means the descriptor is closed; any other failure counts as open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Strings, FdOwnsItsDescriptor) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  // Of the three objects only `c` still held the descriptor, so it was closed exactly once.
  EXPECT_FALSE(IsOpen(raw)) << "closed when its owner went";

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd d(raw);
  EXPECT_EQ(d.Release(), raw);
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(IsOpen(raw)) << "released, not closed";
  // After Release `d` holds nothing, so this closes nothing and takes the descriptor back.
  d.Reset(raw);
  EXPECT_EQ(d.Close(), 0);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(d.Close(), 0) << "nothing held";
}

}  // namespace
}  // namespace act
