/*
 * Tests the logging functions, their options, the line writer and the set-up through public calls.
 * LoggerTest installs a handler that keeps records and gives them a fixed time, so whole record
 * texts can be compared. InitTest uses real directories and standard error instead and matches
 * times by pattern. Both fixtures reset the process-wide handler afterwards, since it would
 * otherwise carry over into the next test. Permission cases run in a child process whose exit code
 * tells which check failed, with 0 for success.
 */
#include "kesh/kesh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "act/act.h"
#include "kesh/test_util.h"

namespace {

using kesh::LogItem;
using kesh_test::ReadFile;
using kesh_test::TestTime;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// Keeps the records it is given, with a fixed time.
class Capture : public kesh::Handler {
 public:
  // The time is overwritten before storing, which makes the formatted text the same on every run.
  // Locked because WriterFromManyThreads shares one instance between threads.
  void Emit(LogItem item) override {
    item.When = TestTime();
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  // Returns a copy, so callers can walk the records without holding the lock.
  std::vector<LogItem> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    // Goes through Items and takes no lock of its own; mu_ is not recursive, so locking here as
    // well would hang.
    for (const LogItem& item : Items()) {
      std::string t;
      item.AppendTo(&t);
      texts.push_back(t);
    }
    return texts;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const LogItem& item : Items()) out.push_back(item.Mesg);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<LogItem> items_;  // guarded by mu_
};

// Starts each test with debug off, trace level 0 and an empty capture. Tests that need other
// settings call Configure again, which keeps the same capture and the records already in it.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    kesh_test::UseTestZone();
    Configure(false, 0);
  }
  void TearDown() override {
    kesh::SetHandler(nullptr);
    // Releases a writer that a test handed to act::SetLogWriter, so later diagnostics do not reach
    // this test's log.
    act::SetLogWriter(act::StdErr());
  }

  // Debug flag and trace level as set up, with records captured.
  void Configure(bool debug, int trace) {
    kesh::LogConfig config;
    config.Debug = debug;
    config.Trace = trace;
    // InitLogging comes first because it installs a handler of its own, here the standard error
    // one for the empty Path; the capture then replaces it.
    ASSERT_FALSE(kesh::InitLogging(config));
    kesh::SetHandler(capture_);
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// How TestTime is written at the head of a record in the test zone, up to the message.
constexpr const char* kT = "- 20240315_143005.123+0800: ";

TEST_F(LoggerTest, Calls) {
  // Each case makes one call and gives the full text expected after the time. Attributes come out
  // sorted by name whatever the order of the call, which is why !BADKEY stands before a and e
  // before v.
  const struct {
    const char* name;
    std::function<void(const kesh::Logger&)> call;
    std::string want;  // after the time
  } kCases[] = {
      {"placeholder", [](auto& log) { log("user {{who}} logged in", "who", "ann"); },
       "user ann logged in\n"},
      {"placeholders repeated, other attributes kept",
       [](auto& log) { log("{{a}}+{{a}}={{b}}", "a", 1, "b", 2, "c", 3); }, "1+1=2\n  c: 3\n"},
      {"placeholders without attribute stay",
       [](auto& log) { log("hi {{nobody}} {{}} {{a-b}} {x}", "x", 1); },
       "hi {{nobody}} {{}} {{a-b}} {x}\n  x: 1\n"},
      {"extra braces", [](auto& log) { log("{{{a}}}", "a", "x"); }, "{x}\n"},
      {"list of texts fills lines", [](auto& log) { log("got: {{l}}", "l", "a\nb"); },
       "|\n  got: a\n  b\n"},
      {"byte string fills hex",
       [](auto& log) {
         // Each byte fills in as two hex digits, without the dump layout that a byte string has as
         // an attribute.
         log("key {{k}}", "k", act::Bytes{0xde, 0xad});
       },
       "key dead\n"},
      {"reference fills its value",
       [](auto& log) {
         // Ref takes a pointer, so n has to live until the record has been formatted.
         int n = 5;
         log("n={{n}}", "n", kesh::Ref(&n));
       },
       "n=5\n"},
      {"filled text is not searched again", [](auto& log) { log("{{a}}", "a", "{{b}}", "b", "x"); },
       "{{b}}\n  b: x\n"},
      {"name that is not a text", [](auto& log) { log("m", "a", 1, 2, "b", "c"); },
       "m\n  !BADKEY: 2\n  a: 1\n"},
      {"name without a value", [](auto& log) { log("m", "a", 1, "b"); }, "m\n  a: 1\n"},
      {"absent value", [](auto& log) { log("m", "v", nullptr, "e", act::Error()); },
       "m\n  e: <nil>\n  v: <nil>\n"},
      {"later value wins", [](auto& log) { log("m", "a", 1, "a", 2); }, "m\n  a: 2\n"},
      {"name with a line break", [](auto& log) { log("m", "a\nb", 1); }, "m\n  a b: 1\n"},
      {"trace text leaves the record", [](auto& log) { log("m", "trace", 7); }, "m\n"},
      {"trace that is no text stays", [](auto& log) { log("m", "trace", act::Bytes{'!'}); },
       "m\n  trace: |\n    00000000  21                                                |!|\n"},
      {"Hex16", [](auto& log) { log("m", "v", kesh::Hex16(255)); }, "m\n  v: 00ff\n"},
  };
  kesh::Logger log = kesh::NewLogger();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this the records of earlier cases would still be there, and ElementsAre expects
    // exactly one.
    capture_->Clear();
    c.call(log);
    EXPECT_THAT(capture_->Texts(), ElementsAre(kT + c.want));
  }
}

