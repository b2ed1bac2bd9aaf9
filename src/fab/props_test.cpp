/*
 * Tests how fab errors print and carry their class, how property pages combine into one name
 * table, and how raw property bytes decode to text. The table test compares the whole map, so an
 * added or renamed property fails until the expected map is changed too.
 */
#include "fab/props.h"

#include <gtest/gtest.h>

#include "fab/client.h"

namespace fab {
namespace {

TEST(FabError, Texts) {
  struct Case {
    act::Error err;
    const char* cls;
    const char* text;
  };
  const Case cases[] = {
      {NakError(""), "NAK", "NAK unknown command"},
      {NakError("x"), "NAK", "NAK x"},
      {NetError(" "), "NET", "NET network error"},
      {ErrError("\t"), "ERR", "ERR command execution failed"},
      {ExpError("   "), "EXP", "EXP command execution timeout"},
      {IntError(""), "INT", "INT internal error"},
      {ErrError("  exit 3\n"), "ERR", "ERR exit 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // ASSERT ends the test on a null result, because the next line dereferences the same pointer.
    ASSERT_NE(c.err.As<Error>(), nullptr);
    EXPECT_EQ(c.err.As<Error>()->Class(), c.cls);
  }
}

TEST(FabProps, Table) {
  const auto& t = PropTableOrThrow();
  // The second number is hexadecimal: cpuid at 3 1c is page 3, number 28 in the decoder cases.
  const std::map<std::string, std::string> want = {
      {"device_sn", "1 1"},     {"device_model", "1 2"}, {"device_type", "1 3"},
      {"device_hwver", "1 4"},  {"board_sn", "1 5"},     {"board_model", "1 6"},
      {"mcu_fwver", "3 1"},     {"mcu_hwver", "3 18"},   {"module_sn", "3 19"},
      {"module_model", "3 1a"}, {"cpuid", "3 1c"},       {"ap_fwver", "4 1"}};
  EXPECT_EQ(t, want);
}

TEST(FabProps, NameGivenTwiceFailsTheBuild) {
  std::vector<PropPage> pages = PropPages();
  // This page yields one name, at number 7, and that name is already taken on page 3.
  pages.push_back(PropPage{6, [](int n) { return n == 7 ? std::string("cpuid") : std::string(); },
                           [](int, std::string_view) { return std::string(); }});
  std::map<std::string, std::string> t;
  act::Error e = BuildPropTable(pages, &t);
  EXPECT_EQ(e.Text(), "INT prop already defined: cpuid");
  ASSERT_NE(e.As<Error>(), nullptr);
  EXPECT_EQ(e.As<Error>()->Class(), "INT");
}

TEST(FabProps, Decoders) {
  using namespace std::string_literals;
  struct Case {
    int page, number;
    std::string raw;
    const char* want;
  };
  // The s suffix keeps embedded zero bytes; as a plain C string the first raw value would be
  // empty.
  const Case cases[] = {
      {1, 1, "\0 KVS2TMD05-23A1-00001\t\0\0"s, "KVS2TMD05-23A1-00001"},
      {1, 3, "\x0a\x20"s, "0a"},
      {1, 3, ""s, ""},
      {3, 1, " v1.2.3\0"s, "1.2.3"},
      {4, 1, "10.4"s, "10.4.0"},
      {3, 28, "\x00\xab\x20"s, "00ab20"},
      {3, 25, "M1  "s, "M1"},
      {2, 1, "x"s, ""},
      {9, 1, "x"s, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeProp(c.page, c.number, c.raw), c.want) << c.page << " " << c.number;
  }
}

}  // namespace
}  // namespace fab
