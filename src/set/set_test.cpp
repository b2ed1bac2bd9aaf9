/*
 * Checks the set operations on small hand-written cases, then the JSON reading and writing built
 * on them. Text sets exercise the list form, byte sets the Base64 form, and int sets the integer
 * range checks. Since the order of members is not fixed, results are compared sorted, as whole
 * sets, or against both possible orders. The read tests start from a set that already has a
 * member, which tells replacing from merging and shows that a failed read changes nothing.
 */
#include "set/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "set/set_json.h"

namespace set {
namespace {

using Texts = Set<std::string>;
using Bytes = Set<std::uint8_t>;
using nlohmann::json;

// Sorts a list of the members so it can be compared with a plain vector; expected lists must
// therefore be in ascending order and free of duplicates.
template <class T>
std::vector<T> Sorted(const Set<T>& s) {
  std::vector<T> v = s.Slice();
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Set, AddDelHasLen) {
  Texts s;
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_FALSE(s.Has("a"));
  EXPECT_TRUE(s.Slice().empty());
  EXPECT_EQ(s.String(), "");
  s.Del("a");  // absent: no effect
  // The repeated "a" counts once, so four arguments give a length of 3.
  s.Add("a", "b", "a", std::string("c"));
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.Has("b"));
  s.Del("b", "zz");
  EXPECT_EQ(Sorted(s), (std::vector<std::string>{"a", "c"}));
  s.Merge(Texts{"c", "d"});
  EXPECT_EQ(Sorted(s), (std::vector<std::string>{"a", "c", "d"}));
}

// Two inputs and the expected results of And, Sub and Diff. For {a, b} and {b, c} these are {b},
// {a} and {a, c}: Diff keeps what is in exactly one of the two.
struct AlgebraCase {
  std::vector<std::string> a, b, both, only_a, either;
};

TEST(Set, Algebra) {
  const AlgebraCase cases[] = {
      {{"a", "b"}, {"b", "c"}, {"b"}, {"a"}, {"a", "c"}},
      {{"a", "b", "c", "d"}, {"b"}, {"b"}, {"a", "c", "d"}, {"a", "c", "d"}},
      {{"b"}, {"a", "b", "c", "d"}, {"b"}, {}, {"a", "c", "d"}},
      {{}, {"x"}, {}, {}, {"x"}},
      {{"x"}, {}, {}, {"x"}, {"x"}},
      {{"x", "y"}, {"x", "y"}, {"x", "y"}, {}, {}},
  };
  for (const AlgebraCase& c : cases) {
    Texts a, b;
    for (const auto& v : c.a) a.Add(v);
    for (const auto& v : c.b) b.Add(v);
    SCOPED_TRACE(a.String() + " vs " + b.String());
    EXPECT_EQ(Sorted(a.And(b)), c.both);
    EXPECT_EQ(Sorted(a.Sub(b)), c.only_a);
    EXPECT_EQ(Sorted(a.Diff(b)), c.either);
    // Diff and And must not depend on operand order; Sub does, so it has no such check.
    EXPECT_EQ(a.Diff(b), b.Diff(a));
    EXPECT_EQ(a.And(b), b.And(a));
  }
}

TEST(Set, StringUsesDefaultTextForm) {
  EXPECT_EQ(Texts{"x"}.String(), "x");
  const std::string two = Texts{"a", "b"}.String();
  EXPECT_TRUE(two == "a,b" || two == "b,a") << two;
  // Byte-sized numbers print as numbers, not as characters.
  const std::string bytes = Bytes{1, 200}.String();
  EXPECT_TRUE(bytes == "1,200" || bytes == "200,1") << bytes;
}

TEST(SetJson, Write) {
  EXPECT_EQ(json(Texts{"x"}).dump(), R"(["x"])");
  EXPECT_EQ(json(Texts{}).dump(), "[]");
  const std::string two = json(Bytes{1, 2}).get<std::string>();
  // Bytes 1, 2 encode as "AQI=" and 2, 1 as "AgE=", so either member order is accepted.
  EXPECT_TRUE(two == "AQI=" || two == "AgE=") << two;
  EXPECT_EQ(json(Bytes{}).dump(), R"("")");
  EXPECT_EQ(json(Set<int>{-3}).dump(), "[-3]");
}

TEST(SetJson, ByteSetRoundTripsEveryValue) {
  Bytes all;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) all.Add(static_cast<std::uint8_t>(i));
  // One, two and three bytes cover two, one and no padding characters; 256 covers every byte
  // value.
  for (std::size_t keep : {1u, 2u, 3u, 256u}) {
    Bytes some;
    for (std::uint8_t v : Sorted(all)) {
      if (some.Len() < keep) some.Add(v);
    }
    const json j = some;
    ASSERT_TRUE(j.is_string());
    EXPECT_EQ(j.get<Bytes>(), some) << j.dump();
  }
}

