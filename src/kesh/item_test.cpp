/*
 * Checks the text of log records, the hex dump and the write loop's error report. Record texts are
 * compared whole against literals under a fixed time and zone, while the dump is compared with the
 * output of the hexdump tool. Tests that change the zone format their record on a fresh thread and
 * join it before reading the result.
 */
#include "kesh/item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "kesh/test_util.h"
#include "testing/shell.h"

namespace {

using kesh::Lines;
using kesh::LogItem;

class ItemTest : public testing::Test {
 protected:
  void SetUp() override { kesh_test::UseTestZone(); }

  static std::string Text(const LogItem& item) {
    std::string out;
    item.AppendTo(&out);
    return out;
  }
};

// Byte order puts "B" before "a", as capitals have lower codes. The callstack goes last although
// its name would sort between "b" and later letters.
TEST_F(ItemTest, TextFormat) {
  const struct {
    const char* name;
    std::string mesg;
    kesh::Attrs attrs;
    std::string want;
  } kCases[] = {
      {"message only", "started", {}, "- 20240315_143005.123+0800: started\n"},
      {"message of several lines",
       "a\r\nb",
       {},
       "- 20240315_143005.123+0800: |\n"
       "  a\n"
       "  b\n"},
      {"message cleaned", "x\ty\n", {}, "- 20240315_143005.123+0800: x y\n"},
      {"attributes in byte order, callstack last",
       "m",
       {{"callstack", Lines{"(a.cpp:1) f()", "(b.cpp:2) main"}},
        {"b", std::string("2")},
        {"B", std::string("upper")},
        {"a", Lines{"x", "y"}}},
       "- 20240315_143005.123+0800: m\n"
       "  B: upper\n"
       "  a: |\n"
       "    x\n"
       "    y\n"
       "  b: 2\n"
       "  callstack:\n"
       "  - (a.cpp:1) f()\n"
       "  - (b.cpp:2) main\n"},
      {"byte string as hex dump",
       "m",
       {{"raw", act::Bytes{'O', 'k', 0x00, 0xff, 'x', 'y', 'z', '!', '1'}}},
       "- 20240315_143005.123+0800: m\n"
       "  raw: |\n"
       "    00000000  4f 6b 00 ff 78 79 7a 21  31                       |Ok..xyz!1|\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogItem item{kesh_test::TestTime(), c.mesg, c.attrs};
    EXPECT_EQ(Text(item), c.want);
  }
}

// TZ strings count hours west of Greenwich, so their sign is the reverse of the written offset:
// "NST+3:30" turns 06:30:05 UTC into 03:00:05-0330.
TEST_F(ItemTest, ZoneOffsets) {
  const struct {
    const char* tz;
    const char* want;
  } kCases[] = {
      {"UTC0", "- 20240315_063005.123Z: m\n"},
      {"NST+3:30", "- 20240315_030005.123-0330: m\n"},
      {"CST-8", "- 20240315_143005.123+0800: m\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    // Local times are cached per thread and second; a new thread sees the new zone.
    LogItem item{kesh_test::TestTime(), "m", {}};
    std::string got;
    std::thread([&] { got = Text(item); }).join();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ItemTest, TimeBeforeTheEpochRoundsDown) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // Rounding toward zero would give second 0 with -1 milliseconds; rounding down gives the second
  // before the epoch and 999.
  LogItem item{std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)), "m", {}};
  std::string got;
  std::thread([&] { got = Text(item); }).join();
  EXPECT_EQ(got, "- 19691231_235959.999Z: m\n");
}

// The dump matches the canonical one of an independent tool, line for line.
TEST(HexDumpTest, MatchesHexdump) {
  kesh_test::TempDir dir;
  // The sizes surround the extra gap after 8 bytes and the line end at 16; 40 ends on a
  // half-filled third line.
  for (std::size_t size : {1, 7, 8, 9, 15, 16, 17, 40}) {
    SCOPED_TRACE(size);
    act::Bytes bytes;
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37 + 5));
    kesh_test::WriteFile(dir / "in", std::string(bytes.begin(), bytes.end()));
    // With -v, repeated lines are printed in full instead of being folded into "*".
    testing_util::ShellRun r = testing_util::Shell("hexdump -v -C " + (dir / "in"));
    ASSERT_EQ(r.code, 0);
    // hexdump ends with a line holding only the final offset.
    std::string out = r.out.substr(0, r.out.rfind('\n', r.out.size() - 2) + 1);
    std::string got;
    for (const std::string& line : kesh::HexDump(bytes)) got += line + "\n";
    EXPECT_EQ(got, out);
  }
  EXPECT_TRUE(kesh::HexDump({}).empty());
}

TEST(WriteAllTest, ReportsTheFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // By default, writing to a pipe without a reader kills the process; ignoring the signal turns it
  // into an EPIPE error.
  signal(SIGPIPE, SIG_IGN);
  act::Error err = kesh::WriteAll(fds[1], "x", "write pipe");
  close(fds[1]);
  EXPECT_EQ(err.Text(), "write pipe: Broken pipe");
}

}  // namespace
