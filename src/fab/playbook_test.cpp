/*
 * Loads small YAML playbooks and checks the prepared document, the exact error texts, the written
 * YAML and JSON, and the functions that scripts can call. Doc wraps a list of steps into a
 * document that passes the check on its last step, so a case has to supply just the part it is
 * about. The script tests go through Scripted, which loads such a document at station B1 and
 * evaluates code in that playbook's interpreter. Scripts and C++ work on the same document there:
 * a test changes it from a script and then reads the fields of the Playbook, or the other way
 * round.
 */
#include "fab/playbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fab {
namespace {

using nlohmann::json;

// Validation wants a last step with the action 'done', and this is that step. Its tag `end` also
// gives the rules of "jmp" steps a target.
constexpr const char* kDone =
    "- {type: ask, tag: end, mesg: end, choices: [{action: done, label: ok}]}\n";

// `steps` is pasted in as it stands, so each step in it must end with a newline. With an empty
// text the document has the closing step alone. `ident: sn` makes results["sn"] the entry for the
// device serial.
std::string Doc(const std::string& steps) { return "ident: sn\nsteps:\n" + steps + kDone; }

// Pins the error texts to the letter, since callers get nothing but this text to tell one fault
// from another; even the trailing blank of the 'run' message counts.
TEST(FabLoad, Messages) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Steps are counted from 0: in the repeated tag row, steps 1 and 4 carry the tag 'a' and the
  // error names the later one, #4. The rows for missing steps and for a wrong last step are
  // written without Doc, whose closing step would make them valid.
  const Case cases[] = {
      {"no steps", "steps: []\n", "no play steps defined"},
      {"no steps key", "memo: x\n", "no play steps defined"},
      {"chk is no type here", Doc("- {type: chk, mesg: c}\n"), "step #0: invalid play type 'chk'"},
      {"type is exact", Doc("- {type: FAB, exec: x}\n"), "step #0: invalid play type 'FAB'"},
      {"tag repeated counts from 0",
       Doc("- {type: fab, exec: a}\n- {type: fab, exec: b, tag: a}\n- {type: fab, exec: c}\n"
           "- {type: fab, exec: d}\n- {type: fab, exec: e, tag: a}\n"),
       "step #4: tag 'a' repeated"},
      {"fab exec empty", Doc("- {type: fab}\n"), "step #0: exec empty for type=fab"},
      {"jig input", Doc("- {type: jig, exec: x, inputs: [{key: a}]}\n"),
       "step #0: cannot use 'input' with type=jig"},
      {"fab choices", Doc("- {type: fab, exec: x, choices: [{action: next}]}\n"),
       "step #0: cannot use 'choices' with type=fab"},
      {"negative wait", Doc("- {type: fab, exec: x, wait: '-1'}\n"),
       "step #0: invalid wait value '-1'"},
      {"fractional wait", Doc("- {type: fab, exec: x}\n- {type: fab, exec: x, wait: '1.5'}\n"),
       "step #1: invalid wait value '1.5'"},
      {"run exec empty", Doc("- {type: run}\n"), "step #0: invalid play 'run' not empty "},
      {"ask exec", Doc("- {type: ask, exec: x, choices: [{action: next}]}\n"),
       "step #0: cannot use 'exec' with type=ask"},
      {"ask no choices", Doc("- {type: ask}\n"), "step #0: missing 'choices' with type=ask"},
      {"ask bad action", Doc("- {type: ask, choices: [{action: retry}]}\n"),
       "step #0: invalid action 'retry'"},
      {"ask empty key", Doc("- {type: ask, inputs: [{key: ' '}], choices: [{action: next}]}\n"),
       "step #0: empty input key"},
      {"jmp exec", Doc("- {type: jmp, exec: x, rules: [{key: a, match: b, tag: end}]}\n"),
       "step #0: cannot use 'exec' with type=jmp"},
      {"jmp no rules", Doc("- {type: jmp}\n"), "step #0: missing 'rules' with type=jmp"},
      {"jmp no key", Doc("- {type: jmp, rules: [{match: b, tag: end}]}\n"),
       "step #0: missing 'key'"},
      {"jmp no match", Doc("- {type: jmp, rules: [{key: a, tag: end}]}\n"),
       "step #0: missing 'match'"},
      {"jmp no tag", Doc("- {type: jmp, rules: [{key: a, match: b}]}\n"), "step #0: missing 'tag'"},
      {"last step not done", "steps:\n- {type: fab, exec: x}\n",
       "last step must have action 'done'"},
      {"check not a function", Doc("- {type: fab, exec: x, check: '42'}\n"),
       "no valid function in check script"},
      {"check does not compile", Doc("- {type: fab, exec: x, check: 'function({'}\n"),
       "SyntaxError: expected identifier (line 1)"},
      {"yaml error", "steps: [\n",
       "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
  };
  // Each row gets a fresh Playbook, so nothing a failed load leaves behind can reach the next row.
  for (const auto& c : cases) {
    Playbook pb;
    act::Error err = pb.Load(c.text);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

// Covers the station given to Load, the blanks trimmed from an input key (' sn ' becomes "sn") and
// an absent wait, which is valid and not an error.
TEST(FabLoad, DefaultsStationAndWait) {
  Playbook pb;
  ASSERT_FALSE(pb.Load(Doc("- {type: fab, exec: x}\n- {type: ask, inputs: [{key: ' sn '}], "
                           "choices: [{action: next}]}\n"),
                       "B2"));
  EXPECT_EQ(pb.station, "B2");
  EXPECT_TRUE(pb.history.empty());
  EXPECT_TRUE(pb.results.empty());  // no "pl_model" in this format
  EXPECT_EQ(pb.steps[0].wait, "");  // the text stays empty: zero seconds
  EXPECT_EQ(pb.steps[0].timeout, act::Duration{});
  EXPECT_EQ(pb.steps[1].inputs[0].key, "sn");

  // Without a station argument the document's own value stays.
  Playbook kept;
  ASSERT_FALSE(kept.Load("station: A1\n" + Doc("")));
  EXPECT_EQ(kept.station, "A1");
}

// Just `a` and `q` have values, so "${b}" stays as written, like the empty "${}", and the blanks
// at both ends of exec survive.
TEST(FabLoad, JigVariablesKeepEmptyPlaceholdersAndBlanks) {
  Playbook pb;
  ASSERT_FALSE(pb.Load(Doc("- {type: fab, exec: ' ${a}${} ${b} ', mesg: '\"${q}'}\n"), "",
                       {{"a", "1"}, {"q", "x\ny"}}));
  EXPECT_EQ(pb.steps[0].exec, " 1${} ${b} ");
  // Shows that values go into the parsed text, not into the YAML source: there, a line break
  // inside the single-quoted scalar would be folded into a blank.
  EXPECT_EQ(pb.steps[0].mesg, "\"x\ny");
  EXPECT_EQ(ProcVars("${a}${}", {{"a", "1"}}), "1${}");
}

// The looped step has two iterations, with `f` as 1 and then 2; "set ${f}" thus becomes two steps.
TEST(FabLoad, LoopsExpandUnlessAStepAdapts) {
  const std::string loop =
      "- {type: fab, exec: 'set ${f}', loop: [{f: '1'}, {f: '2'}]}\n- {type: fab, exec: y}\n";
  Playbook pb;
  ASSERT_FALSE(pb.Load(Doc(loop)));
  // Two iterations, the step `y` and the closing step make four.
  ASSERT_EQ(pb.steps.size(), 4u);
  EXPECT_EQ(pb.steps[0].exec, "set 1");
  EXPECT_EQ(pb.steps[1].exec, "set 2");
  // An expanded step carries no iterations any more, so expanding again would not multiply it.
  EXPECT_TRUE(pb.steps[0].loop.empty());

  Playbook waits;
  ASSERT_FALSE(waits.Load(Doc(loop + "- {type: fab, exec: z, adapt: 'function(){}'}\n")));
  // Also four, but for another reason: the looped step unexpanded, `y`, `z` and the closing step.
  // The size of `loop` below is what tells the two cases apart.
  ASSERT_EQ(waits.steps.size(), 4u);
  EXPECT_EQ(waits.steps[0].loop.size(), 2u);
}

// Writes a document with nested inputs, options, rules and a check, reads the result back and
// writes it again; the two YAML texts must be identical.
TEST(FabLoad, WriterKeepsEveryKeyAndReadsBack) {
  Playbook pb;
  ASSERT_FALSE(
      pb.Load("memo: m\nparts: [p1]\n" +
              Doc("- {type: ask, inputs: [{key: k, sel: 2, opts: [{val: '1', txt: one}]}], "
                  "choices: [{action: next}]}\n"
                  "- {type: jmp, rules: [{key: k, match: '^1$', tag: end}], "
                  "check: 'function(){ return \"\" }'}\n")));
  const std::string yaml = pb.ToYaml();
  // `cast`, `history` and `updated` are not set in the source text, yet their keys must appear
  // too.
  for (const char* key : {"memo:", "ident:", "station:", "parts:", "cast:", "steps:", "wip:",
                          "stat:", "history:", "results:", "updated:", "sel: 2", "check:"}) {
    EXPECT_NE(yaml.find(key), std::string::npos) << key << "\n" << yaml;
  }
  Playbook again;
  ASSERT_FALSE(again.Load(yaml));
  EXPECT_EQ(again.ToYaml(), yaml);
  // Compared field by field: equality of whole steps would also take in the time-out and the
  // compiled check's id, which belong to one loaded playbook.
  EXPECT_EQ(again.steps[0].inputs, pb.steps[0].inputs);
  EXPECT_EQ(again.steps[1].rules, pb.steps[1].rules);
}

// The fields that are not serialised keep their defaults in `s`, so comparing whole steps after
// the round trip is valid here.
TEST(FabStep, JsonFormWritesLoopCapitalisedAndReadsBack) {
  PlayStep s;
  s.type = "fab";
  s.exec = "x";
  s.loop = {{{"f", "1"}}};
  s.inputs = {Input{"k", 3, {{"v", "t"}}, "h"}};
  s.rules = {Rule{"k", "m", "t"}};
  s.check = "function(){}";
  json j = ToJson(s);
  EXPECT_EQ(j["Loop"], json::parse(R"([{"f":"1"}])"));
  EXPECT_FALSE(j.contains("loop"));
  EXPECT_EQ(j["inputs"][0]["sel"], 3);
  EXPECT_FALSE(j.contains("auto"));
  PlayStep back;
  ASSERT_FALSE(FromJson(j, &back));
  EXPECT_EQ(back, s);
  // A number is not converted to text, even for `wait`, which holds a count of seconds.
  EXPECT_EQ(FromJson(json{{"wait", 5}}, &back).Text(),
            "step.wait: [json.exception.type_error.302] type must be string, but is number");
}

// A document whose device serial is held in results["sn"].
struct Scripted {
  Playbook pb;
  // ASSERT macros return from the function and cannot be used in a constructor, hence EXPECT:
  // after a failed load the failure is recorded and the test still runs on.
  explicit Scripted(const std::string& steps = "") {
    act::Error e = pb.Load(Doc(steps), "B1");
    EXPECT_FALSE(e) << e.Text();
  }
  // Gives the value of the last expression as text, or the script's error behind "error: ", so
  // that one string comparison covers both outcomes.
  std::string Eval(const std::string& code) {
    script::Result r;
    act::Error e = pb.engine()->Eval(code, &r);
    return e ? "error: " + e.Text() : r.text;
  }
};

TEST(FabScript, CheckSn) {
  Scripted s;
  // Accepts a single pair of model and station. The refusal repeats its arguments, which shows
  // that the station comes from the document and the model is the serial's part before the first
  // dash: 'TR9-23A1-00001' gives "TR9".
  s.pb.SetModelChecker([](const std::string& station, const std::string& model) -> act::Error {
    if (model == "KVS2TMD05" && station == "B1") return {};
    return act::Error("型号不符: " + station + " " + model);
  });
  EXPECT_EQ(s.Eval("JSON.stringify(check_sn('KVS2TMD05-23A1-00001', true))"),
            R"({"ok":true,"val":"KVS2TMD05-23A1-00001"})");
  EXPECT_EQ(s.Eval("JSON.stringify(check_sn('TR9-23A1-00001', true))"),
            R"({"ok":false,"val":"型号不符: B1 TR9"})");
  // The second argument switches the model check on by JavaScript truthiness: each of these values
  // skips the checker, while the number 1 below turns it on.
  for (const char* off : {"false", "0", "''", "null", "undefined"}) {
    EXPECT_EQ(s.Eval(std::string("JSON.stringify(check_sn('TR9-23A1-00001', ") + off + "))"),
              R"({"ok":true,"val":"TR9-23A1-00001"})")
        << off;
  }
  EXPECT_EQ(s.Eval("check_sn('TR9-23A1-00001', 1).ok"), "false");
  // The form of the serial is checked even when the model check is off.
  EXPECT_EQ(s.Eval("JSON.stringify(check_sn('nonsense', false))"),
            R"({"ok":false,"val":"invalid serial"})");
}

// A missing entry reads as empty text and not as undefined, and a serial that cannot be parsed
// gives an empty model instead of an error.
TEST(FabScript, ResultsAndModel) {
  Scripted s;
  EXPECT_EQ(s.Eval("get_result('sn') + '|' + get_model()"), "|");
  EXPECT_EQ(s.Eval("set_result('sn', 'KVS2TMD05-23A1-00001'); get_model()"), "KVS2TMD05");
  EXPECT_EQ(s.pb.results.at("sn"), "KVS2TMD05-23A1-00001");
  EXPECT_EQ(s.Eval("get_result('sn')"), "KVS2TMD05-23A1-00001");
  EXPECT_EQ(s.Eval("set_result('sn', 'bad'); get_model()"), "");
}

// Two steps share the ident `rf`, and one adapt call must change both. The unknown key 'color' is
// passed over without an error, so the script still reaches its final 'ok'.
TEST(FabScript, AdaptChangesStepsByIdent) {
  Scripted s(
      "- {type: fab, exec: a, ident: rf}\n- {type: jig, exec: b, ident: rf}\n"
      "- {type: ask, ident: form, inputs: [{key: k, hint: old}], choices: [{action: next}]}\n");
  EXPECT_EQ(s.Eval("adapt('rf', 'exec', 'measure'); adapt('rf', 'wait', '9'); "
                   "adapt('rf', 'loop', [{f: '1'}]); adapt('rf', 'color', 1); 'ok'"),
            "ok");
  for (int i : {0, 1}) {
    EXPECT_EQ(s.pb.steps[i].exec, "measure");
    EXPECT_EQ(s.pb.steps[i].wait, "9");
    EXPECT_EQ(s.pb.steps[i].loop, (std::vector<Dict>{{{"f", "1"}}}));
  }
  // An input whose key the step already has is replaced, and one with a new key is appended: `k`
  // gets its new hint and `n` comes second, so one input becomes two.
  s.Eval(
      "adapt('form', 'input', {key: 'k', hint: 'new', sel: 1, opts: [{val: 'v', txt: 't'}]});"
      "adapt('form', 'input', {key: 'n'})");
  ASSERT_EQ(s.pb.steps[2].inputs.size(), 2u);
  EXPECT_EQ(s.pb.steps[2].inputs[0], (Input{"k", 1, {{"v", "t"}}, "new"}));
  EXPECT_EQ(s.pb.steps[2].inputs[1].key, "n");
  // Values of the wrong type are refused, not converted.
  EXPECT_EQ(s.Eval("adapt('rf', 'exec', 5)"), "error: Error: adapt: exec must be text");
  EXPECT_EQ(s.Eval("adapt('form', 'input', {key: 'k', sel: 'x'})"),
            "error: Error: adapt: sel must be an integer");
}

TEST(FabScript, InjectScript) {
  Scripted s;
  EXPECT_FALSE(s.pb.InjectScript("limit", json(42)));
  EXPECT_FALSE(s.pb.InjectScript(
      "twice", script::Native([](std::vector<json>& a) { return json(a.at(0).get<int>() * 2); })));
  // The inner function keeps a reference to the interpreter it is registered in, so it is valid
  // just as long as that interpreter; another Load would make a new one.
  EXPECT_FALSE(s.pb.InjectScript("engine_mem", Plugin([](script::Engine& e) {
                                   return script::Native([&e](std::vector<json>&) {
                                     return json(e.MemoryInUse() > 0);
                                   });
                                 })));
  EXPECT_EQ(s.Eval("twice(limit) + ' ' + engine_mem()"), "84 true");
  // Injected names and the built-in script functions are protected alike.
  for (const char* name : {"limit", "twice", "check_sn", "adapt", "get_result"}) {
    EXPECT_EQ(s.pb.InjectScript(name, json(1)).Text(),
              std::string("InjectScript: '") + name + "' already defined");
  }
}

TEST(FabScript, JsValGivesWhatTheScriptHolds) {
  Scripted s;
  json v;
  ASSERT_FALSE(s.pb.JsVal({{"sn", "A-1"}, {"l", {1, 2.5}}}, &v));
  // nlohmann compares integers and floating-point numbers by value, so the list still matches if
  // its 1 comes back as a double.
  EXPECT_EQ(v, json({{"sn", "A-1"}, {"l", {1, 2.5}}}));
  // Numbers are doubles inside the interpreter: past 2^53 the last digit goes.
  ASSERT_FALSE(s.pb.JsVal(9007199254740993LL, &v));
  // The input is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour 2^53.
  EXPECT_EQ(v, json(9007199254740992.0));
  Playbook unloaded;
  EXPECT_EQ(unloaded.JsVal(1, &v).Text(), "JsVal: no interpreter before Load");
}

// A global set in one playbook must not show in another, and the Node.js globals `require` and
// `process` do not exist. The second result is two "undefined" texts joined.
TEST(FabScript, EachLoadHasItsOwnInterpreter) {
  Scripted a, b;
  a.Eval("var leaked = 1");
  EXPECT_EQ(b.Eval("typeof leaked"), "undefined");
  EXPECT_EQ(a.Eval("typeof require + typeof process"), "undefinedundefined");
}

// Scripts come with documents from outside: a runaway or memory-hungry one fails the load
// with the interpreter's error, and the process (and the next load) goes on.
TEST(FabScript, RunawayAndHungryScriptsFailTheLoad) {
  // The check text calls its own function, so the endless loop runs while Load evaluates the
  // script, not when a step is played.
  Playbook slow(script::Limits{.time = std::chrono::milliseconds(200), .memory = 64u << 20});
  EXPECT_EQ(
      slow.Load(Doc("- {type: fab, exec: x, check: '(function(){ while(true){} })()'}\n")).Text(),
      "RangeError: execution timeout");
  // The time limit is generous so that memory runs out first: `s` doubles each round and would
  // have 2^24 characters after 24 rounds, as many as the limit has bytes.
  Playbook hungry(script::Limits{.time = std::chrono::seconds(5), .memory = 16u << 20});
  act::Error e =
      hungry.Load(Doc("- {type: fab, exec: x, check: \"(function(){ var s = 'x'; while (true) s = "
                      "s + s; })()\"}\n"));
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("alloc"));
  Playbook fine;
  EXPECT_FALSE(fine.Load(Doc("- {type: fab, exec: x, check: 'function(){ return \"\" }'}\n")));
}

}  // namespace
}  // namespace fab
