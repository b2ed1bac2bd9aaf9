/*
 * Checks how YAML text becomes a flat, validated list of steps, how placeholders in it are filled,
 * and how the result is written back. Most tests build a small document, pass it to Load and
 * compare either the fields or the exact error text. Load's error converts to true on failure,
 * which is why success is asserted with ASSERT_FALSE. ToYaml is checked by loading its output
 * again, and ProcVars, the substitution routine, is also called directly. No step is played here,
 * so no executor or environment is set, and the tests share no state.
 */
#include "mfg/playbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "mfg/vars.h"

namespace mfg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The last step every loadable document needs.
constexpr const char* kDone = "  - {kind: ask, mesg: end, choices: [{action: done, label: ok}]}\n";

// Puts the given step lines into a single group and closes it with kDone, so the caller's lines
// need the same two-blank indent and a final newline. The loaded list is one step longer than what
// was passed: Doc("") gives one step.
std::string Doc(const std::string& steps) {
  return "ident: device_sn\nstation: B0\nport: 6060\nmodel: M1\nsteps:\n- steps:\n" + steps + kDone;
}

// Commands in flattened order. A step without a command, such as an ask, contributes an empty
// string, so positions still match step indexes.
std::vector<std::string> Execs(const Playbook& pb) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pb.StepCount(); ++i) out.push_back(pb.StepAt(i).exec);
  return out;
}

// Messages are compared whole, so wording, quotes and even a trailing blank are part of the
// contract. Cases built with Doc already end in a 'done' step, which leaves the fault in the
// caller's lines as the one to be reported; the two 'last step' cases write their own steps to get
// past that.
TEST(Load, ValidationMessages) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* error;
  } cases[] = {
      {"no steps", "steps: []\n", "no play steps defined"},
      {"no steps key", "ident: x\n", "no play steps defined"},
      {"empty document", "", "no play steps defined"},
      {"only empty groups", "steps:\n- steps: []\n- {}\n", "no play steps defined"},
      // The repeated tag counts steps from 1, every other message from 0.
      {"tag repeated", Doc("  - {kind: chk, tag: a}\n  - {kind: chk, tag: a}\n"),
       "step #2: tag 'a' repeated"},
      {"tag repeated 2nd and 5th",
       Doc("  - {kind: chk}\n  - {kind: chk, tag: a}\n  - {kind: chk}\n  - {kind: chk}\n"
           "  - {kind: chk, tag: a}\n"),
       "step #5: tag 'a' repeated"},
      {"fab exec empty", Doc("  - {kind: chk}\n  - {kind: fab}\n"),
       "step #1: exec empty for type=fab"},
      {"jig inputs", Doc("  - {kind: jig, exec: x, inputs: [{key: a}]}\n"),
       "step #0: cannot use 'input' with type=jig"},
      {"fab choices", Doc("  - {kind: fab, exec: x, choices: [{action: next}]}\n"),
       "step #0: cannot use 'choices' with type=fab"},
      {"wait negative", Doc("  - {kind: fab, exec: x, wait: '-1'}\n"),
       "step #0: invalid wait value '-1'"},
      {"wait fraction", Doc("  - {kind: fab, exec: x, wait: '1.5'}\n"),
       "step #0: invalid wait value '1.5'"},
      {"wait blank inside", Doc("  - {kind: jig, exec: x, wait: ' 5'}\n"),
       "step #0: invalid wait value ' 5'"},
      {"wait too big", Doc("  - {kind: jig, exec: x, wait: '99999999999999999999'}\n"),
       "step #0: invalid wait value '99999999999999999999'"},
      {"run exec empty", Doc("  - {kind: chk}\n  - {kind: run}\n"),
       "step #1: invalid play 'run' not empty "},
      {"ask exec", Doc("  - {kind: ask, exec: x, choices: [{action: next}]}\n"),
       "step #0: cannot use 'exec' with type=ask"},
      {"ask no choices", Doc("  - {kind: ask}\n"), "step #0: missing 'choices' with type=ask"},
      {"ask bad action", Doc("  - {kind: ask, choices: [{action: next}, {action: retry}]}\n"),
       "step #0: invalid action 'retry'"},
      {"ask empty key", Doc("  - {kind: ask, inputs: [{key: ' '}], choices: [{action: next}]}\n"),
       "step #0: empty input key"},
      {"kind case matters", Doc("  - {kind: FAB, exec: x}\n"), "step #0: invalid play type 'FAB'"},
      {"kind missing", Doc("  - {kind: chk}\n  - {exec: x}\n"), "step #1: invalid play type ''"},
      {"last step not done", "steps:\n- steps:\n  - {kind: fab, exec: x}\n",
       "last step must have action 'done'"},
      {"last ask without done",
       "steps:\n- steps:\n  - {kind: ask, choices: [{action: next}, {action: abort}]}\n",
       "last step must have action 'done'"},
      // Validation runs on the expanded list: the loop's second copy is step #2.
      {"loop copies counted",
       "steps:\n- loop: [{t: a}, {t: a}]\n  steps:\n  - {kind: chk, tag: 'x${t}'}\n- steps:\n" +
           std::string(kDone),
       "step #2: tag 'xa' repeated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case, because a failed Load may leave part of the text behind.
    Playbook pb;
    EXPECT_EQ(pb.Load(c.yaml).Text(), c.error);
  }
}

