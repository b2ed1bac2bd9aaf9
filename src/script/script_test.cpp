/*
 * Checks the engine through its public interface: evaluation, error texts, JSON globals, native
 * functions, the two limits and compiled functions. Each test builds its own engine, and state
 * left in it by one step is often what the next step relies on. An act::Error tests true when it
 * holds a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "script/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "act/act.h"

namespace script {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cases share one engine, so `x` from the last one stays a global there. Each checks both the
// kind and the String() form of the completion value.
TEST(Engine, EvaluatesExpressions) {
  struct Case {
    const char* code;
    Type type;
    const char* text;
  } cases[] = {
      {"1 + 2", Type::kNumber, "3"},
      {"(-60)-(-75)<10 ? '-1' : ''", Type::kString, ""},
      {"'a' + 'b'", Type::kString, "ab"},
      {"5 > 3", Type::kBoolean, "true"},
      {"null", Type::kNull, "null"},
      {"undefined", Type::kUndefined, "undefined"},
      {"({a: 1})", Type::kObject, "[object Object]"},
      {"(function(){ return 1 })", Type::kFunction, "function () { [ecmascript code] }"},
      {"var x = 2; x * 3", Type::kNumber, "6"},
  };
  Engine e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Result r;
    ASSERT_FALSE(e.Eval(c.code, &r));
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(Engine, ScriptErrorsComeBackAsErrors) {
  Engine e;
  EXPECT_THAT(e.Eval("1 +").Text(), StartsWith("SyntaxError"));
  EXPECT_THAT(e.Eval("nosuch(1)").Text(), StartsWith("ReferenceError"));
  EXPECT_EQ(e.Eval("throw new Error('boom')").Text(), "Error: boom");
  // The engine stays usable after a failure.
  Result r;
  ASSERT_FALSE(e.Eval("'ok'", &r));
  EXPECT_EQ(r.text, "ok");
}

TEST(Engine, GlobalsCarryJsonBothWays) {
  Engine e;
  json v = {{"s", "中文"}, {"n", 42}, {"f", 1.5}, {"b", true}, {"l", {1, "x"}}, {"z", nullptr}};
  ASSERT_FALSE(e.SetGlobal("g", v));
  Result r;
  ASSERT_FALSE(e.Eval("g.s + g.n + g.l[1]", &r));
  EXPECT_EQ(r.text, "中文42x");
  // The script edits the object it was given, not `v`, so the same edits are made to `v` below
  // before comparing.
  ASSERT_FALSE(e.Eval("g.n = 43; g.added = 'y'"));
  json back;
  ASSERT_FALSE(e.GetGlobal("g", &back));
  v["n"] = 43;
  v["added"] = "y";
  // Holds because whole numbers come back as integers and 1.5 as a double.
  EXPECT_EQ(back, v);
  ASSERT_FALSE(e.GetGlobal("absent", &back));
  EXPECT_TRUE(back.is_null());
}

TEST(Engine, NativeFunctions) {
  Engine e;
  ASSERT_FALSE(e.SetFunction("join", [](std::vector<json>& args) {
    std::string out;
    for (const auto& a : args) out += a.is_string() ? a.get<std::string>() : a.dump();
    return json(out);
  }));
  Result r;
  // Both null and undefined reach the function as JSON null, whose dump is "null", hence the two
  // in a row.
  ASSERT_FALSE(e.Eval("join('a', 1, null, undefined, true)", &r));
  EXPECT_EQ(r.text, "a1nullnulltrue");

  // An object argument works by reference.
  ASSERT_FALSE(e.SetFunction("fill", [](std::vector<json>& args) {
    args.at(0)["exec"] = "filled " + args.at(1).get<std::string>();
    args.at(0).erase("gone");
    return json();
  }));
  // One member is changed and one erased, which shows that write-back also removes keys.
  ASSERT_FALSE(
      e.Eval("var s = {exec: '', gone: 1}; fill(s, 'x'); s.exec + ':' + ('gone' in s)", &r));
  EXPECT_EQ(r.text, "filled x:false");

  // A raised failure is a script error the script may catch, or the caller's error.
  ASSERT_FALSE(e.SetFunction(
      "fail", [](std::vector<json>&) -> json { act::Raise(act::Error("bad pattern")); }));
  EXPECT_EQ(e.Eval("fail()").Text(), "Error: bad pattern");
  // The completion value of the catch block becomes the result of Eval.
  ASSERT_FALSE(e.Eval("try { fail() } catch (x) { 'caught ' + x.message }", &r));
  EXPECT_EQ(r.text, "caught bad pattern");

  // Replacing a function keeps its name bound to the new one.
  ASSERT_FALSE(e.SetFunction("join", [](std::vector<json>&) { return json("v2"); }));
  ASSERT_FALSE(e.Eval("join()", &r));
  EXPECT_EQ(r.text, "v2");
}

TEST(Engine, TimeBoundStopsEndlessScripts) {
  // The bound is short because each endless script below runs for all of it.
  Engine e(Limits{.time = std::chrono::milliseconds(50)});
  EXPECT_EQ(e.Eval("while (true) {}").Text(), "RangeError: execution timeout");
  // A script cannot swallow the stop.
  EXPECT_EQ(e.Eval("for (;;) { try { while (true) {} } catch (x) {} }").Text(),
            "RangeError: execution timeout");
  // The bound is per evaluation: the next one runs normally.
  Result r;
  ASSERT_FALSE(e.Eval("'after'", &r));
  EXPECT_EQ(r.text, "after");
}

TEST(Engine, MemoryCapFailsAllocationsNotTheProcess) {
  // 4 << 20 is 4194304 bytes. The time bound keeps its default of one second, so the loop has to
  // reach the cap before that.
  Engine e(Limits{.memory = 4 << 20});
  EXPECT_GT(e.MemoryInUse(), 0u);
  EXPECT_THAT(e.Eval("var a = []; for (;;) a.push('x' + a.length)").Text(),
              HasSubstr("alloc failed"));
  // Dropping the array makes its memory reclaimable, so later evaluations have room again.
  ASSERT_FALSE(e.Eval("a = null"));
  Result r;
  ASSERT_FALSE(e.Eval("'still ' + 'alive'", &r));
  EXPECT_EQ(r.text, "still alive");
  EXPECT_LE(e.MemoryInUse(), std::size_t{4 << 20});
}

TEST(Engine, CompiledFunctions) {
  Engine e;
  std::size_t id = 0;
  ASSERT_FALSE(e.Compile("(function(a){ return a ? 'bad' : '' })", &id));
  Result r;
  ASSERT_FALSE(e.Call(id, {json(true)}, &r));
  EXPECT_EQ(r.text, "bad");
  // With no argument `a` is undefined, which is falsy, so the empty string comes back.
  ASSERT_FALSE(e.Call(id, {}, &r));
  EXPECT_EQ(r.text, "");
  // The failure leaves `id` as it was and keeps no function.
  EXPECT_EQ(e.Compile("42", &id).Text(), "not a function");
  // Only number 0 has been given out, so 99 is refused before any script runs.
  EXPECT_EQ(e.Call(99, {}, &r).Text(), "script: no such function");
}

}  // namespace
}  // namespace script
