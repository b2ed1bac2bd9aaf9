/*
 * Checks the typed argument set: name normalisation, type names in error texts, typed reads,
 * comma-separated lists, the JSON form and the pool. The fixture fills one Args with two texts, a
 * number and a context value, which its tests read through the free templates Get, Gets and
 * GetContext or change through the members. A read with the wrong type raises instead of
 * converting, so the raised text is compared in full. In the JSON test the order of steps matters,
 * because registering a form for a type changes how later calls render it.
 */
#include "zel/args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "act/test_util.h"
#include "zel/i18n.h"

namespace zel {
namespace {

TEST(Key, TrimsAndLowerCases) {
  // Some literals are split after a hex escape because the next letter is itself a hex digit:
  // "\xa4b" would be read as one escape, not as a byte followed by b.
  static constexpr struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"  User-Agent\t", "user-agent"},
      {"\xc2\xa0\xc3\x84\x42\xe3\x80\x80",
       "\xc3\xa4"
       "b"},  // NBSP ÄB U+3000 -> äb
      {"ΑΒΓ", "αβγ"},
      {"\xc4\xb0", "i"},  // İ: simple mapping, no combining dot
      {"a\xff"
       "B",
       "a\xff"
       "b"},  // bytes that are not UTF-8 stay
      {" \n ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Key(c.text), c.want);
  }
}

TEST(TypeNameOf, GoNames) {
  EXPECT_EQ(TypeNameOf(std::any(std::string())), "string");
  EXPECT_EQ(TypeNameOf(std::any(true)), "bool");
  // long long and std::int64_t must be distinct types for this line and the next to hold, as on
  // 64-bit Linux, where std::int64_t is long. The unsigned pair below depends on the same thing.
  EXPECT_EQ(TypeNameOf(std::any(1LL)), "int");
  EXPECT_EQ(TypeNameOf(std::any(std::int64_t{1})), "int64");
  EXPECT_EQ(TypeNameOf(std::any(std::int32_t{1})), "int32");
  EXPECT_EQ(TypeNameOf(std::any(1ULL)), "uint");
  EXPECT_EQ(TypeNameOf(std::any(std::uint8_t{1})), "uint8");
  EXPECT_EQ(TypeNameOf(std::any(std::uint32_t{1})), "uint32");
  EXPECT_EQ(TypeNameOf(std::any(std::uint64_t{1})), "uint64");
  EXPECT_EQ(TypeNameOf(std::any(1.0f)), "float32");
  EXPECT_EQ(TypeNameOf(std::any(1.0)), "float64");
  EXPECT_EQ(TypeNameOf(std::any()), "<nil>");
  // A type without a short name gives its full C++ spelling, default allocator included, so the
  // expected text depends on how the toolchain spells type names.
  EXPECT_EQ(TypeNameOf(std::any(std::vector<int>())), "std::vector<int, std::allocator<int> >");
}

// GoogleTest builds a new fixture object for each test, so a test may replace or delete arguments
// without disturbing the others.
class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    args_.Add("Ident", std::string("5"));
    // The name differs from the one above only in case, so this appends to the same list: "ident"
    // then holds "5" and "6", in that order.
    args_.Add("ident", std::string("6"));
    args_.Add("n", std::uint32_t{7});
    args_.WithContext(" User ", std::string("alice"));
  }
  Args args_;
};