TEST(Load, ReaderErrors) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;
  } cases[] = {
      {"syntax", "steps: [1, 2\nident: x\n",
       "yaml-cpp: error at line 2, column 6: end of sequence flow not found"},
      {"text given a list", "ident: [a]\nsteps: []\n",
       "yaml-cpp: error at line 1, column 8: bad conversion"},
      {"number not a number", "wip: x\nsteps: []\n",
       "yaml-cpp: error at line 1, column 6: bad conversion"},
      {"steps not a list", "steps: abc\n", "yaml-cpp: error at line 1, column 8: bad conversion"},
      {"document a list", "- a\n", "yaml-cpp: error at line 1, column 1: bad conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Playbook pb;
    EXPECT_EQ(pb.Load(c.yaml).Text(), c.error);
  }
}

// Two separate bounds are needed. The first is on nodes visited while walking the YAML, the second
// on steps after loop expansion, since a loop multiplies steps that the document itself holds only
// once.
TEST(Load, SizeIsBoundedAgainstAliasesAndLoops) {
  // Each level repeats the one before a hundred times: a few kilobytes that read as 10^8
  // options.
  auto level = [](const std::string& head, const std::string& ref) {
    std::string out = head + "[";
    // The first reference has no separator, so the list reads "[*a0, *a0, ...]" with 100 entries.
    for (int i = 0; i < 100; ++i) out += (i ? ", *" : "*") + ref;
    return out + "]";
  };
  // The nesting multiplies: 100 options per input, 100 inputs per step, 100 steps per group and
  // 100 groups make 100^4 = 10^8. The check has to count an alias at each use; counting distinct
  // nodes would let this text through.
  const std::string bomb = "a0: &a0 {val: x, txt: y}\n" + level("a1: &a1 {key: k, opts: ", "a0") +
                           "}\n" + level("a2: &a2 {kind: chk, inputs: ", "a1") + "}\n" +
                           level("a3: &a3 {steps: ", "a2") + "}\n" + level("steps: ", "a3") + "\n";
  Playbook pb;
  EXPECT_EQ(pb.Load(bomb).Text(), "yaml: document too large");

  // 400 iterations of 400 steps, written with two aliases.
  std::string loop = "it: &it {k: v}\nst: &st {kind: chk}\nsteps:\n- loop: [*it";
  // Starts at 1 because the head already wrote the first alias, giving 400 in all; the step list
  // below does the same. The document has only a few thousand nodes and so passes the size check,
  // and the product 400 * 400 = 160000 is what gets refused.
  for (int i = 1; i < 400; ++i) loop += ", *it";
  loop += "]\n  steps: [*st";
  for (int i = 1; i < 400; ++i) loop += ", *st";
  loop += "]\n";
  EXPECT_EQ(pb.Load(loop).Text(), "too many play steps: 160000 (at most 100000)");
}

