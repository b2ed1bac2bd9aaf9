/*
 * Tests how a playbook is played, using lookup tables in place of real executors. Bench loads the
 * steps a test gives plus a closing "end" step, connects the two tables and makes the starting
 * call. Next then plays one step and expects no error, so tests that want a Play error call
 * pb.Play themselves. Between calls the tests change pb and the tables directly, to set results,
 * move wip back or switch an executor's answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "fab/client.h"
#include "fab/playbook.h"

namespace fab {
namespace {

// Notes the command first, so failed calls are recorded too. An entry in errors wins over one in
// outputs, and a command found in neither gives a NAK error.
class Table : public Actor {
 public:
  std::map<std::string, std::string> outputs;
  std::map<std::string, act::Error> errors;
  std::vector<std::string> calls;

  act::Error Exec(const std::string& command, act::Duration, std::string* output) override {
    calls.push_back(command);
    if (auto it = errors.find(command); it != errors.end()) return it->second;
    if (auto it = outputs.find(command); it != outputs.end()) {
      *output = it->second;
      return {};
    }
    return NakError(command);
  }
};

// Validate wants a last step that offers "done", so Bench appends this one. It counts as a step:
// with one step given by the test, "end" is at index 1.
constexpr const char* kDone =
    "- {type: ask, tag: end, mesg: end, choices: [{action: done, label: ok}]}\n";

struct Bench {
  Playbook pb;
  Table fab, jig;

  explicit Bench(const std::string& steps, script::Limits limits = kDefaultScriptLimits)
      : pb(limits) {
    act::Error e = pb.Load("ident: sn\nsteps:\n" + steps + kDone);
    EXPECT_FALSE(e) << e.Text();
    pb.SetFabActor(&fab);
    pb.SetJigActor(&jig);
    PlayStep s;
    // The starting call runs no step: it sets stat and cast and hands back step 0, so the first
    // Next plays that step.
    EXPECT_FALSE(pb.Play(false, "", {}, &s));
  }
  PlayStep Next(const Dict& inputs = {}, std::string_view tag = {}) {
    PlayStep s;
    act::Error e = pb.Play(true, tag, inputs, &s);
    EXPECT_FALSE(e) << e.Text();
    return s;
  }
};

TEST(FabPlay, StartsRunAndRefusesFinishedDocuments) {
  Bench b("- {type: fab, exec: x}\n");
  EXPECT_EQ(b.pb.stat, "wip");
  EXPECT_THAT(b.pb.cast, ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_FALSE(b.pb.updated.empty());
  EXPECT_TRUE(b.fab.calls.empty());
  b.pb.stat = "done";
  PlayStep s;
  EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), "invalid playbook status: done");
}

TEST(FabPlay, FabStepsStoreKeysAndHistoryWithType) {
  Bench b("- {type: fab, exec: 'read ${who}', keys: [a, b, c]}\n- {type: jig, exec: 'put ${a}'}\n");
  b.pb.results["who"] = "rf";
  // Output is cut at each single space, so the two spaces give the pieces "1", "" and "2" for a, b
  // and c.
  b.fab.outputs["read rf"] = "1  2";
  PlayStep s = b.Next();
  // The returned step is the one to play next, with its variables still unfilled; they are
  // replaced when it is executed.
  EXPECT_EQ(s.exec, "put ${a}");
  EXPECT_EQ(b.pb.results["a"], "1");
  EXPECT_EQ(b.pb.results["b"], "");
  EXPECT_EQ(b.pb.results["c"], "2");
  ASSERT_EQ(b.pb.history.size(), 1u);
  EXPECT_EQ(b.pb.history[0].at("type"), "fab");
  EXPECT_EQ(b.pb.history[0].at("exec"), "read rf");
  EXPECT_EQ(b.pb.history[0].at("stat"), "OK");
  EXPECT_FALSE(b.pb.history[0].contains("kind"));

  // An executor failure is no Play error: the step comes back "ERR" to be retried.
  b.jig.errors["put 1"] = ExpError("  ");
  s = b.Next();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(s.result, "EXP command execution timeout");
  EXPECT_EQ(b.pb.wip, 1);
  b.jig.errors.clear();
  // Even an empty output needs an entry, since the table answers NAK to a command it does not
  // know.
  b.jig.outputs["put 1"] = "";
  EXPECT_EQ(b.Next().tag, "end");
}

TEST(FabPlay, CompiledChecksDecide) {
  // A check passes by returning empty text or nothing and fails by returning a message. The first
  // one returns the result "v", so the test can switch it between failing and passing.
  Bench b(
      "- {type: fab, exec: x, check: 'function(){ return get_result(\"v\") }'}\n"
      "- {type: fab, exec: y, check: 'function(){ throw new Error(\"boom\") }'}\n");
  b.fab.outputs = {{"x", ""}, {"y", ""}};
  b.pb.results["v"] = "bad";
  PlayStep s = b.Next();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(s.result, "bad");
  EXPECT_EQ(b.pb.wip, 0);
  b.pb.results["v"] = "";
  s = b.Next();
  EXPECT_EQ(s.exec, "y");
  s = b.Next();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(s.result, "Error: boom");
}

TEST(FabPlay, JumpsAndJmpSteps) {
  Bench b(
      "- {type: ask, inputs: [{key: mode}], choices: [{action: next}]}\n"
      "- {type: jmp, rules: [{key: mode, match: '^fast$', tag: fast}, "
      "{key: mode, match: '^nowhere$', tag: missing}]}\n"
      "- {type: fab, exec: slow}\n- {type: fab, exec: quick, tag: fast}\n");
  PlayStep s = b.Next({{"mode", "fast"}});
  EXPECT_EQ(s.type, "jmp");
  s = b.Next();
  EXPECT_EQ(s.tag, "fast");
  // The jump lands on index 3, past the "slow" step at 2, and adds no history entry.
  EXPECT_EQ(b.pb.wip, 3);
  EXPECT_TRUE(b.pb.history.empty());

  // A tag of no step goes to the last step; relative forms are plain (missing) tags here.
  for (const char* tag : {"missing", "+1", "-1"}) {
    s = b.Next({}, tag);
    EXPECT_EQ(b.pb.wip, 4) << tag;
    EXPECT_EQ(s.tag, "end");
  }
  s = b.Next({}, "fast");
  EXPECT_EQ(b.pb.wip, 3);

  // No rule matches: the step passes.
  b.pb.results["mode"] = "normal";
  // Moving wip back to 1 plays the jmp step again with the new mode.
  b.pb.wip = 1;
  s = b.Next();
  EXPECT_EQ(s.exec, "slow");
  b.pb.results["mode"] = "nowhere";
  b.pb.wip = 1;
  s = b.Next();
  // The matching rule names a tag that no step has, so the jump ends at the last step, index 4.
  EXPECT_EQ(b.pb.wip, 4);
}

TEST(FabPlay, AdaptsOnceTheDeviceIsKnown) {
  Bench b(
      "- {type: ask, inputs: [{key: sn}], choices: [{action: next}]}\n"
      "- {type: fab, exec: 'tune ${f}', ident: rf, check: 'function(){ return \"${f}\" }', "
      "adapt: 'function(){ adapt(\"rf\", \"loop\", [{f: get_model()}, {f: \"\"}]); "
      "adapt(\"rf\", \"wait\", \"7\") }'}\n");
  // The steps are ask, fab and end; the loop does not exist until the adapt script sets it.
  EXPECT_EQ(b.pb.steps.size(), 3u);
  // No serial yet: nothing adapts.
  PlayStep s = b.Next({{"sn", "junk"}});
  EXPECT_FALSE(b.pb.adapted());
  // An ask step takes any input, so "junk" has moved wip on to 1; the serial must be asked for
  // again.
  b.pb.wip = 0;
  s = b.Next({{"sn", "KVS2TMD05-23A1-00001"}});
  EXPECT_TRUE(b.pb.adapted());
  // The two loop entries turn the fab step into two, giving ask, two copies and end.
  ASSERT_EQ(b.pb.steps.size(), 4u);
  EXPECT_EQ(s.exec, "tune KVS2TMD05");
  EXPECT_EQ(s.timeout, std::chrono::seconds(7));
  EXPECT_EQ(b.pb.steps[2].exec, "tune ");
  EXPECT_TRUE(b.pb.steps[1].adapt.empty());
  // Each copy checks with its own loop value.
  b.fab.outputs = {{"tune KVS2TMD05", ""}, {"tune ", ""}};
  s = b.Next();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(s.result, "KVS2TMD05");
  // The first copy's check returns the model name and cannot pass, so the test steps over it to
  // the copy whose value is empty.
  b.pb.wip = 2;
  s = b.Next();
  EXPECT_EQ(s.tag, "end");
}

TEST(FabPlay, AdaptScriptErrorIsPlayError) {
  Bench b(
      "- {type: ask, inputs: [{key: sn}], choices: [{action: next}]}\n"
      "- {type: fab, exec: x, adapt: 'function(){ nosuch() }'}\n");
  PlayStep s;
  // Load does not compile adapt scripts, so the error first shows in the ask step that supplies
  // the serial.
  EXPECT_EQ(b.pb.Play(true, "", {{"sn", "KVS2TMD05-23A1-00001"}}, &s).Text(),
            "ReferenceError: identifier 'nosuch' undefined");
}

TEST(FabPlay, RunStepsAndMissingExecutors) {
  Bench b("- {type: run, exec: 'true'}\n- {type: run, exec: /nonexistent/program}\n");
  PlayStep s = b.Next();
  EXPECT_EQ(s.exec, "/nonexistent/program");
  EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), "执行shell命令失败");
  // Play returns an error, yet s holds the failed step, because it is copied out before the error
  // is raised.
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(b.pb.wip, 1);

  Bench none("- {type: fab, exec: x}\n");
  none.pb.SetFabActor(nullptr);
  EXPECT_EQ(none.pb.Play(true, "", {}, &s).Text(), "no executor for type=fab");
}

TEST(FabPlay, PastTheEndFails) {
  Bench b("");
  PlayStep s;
  // Play does not act on the "done" choice: the single step passes, wip becomes 1 and no step is
  // there.
  EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), "step index 1 out of range [0,1)");
}

// A runaway or memory-hungry check fails its step with a clear error; playing goes on.
TEST(FabPlay, RunawayAndHungryChecksFailTheStep) {
  Bench b(
      "- {type: fab, exec: x, check: 'function(){ while(true){} }'}\n"
      "- {type: fab, exec: y, check: \"function(){ var s = 'x'; while (true) s = s + s; }\"}\n",
      script::Limits{.time = std::chrono::milliseconds(300), .memory = 16u << 20});
  b.fab.outputs = {{"x", ""}, {"y", ""}};
  PlayStep s = b.Next();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(s.result, "RangeError: execution timeout");
  // The failed check keeps wip at 0, so the test moves on to the second step by hand.
  b.pb.wip = 1;
  s = b.Next();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_THAT(s.result, ::testing::HasSubstr("alloc"));
  // The interpreter still answers.
  script::Result r;
  ASSERT_FALSE(b.pb.engine()->Eval("1 + 1", &r));
  EXPECT_EQ(r.text, "2");
}

}  // namespace
}  // namespace fab
