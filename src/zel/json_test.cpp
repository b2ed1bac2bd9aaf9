/*
 * Compares the exact text MarshalJson gives for one value per formatting rule, both compact and
 * indented.
 */
#include "zel/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zel {
namespace {

TEST(MarshalJson, MatchesWhatPeersRead) {
  using nlohmann::json;
  struct {
    const char* name;
    json value;
    int indent;
    const char* want;
  } const cases[] = {
      {"keys in byte order", json{{"b", 1}, {"a", 2}, {"B", 3}}, 0, R"({"B":3,"a":2,"b":1})"},
      {"html-safe", json("<b>&</b>"), 0, R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line separators", json("a\u2028b"), 0, R"("a\u2028b")"},
      {"controls", json(std::string("\x01\n\t\"\\", 5)), 0, R"("\u0001\n\t\"\\")"},
      {"invalid utf-8", json(std::string("a\xff" "b")), 0, "\"a\xef\xbf\xbd" "b\""},
      {"integral float", json(404.0), 0, "404"},
      {"fraction", json(0.1), 0, "0.1"},
      {"small", json(1e-7), 0, "1e-7"},
      {"large", json(1e21), 0, "1e+21"},
      {"bytes as base64", json::binary({1, 2}), 0, R"("AQI=")"},
      {"empty containers", json{{"a", json::array()}, {"o", json::object()}}, 4,
       "{\n    \"a\": [],\n    \"o\": {}\n}"},
      {"indented", json{{"code", 200}, {"data", {{"a", 1}}}}, 4,
       "{\n    \"code\": 200,\n    \"data\": {\n        \"a\": 1\n    }\n}"},
      {"array indented", json::array({1, "x"}), 2, "[\n  1,\n  \"x\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalJson(c.value, c.indent), c.want);
  }
}

}  // namespace
}  // namespace zel