TEST_F(LoggerTest, FixedAttributes) {
  kesh::Logger erp =
      kesh::NewLogger(kesh::WithBasename("erp"), kesh::WithAttr("k", "v"), kesh::WithAttr("n", 1));
  erp("m");
  // The call's k replaces the fixed one for this record alone; n and basename stay.
  erp("m", "k", "call");
  kesh::NewLogger(kesh::WithBasename("log"))("default");
  EXPECT_THAT(capture_->Texts(),
              ElementsAre(std::string(kT) + "m\n  basename: erp\n  k: v\n  n: 1\n",
                          std::string(kT) + "m\n  basename: erp\n  k: call\n  n: 1\n",
                          std::string(kT) + "default\n"));
}

TEST_F(LoggerTest, Callstack) {
  // Returns the stack of the single record logged since the last call and clears the capture for
  // the next step. A missing record gives a "no record" line, so it cannot pass for a record
  // without a stack.
  auto callstack = [&]() -> std::vector<std::string> {
    std::vector<LogItem> items = capture_->Items();
    capture_->Clear();
    if (items.size() != 1) return {"no record"};
    auto it = items[0].Attr.find("callstack");
    if (it == items[0].Attr.end()) return {};
    return std::get<kesh::Lines>(it->second);
  };
  kesh::Logger log = kesh::NewLogger();

  log("m");
  EXPECT_THAT(callstack(), IsEmpty());

  Configure(false, 1);
  // With level 1 just one frame is kept, and it has to be this test body, not a function of the
  // logger.
  log("m");
  std::vector<std::string> one = callstack();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_THAT(one[0], StartsWith("(" TAZRIN_SOURCE_DIR "/src/kesh/kesh_test.cpp:"));
  EXPECT_THAT(one[0], HasSubstr("LoggerTest_Callstack_Test::TestBody()"));

  Configure(false, 2);
  log("m");
  std::vector<std::string> all = callstack();
  ASSERT_GT(all.size(), 1u);
  // Only the part before the first colon, the source path, is compared: the two log calls stand on
  // different lines, so their line numbers differ.
  EXPECT_EQ(all[0].substr(0, all[0].find(':')), one[0].substr(0, one[0].find(':')));
  // The logger's own frames must be filtered from the whole stack, not just from its top.
  for (const std::string& line : all) EXPECT_THAT(line, Not(HasSubstr("kesh::"))) << line;

  // The record's own level decides over the process-wide one.
  kesh::NewLogger(kesh::WithTrace(0))("m");
  EXPECT_THAT(callstack(), IsEmpty());
  Configure(false, 0);
  // 9 is clamped to 2, and the call comes from the same function as before, so the stack is as
  // deep as `all`.
  kesh::NewLogger(kesh::WithTrace(9))("m");
  EXPECT_EQ(callstack().size(), all.size());
  // The level can also come with the call itself, as the text "1".
  log("m", "trace", "1");
  EXPECT_EQ(callstack().size(), 1u);
  log("m", "trace", " 1");  // not exactly a level: the process-wide level
  EXPECT_THAT(callstack(), IsEmpty());
}

