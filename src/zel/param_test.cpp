/*
 * Checks how declared parameters turn gathered texts into typed values or refusal messages. Most
 * tests hand RunCases a table of inputs, and Outcome reduces either result to one string, so a
 * table can mix accepted and refused input. The later tests cover the description used for help
 * and rules, and messages formatted by a localiser.
 */
#include "zel/param.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "act/test_util.h"
#include "zel/i18n.h"

namespace zel {
namespace {

// The outcome of parsing `given` for `p`: the values as Args::String() writes them, or the
// messages formatted plainly and joined with " | ". `given` is split at "&" into the texts of
// the parameter's name; nullptr means the name is absent.
std::string Outcome(const ParamBase& p, const char* given) {
  // The map always holds another name, so the "absent" case is a failed lookup in a filled map and
  // not just an empty one.
  Values values{{"other", {"1"}}};
  if (given != nullptr) {
    std::string_view rest = given;
    auto& texts = values[p.Name()];
    for (;;) {
      std::size_t amp = rest.find('&');
      // The last piece is stored before the break, because substr(0, npos) takes all that is left.
      // So "" gives one empty text, and "&x&" gives "", "x" and "".
      texts.emplace_back(rest.substr(0, amp));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  ParseResult r = p.Parse(values);
  if (!r.messages.empty()) {
    // A refusal must not carry values as well; callers may rely on having one or the other.
    EXPECT_TRUE(r.values.empty());
    std::string out;
    for (const ParametricMessage& m : r.messages) {
      if (!out.empty()) out += " | ";
      out += act::Format(m.text, m.args);
    }
    return out;
  }
  Args args;
  args.Set("v", r.values);
  std::string json = args.String();  // {"v":[...]}
  // Cuts off the five characters {"v": and the closing brace. {"v":[10]} has 10 characters, so
  // substr(5, 4) leaves [10].
  return json.substr(5, json.size() - 6);
}

// A null `given` leaves the name out, while "" supplies it with one empty text; Parse treats the
// two differently. `want` must match the whole outcome exactly.
struct Case {
  const char* given;
  const char* want;
};

void RunCases(const ParamBase& p, std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Names the failing input in the test output; a null pointer needs a label of its own.
    SCOPED_TRACE(c.given == nullptr ? "(absent)" : c.given);
    EXPECT_EQ(Outcome(p, c.given), c.want);
  }
}

TEST(ParamParse, IntegerWithDefaultAndRange) {
  auto p = NewParam<std::int64_t>("limit").WithDefault(10).WithCheckers(
      ValueBetween<std::int64_t>(1, 100));
  // The prefixes 0x and 0 select hexadecimal and octal, so "010" is 8. In "1_000&5" the 1000
  // breaks the range, and the acceptable 5 is dropped with it: one bad text refuses the whole
  // parameter.
  static constexpr Case kCases[] = {
      {nullptr, "[10]"},
      {"", "[10]"},
      {"0x10", "[16]"},
      {"010", "[8]"},
      {"1_000&5", "value between 1~100 | value (1000) greater than max (100) (arg: limit)"},
      {"0", "value between 1~100 | value (0) less than min (1) (arg: limit)"},
      {"abc", R"(argument 'limit' is not valid (strconv.ParseInt: parsing "abc": invalid syntax))"},
      {"5&7", "[5,7]"},
  };
  RunCases(p, kCases);
}

// The default 0 fails the checker itself, which tells the two paths apart. An empty text puts the
// default among the values and so through the checkers, while an absent name leaves no values, and
// Parse then adds the default after the checkers have been passed over.
TEST(ParamParse, DefaultOfAnEmptyTextIsCheckedButAnAbsentOneIsNot) {
  auto p = NewParam<std::int64_t>("page").WithDefault(0).WithCheckers(
      ValueGreaterThan<std::int64_t>(0).WithHelp("正整数"));
  static constexpr Case kCases[] = {
      {nullptr, "[0]"},
      {"", "正整数 | value (0) not greater than min (0) (arg: page)"},
      {"0", "正整数 | value (0) not greater than min (0) (arg: page)"},
      {"3", "[3]"},
  };
  RunCases(p, kCases);
}

// 256 is a well-formed number that does not fit, whereas "-1" already fails as unsigned syntax, so
// the messages differ. An empty number without a default becomes T{}, here 0, and 3.5e38 lies just
// above the largest float, about 3.4e38.
TEST(ParamParse, Widths) {
  static constexpr Case kUint8[] = {
      {"255", "[255]"},
      {"256", "argument 'x' is not valid (uint8 out of range)"},
      {"-1", R"(argument 'x' is not valid (strconv.ParseUint: parsing "-1": invalid syntax))"},
  };
  RunCases(NewParam<std::uint8_t>("x"), kUint8);
  static constexpr Case kFloat32[] = {
      {"1.5", "[1.5]"},
      {"", "[0]"},
      {"3.5e38", "argument 'f' is not valid (float32 out of range)"},
  };
  RunCases(NewParam<float>("f"), kFloat32);
}

// Without a default an absent flag gives no value at all, not false; handlers have to allow for
// the empty list.
TEST(ParamParse, TruthValue) {
  static constexpr Case kCases[] = {
      {nullptr, "[]"},
      {"", "[true]"},
      {"0", "[false]"},
      {"True", "[true]"},
      {"yes",
       R"(argument 'debug' is not valid (strconv.ParseBool: parsing "yes": invalid syntax))"},
  };
  RunCases(NewParam<bool>("debug"), kCases);
}

// Skipped empty texts can leave the list empty, and Parse then goes on as if the name were absent.
// That is why "" yields the default "abc" in the second table.
TEST(ParamParse, Texts) {
  static constexpr Case kPlain[] = {
      {nullptr, "[]"},
      {"", "[]"},
      {"1&2", R"(["1","2"])"},
      {"&x&", R"(["x"])"},  // empty texts are skipped
  };
  RunCases(NewParam<std::string>("a"), kPlain);
  static constexpr Case kDefault[] = {
      {nullptr, R"(["abc"])"},
      {"", R"(["abc"])"},
      {"x", R"(["x"])"},
  };
  RunCases(NewParam<std::string>("a").WithDefault("abc"), kDefault);
}

// An empty text counts as missing here because string parameters skip empty texts. For numbers and
// flags an empty text does produce a value, so it would satisfy IsRequired().
TEST(ParamParse, Required) {
  static constexpr Case kCases[] = {
      {nullptr, "missing required argument 't'"},
      {"", "missing required argument 't'"},
      {"tok", R"(["tok"])"},
  };
  RunCases(NewParam<std::string>("t").IsRequired(), kCases);
  RunCases(NewParam<std::string>("t").IsRequired("  "), kCases);  // a blank message is no message
  EXPECT_EQ(Outcome(NewParam<std::string>("t").IsRequired("请提供令牌"), ""), "请提供令牌");
  EXPECT_EQ(Outcome(NewParam<std::string>("t").IsRequired("缺少'%s'"), nullptr), "缺少't'");
  // Required wins over a default.
  EXPECT_EQ(Outcome(NewParam<std::int64_t>("n").WithDefault(1).IsRequired(), nullptr),
            "missing required argument 'n'");
  // The raise comes from the declaration itself, before any input is parsed.
  EXPECT_EQ(act::RaisedText([] { NewParam<std::string>("t").IsRequired("a", "b"); }),
            "IsRequired(): too many arguments");
}

// Each refusal shows the checker's rule first and then its failure with the argument's name.
// WithHelp on a checker replaces only the rule; the failure text stays the same.
TEST(ParamParse, Validators) {
  static constexpr Case kMethod[] = {
      {"post", R"(["post"])"},  // accepted as given, not replaced
      {"GET&Delete", R"(["GET","Delete"])"},
      {"PUT",
       "one of: 'GET', 'POST', 'DELETE' (case-insensitive) | "
       "case-insensitive text 'PUT' is not allowed (arg: method)"},
  };
  RunCases(NewParam<std::string>("method").WithCheckers(TextIsOneOf("GET", "POST", "DELETE")),
           kMethod);
  static constexpr Case kOneOf[] = {
      {"2", "[2]"},
      {"4", "one of: '1', '2', '3' | value (4) is not allowed (arg: x)"},
  };
  RunCases(NewParam<std::uint8_t>("x").WithCheckers(ValueIsOneOf<std::uint8_t>(1, 2, 3)), kOneOf);
  static constexpr Case kPrefix[] = {
      {"/api", R"(["/api"])"},
      {"api", "Must start with `/` | 'api' does not start with '/' (arg: endpoint)"},
  };
  RunCases(NewParam<std::string>("endpoint")
               .WithCheckers(TextHasPrefix("/").WithHelp("Must start with `/`")),
           kPrefix);
  static constexpr Case kPrefixFold[] = {
      {"ABC", R"(["ABC"])"},
      {"xab", "has prefix: aB (case insensitive) | 'xab' does not start with 'aB' (arg: p)"},
  };
  RunCases(NewParam<std::string>("p").WithCheckers(TextHasPrefix("aB", true)), kPrefixFold);
  // This checker replaces the values: the trimmed texts are what Parse returns, unlike the "post"
  // case above, which keeps its spelling.
  static constexpr Case kTrim[] = {
      {" a \t&b", R"(["a","b"])"},
  };
  RunCases(NewParam<std::string>("s").WithCheckers(TextTrimSpace()), kTrim);
}

// Checkers made by endpoints: replacement values, no rule, raising check functions.
TEST(ParamParse, EndpointCheckers) {
  // The value is passed as the only argument yet addressed as %[2]s, because Refused puts the key
  // in front. On success the length replaces the text, so "ab" becomes 2 and "abcd", with 4 bytes,
  // is refused.
  auto length = NewChecker<std::string>([](const std::string& v) -> CheckResult {
    if (v.size() > 3) return {{}, "'%[2]s' too long", {v}};
    return {static_cast<long long>(v.size()), {}, {}};
  });
  auto p = NewParam<std::string>("sn").WithCheckers(length);
  static constexpr Case kCases[] = {
      {"ab&abc", "[2,3]"}, {"abcd", "'abcd' too long (arg: sn)"},  // no rule: the failure alone
  };
  RunCases(p, kCases);
  // Outcome shows only the printed form, so the type of the replacement is checked on the result
  // itself; long long goes by the name "int".
  ParseResult r = p.Parse({{"sn", {"ab"}}});
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(TypeNameOf(r.values[0]), "int");

  // A later checker of the old type cannot check the replacement: the argument is refused.
  EXPECT_EQ(Outcome(NewParam<std::string>("sn").WithCheckers(length, TextTrimSpace()), "ab"),
            "argument 'sn' is not valid (checker: value of type 'int' is not 'string')");
  // The raise leaves Validate and ends in Parse's catch-all, so the message has the wording of
  // Invalid and shows no rule.
  auto raising = NewChecker<std::int64_t>([](const std::int64_t& v) -> CheckResult {
    act::Assert(v != 13, "unlucky %d", v);
    return {};
  });
  EXPECT_EQ(Outcome(NewParam<std::int64_t>("n").WithCheckers(raising), "13"),
            "argument 'n' is not valid (unlucky 13)");
}

TEST(ParamDescription, NameTypeDefaultHelpRules) {
  // The name is trimmed and put in lower case. The second checker has no rule text.
  auto limit = NewParam<std::int64_t>(" Limit ")
                   .WithDefault(10)
                   .WithHelp("rows per page,\n  at most %d\n\nsecond", 12345)
                   .WithCheckers(
                       ValueBetween<std::int64_t>(1, 100000),
                       NewChecker<std::int64_t>([](const std::int64_t&) { return CheckResult{}; }));
  EXPECT_EQ(limit.Name(), "limit");
  EXPECT_EQ(limit.Type(), "int64");
  EXPECT_FALSE(limit.Required());
  EXPECT_EQ(limit.Default(), "10");
  auto en = LocalizerFor("en");
  // Only the blank line separates paragraphs; a single line break and its indent stay inside one.
  // The English localiser groups the digits of 12345, plain formatting does not.
  EXPECT_EQ(limit.Help(en.get()),
            (std::vector<std::string>{"rows per page,\n  at most 12,345", "second"}));
  EXPECT_EQ(limit.Help(nullptr),
            (std::vector<std::string>{"rows per page,\n  at most 12345", "second"}));
  // A checker without a rule still takes up an entry, an empty one, so entries line up with
  // checkers by position.
  EXPECT_EQ(limit.Rules(en.get()),
            (std::vector<std::vector<std::string>>{{"value between 1~100,000"}, {}}));

  EXPECT_EQ(NewParam<long long>("n").Type(), "int");
  EXPECT_EQ(NewParam<std::uint8_t>("n").Type(), "uint8");
  EXPECT_EQ(NewParam<std::uint64_t>("n").Type(), "uint64");
  EXPECT_EQ(NewParam<std::string>("n").Type(), "string");
  EXPECT_EQ(NewParam<bool>("n").WithDefault(true).Default(), "true");
  EXPECT_EQ(NewParam<std::string>("n").WithDefault("abc").Default(), "abc");
  EXPECT_EQ(NewParam<std::string>("n").Default(), std::nullopt);
  EXPECT_TRUE(NewParam<std::string>("n").Help(nullptr).empty());

  // A kept copy does not follow later changes to the declaration.
  ParamPtr kept = limit.Clone();
  // Clone copies the whole parameter, so the new default 20 reaches `limit` alone.
  limit.WithDefault(20);
  EXPECT_EQ(kept->Default(), "10");
}

// Messages keep template and arguments apart until they are formatted, so the reader's localiser
// decides how 15000 looks. The rule comes at index 0 and the failure at index 1.
TEST(ParamMessages, LocalisedWithDigitGrouping) {
  auto p = NewParam<std::int64_t>("n").WithCheckers(ValueBetween<std::int64_t>(1, 9999));
  ParseResult r = p.Parse({{"n", {"15000"}}});
  ASSERT_EQ(r.messages.size(), 2u);
  auto en = LocalizerFor("en");
  EXPECT_EQ(en->Format(r.messages[0].text, r.messages[0].args), "value between 1~9,999");
  EXPECT_EQ(en->Format(r.messages[1].text, r.messages[1].args),
            "value (15,000) greater than max (9,999) (arg: n)");
}

}  // namespace
}  // namespace zel
