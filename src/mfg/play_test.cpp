/*
 * Plays small playbooks written as YAML text and compares the step handed back, the position, the
 * results and the history with what is expected. A Bench loads the text, adds a closing step and
 * connects an environment and two Scripted executors, which answer from tables and record the
 * commands they got. Start draws a cast and fetches the current step without executing it; after
 * that a Play without a tag executes the current step and, on success, hands back the next one.
 * Where a case needs another step, the test sets pb.wip by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "mfg/check.h"
#include "mfg/playbook.h"

namespace mfg {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// An executor that answers from a table and records what it was asked.
class Scripted : public Actor {
 public:
  std::map<std::string, std::string> outputs;
  std::map<std::string, std::string> errors;
  std::vector<std::string> calls;
  std::vector<act::Duration> timeouts;

  act::Error Exec(const std::string& command, act::Duration timeout, std::string* output) override {
    calls.push_back(command);
    timeouts.push_back(timeout);
    // Errors win over outputs, so a test that lets a command succeed on retry must clear `errors`
    // first.
    if (auto it = errors.find(command); it != errors.end()) return act::Error(it->second);
    if (auto it = outputs.find(command); it != outputs.end()) {
      *output = it->second;
      return {};
    }
    // Comes back as the step's result with stat "ERR" rather than as a failed Play, so a mistyped
    // command shows up in the test's check of the step.
    return act::Error("unexpected command " + command);
  }
};

// Added to each bench's steps because Load insists on a last step with the action "done". A
// document with n steps of its own therefore has n + 1, and its final index is n.
constexpr const char* kDone =
    "  - {kind: ask, tag: end, mesg: end, choices: [{action: done, label: ok}]}\n";

// A loaded document with scripted executors and an environment, ready to play.
struct Bench {
  // The playbook keeps plain pointers to `fab` and `jig` of this object; a copied Bench would go
  // on calling the executors of the first one.
  Playbook pb;
  Scripted fab;
  Scripted jig;
  std::shared_ptr<Envs> envs = std::make_shared<Envs>();

  // `steps` becomes the list under one group, so its entries need two blanks of indent; `head`
  // goes in front as whole top-level lines and must end with a line break.
  explicit Bench(const std::string& steps, const std::string& head = "") {
    act::Error err = pb.Load(head + "model: M1\nsteps:\n- steps:\n" + steps + kDone);
    EXPECT_FALSE(err) << err.Text();
    pb.SetFabActor(&fab);
    pb.SetJigActor(&jig);
    pb.WithEnvs(envs);
  }

  // Starts a run and returns the first step handed back.
  Step Start() {
    Step s;
    EXPECT_FALSE(pb.Play(false, "", {}, &s));
    return s;
  }
  Step Play(const std::string& tag = "", const Dict& inputs = {}) {
    Step s;
    act::Error err = pb.Play(true, tag, inputs, &s);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  std::string PlayError(const std::string& tag = "") {
    Step s;
    return pb.Play(true, tag, {}, &s).Text();
  }
};

TEST(Play, FreshDocumentStartsWithoutExecuting) {
  Bench b("  - {kind: fab, exec: x}\n");
  Step s;
  // Resume true on a document without a cast is a new run too.
  ASSERT_FALSE(b.pb.Play(true, "", {}, &s));
  EXPECT_EQ(b.pb.stat, "wip");
  EXPECT_THAT(b.pb.cast, MatchesRegex("[0-9a-f]{8}"));
  EXPECT_THAT(b.pb.updated, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(s.exec, "x");
  EXPECT_EQ(b.pb.wip, 0);
  EXPECT_TRUE(b.fab.calls.empty());
  EXPECT_TRUE(b.pb.history.empty());

  // Starting over draws a new cast and keeps the position.
  const std::string first = b.pb.cast;
  b.fab.outputs["x"] = "";
  b.Play();
  EXPECT_EQ(b.pb.wip, 1);
  std::string cast;
  // Two draws of 32 random bits can be equal by chance, so up to four are tried. The comma
  // expression starts the run first and then reads the cast it left.
  for (int i = 0; i < 4 && (cast.empty() || cast == first); ++i) cast = (b.Start(), b.pb.cast);
  EXPECT_NE(cast, first);
  EXPECT_EQ(b.pb.wip, 1);
}

// Both refusals come before Play changes the document, so stat, updated and cast keep their
// values; a playbook that was never loaded fails on its missing steps first.
TEST(Play, RefusesFinishedAndEmptyDocuments) {
  for (const char* stat : {"done", "abort", "other"}) {
    Bench b("  - {kind: fab, exec: x}\n", std::string("stat: ") + stat + "\n");
    Step s;
    EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), std::string("invalid playbook status: ") + stat);
    EXPECT_EQ(b.pb.stat, stat);
    EXPECT_EQ(b.pb.updated, "");
    EXPECT_EQ(b.pb.cast, "");
  }
  Playbook empty;
  Step s;
  EXPECT_EQ(empty.Play(true, "", {}, &s).Text(), "playbook has no steps");
  EXPECT_EQ(empty.stat, "");
}

TEST(Play, FabAndJigStepsStoreTheirOutput) {
  // Pieces lie between single blanks: "1  2" has an empty middle piece, surplus pieces are
  // dropped, missing ones are stored as empty text, and a single key takes the output whole.
  struct Case {
    std::vector<std::string> keys;
    const char* output;
    Dict want;
  } cases[] = {
      {{"a", "b", "c"}, "1 2", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
      {{"a", "b", "c"}, "1  2", {{"a", "1"}, {"b", ""}, {"c", "2"}}},
      {{"a", "b"}, "1 2 3", {{"a", "1"}, {"b", "2"}}},
      {{"a"}, "1 2 3", {{"a", "1 2 3"}}},
      {{"a", "b"}, "", {{"a", ""}, {"b", ""}}},
  };
  for (const auto& c : cases) {
    std::string keys;
    for (const auto& k : c.keys) keys += (keys.empty() ? "" : ", ") + k;
    SCOPED_TRACE(keys + " <- " + c.output);
    Bench b("  - {kind: jig, exec: measure, wait: '3', keys: [" + keys + "]}\n");
    b.jig.outputs["measure"] = c.output;
    b.Start();
    Step next = b.Play();
    EXPECT_EQ(next.tag, "end");
    Dict want = c.want;
    want["pl_model"] = "M1";
    EXPECT_EQ(b.pb.results, want);
    EXPECT_THAT(b.jig.timeouts, ElementsAre(std::chrono::seconds(3)));
  }
}

TEST(Play, FabCommandTakesResultsAndFailuresRetryTheSameStep) {
  // A name without a result stays as written, so the executor sees "${missing}" literally, and the
  // tables below must use the text after replacement.
  Bench b("  - {kind: fab, exec: 'register ${sn} ${missing}', keys: [out]}\n",
          "results: {sn: SN-1}\n");
  b.fab.errors["register SN-1 ${missing}"] = "device busy";
  b.Start();
  Step s = b.Play();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(s.result, "device busy");
  EXPECT_EQ(s.exec, "register SN-1 ${missing}");
  EXPECT_EQ(b.pb.wip, 0);
  ASSERT_EQ(b.pb.history.size(), 1u);
  EXPECT_EQ(b.pb.history[0].at("kind"), "fab");
  EXPECT_EQ(b.pb.history[0].at("exec"), "register SN-1 ${missing}");
  EXPECT_EQ(b.pb.history[0].at("stat"), "ERR");
  EXPECT_THAT(b.pb.history[0].at("time"), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));
  // The document's own step is never changed by playing.
  EXPECT_EQ(b.pb.StepAt(0).stat, "");
  EXPECT_EQ(b.pb.StepAt(0).exec, "register ${sn} ${missing}");

  // The position stayed at 0, so the next Play runs the same command again; history gets one entry
  // for each attempt.
  b.fab.errors.clear();
  b.fab.outputs["register SN-1 ${missing}"] = "done";
  s = b.Play();
  EXPECT_EQ(s.tag, "end");
  EXPECT_EQ(b.fab.calls.size(), 2u);
  EXPECT_EQ(b.pb.results.at("out"), "done");
  EXPECT_EQ(b.pb.history.size(), 2u);
  EXPECT_EQ(b.pb.history[1].at("stat"), "OK");
}

TEST(Play, AskStoresInputsWithoutHistory) {
  Bench b("  - {kind: ask, inputs: [{key: sn}, {key: note}], choices: [{action: next}]}\n");
  b.Start();
  // Just the keys the step declares are stored: "other" is dropped, and "note", which has no
  // answer, becomes empty text.
  Step s = b.Play("", Dict{{"sn", "X-2301-00001"}, {"other", "ignored"}});
  EXPECT_EQ(s.tag, "end");
  EXPECT_EQ(b.pb.results, (Dict{{"pl_model", "M1"}, {"sn", "X-2301-00001"}, {"note", ""}}));
  EXPECT_TRUE(b.pb.history.empty());
}

TEST(Play, ChecksAndTheirRules) {
  // Positions are 0 first, 1 second, 2 check, 3 the unnamed step and 4 the closing step. From 2,
  // "-1" leads to 1, "-2" to 0 and "+2" to 4.
  const std::string steps =
      "  - {kind: fab, tag: first, exec: a}\n"
      "  - {kind: fab, tag: second, exec: b}\n"
      "  - kind: chk\n"
      "    tag: check\n"
      "    exec: '\"${v}\"'\n"
      "    rules:\n"
      "    - {match: '^-1$', mesg: 'too low', flows: [{tag: '-1'}]}\n"
      "    - {match: '^-2$', flows: [{tag: '-2'}]}\n"
      "    - {match: '^skip$', flows: [{tag: '+2'}]}\n"
      "    - {match: '^go$', flows: [{tag: first}]}\n"
      "    - {match: '^cap$', mesg: 'need it', flows: [{cap: 蓝牙}, {}]}\n"
      "    - {match: '^caponly$', flows: [{cap: 蓝牙}]}\n"
      "  - {kind: fab, exec: c}\n";
  struct Case {
    const char* value;
    std::int64_t wip;
    const char* handed_tag;  // tag of the step handed back, "" for the 4th step
    const char* handed_result;
    // Empty after a jump back, because the step handed back is a fresh copy of another step; the
    // failure itself shows in the history.
    const char* handed_stat;
    std::vector<std::string> history_stats;
  } cases[] = {
      {"", 3, "", "", "", {"OK"}},
      {"-1", 1, "second", "too low", "", {"ERR"}},
      {"-2", 0, "first", "-2", "", {"ERR"}},
      {"skip", 4, "end", "", "", {}},
      {"go", 0, "first", "", "", {"OK"}},
      // No jump: an empty flow marks the step failed; a capability flow does nothing.
      {"cap", 2, "check", "need it", "ERR", {"ERR"}},
      {"caponly", 3, "", "", "", {}},
      // Rules that do not match leave the step as the document says and move on.
      {"x", 3, "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bench b(steps, std::string("results: {v: '") + c.value + "'}\n");
    // Start keeps the position, so the following Play executes the check without the two fab steps
    // before it.
    b.pb.wip = 2;
    b.Start();
    Step s = b.Play();
    EXPECT_EQ(b.pb.wip, c.wip);
    EXPECT_EQ(s.tag, c.handed_tag);
    EXPECT_EQ(s.result, c.handed_result);
    EXPECT_EQ(s.stat, c.handed_stat);
    std::vector<std::string> stats;
    for (const auto& h : b.pb.history) stats.push_back(h.at("stat"));
    EXPECT_EQ(stats, c.history_stats);
    if (!b.pb.history.empty()) {
      EXPECT_EQ(b.pb.history[0].at("kind"), "chk");
      EXPECT_EQ(b.pb.history[0].at("exec"), std::string("\"") + c.value + "\"");
    }
  }
}

TEST(Play, CheckWithoutRulesOrExpression) {
  // Without rules, any text the check gives is a failure and becomes the result. The failed step
  // holds the position, which is why it is moved by hand below.
  Bench b("  - {kind: chk, exec: '\"bad\"'}\n  - {kind: chk, stat: OK}\n");
  b.Start();
  Step s = b.Play();
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(s.result, "bad");
  EXPECT_EQ(b.pb.wip, 0);
  EXPECT_EQ(b.pb.history.size(), 1u);

  // An empty expression evaluates nothing: the status stays as the document says.
  b.pb.wip = 1;
  s = b.Play();
  EXPECT_EQ(s.tag, "end");
  EXPECT_EQ(b.pb.history.size(), 1u);
}

// Each expression compares the function's answer with the wanted one and gives empty text when
// they agree, so the check passes and the closing step comes back. A mismatch gives text starting
// with "got" instead, which the failure message prints from s.result.
TEST(Play, CheckFunctions) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"chkint(' -12 ')", ""},
      {"chkint('+7')", ""},
      {"chkint('1.5')", "false"},
      {"chkint('')", "false"},
      {"chkstr(' x ')", ""},
      {"chkstr(' \\t')", "false"},
      {"chknum('1.5e3')", ""},
      {"chknum(' -0.25 ')", ""},
      {"chknum('+.5')", ""},
      {"chknum('1,5')", "false"},
      {"chknum('abc')", "false"},
      {"match('^[0-9]+$', '123')", "true"},
      {"match('^[0-9]+$', '12a')", ""},
      {"match('S+', 'xSx')", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    Bench b(std::string("  - {kind: chk, exec: \"") + c.expr + " == '" + c.want +
            "' ? '' : 'got ' + " + c.expr + "\"}\n");
    b.Start();
    Step s = b.Play();
    EXPECT_EQ(s.tag, "end") << s.result;
  }
}

TEST(Play, CatalogueChecksEvaluateAsIntended) {
  // The environment a jig program supplies; these are the meanings the rules expect.
  auto envs = std::make_shared<Envs>();
  // Arguments arrive as the quoted texts of the expression, so they are converted here; both
  // bounds belong to the range, and "" means passed.
  envs->SetFunc("between", [](std::vector<json>& a) {
    double v = std::stod(a.at(0).get<std::string>());
    bool in =
        v >= std::stod(a.at(1).get<std::string>()) && v <= std::stod(a.at(2).get<std::string>());
    return json(in ? "" : "false");
  });
  envs->SetFunc("compare_str", [](std::vector<json>& a) {
    return json(a.at(0).get<std::string>() == a.at(1).get<std::string>() ? "" : "-1");
  });
  // Some rows traced: snr 12 is below 19 and gives "-1"; snr 25 with rssi -95 lies under -80 and
  // gives "-2". For the bypass, -40 minus -60 is 20 and passes, while -55 minus -60 is 5, less
  // than 10, and gives "-1".
  struct Case {
    const char* name;
    const char* exec;  // as the catalogue writes it once the form is filled
    Dict results;
    const char* want;
  } cases[] = {
      {"rssi snr low",
       R"(${snr_a}<19? "-1": (between("${rssi_a}","-80","-20")!=""? "-2":""))",
       {{"snr_a", "12"}, {"rssi_a", "-50"}},
       "-1"},
      {"rssi out of range",
       R"(${snr_a}<19? "-1": (between("${rssi_a}","-80","-20")!=""? "-2":""))",
       {{"snr_a", "25"}, {"rssi_a", "-95"}},
       "-2"},
      {"rssi fine",
       R"(${snr_a}<19? "-1": (between("${rssi_a}","-80","-20")!=""? "-2":""))",
       {{"snr_a", "25"}, {"rssi_a", "-50"}},
       ""},
      {"phase noise fine",
       R"(${tone1} > 5750011000 || ${tone1} < 5749989000 || ${tone2} > -85 || ${tone3} > -80 || ${tone4} > -105 ? "false":"")",
       {{"tone1", "5750000000"}, {"tone2", "-90"}, {"tone3", "-81"}, {"tone4", "-110"}},
       ""},
      {"phase noise off",
       R"(${tone1} > 5750011000 || ${tone1} < 5749989000 || ${tone2} > -85 || ${tone3} > -80 || ${tone4} > -105 ? "false":"")",
       {{"tone1", "5750000000"}, {"tone2", "-80"}, {"tone3", "-81"}, {"tone4", "-110"}},
       "false"},
      {"current in range", R"(${cur}<110 || ${cur}>150 ? "false":"")", {{"cur", "120.5"}}, ""},
      {"current high", R"(${cur}<110 || ${cur}>150 ? "false":"")", {{"cur", "151"}}, "false"},
      // Negative readings on both sides of a minus sign.
      {"bypass fine",
       R"(${bp_rssiA_470}-${rssiA}<10?"-1":"")",
       {{"bp_rssiA_470", "-40"}, {"rssiA", "-60"}},
       ""},
      {"bypass weak",
       R"(${bp_rssiA_470}-${rssiA}<10?"-1":"")",
       {{"bp_rssiA_470", "-55"}, {"rssiA", "-60"}},
       "-1"},
      {"leading zeros are decimal", R"(${v} == 10 ? "" : "octal")", {{"v", "010"}}, ""},
      {"firmware same",
       R"(compare_str("${n_ver}","${t_ver}"))",
       {{"n_ver", "1.2"}, {"t_ver", "1.2"}},
       ""},
      {"firmware differs",
       R"(compare_str("${n_ver}", "${t_ver}"))",
       {{"n_ver", "1.2"}, {"t_ver", "1.3"}},
       "-1"},
      {"rom version",
       R"(match("rom:${ap_fwver}","${fw}"))",
       {{"ap_fwver", "1.0"}, {"fw", "rom:1.0"}},
       "true"},
      {"input type", R"(chkint("${count}"))", {{"count", "12"}}, ""},
      // Values with quotes stay text: they cannot end the string they are put in.
      {"quote in value", R"(compare_str("${a}","x"))", {{"a", R"(x")||("")"}}, "-1"},
      {"single quotes", R"(compare_str('${a}','it\'s'))", {{"a", "it's"}}, ""},
      {"backslash and newline", R"(compare_str("${a}","a\\b\nc"))", {{"a", "a\\b\nc"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dict results = c.results;
    std::string head = "results:\n";
    // Written as a JSON string, which YAML reads as double-quoted text, so "010", quotes and line
    // breaks reach the results unchanged.
    for (const auto& [k, v] : results) head += "  " + k + ": " + json(v).dump() + "\n";
    Bench b(std::string("  - {kind: chk, exec: ") + json(c.exec).dump() + "}\n", head);
    b.pb.WithEnvs(envs);
    b.Start();
    Step s;
    act::Error err = b.pb.Play(true, "", {}, &s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.stat == "ERR" ? s.result : "", c.want);
  }
}

// Text outside quotes would become part of the expression's code, so values like these stop the
// step before the expression is evaluated, and the position stays.
TEST(Play, ResultsOutsideQuotesMustBeNumbers) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"1); x(", "value of 'v' is not a number: \"1); x(\""},
      {"chkint", "value of 'v' is not a number: \"chkint\""},
      {"1 2", "value of 'v' is not a number: \"1 2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bench b("  - {kind: chk, exec: '${v} > 3 ? \"false\" : \"\"'}\n",
            std::string("results: {v: '") + c.value + "'}\n");
    b.Start();
    EXPECT_EQ(b.PlayError(), c.error);
    EXPECT_EQ(b.pb.wip, 0);
  }
  // Empty text is put in as nothing, as written.
  EXPECT_EQ(ExpandScriptOrThrow("f(${v})", Dict{{"v", ""}}), "f()");
  // "+.5" is rewritten as "(+0.5)", while "true" and "1e3" go in as they are.
  EXPECT_EQ(ExpandScriptOrThrow("${a}+${b}+${c}", Dict{{"a", "true"}, {"b", "+.5"}, {"c", "1e3"}}),
            "true+(+0.5)+1e3");
  EXPECT_EQ(ExpandScriptOrThrow("\"${a}\" // ${b}\n", Dict{{"a", "1"}, {"b", "2"}}), "\"1\" // 2");
}

TEST(Play, FailuresAreErrorsAtTheBoundary) {
  {
    // An endless check is stopped and reported, never stalling the process.
    Bench b("  - {kind: chk, exec: '(function(){ while (true) {} })()'}\n");
    // Shortens the default of one second, so the endless loop ends the test quickly.
    b.pb.SetEvalTimeLimit(std::chrono::milliseconds(50));
    b.Start();
    EXPECT_EQ(b.PlayError(), "RangeError: execution timeout");
    EXPECT_EQ(b.pb.wip, 0);
    EXPECT_EQ(b.pb.stat, "wip");
    EXPECT_FALSE(b.pb.updated.empty());
  }
  {
    Bench b("  - {kind: chk, exec: '1 +'}\n");
    b.Start();
    EXPECT_THAT(b.PlayError(), MatchesRegex("SyntaxError: .*"));
  }
  {
    Bench b("  - {kind: chk, exec: '42'}\n");
    b.Start();
    EXPECT_EQ(b.PlayError(), "check must give text, got \"42\"");
  }
  {
    // The check must give text for this to fail: empty text passes before any rule's pattern is
    // looked at.
    Bench b("  - {kind: chk, exec: '\"x\"', rules: [{match: '(', flows: [{tag: '-1'}]}]}\n");
    b.Start();
    EXPECT_EQ(b.PlayError(), "error parsing regexp: missing ): (");
  }
  {
    Bench b("  - {kind: fab, exec: x}\n");
    b.pb.SetFabActor(nullptr);
    b.Start();
    EXPECT_EQ(b.PlayError(), "no executor for 'fab' steps");
  }
  {
    Bench b("  - {kind: chk, exec: '\"\"'}\n");
    // Start still works, since a step without adapt is fetched without the environment; the check
    // is what needs it.
    b.pb.WithEnvs(nullptr);
    b.Start();
    EXPECT_EQ(b.PlayError(), "expression environment not set");
  }
}

TEST(Play, JumpsMoveWithoutExecuting) {
  Bench b(
      "  - {kind: fab, tag: a, exec: x}\n  - {kind: fab, tag: b, exec: y}\n  - {kind: fab, tag: c, "
      "exec: z}\n");
  // The position goes from 0 to 2, 1, 0, 0 and 3 through the jumps below.
  b.Start();
  EXPECT_EQ(b.Play("+2").tag, "c");
  EXPECT_EQ(b.Play("-1").tag, "b");
  EXPECT_EQ(b.Play("a").tag, "a");
  EXPECT_EQ(b.Play("+x").tag, "a");  // a number that does not read counts as 0
  EXPECT_EQ(b.Play("end").tag, "end");
  EXPECT_TRUE(b.fab.calls.empty());
  EXPECT_TRUE(b.pb.history.empty());

  // An unknown tag moves past the end: the fetch fails and the position stays there.
  EXPECT_EQ(b.PlayError("missing"), "step index 4 out of range [0,4)");
  EXPECT_EQ(b.pb.wip, 4);
  // Counts from 4, where the failed jump left the position: 4 - 9 = -5.
  EXPECT_EQ(b.PlayError("-9"), "step index -5 out of range [0,4)");
}

TEST(Play, MovingPastTheLastStepFails) {
  Bench b("");
  b.Start();
  Step s;
  // The last step is an ask step: executing it moves past the end.
  EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), "step index 1 out of range [0,1)");
  // The position had moved before the fetch failed, and Execute had already handed out the
  // executed step, so both show.
  EXPECT_EQ(b.pb.wip, 1);
  EXPECT_EQ(s.tag, "end");
}

TEST(Play, RunStepsStartAProgramWithoutShell) {
  Bench b(
      "  - {kind: run, exec: /bin/true}\n  - {kind: run, exec: /bin/false}\n"
      "  - {kind: run, exec: 'true'}\n  - {kind: run, exec: '/bin/echo hi'}\n"
      "  - {kind: run, exec: '/no/such/program'}\n");
  // A step that succeeds hands back the next one, so the exec seen is that of the following step.
  // Run steps leave no history.
  b.Start();
  EXPECT_EQ(b.Play().exec, "/bin/false");
  EXPECT_TRUE(b.pb.history.empty());
  Step s;
  EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), "执行shell命令失败");
  EXPECT_EQ(s.stat, "ERR");
  EXPECT_EQ(b.pb.wip, 1);
  b.pb.wip = 2;
  EXPECT_EQ(b.Play().exec, "/bin/echo hi");  // found on PATH
  // The whole text names the program: no shell splits it into arguments.
  EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), "执行shell命令失败");
  b.pb.wip = 4;
  EXPECT_EQ(b.pb.Play(true, "", {}, &s).Text(), "执行shell命令失败");
}

TEST(Play, AdaptChangesTheStepBeforeItIsPlayed) {
  Bench b(
      "  - {kind: fab, exec: placeholder, adapt: 'fill(\"${pl_model}\", 2)'}\n"
      "  - {kind: ask, adapt: 'plans()', inputs: [{key: plan}], choices: [{action: next}]}\n");
  // Holds copies of the arguments taken before the functions change them, so the first shows the
  // document's "placeholder".
  std::vector<std::vector<json>> seen;
  // Argument 0 is the step, changed in place; the written arguments follow. With "M1" and 2 the
  // command becomes "measure M1 2". The return value is not used by Adapt.
  b.envs->SetFunc("fill", [&](std::vector<json>& a) {
    seen.push_back(a);
    a.at(0)["exec"] = "measure " + a.at(1).get<std::string>() + " " + a.at(2).dump();
    a.at(0)["wait"] = "5";
    return json();
  });
  b.envs->SetFunc("plans", [&](std::vector<json>& a) {
    seen.push_back(a);
    a.at(0)["inputs"][0]["opts"] = json::array({{{"val", "P1"}, {"txt", "plan one"}}});
    return json();
  });
  Step s = b.Start();
  EXPECT_EQ(s.exec, "measure M1 2");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at(0).at("exec"), "placeholder");
  EXPECT_EQ(b.envs->Find("__step__")->value->at("exec"), "measure M1 2");
  b.fab.outputs["measure M1 2"] = "ok";
  // Fetches step 0 again, so `fill` runs a second time from "placeholder", then executes it and
  // fetches step 1, which calls `plans`.
  s = b.Play();
  EXPECT_EQ(b.fab.calls, std::vector<std::string>{"measure M1 2"});
  // "plans()" is called with the step alone.
  ASSERT_EQ(s.inputs.size(), 1u);
  ASSERT_EQ(s.inputs[0].opts.size(), 1u);
  EXPECT_EQ(s.inputs[0].opts[0].txt, "plan one");
  EXPECT_EQ(seen.back().size(), 1u);
  // The document keeps its own step.
  EXPECT_EQ(b.pb.StepAt(0).exec, "placeholder");

  // Three texts fail the pattern in Adapt and never reach the interpreter; "nosuch()" fits it and
  // fails there as an unknown name.
  struct Case {
    const char* adapt;
    const char* error;
  } cases[] = {
      {"fill", "failed to parse: fill"},
      {"fill(a)(b)", "failed to parse: fill(a)(b)"},
      {"nosuch()", "ReferenceError: identifier 'nosuch' undefined"},
      {"fill(1, 2, 3", "failed to parse: fill(1, 2, 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapt);
    Bench bad(std::string("  - {kind: fab, exec: x, adapt: '") + c.adapt + "'}\n");
    bad.envs->SetFunc("fill", [](std::vector<json>&) { return json(); });
    Step out;
    EXPECT_EQ(bad.pb.Play(false, "", {}, &out).Text(), c.error);
  }
}

}  // namespace
}  // namespace mfg