TEST_F(ArgsTest, Getters) {
  // Get takes the first of several values, Gets returns them all.
  EXPECT_EQ(Get<std::string>(args_, "IDENT"), "5");
  EXPECT_EQ(Gets<std::string>(args_, "ident"), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(Get<std::uint32_t>(args_, "n"), 7u);
  // Absent names give zero values.
  EXPECT_EQ(Get<std::uint32_t>(args_, "none"), 0u);
  EXPECT_EQ(Get<std::string>(args_, "none"), "");
  EXPECT_FALSE(Get<bool>(args_, "none"));
  EXPECT_TRUE(Gets<std::int64_t>(args_, "none").empty());

  // Number types are not converted into one another, even when the value would fit: a uint32 7 is
  // refused as uint64. The messages show the normalised name, and Get reports under the same
  // "arg.gets" prefix as Gets.
  static constexpr struct {
    const char* what;
    const char* want;
  } kRaises[] = {
      {"Get<uint32>(ident)", "arg.gets: type of 'ident' is 'string', not 'uint32'"},
      {"Gets<int>(n)", "arg.gets: type of 'n' is 'uint32', not 'int'"},
      {"Get<int64>(n)", "arg.gets: type of 'n' is 'uint32', not 'int64'"},
      {"Get<uint64>(n)", "arg.gets: type of 'n' is 'uint32', not 'uint64'"},
  };
  // Matched to kRaises by index, and the loop below takes its bound from kRaises, so both lists
  // need the same length and order.
  const std::function<void()> calls[] = {
      [&] { Get<std::uint32_t>(args_, "ident"); },
      [&] { Gets<long long>(args_, "n"); },
      [&] { Get<std::int64_t>(args_, "n"); },
      [&] { Get<std::uint64_t>(args_, "n"); },
  };
  for (std::size_t i = 0; i < std::size(kRaises); ++i) {
    SCOPED_TRACE(kRaises[i].what);
    EXPECT_EQ(act::RaisedText(calls[i]), kRaises[i].want);
  }

  // Asserted, not just expected, because the next line dereferences the pointer.
  ASSERT_NE(GetContext<std::string>(args_, "user"), nullptr);
  EXPECT_EQ(*GetContext<std::string>(args_, "USER"), "alice");
  EXPECT_EQ(GetContext<int>(args_, "user"), nullptr);  // another type is no value
  EXPECT_EQ(GetContext<std::string>(args_, "none"), nullptr);
  EXPECT_TRUE(args_.HasContext("user"));
}

TEST_F(ArgsTest, Access) {
  EXPECT_TRUE(args_.Has(" IDENT"));
  EXPECT_EQ(args_.Values("ident").size(), 2u);
  EXPECT_TRUE(args_.Values("none").empty());
  EXPECT_EQ(args_.Value("none"), nullptr);
  auto keys = args_.Keys();
  // Sorted so that the check does not depend on the order in which Keys returns the names.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ident", "n"}));
  // Set replaces the whole list, so both earlier values go and only "x" is left.
  args_.Set("ident", {std::string("x")});
  EXPECT_EQ(Gets<std::string>(args_, "ident"), std::vector<std::string>{"x"});
  args_.Del("IDENT");
  EXPECT_FALSE(args_.Has("ident"));

  EXPECT_TRUE(args_.Extras().empty());
  // Extra gives the first value of a list. An empty list and an absent name both give an empty
  // text, so the result alone cannot tell them apart.
  args_.SetExtras({{"x-a", {"1", "2"}}, {"empty", {}}});
  EXPECT_EQ(args_.Extra("x-a"), "1");
  EXPECT_EQ(args_.Extra("X-A"), "");  // extras are looked up as given
  EXPECT_EQ(args_.Extra("empty"), "");
}

TEST(GetCSV, Rules) {
  Args args;
  // Each call overwrites "v" in the one shared Args, so a case sees a single text and nothing from
  // the case before.
  auto with = [&](const char* text) -> Args& {
    args.Set("v", {std::string(text)});
    return args;
  };
  // Joins the error text and the parsed numbers. Numbers left over from a failed parse would
  // follow the message, so the exact comparisons also prove that the list is empty on failure.
  auto ints = [&](const char* text) {
    auto [list, err] = GetCSV<long long>(with(text), "v");
    std::string out = err ? err.Text() : "";
    for (long long i : list) out += std::to_string(i) + ";";
    return out;
  };
  EXPECT_EQ(ints("1,2,-3"), "1;2;-3;");
  EXPECT_EQ(ints("1,2,x"), R"(strconv.ParseInt: parsing "x": invalid syntax)");
  EXPECT_EQ(ints("1, 2"), R"(strconv.ParseInt: parsing " 2": invalid syntax)");
  EXPECT_EQ(ints("0x10"), R"(strconv.ParseInt: parsing "0x10": invalid syntax)");
  // A trailing comma leaves an empty last piece, which is no number. A wholly empty text, checked
  // next, has no pieces and therefore no error.
  EXPECT_EQ(ints("1,"), R"(strconv.ParseInt: parsing "": invalid syntax)");
  EXPECT_EQ(ints(""), "");

  // 300 is a valid integer but exceeds the uint8 maximum of 255. The 1 already parsed is dropped
  // as well.
  auto [small, err] = GetCSV<std::uint8_t>(with("1,300"), "v");
  EXPECT_EQ(err.Text(), "uint8 out of range");
  EXPECT_TRUE(small.empty());
  // For texts, empty pieces and surrounding blanks are kept as they are.
  auto [texts, terr] = GetCSV<std::string>(with("a,,b "), "v");
  EXPECT_FALSE(terr);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "b "}));
  auto [flags, ferr] = GetCSV<bool>(with("1,false,T"), "v");
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
  auto [reals, rerr] = GetCSV<double>(with("1.5,1e400"), "v");
  EXPECT_EQ(rerr.Text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  auto [none, nerr] = GetCSV<std::string>(Args(), "v");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nerr);
  // The text itself must be a text.
  args.Set("v", {5LL});
  EXPECT_EQ(act::RaisedText([&] { GetCSV<std::string>(args, "v"); }),
            "arg.gets: type of 'v' is 'int', not 'string'");
}