TEST_F(LoggerTest, DebugRecords) {
  // Created while debug is off and used again after it is switched on, which shows that the flag
  // is read at each call.
  kesh::Logger dbg = kesh::NewDebugger(kesh::WithAttr("k", 1));
  dbg("quiet");
  kesh::Dbg("quiet");
  EXPECT_THAT(capture_->Texts(), IsEmpty());
  Configure(true, 0);
  dbg("loud");
  kesh::Dbg("loud {{x}}", "x", 2);
  EXPECT_THAT(capture_->Texts(),
              ElementsAre(std::string(kT) + "loud\n  k: 1\n", std::string(kT) + "loud 2\n"));
}

// Follows the writer's buffer through partial lines, an empty line, repeated flushes and
// destruction.
TEST_F(LoggerTest, WriterLogsWholeLines) {
  auto w = kesh::NewWriter(kesh::WithAttr("from", "w"));
  w->Write("one\ntwo");
  EXPECT_THAT(capture_->Messages(), ElementsAre("one"));
  // Completes the pending "two" and adds two more lines, one of them empty; "four" has no line
  // feed and waits.
  w->Write(" more\r\nthree\n\nfour");
  EXPECT_THAT(capture_->Messages(), ElementsAre("one", "two more\r", "three", ""));
  w->Flush();
  // The buffer is empty by now, so the second flush must not add an empty record.
  w->Flush();
  EXPECT_THAT(capture_->Messages(), ElementsAre("one", "two more\r", "three", "", "four"));
  // The message keeps its carriage return, but the formatted text drops it.
  EXPECT_EQ(capture_->Texts()[1], std::string(kT) + "two more\n  from: w\n");
  w->Write("left over");
  // This is the only reference, so the reset destroys the writer, and the destructor logs what is
  // left.
  w.reset();
  EXPECT_EQ(capture_->Messages().back(), "left over");
}

TEST_F(LoggerTest, WriterDebugMode) {
  auto w = kesh::NewWriter(kesh::WithWriterDebugMode());
  w->Write("dropped\n");
  // The writer exists already; the flag is tested per line, so the next line passes.
  Configure(true, 0);
  w->Write("kept\n");
  EXPECT_THAT(capture_->Messages(), ElementsAre("kept"));
}

TEST_F(LoggerTest, WriterTakesErrorFlowLines) {
  auto w = kesh::NewWriter(kesh::WithBasename("act"));
  act::SetLogWriter(w);
  // The record appears with no flush and with the writer still alive, so the diagnostic arrived as
  // a complete line.
  act::Log("caught %d", 3);
  EXPECT_THAT(capture_->Texts(), ElementsAre(std::string(kT) + "caught 3\n  basename: act\n"));
}