TEST(Load, Defaults) {
  Playbook pb;
  ASSERT_FALSE(
      pb.Load(Doc("  - {kind: fab, exec: x}\n  - {kind: jig, exec: y, wait: '+7'}\n"
                  "  - {kind: ask, inputs: [{key: ' sn '}], choices: [{action: next}]}\n")));
  // A fab step without a wait gets the text "0" and a zero time-out, which an Actor takes as its
  // own bound.
  EXPECT_EQ(pb.StepAt(0).wait, "0");
  EXPECT_EQ(pb.StepAt(0).timeout, act::Duration::zero());
  // The wait text stays as written, while the time-out holds the parsed seconds. A leading plus is
  // accepted here, unlike the minus, fraction and leading blank refused in ValidationMessages.
  EXPECT_EQ(pb.StepAt(1).wait, "+7");
  EXPECT_EQ(pb.StepAt(1).timeout, std::chrono::seconds(7));
  // Keys are trimmed on load, which is also why a key of one blank counts as empty in validation.
  EXPECT_EQ(pb.StepAt(2).inputs.at(0).key, "sn");
  // Steps without a time-out kind keep an empty wait.
  EXPECT_EQ(pb.StepAt(3).wait, "");
  // With no results in the document, Load seeds them with the model under "pl_model".
  EXPECT_EQ(pb.results, (Dict{{"pl_model", "M1"}}));
  EXPECT_TRUE(pb.history.empty());
  EXPECT_EQ(pb.stat, "");

  // Any results entry keeps "pl_model" out.
  Playbook with;
  ASSERT_FALSE(with.Load("results: {a: '1'}\n" + Doc("")));
  EXPECT_EQ(with.results, (Dict{{"a", "1"}}));
  // An empty mapping counts as none.
  Playbook empty;
  ASSERT_FALSE(empty.Load("results: {}\n" + Doc("")));
  EXPECT_EQ(empty.results, (Dict{{"pl_model", "M1"}}));
}

TEST(Load, PlayedDocumentKeepsItsProgress) {
  const std::string yaml =
      "cast: 0a1b2c3d\nwip: 2\nstat: done\nupdated: '2024-01-05 09:30:00'\n"
      "history:\n- {time: '2024-01-05 09:29:00', kind: fab, exec: x, stat: OK}\n"
      "results: {device_sn: SN1}\n" +
      Doc("  - {kind: fab, exec: x, result: out, stat: OK}\n");
  Playbook pb;
  ASSERT_FALSE(pb.Load(yaml));
  EXPECT_EQ(pb.cast, "0a1b2c3d");
  // The document has two steps, indexes 0 and 1, so 2 is one past the end. Load must accept that,
  // because a finished run comes back in this form.
  EXPECT_EQ(pb.wip, 2);
  EXPECT_EQ(pb.stat, "done");
  EXPECT_EQ(pb.updated, "2024-01-05 09:30:00");
  ASSERT_EQ(pb.history.size(), 1u);
  EXPECT_EQ(pb.history[0].at("exec"), "x");
  EXPECT_EQ(pb.StepAt(0).result, "out");
  EXPECT_EQ(pb.StepAt(0).stat, "OK");
}

// Expansion runs through all steps of one iteration before starting the next, so the operator's
// order within a group is kept. Here that gives 1 + 2 * 3 + 1 = 8 steps, with the second iteration
// at indexes 4 to 6.
TEST(Load, LoopsExpandIterationByIteration) {
  Playbook pb;
  ASSERT_FALSE(pb.Load(
      "steps:\n"
      "- steps: [{kind: fab, exec: first}]\n"
      "- loop: [{v: a, n: '1'}, {v: b, n: '2'}]\n"
      "  steps:\n"
      "  - {kind: fab, exec: 's1 ${v}', keys: ['k${n}']}\n"
      "  - {kind: fab, exec: 's2 ${v}', rules: [{match: '${n}', flows: [{tag: '-${n}'}]}]}\n"
      "  - {kind: ask, mesg: 'm ${v} ${other}', inputs: [{key: 'in${n}', opts: [{val: '${v}', txt: "
      "t}]}],"
      " choices: [{action: next, label: '${v}'}]}\n"
      "- steps:\n" +
      std::string(kDone)));
  EXPECT_EQ(Execs(pb),
            (std::vector<std::string>{"first", "s1 a", "s2 a", "", "s1 b", "s2 b", "", ""}));
  EXPECT_EQ(pb.StepCount(), 8u);
  // After loading, each group holds exactly one step and no loop. StepAt relies on this, as it
  // reads only the first step of the group at an index.
  for (std::size_t i = 0; i < pb.StepCount(); ++i) {
    EXPECT_TRUE(pb.steps[i].loop.empty());
    EXPECT_EQ(pb.steps[i].steps.size(), 1u);
  }
  EXPECT_EQ(pb.StepAt(4).keys, (std::vector<std::string>{"k2"}));
  EXPECT_EQ(pb.StepAt(5).rules.at(0).match, "2");
  EXPECT_EQ(pb.StepAt(5).rules.at(0).flows.at(0).tag, "-2");
  // Unknown placeholders stay for a later stage.
  EXPECT_EQ(pb.StepAt(6).mesg, "m b ${other}");
  EXPECT_EQ(pb.StepAt(6).inputs.at(0).key, "in2");
  EXPECT_EQ(pb.StepAt(6).inputs.at(0).opts.at(0).val, "b");
  EXPECT_EQ(pb.StepAt(6).choices.at(0).label, "b");
}

