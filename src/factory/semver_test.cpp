/*
 * Runs ParseVersion over a table of texts and compares the three numbers one by one, so a failure
 * names the part that differs.
 */
#include "factory/semver.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace factory {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Case {
  const char* text;
  Version want;
};

// The last row sits on the edge: 9223372036854775807 still fits 64 bits and reads exactly, while
// one more is clamped to the same value.
constexpr Case kCases[] = {
    {"v1.2.3-rc4", {1, 2, 3}},
    {"fw 10.4", {10, 4, 0}},
    {"7", {7, 0, 0}},
    {"none", {0, 0, 0}},
    {"", {0, 0, 0}},
    {"1.2.x.5", {1, 2, 0}},
    {"1.2.3.4", {1, 2, 3}},
    {"1..2", {1, 0, 0}},
    {".5", {5, 0, 0}},
    {"007.08", {7, 8, 0}},
    {"M1_1.2.3", {1, 0, 0}},
    {"v 1 . 2", {1, 0, 0}},
    {"\u0661.\u0662", {0, 0, 0}},  // only ASCII digits count
    {"99999999999999999999.1.2", {kMax, 1, 2}},
    {"1.99999999999999999999", {1, kMax, 0}},
    {"9223372036854775807.9223372036854775808", {kMax, kMax, 0}},
};

TEST(ParseVersion, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const Version v = ParseVersion(c.text);
    EXPECT_EQ(v.major, c.want.major);
    EXPECT_EQ(v.minor, c.want.minor);
    EXPECT_EQ(v.patch, c.want.patch);
  }
}

}  // namespace
}  // namespace factory
