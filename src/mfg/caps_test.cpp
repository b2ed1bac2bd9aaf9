/*
 * Exercises the capability set through its public interface: table order, text form, comparison,
 * merging and errors. The expected numbers follow from the bit layout, where capability n adds 2
 * to the power n-1 to the first word. Raised errors are compared as text through act::RaisedText,
 * while Decode returns its error.
 */
#include "mfg/caps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "act/test_util.h"

namespace mfg {
namespace {

using ::testing::ElementsAre;

TEST(Capability, TableHasThirteenNamesInOrder) {
  const auto& names = CapabilityNames();
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names.front(), "扫码枪");
  EXPECT_EQ(names[1], "蓝牙");
  EXPECT_EQ(names[9], "20W衰减器");
  EXPECT_EQ(names.back(), "组网子结点");
}

TEST(Capability, SetsAndTheirText) {
  // Numbers 1 and 2 have the bit values 1 and 2, which add up to 3.
  Capability both{"扫码枪", "蓝牙"};
  EXPECT_EQ(both.Encode(), "3");
  EXPECT_EQ(both.String(), "扫码枪,蓝牙");
  EXPECT_THAT(both.Info(), ElementsAre(CapInfo{1, "扫码枪"}, CapInfo{2, "蓝牙"}));
  EXPECT_EQ(ToJson(both.Info()[1]).dump(), R"({"id":2,"name":"蓝牙"})");

  for (const char* text : {"3", " 3, ", ",3,,"}) {
    SCOPED_TRACE(text);
    Capability read;
    ASSERT_FALSE(read.Decode(text));
    EXPECT_EQ(read, both);
  }

  // Numbers and names name the same capabilities; order does not matter.
  Capability by_number{2, 1};
  EXPECT_EQ(by_number, both);
  EXPECT_EQ(Capability{}.Encode(), "");

  Capability bluetooth{"蓝牙"};
  std::vector<std::string> missing;
  EXPECT_TRUE(both.Covers(bluetooth, &missing));
  EXPECT_TRUE(missing.empty());
  // Each Covers call clears `missing` first, so one vector serves them all.
  EXPECT_FALSE(bluetooth.Covers(Capability{"扫码枪"}, &missing));
  EXPECT_THAT(missing, ElementsAre("扫码枪"));
  // Asked for as 13, 1, 5 but reported in table order.
  EXPECT_FALSE(Capability{}.Covers(Capability{13, 1, 5}, &missing));
  EXPECT_THAT(missing, ElementsAre("扫码枪", "频谱仪", "组网子结点"));

  Capability merged{"ERX"};
  merged.Merge(both);
  // ERX is number 3 with bit value 4, and 4 | 3 = 7.
  EXPECT_EQ(merged.Encode(), "7");
  // Set replaces the whole set.
  merged.Set({"组网子结点"});
  // Number 13 is bit 12, and 2 to the power 12 is 4096.
  EXPECT_EQ(merged.Encode(), "4096");
  EXPECT_TRUE(merged.Has(13));
  EXPECT_FALSE(merged.Has("扫码枪"));
}

TEST(Capability, WordsBeyondTheFirstRoundTrip) {
  Capability wide;
  // The second word has all 64 bits set, the largest value a piece can hold.
  ASSERT_FALSE(wide.Decode("0, 18446744073709551615"));
  EXPECT_EQ(wide.Encode(), "0,18446744073709551615");
  EXPECT_TRUE(wide.Values().empty());  // bits outside the table name nothing
  Capability small{"蓝牙"};
  // The one-word set grows to two: 2 | 0 stays 2, and the second word is taken over.
  small.Merge(wide);
  EXPECT_EQ(small.Encode(), "2,18446744073709551615");
}

TEST(Capability, Errors) {
  Capability set{"蓝牙"};
  // The 3 before the bad piece reads well, so this also covers a read that fails halfway.
  EXPECT_EQ(set.Decode("3,x").Text(), R"(strconv.ParseUint: parsing "x": invalid syntax)");
  EXPECT_EQ(set.Decode("-1").Text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(set.Decode("18446744073709551616").Text(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(set.Encode(), "2");  // unchanged by the failed reads

  EXPECT_EQ(act::RaisedText([] { Capability{}.Has(99); }), "capability: '99'未定义");
  EXPECT_EQ(act::RaisedText([] { Capability{}.Add(0); }), "capability: '0'未定义");
  EXPECT_EQ(act::RaisedText([] { Capability{}.Add("无此设备"); }), "capability: '无此设备'未定义");
  EXPECT_EQ(act::RaisedText([] { Capability{}.Add(1.5); }),
            "capability: expect string or int, given float64");
  EXPECT_EQ(act::RaisedText([] { Capability{}.Has(true); }),
            "capability: expect string or int, given bool");
  // A known name that is not in the set is no error, just false.
  EXPECT_FALSE(Capability{}.Has("蓝牙"));
}

}  // namespace
}  // namespace mfg
