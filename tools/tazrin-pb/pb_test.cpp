/*
 * Tests the commands by calling pb::Run in process with string streams and comparing the exit code
 * and both outputs. Input files are written to a temporary directory, and expected documents come
 * from loading the same YAML through the library, so the tests pin the tool's behaviour and not
 * the exact layout of the YAML. Played documents are loaded again to inspect their state. The last
 * test starts the built program instead, to cover what main adds.
 */
#include "pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fab/playbook.h"
#include "mfg/playbook.h"
#include "testing/temp_dir.h"

namespace pb {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The framework builds a new fixture for each test, so every test has its own directory and file
// names may repeat between tests.
class PbTest : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the path is used. Writing a name again replaces the file.
  std::string File(const std::string& name, const std::string& text) {
    std::string path = tmp_ / name;
    std::ofstream(path) << text;
    return path;
  }

  // Each call gets new streams. With the default empty input, an interactive question ends at
  // once.
  Outcome Pb(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = pb::Run(args, in, out, err);
    return {code, out.str(), err.str()};
  }

  // The document as the library loads and writes it.
  static mfg::Playbook Loaded(const std::string& yaml) {
    // EXPECT is used because the ASSERT macros need a function returning void; after a failed load
    // the test goes on with whatever `doc` holds.
    mfg::Playbook doc;
    act::Error err = doc.Load(yaml);
    EXPECT_FALSE(err) << err.Text();
    return doc;
  }

  testing_util::TempDir tmp_{"tazrin-pb"};
  // Initialised from `tmp_`, so it has to be declared after it.
  const std::string dir_ = tmp_.path();
};

// Seven steps, numbered from 0: connect, scan, serial check, model check, measurement, range
// check, submit. The flow tags are relative: "-1" at step 2 and "-2" at step 3 both lead back to
// the scan at step 1. The range check has no rules, so its failure ends the play. Nothing fills
// ${addr}, so the executor files must use "connect ${addr}" as the key.
constexpr const char* kDoc = R"(ident: device_sn
station: B0
port: 6060
model: KVS2TMD05
steps:
- steps:
  - {kind: fab, mesg: 连接, exec: 'connect ${addr}', wait: '5'}
  - kind: ask
    mesg: 扫码
    inputs: [{key: device_sn, hint: 扫码输入序列号}]
    choices: [{action: next, label: 下一步}, {action: abort, label: 放弃}]
  - {kind: chk, mesg: 校验, exec: 'check_sn("${device_sn}")', rules: [{match: '\S+', mesg: 序列号格式不正确, flows: [{tag: '-1'}]}]}
  - {kind: chk, mesg: 型号, exec: 'has_prefix("${pl_model}","${device_sn}")', rules: [{match: 'false', mesg: 不适配, flows: [{tag: '-2'}]}]}
  - {kind: jig, mesg: 测量, exec: 'measure ${device_sn}', keys: [rssi, snr]}
  - {kind: chk, mesg: 范围, exec: 'between("${rssi}","-80","-20") + compare_str("${snr}","25")'}
  - {kind: ask, mesg: 提交, inputs: [{key: note}], choices: [{action: done, label: 确认提交}]}
)";

TEST_F(PbTest, LoadPrintsTheWrittenDocument) {
  // The loop yields one step per entry, "a1 ${x}" and "a2 ${x}"; ${x} stays because no variable is
  // given.
  const std::string yaml =
      "model: M1\nsteps:\n- loop: [{n: '1'}, {n: '2'}]\n  steps: [{kind: fab, exec: 'a${n} "
      "${x}'}]\n"
      "- steps: [{kind: ask, choices: [{action: done, label: ok}]}]\n";
  Outcome o = Pb({"load", File("doc.yaml", yaml)});
  EXPECT_EQ(o.code, kOk);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, Loaded(yaml).ToYaml());
  EXPECT_THAT(o.out, HasSubstr("exec: a2 ${x}"));

  // Jig variables, in any of the flag forms, and the document from standard input.
  o = Pb({"load", "-var", "x=7", "--var=y=a=b", "-"}, yaml);
  EXPECT_EQ(o.code, kOk) << o.err;
  EXPECT_THAT(o.out, HasSubstr("exec: a1 7"));
}