// Reading replaces the set; on any error the set keeps its old members.
TEST(SetJson, Read) {
  struct TextCase {
    const char* in;
    std::vector<std::string> want;  // ignored when the read fails
    bool ok;
  };
  // In ["a",null] the first element is valid and the second throws, so a half-read list must not
  // reach the target.
  const TextCase texts[] = {
      {R"(["a","a"])", {"a"}, true},
      {R"(["b","a"])", {"a", "b"}, true},
      {"[]", {}, true},
      {"null", {}, true},
      {R"("abc")", {}, false},
      {"[1]", {}, false},
      {R"(["a",null])", {}, false},
      {R"({"a":1})", {}, false},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.in);
    Texts s{"old"};
    if (c.ok) {
      EXPECT_NO_THROW(json::parse(c.in).get_to(s));
      EXPECT_EQ(Sorted(s), c.want);
    } else {
      EXPECT_THROW(json::parse(c.in).get_to(s), json::exception);
      EXPECT_EQ(s, Texts{"old"});
    }
  }

  struct ByteCase {
    const char* in;
    std::vector<std::uint8_t> want;
    bool ok;
  };
  // "AQEB" decodes to the bytes 1, 1, 1, which collapse to one member.
  const ByteCase bytes[] = {
      {R"("AQI=")", {1, 2}, true},
      {R"("AQ==")", {1}, true},
      {R"("AQEB")", {1}, true},
      {R"("")", {}, true},
      {"[1,2,255,2]", {1, 2, 255}, true},
      {"[0]", {0}, true},
      {"null", {}, true},
      {"[256]", {}, false},
      {"[-1]", {}, false},
      {"[1.5]", {}, false},
      {R"(["1"])", {}, false},
      {"[true]", {}, false},
      {R"("AQI")", {}, false},
      {R"("A===")", {}, false},
      {R"("====")", {}, false},
      {R"("AQ=I")", {}, false},
      {R"("AQ==AQ==")", {}, false},
      {R"("AQ I=")", {}, false},
      {R"("AQ-_")", {}, false},
      {"7", {}, false},
      {"{}", {}, false},
  };
  for (const ByteCase& c : bytes) {
    SCOPED_TRACE(c.in);
    Bytes s{42};
    if (c.ok) {
      EXPECT_NO_THROW(json::parse(c.in).get_to(s));
      EXPECT_EQ(Sorted(s), c.want);
    } else {
      EXPECT_THROW(json::parse(c.in).get_to(s), json::exception);
      EXPECT_EQ(s, Bytes{42});
    }
  }
}

TEST(SetJson, ReadChecksIntegerRange) {
  // The last value is the largest unsigned 64-bit number; cast to a signed one it would become -1
  // and wrongly seem to fit an int.
  const std::pair<const char*, bool> cases[] = {
      {"[2147483647]", true},   {"[-2147483648]", true},           {"[2147483648]", false},
      {"[-2147483649]", false}, {"[18446744073709551615]", false},
  };
  for (const auto& [in, ok] : cases) {
    SCOPED_TRACE(in);
    Set<int> s;
    if (ok) {
      EXPECT_NO_THROW(json::parse(in).get_to(s));
      EXPECT_EQ(s.Len(), 1u);
    } else {
      EXPECT_THROW(json::parse(in).get_to(s), json::exception);
      EXPECT_EQ(s.Len(), 0u);
    }
  }
}

}  // namespace
}  // namespace set