TEST_F(LoggerTest, WriterFromManyThreads) {
  auto w = kesh::NewWriter();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each call passes a whole line. If appending and cutting were not under one lock, texts of
      // different threads could mix within a message.
      for (int i = 0; i < 200; ++i) w->Write("line " + std::to_string(t) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> got = capture_->Messages();
  // 4 threads with 200 lines each make 800 records, none lost and none split.
  ASSERT_EQ(got.size(), 800u);
  for (const std::string& m : got) EXPECT_THAT(m, testing::MatchesRegex("line [0-3]"));
}

// ---- set-up and the error fallback ----

class InitTest : public testing::Test {
 protected:
  void SetUp() override { kesh_test::UseTestZone(); }
  void TearDown() override { kesh::SetHandler(nullptr); }
  kesh_test::TempDir dir_;
};

TEST_F(InitTest, EmptyPathWritesToStandardError) {
  kesh::LogConfig config;
  ASSERT_FALSE(kesh::InitLogging(config));
  EXPECT_NE(dynamic_cast<kesh::StderrHandler*>(kesh::CurrentHandler().get()), nullptr);
  EXPECT_FALSE(kesh::DebugEnabled());
  kesh_test::StderrCapture err;
  // The basename picks a file, so the standard error output expected below does not show it,
  // unlike the texts made by the capture handler.
  kesh::NewLogger(kesh::WithBasename("erp"))("to stderr", "k", 1);
  EXPECT_THAT(err.Take(), testing::MatchesRegex("- [0-9]{8}_[0-9]{6}\\.[0-9]{3}\\+0800: "
                                                "to stderr\n  k: 1\n"));
}

TEST_F(InitTest, NoSettingsMeansStandardErrorWithDebug) {
  ASSERT_FALSE(kesh::InitLogging());
  EXPECT_NE(dynamic_cast<kesh::StderrHandler*>(kesh::CurrentHandler().get()), nullptr);
  EXPECT_TRUE(kesh::DebugEnabled());
}

TEST_F(InitTest, LogDirectory) {
  kesh::LogConfig config;
  // Neither level exists yet, so the set-up has to create both.
  config.Path = dir_ / "logs/deeper";
  // Beyond the range, to be stored as 2.
  config.Trace = 5;
  ASSERT_FALSE(kesh::InitLogging(config));
  auto* rotated = dynamic_cast<kesh::RotatedHandler*>(kesh::CurrentHandler().get());
  ASSERT_NE(rotated, nullptr);
  EXPECT_EQ(rotated->dir(), dir_ / "logs/deeper");
  EXPECT_EQ(kesh::TraceLevel(), 2);
  // Level 0 for this record keeps a call stack out of the file, as the process-wide level is now
  // 2.
  kesh::NewLogger(kesh::WithTrace(0))("hello");
  EXPECT_THAT(ReadFile(dir_ / "logs/deeper/log"), HasSubstr(": hello\n"));
  // The probe file is gone.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs/deeper")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("log"));
}

// A referenced value is read while its record is formatted; if reading it logs, both records
// still come out whole.
struct Chatty {
  std::string String() const {
    // Runs in the middle of formatting the outer record. A handler holding a plain mutex while it
    // formats would hang here.
    kesh::NewLogger()("inner");
    return "outer value";
  }
};

TEST_F(InitTest, RecordLoggedWhileAnotherIsFormatted) {
  kesh::LogConfig config;
  config.Path = dir_.path();
  ASSERT_FALSE(kesh::InitLogging(config));
  Chatty chatty;
  kesh::NewLogger()("outer", "v", kesh::Ref(&chatty));
  // The inner record comes first because the outer one is still being formatted when the inner one
  // is written.
  EXPECT_THAT(ReadFile(dir_ / "log"),
              testing::MatchesRegex("- [0-9_.+]+: inner\n- [0-9_.+]+: outer\n  v: outer value\n"));
}

TEST_F(InitTest, RelativePathIsMadeAbsolute) {
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  kesh::LogConfig config;
  // The directory a does not exist; the path has to be reduced to logs rather than followed step
  // by step.
  config.Path = "a/../logs";
  act::Error err = kesh::InitLogging(config);
  // Restored before the assertion, since a failing ASSERT leaves the test and later tests would
  // run in the wrong directory.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(err);
  auto* rotated = dynamic_cast<kesh::RotatedHandler*>(kesh::CurrentHandler().get());
  ASSERT_NE(rotated, nullptr);
  EXPECT_EQ(rotated->dir(), dir_ / "logs");
}

TEST_F(InitTest, OtherFailuresStopTheStart) {
  // A regular file where a directory is needed gives an error that is not about permissions, so
  // there is no fallback whatever the debug flag says.
  kesh_test::WriteFile(dir_ / "file", "");
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    auto before = std::make_shared<kesh::StderrHandler>();
    kesh::SetHandler(before);
    kesh::LogConfig config;
    config.Path = dir_ / "file/logs";
    config.Debug = debug;
    act::Error err = kesh::InitLogging(config);
    EXPECT_EQ(err.Text(), "mkdir " + (dir_ / "file") + ": Not a directory");
    // The same object as before, so the failed set-up left the handler in place.
    EXPECT_EQ(kesh::CurrentHandler(), before);
  }
}