struct Point {
  int x, y;
};

TEST(ArgsString, JsonForm) {
  Args args;
  EXPECT_EQ(args.String(), "{}");
  // The extra "n" is hidden while an argument has the same name, and shows again once that
  // argument is deleted below.
  args.SetExtras({{"foo", {"a"}}, {"n", {"ignored"}}});
  args.Add("n", 5LL);
  EXPECT_EQ(args.String(), R"({"foo":["a"],"n":[5]})");

  args.Add("mix", std::string("<x>"));
  args.Add("mix", true);
  args.Add("mix", std::uint8_t{200});
  args.Add("mix", std::int8_t{-3});
  args.Add("mix", 1.5);
  args.Add("mix", nlohmann::json{{"k", 1}});
  args.Add("mix", Point{1, 2});
  EXPECT_EQ(
      args.String(),
      R"({"foo":["a"],"mix":["\u003cx\u003e",true,200,-3,1.5,{"k":1},"zel::(anonymous namespace)::Point"],"n":[5]})");

  // Must come after the check above, which expects the type name that stands in for a Point as
  // long as no form is registered.
  RegisterJsonForm(typeid(Point), [](const std::any& v) -> nlohmann::json {
    const Point& p = std::any_cast<const Point&>(v);
    // Two integers in braces make a JSON array, so Point{1, 2} renders as [1,2].
    return {p.x, p.y};
  });
  args.Del("n");
  args.Set("mix", {Point{1, 2}});
  EXPECT_EQ(args.String(), R"({"foo":["a"],"mix":[[1,2]],"n":["ignored"]})");
}

TEST(ArgsPool, ReleasedSetsComeBackEmpty) {
  // Only the address is compared later; the pointer is not dereferenced after the block has
  // released the set.
  Args* first;
  {
    PooledArgs a = AcquireArgs();
    first = a.get();
    a->Add("n", 1LL);
    a->WithContext("user", 1).WithLocalizer(LocalizerFor("en"));
    a->SetExtras({{"x", {"1"}}});
  }
  PooledArgs b = AcquireArgs();
  EXPECT_EQ(b.get(), first);  // reused
  EXPECT_TRUE(b->Keys().empty());
  EXPECT_FALSE(b->HasContext("user"));
  EXPECT_TRUE(b->Extras().empty());
  EXPECT_EQ(b->GetLocalizer(), nullptr);

  // Many requests at once each get a set of their own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        PooledArgs a = AcquireArgs();
        // Would fail if two threads held the same set at once or if a released set kept its "n".
        EXPECT_FALSE(a->Has("n"));
        a->Add("n", static_cast<long long>(i));
      }
    });
  }
  // Joining is required: destroying a std::thread that is still joinable terminates the program.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zel