TEST_F(PbTest, LoadScriptPrintsTheEarlierFormat) {
  // In this format a step carries its own type, loop and check, without the inner list of steps.
  const std::string yaml =
      "ident: sn\nsteps:\n- {type: fab, exec: 'a${n} ${x}', loop: [{n: '1'}, {n: '2'}], "
      "check: 'function(){ return \"\" }'}\n"
      "- {type: ask, choices: [{action: done, label: ok}]}\n";
  Outcome o = Pb({"load", "-script", "-var", "x=7", File("old.yaml", yaml)});
  EXPECT_EQ(o.code, kOk) << o.err;
  EXPECT_EQ(o.err, "");
  fab::Playbook doc;
  ASSERT_FALSE(doc.Load(yaml, {}, {{"x", "7"}}));
  EXPECT_EQ(o.out, doc.ToYaml());
  EXPECT_THAT(o.out, HasSubstr("exec: a2 7"));
  EXPECT_THAT(o.out, HasSubstr("type: fab"));
}

TEST_F(PbTest, LoadErrorsAndUsage) {
  // Document failures give the bare message and kFailed; usage errors carry the "tazrin-pb: "
  // prefix and kUsage. `err` is the complete expected text, line break included. Names such as "a"
  // and "x" need no file, because those cases fail before anything is opened.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"load", File("empty.yaml", "steps: []\n")}, kFailed, "no play steps defined\n"},
      {{"load", File("bad.yaml", "steps:\n- steps:\n  - {kind: fab}\n")},
       kFailed,
       "step #0: exec empty for type=fab\n"},
      {{"load", File("syntax.yaml", "steps: [\n")},
       kFailed,
       "yaml-cpp: error at line 2, column 1: end of sequence flow not found\n"},
      {{"load", dir_ + "/missing.yaml"},
       kUsage,
       "tazrin-pb: open " + dir_ + "/missing.yaml: No such file or directory\n"},
      {{"load"}, kUsage, "tazrin-pb: missing FILE\n"},
      {{"load", "a", "b"}, kUsage, "tazrin-pb: unexpected argument: b\n"},
      {{"load", "-var", "novalue", "x"},
       kUsage,
       "tazrin-pb: -var wants KEY=VALUE, got \"novalue\"\n"},
      {{"load", "-var"}, kUsage, "tazrin-pb: flag needs a value: -var\n"},
      {{"load", "-nope", "x"}, kUsage, "tazrin-pb: unknown flag: -nope\n"},
      {{"load", "-script", File("old.yaml", "steps:\n- {type: chk}\n")},
       kFailed,
       "step #0: invalid play type 'chk'\n"},
      {{"load", "-script", File("check.yaml", "steps:\n- {type: fab, exec: x, check: '42'}\n")},
       kFailed,
       "no valid function in check script\n"},
      {{"load", "-script=1", "x"}, kUsage, "tazrin-pb: flag -script takes no value\n"},
      {{"catalog", "extra"}, kUsage, "tazrin-pb: unexpected argument: extra\n"},
      {{"play"}, kUsage, "tazrin-pb: missing DOC\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Outcome o = Pb(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    // No failure may leave partial output.
    EXPECT_EQ(o.out, "");
  }
  Outcome o = Pb({"frobnicate"});
  EXPECT_EQ(o.code, kUsage);
  // The pattern allows a line break only at the end, so the usage text must stay on one line.
  EXPECT_THAT(o.err, MatchesRegex("tazrin-pb: unknown command \"frobnicate\"; usage: [^\n]*\n"));
  EXPECT_EQ(Pb({}).code, kUsage);
}

TEST_F(PbTest, CatalogListsEveryActionInOrder) {
  Outcome o = Pb({"catalog"});
  ASSERT_EQ(o.code, kOk);
  // Ordered parsing keeps the keys as written; the default json type sorts them, and the check on
  // the first key would then say nothing about the output.
  auto list = nlohmann::ordered_json::parse(o.out);
  // Adding or removing a catalogue action means changing this count, and the positions below if
  // the order shifts.
  ASSERT_EQ(list.size(), 83u);
  EXPECT_EQ(list[0]["name"], "状态检查");
  EXPECT_EQ(list[4]["id"], "3719ebb7-8342-4b7f-8b48-1a6f3ddd0b73");
  EXPECT_EQ(list[4].begin().key(), "id");
}

