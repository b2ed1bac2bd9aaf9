// The pure parts of the firmware proxy: what `ver` asks the release service for, and how the
// full-version lists are read and reshaped.
#include "line/firmware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace line::api {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// A separator makes a piece even when nothing stands beside it: "M1_" is model M1 with an empty
// version text, which reads as 0.0.0, and "M1__1.2.3" is three pieces with an empty `fm`. Four
// pieces match no case, so the model stays empty instead of becoming "DEFAULT".
TEST(SplitFirmwareVersion, TheVerTable) {
  static const struct {
    const char* ver;
    const char* model;
    const char* fm;
    const char* version;
  } kCases[] = {
      {"1.2.3", "DEFAULT", "", "1.2.3"},
      {"", "DEFAULT", "", "0.0.0"},
      {"v2.10", "DEFAULT", "", "2.10.0"},
      {"M1_1.2.3", "M1", "", "1.2.3"},
      {"M1_", "M1", "", "0.0.0"},
      {"_1.2.3", "", "", "1.2.3"},
      {"M1_X_1.2.3", "M1", "X", "1.2.3"},
      {"M1_X_fw 7", "M1", "X", "7.0.0"},
      {"M1__1.2.3", "M1", "", "1.2.3"},
      {"a_b_c_d", "", "", "0.0.0"},
      {"M1_X_1.2.3_4.5.6", "", "", "0.0.0"},
      {"1.2.x.5", "DEFAULT", "", "1.2.0"},
      {"99999999999999999999", "DEFAULT", "", "9223372036854775807.0.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ver);
    FirmwareTarget t = SplitFirmwareVersion(c.ver);
    EXPECT_EQ(t.model, c.model);
    EXPECT_EQ(t.fm, c.fm);
    EXPECT_EQ(t.ver, c.version);
  }
}

TEST(ReadFullVersions, ReshapesEntriesInOrder) {
  int code = 0;
  std::string mesg;
  json data;
  // An act::Error tests true when it holds a failure, so ASSERT_FALSE here asserts success.
  ASSERT_FALSE(ReadFullVersions(R"({"code": 200, "data": [
      {"full_ver": "2.1", "artifacts": [{"type": "ap", "ver": "2.1.3"},
                                        {"type": "mcu", "ver": "1.0.9"}]},
      {"full_ver": "2.0", "artifacts": [{"type": "ap", "ver": "2.0.1"},
                                        {"type": "ap", "ver": "2.0.7"}]},
      {"full_ver": "1.0"}]})",
                                &code, &mesg, &data));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(mesg, "");
  // The second entry lists "ap" twice and keeps 2.0.7, the later one. The third has no artifacts,
  // so "full" is its only key.
  EXPECT_EQ(data, json::parse(R"([{"full": "2.1", "ap": "2.1.3", "mcu": "1.0.9"},
                                  {"full": "2.0", "ap": "2.0.7"},
                                  {"full": "1.0"}])"));

  // A refusal by the service is still a well-formed answer, so it is read without error and its
  // code and message are handed out. The outputs still hold the first answer's values, so the
  // empty array also shows that `data` is replaced, not appended to.
  const char* refused = R"j({"code": 404, "mesg": "设备不存在(未入库)", "data": null})j";
  ASSERT_FALSE(ReadFullVersions(refused, &code, &mesg, &data));
  EXPECT_EQ(code, 404);
  EXPECT_EQ(mesg, "设备不存在(未入库)");
  EXPECT_EQ(data, json::array());
}

TEST(ReadFullVersions, RefusesOtherShapes) {
  for (const char* body : {
           "",
           "[]",
           R"({"data": []})",
           R"({"code": "200"})",
           R"({"code": 200.5})",
           R"({"code": 200, "data": {}})",
           R"({"code": 200, "data": ["2.1"]})",
           R"({"code": 200, "data": [{"full_ver": 2.1}]})",
           R"({"code": 200, "data": [{"artifacts": {"type": "ap"}}]})",
           R"({"code": 200, "data": [{"artifacts": [{"type": 1, "ver": "x"}]}]})",
           R"({"code": 500, "mesg": 5})",
       }) {
    SCOPED_TRACE(body);
    int code = 0;
    std::string mesg;
    json data;
    // The prefix is the same whether the reader returns its own error, as for a `code` of 200.5,
    // or turns a caught JSON exception into one, as for the empty body.
    EXPECT_THAT(ReadFullVersions(body, &code, &mesg, &data).Text(), StartsWith("full versions: "));
  }
}

}  // namespace
}  // namespace line::api