TEST(Load, JigVariablesReachEveryTextAndNothingElse) {
  const std::string yaml =
      "ident: '${id}'\nstation: '${st}'\nmodel: M1\n"
      "results: {'${k}': 'v ${x}'}\n"
      "history: [{exec: 'h ${x}'}]\n"
      "steps:\n"
      "- loop: [{'${k}': '${x}'}]\n"
      "  steps: [{kind: fab, exec: 'cmd ${x} ${y} a${}b ${${k}}', mesg: '${q}'}]\n"
      "- steps:\n" +
      std::string(kDone);
  Playbook pb;
  // Jig variables are applied before loops expand. The loop entry becomes {kk: 7}, and the command
  // becomes "cmd 7 ${y} ab ${kk}": unknown "${y}" stays and "${}" is dropped. The loop then turns
  // "${kk}" into 7. Reversing the two stages would leave the loop with a key still spelled "${k}".
  ASSERT_FALSE(pb.Load(yaml, Dict{{"x", "7"},
                                  {"id", "device_sn"},
                                  {"st", "B0"},
                                  {"k", "kk"},
                                  {"q", "say \"hi\"\nnext: line"}}));
  EXPECT_EQ(pb.ident, "device_sn");
  EXPECT_EQ(pb.station, "B0");
  EXPECT_EQ(pb.results, (Dict{{"kk", "v 7"}}));
  EXPECT_EQ(pb.history.at(0).at("exec"), "h 7");
  // The loop's key came from a jig variable, its value too; "${${k}}" became "${kk}", which
  // the loop then filled.
  EXPECT_EQ(pb.StepAt(0).exec, "cmd 7 ${y} ab 7");
  // A value with quotes and a line break stays one text.
  EXPECT_EQ(pb.StepAt(0).mesg, "say \"hi\"\nnext: line");
  EXPECT_EQ(pb.StepCount(), 2u);

  // Without jig variables nothing is substituted, "${}" included.
  Playbook plain;
  // ProcVars drops "${}" even when given no variables, as the Stages cases show, so the text
  // surviving here means Load did not pass it through that routine.
  ASSERT_FALSE(plain.Load(Doc("  - {kind: fab, exec: 'a${}b'}\n")));
  EXPECT_EQ(plain.StepAt(0).exec, "a${}b");
}