TEST_F(PbTest, PlayRunsToTheEndWithScriptedAnswers) {
  const std::string fab = File("fab.yaml", "connect ${addr}: ok\n");
  // The output is split over the step's keys: rssi becomes "-50", within -80 to -20, and snr
  // becomes "25", equal to the expected text, so the range check passes.
  const std::string jig = File("jig.yaml", "measure KVS2TMD05-23A1-00001: -50 25\n");
  const std::string answers = File("answers.yaml",
                                   "- {choice: 0, inputs: {device_sn: KVS2TMD05-23A1-00001}}\n"
                                   "- {choice: 0, inputs: {note: 良品}}\n");
  Outcome o = Pb({"play", "-fab", fab, "-jig", jig, "-answers", answers, File("doc.yaml", kDoc)});
  EXPECT_EQ(o.code, kOk) << o.err;
  EXPECT_EQ(o.err, "");
  mfg::Playbook played = Loaded(o.out);
  EXPECT_EQ(played.stat, "done");
  // Only the form is checked, not a particular value.
  EXPECT_THAT(played.cast, MatchesRegex("[0-9a-f]{8}"));
  // The index of the submit step, where "done" ended the play.
  EXPECT_EQ(played.wip, 6);
  EXPECT_EQ(played.results.at("device_sn"), "KVS2TMD05-23A1-00001");
  EXPECT_EQ(played.results.at("note"), "良品");
  EXPECT_EQ(played.results.at("rssi"), "-50");
  EXPECT_EQ(played.history.size(), 5u);

  // A played document is printed unchanged.
  const std::string again = File("played.yaml", o.out);
  // No executor files are given: the document is already done, so no command runs.
  Outcome twice = Pb({"play", "-answers", answers, again});
  EXPECT_EQ(twice.code, kOk);
  EXPECT_EQ(twice.out, o.out);
}