// Root passes every permission check, so these run as "nobody" in a child process.
TEST_F(InitTest, UnwritableDirectory) {
  const std::string path = dir_ / "logs";  // dir_ belongs to root: nobody cannot create it
  int code = kesh_test::RunAsNobody([&] {
    kesh::LogConfig config;
    config.Path = path;
    config.Debug = true;
    act::Error err = kesh::InitLogging(config);
    if (!act::IsPermission(err)) return 1;
    if (err.Text() != "mkdir " + path + ": Permission denied") return 2;

    // The same path now succeeds: with debug off the permission error leads to standard error.
    config.Debug = false;
    if (kesh::InitLogging(config)) return 3;
    if (dynamic_cast<kesh::StderrHandler*>(kesh::CurrentHandler().get()) == nullptr) return 4;
    kesh_test::StderrCapture capture;
    kesh::NewLogger()("still logged");
    if (capture.Take().find(": still logged\n") == std::string::npos) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(InitTest, ProbeFileThatCannotBeCreated) {
  // Creating the directory is no longer needed, so the failure can only come from the probe file,
  // as the "open" in the message confirms.
  std::filesystem::create_directory(dir_ / "logs");  // exists, but belongs to root
  int code = kesh_test::RunAsNobody([&] {
    kesh::LogConfig config;
    config.Path = dir_ / "logs";
    config.Debug = true;
    act::Error err = kesh::InitLogging(config);
    if (!act::IsPermission(err)) return 1;
    if (err.Text().find("open " + (dir_ / "logs/.kesh_permission_")) != 0) return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(InitTest, FallbackReportsWithStack) {
  kesh_test::StderrCapture capture;
  // Not a permission error, so the report carries a stack and no handler is replaced; nullptr is
  // enough here.
  kesh::OnErr(act::Error("boom"), nullptr);
  std::string text = capture.Take();
  EXPECT_THAT(text, StartsWith("ERROR: kesh: boom\n   ("));
  EXPECT_THAT(text, HasSubstr("InitTest_FallbackReportsWithStack_Test::TestBody()"));
}

// A permission failure of the process-wide handler moves the logs to $TMPDIR; when that
// fails too, standard error takes over.
TEST_F(InitTest, PermissionFailureMovesToTemporaryDirectory) {
  std::filesystem::create_directories(dir_ / "shared");
  // A separate chmod, because the mode of a newly created directory is cut by the umask. The child
  // must be able to create entries in it.
  chmod((dir_ / "shared").c_str(), 0777);
  const std::string shared = dir_ / "shared";
  int code = kesh_test::RunAsNobody([&] {
    const std::string logs = shared + "/logs", tmp = shared + "/tmp";
    if (mkdir(tmp.c_str(), 0755) != 0) return 10;
    setenv("TMPDIR", tmp.c_str(), 1);
    kesh::LogConfig config;
    config.Path = logs;
    if (kesh::InitLogging(config)) return 11;
    // Made after the set-up, so the probe of logs succeeds and only a record for a file inside
    // locked fails later.
    if (mkdir((logs + "/locked").c_str(), 0555) != 0) return 12;
    kesh::Logger locked = kesh::NewLogger(kesh::WithBasename("locked/x"));
    kesh::Logger plain = kesh::NewLogger();

    kesh_test::StderrCapture capture;
    locked("lost");  // the failing record is dropped
    std::string err = capture.Take();
    // An exact match, which also shows that a permission error is reported without a stack.
    if (err != "ERROR: kesh: open " + logs + "/locked/x: Permission denied\n") return 13;
    auto* moved = dynamic_cast<kesh::RotatedHandler*>(kesh::CurrentHandler().get());
    if (moved == nullptr || moved->dir() != tmp) return 14;
    plain("moved");
    if (ReadFile(tmp + "/log").find(": moved\n") == std::string::npos) return 15;

    // The second failure now happens in $TMPDIR itself. Moving there again would be pointless, so
    // standard error has to take over.
    if (chmod(tmp.c_str(), 0555) != 0) return 16;
    kesh_test::StderrCapture failed;
    // A new basename forces a new file to be created; "log" exists already and would not need
    // write access to the directory.
    kesh::NewLogger(kesh::WithBasename("other"))("lost too");
    if (failed.Take() != "ERROR: kesh: open " + tmp + "/other: Permission denied\n") return 19;
    if (dynamic_cast<kesh::StderrHandler*>(kesh::CurrentHandler().get()) == nullptr) return 17;
    kesh_test::StderrCapture again;
    plain("on stderr");
    if (again.Take().find(": on stderr\n") == std::string::npos) return 18;
    kesh::SetHandler(nullptr);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