// Substitution comes first, then removal of "${}", then trimming, and each is a single pass. With
// freq empty, "measure ${${freq}}" becomes "measure ${}", then "measure " and finally "measure".
// With freq 470 the result "${470}" is left alone even if "470" is itself a variable, and removing
// "${}" from "$${}{}" leaves a new "${}" standing.
TEST(ProcVars, Stages) {
  struct Case {
    const char* text;
    Dict vars;
    const char* want;
  } cases[] = {
      {"cmd ${x}", {{"x", "7"}}, "cmd 7"},
      {"${y}", {{"x", "7"}}, "${y}"},
      {"a${}b", {}, "ab"},
      {"  padded ${x}\t\n", {{"x", "1"}}, "padded 1"},
      {"\u3000ideographic blank\u3000", {}, "ideographic blank"},
      {"measure ${${freq}}", {{"freq", "470"}}, "measure ${470}"},
      {"measure ${${freq}}", {{"freq", ""}}, "measure"},
      {"${${freq}}", {{"freq", "470"}, {"470", "-61"}}, "${470}"},
      {"${a}${a}", {{"a", "x"}}, "xx"},
      // A value is inserted once and never searched again.
      {"${a}", {{"a", "${b}"}, {"b", "no"}}, "${b}"},
      {"${unclosed", {{"unclosed", "x"}}, "${unclosed"},
      {"$${}{}", {}, "${}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ProcVars(c.text, c.vars), c.want);
  }
}

TEST(Writer, RoundTripKeepsOmittedKeysOmitted) {
  const std::string yaml =
      Doc("  - {kind: fab, exec: 'x ${a}', wait: '10', keys: [a, b]}\n"
          "  - kind: ask\n"
          "    mesg: 请扫码\n"
          "    inputs: [{key: sn, hint: 扫码, sel: '1'}]\n"
          "    choices: [{action: next, label: 下一步}]\n"
          "  - {kind: chk, exec: 'x == \"1\"', rules: [{match: '^-1$', mesg: bad, flows: [{tag: "
          "'-1'}]}]}\n");
  Playbook pb;
  ASSERT_FALSE(pb.Load(yaml));
  // The writer's input is the loaded document, so defaults added by Load, such as the "pl_model"
  // result, appear in the output too.
  const std::string out = pb.ToYaml();
  // Empty or zero: left out.
  for (const char* absent :
       {"cast:", "wip:", "stat:", "history:", "updated:", "\n      - tag:", "retry:", "result:",
        "adapt:", "opts:", "cap:", "ident: \"\"", "loop:"}) {
    // The step tag is searched with its line break and indent because a plain "tag:" does occur,
    // in the flow of the rule.
    EXPECT_THAT(out, Not(HasSubstr(absent))) << absent;
  }
  // Always written.
  for (const char* present :
       {"ident: device_sn", "station: B0", "port: 6060", "model: M1", "auto: false", "wait: \"10\"",
        "mesg: \"\"", "mesg: 请扫码", "vals: \"\"", "sel: \"1\"", "match: ^-1$", "tag: \"-1\"",
        "results:\n  pl_model: M1"}) {
    // Some fields are written even when empty or false, such as mesg, vals and auto. Text that
    // would read back as a number is quoted ("10", "-1"), while "^-1$" needs no quotes.
    EXPECT_THAT(out, HasSubstr(present)) << present;
  }
  Playbook again;
  ASSERT_FALSE(again.Load(out)) << out;
  EXPECT_EQ(again.steps, pb.steps);
  EXPECT_EQ(again.results, pb.results);
  // Writing must be stable: loading the output and writing it again gives the same text, so
  // repeated trips do not alter the document.
  EXPECT_EQ(again.ToYaml(), out);

  // Progress is written once there is some, and read back the same.
  pb.cast = "00ff00ff";
  // Index 3 is the closing 'done' step of this four-step document.
  pb.wip = 3;
  pb.stat = "wip";
  pb.updated = "2024-01-05 09:30:00";
  pb.history.push_back(
      Dict{{"time", "2024-01-05 09:30:00"}, {"kind", "fab"}, {"exec", "x 1"}, {"stat", "OK"}});
  // Results are text, so "0" must survive although a zero wip is omitted, and "yes" must not come
  // back as a boolean.
  pb.results["zero"] = "0";
  pb.results["yes"] = "yes";
  Playbook played;
  ASSERT_FALSE(played.Load(pb.ToYaml()));
  // Comparing the whole text also covers cast, stat and updated, which are not compared one by one
  // below.
  EXPECT_EQ(played.ToYaml(), pb.ToYaml());
  EXPECT_EQ(played.results.at("zero"), "0");
  EXPECT_EQ(played.results.at("yes"), "yes");
  EXPECT_EQ(played.history, pb.history);
  EXPECT_EQ(played.wip, 3);
}

TEST(Load, ReadsFromAStream) {
  std::istringstream in(Doc(""));
  Playbook pb;
  ASSERT_FALSE(pb.Load(in));
  EXPECT_EQ(pb.StepCount(), 1u);
}

}  // namespace
}  // namespace mfg