TEST_F(PbTest, PlayEndsOnErrorsAndMissingAnswers) {
  const std::string doc = File("doc.yaml", kDoc);
  const std::string fab = File("fab.yaml", "connect ${addr}: ok\n");
  // This serial passes both checks and takes the play on to the measurement. In the "check
  // message" case rssi is -90, below -80, which gives "false", and snr is 20, not 25, which gives
  // "-1"; the check joins them to "false-1".
  const std::string scan = "- {choice: 0, inputs: {device_sn: KVS2TMD05-23A1-00001}}\n";
  // An empty `jig` leaves the flag out. `stat` is the state in the printed document, and is empty
  // for the usage error, which prints none.
  struct Case {
    const char* name;
    std::string fab;
    std::string jig;
    std::string answers;
    int code;
    std::string err;
    std::string stat;
  } cases[] = {
      {"no answer for the executor", File("none.yaml", ""), "", "[]", kFailed,
       "no scripted answer for 'connect ${addr}'\n", "wip"},
      {"executor error", File("fail.yaml", "connect ${addr}: {error: 串口未连接}\n"), "", "[]",
       kFailed, "串口未连接\n", "wip"},
      {"answers run out", fab, "", "[]", kNoAnswer, "the answers ran out at step #1\n", "wip"},
      {"choice out of range", fab, "", "- {choice: 5}\n", kUsage,
       "tazrin-pb: answer #1: choice 5 out of range: step #1 has 2 choices\n", ""},
      {"abort keeps the inputs", fab, "", "- {choice: 1, inputs: {device_sn: X}}\n", kOk, "",
       "abort"},
      // A serial the reader refuses is sent back to the scan by the check's rule: the next
      // step handed back is the ask step again, and the answers run out there.
      {"bad serial", fab, "", "- {choice: 0, inputs: {device_sn: kvs2tmd05-23a1-00001}}\n",
       kNoAnswer, "the answers ran out at step #1\n", "wip"},
      {"wrong model", fab, "", "- {choice: 0, inputs: {device_sn: OTHER-23A1-00001}}\n", kNoAnswer,
       "the answers ran out at step #1\n", "wip"},
      {"check message", fab, File("jig.yaml", "measure KVS2TMD05-23A1-00001: -90 20\n"), scan,
       kFailed, "false-1\n", "wip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are passed in every case, even as an empty list: without them the play would be
    // interactive and its dialogue would break the exact comparison of `err`.
    std::vector<std::string> args = {"play", "-fab", c.fab, "-answers",
                                     File("answers.yaml", c.answers)};
    if (!c.jig.empty()) args.insert(args.end(), {"-jig", c.jig});
    // The document goes last, because flag parsing stops at the first operand.
    args.push_back(doc);
    Outcome o = Pb(args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    if (c.code == kUsage) {
      EXPECT_EQ(o.out, "");
      continue;
    }
    // Plays that failed or ran out of answers still print a document, and it must load again.
    mfg::Playbook played = Loaded(o.out);
    EXPECT_EQ(played.stat, c.stat);
    if (c.stat == "abort") {
      EXPECT_EQ(played.results.at("device_sn"), "X");
    }
  }

  // A document that does not load.
  Outcome o = Pb({"play", "-answers", File("a.yaml", "[]"), File("bad.yaml", "steps: []\n")});
  EXPECT_EQ(o.code, kFailed);
  EXPECT_EQ(o.err, "no play steps defined\n");
  EXPECT_EQ(o.out, "");
}

// The input lines are the serial, choice 7, which the two-choice scan refuses, choice 0 to go on,
// the note, and choice 0 to finish.
TEST_F(PbTest, PlayInteractively) {
  const std::string fab = File("fab.yaml", "connect ${addr}: ok\n");
  const std::string jig = File("jig.yaml", "measure KVS2TMD05-23A1-00001: -50 25\n");
  // An answer out of range is asked again.
  Outcome o = Pb({"play", "-fab", fab, "-jig", jig, File("doc.yaml", kDoc)},
                 "KVS2TMD05-23A1-00001\n7\n0\n良品\n0\n");
  EXPECT_EQ(o.code, kOk) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[1] ask: 扫码"));
  // The prompt shows the hint, not the key device_sn.
  EXPECT_THAT(o.err, HasSubstr("扫码输入序列号> "));
  EXPECT_THAT(o.err, HasSubstr("  1) 放弃 (abort)"));
  EXPECT_EQ(Loaded(o.out).stat, "done");

  // The serial is read but the input ends at the choice prompt, so the play stops at the scan and
  // needs no jig file.
  o = Pb({"play", "-fab", fab, File("doc2.yaml", kDoc)}, "KVS2TMD05-23A1-00001\n");
  EXPECT_EQ(o.code, kNoAnswer);
  EXPECT_THAT(o.err, HasSubstr("the input ended at step #1\n"));
}

TEST_F(PbTest, EndlessPlaysAreStopped) {
  // The check fails for ever and sends the play back to the measurement each time.
  const std::string doc =
      File("loop.yaml",
           "steps:\n- steps:\n  - {kind: fab, exec: m, keys: [v]}\n"
           "  - {kind: chk, exec: '\"x\"', rules: [{match: x, flows: [{tag: '-1'}]}]}\n"
           "  - {kind: ask, choices: [{action: done, label: ok}]}\n");
  // The play alternates between steps 0 and 1 and never reaches the ask step, so the empty answer
  // list serves only to keep the dialogue out of `err`.
  Outcome o =
      Pb({"play", "-fab", File("fab.yaml", "m: '1'\n"), "-answers", File("a.yaml", "[]"), doc});
  EXPECT_EQ(o.code, kFailed);
  // The number is kMaxPlays in pb.cpp, which is not visible here; change both together.
  EXPECT_EQ(o.err, "stopped after 10000 steps without an end\n");
}

TEST_F(PbTest, TheProgramReadsStandardInput) {
  const std::string doc = "steps:\n- steps: [{kind: ask, choices: [{action: done, label: ok}]}]\n";
  const std::string in = File("in.yaml", doc);
  const std::string out = dir_ + "/out.txt";
  const std::string err = dir_ + "/err.txt";
  // The shell splits this line and the paths are not quoted, so the temporary directory's path
  // must not contain spaces.
  const std::string cmd =
      std::string(TAZRIN_PB_BINARY) + " load - < " + in + " > " + out + " 2> " + err;
  int status = std::system(cmd.c_str());
  // The exit status has a meaning only if the program ended normally, so the test stops here
  // otherwise.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk);
  std::ifstream o(out);
  std::string text((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, Loaded(doc).ToYaml());

  // Load errors are printed once, not also by the library's own log.
  const std::string bad = File("bad.yaml", "steps: []\n");
  status = std::system((std::string(TAZRIN_PB_BINARY) + " load " + bad + " 2> " + err).c_str());
  EXPECT_EQ(WEXITSTATUS(status), kFailed);
  std::ifstream e(err);
  std::string message((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  EXPECT_EQ(message, "no play steps defined\n");
}

}  // namespace
}  // namespace pb
