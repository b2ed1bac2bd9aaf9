#include "act/act.h"
#include "act/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

// Outside namespace act: the helpers leave their own frames out of stack lines.
namespace caller {
[[gnu::noinline]] void RaiseHere() { act::Raise("deep"); }
std::vector<std::string> TraceHere() { return act::Trace(); }
act::Error CatchHere() {
  return act::Catch([] { act::Raise("x"); });
}
// UBSan's check would stop the test before the processor traps.
volatile int zero = 0;
[[gnu::noinline]] __attribute__((no_sanitize_undefined)) int DivideHere(int a) { return a / zero; }
}  // namespace caller

namespace act {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Captures what Log writes; restores the standard-error destination afterwards.
class CapturingWriter : public LogWriter {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(text);
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

class ActTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogWriter(nullptr); }
  void TearDown() override { SetLogWriter(StdErr()); }
};

TEST_F(ActTest, AssertRules) {
  struct {
    const char* name;
    std::function<void()> fn;
    const char* want;
  } const cases[] = {
      {"true", [] { Assert(true); }, ""},
      {"nil", [] { Assert(Value()); }, ""},
      {"no error", [] { Assert(Error()); }, ""},
      {"false", [] { Assert(false); }, "assertion failed"},
      {"false with message", [] { Assert(false, "bad %d", 3); }, "bad 3"},
      {"message without args is not formatted", [] { Assert(false, "100%"); }, "100%"},
      {"error", [] { Assert(Error("disk full")); }, "disk full"},
      {"error, empty message", [] { Assert(Error("disk full"), ""); }, "disk full"},
      {"error with message", [] { Assert(Error("disk full"), "open %s", "x"); }, "open x"},
      {"other kind", [] { Assert(42); }, "act:assert(): expect <error> or <bool>, got <int>"},
      {"text", [] { Assert("yes"); },
       "act:assert(): expect <error> or <bool>, got <string>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RaisedText(c.fn), c.want);
  }
}

TEST_F(ActTest, AssertRaisesTheErrorItself) {
  Error cause("disk full");
  try {
    Assert(cause);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.ToError().body(), cause.body());
  }
}

TEST_F(ActTest, EnsureRules) {
  Vals v = Ensure(5, "a", Error());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].AsInt(), 5);
  EXPECT_EQ(v[1].AsString(), "a");
  EXPECT_EQ(Ensure(1, true).size(), 1u);
  EXPECT_EQ(Ensure(1, Value()).size(), 1u);

  EXPECT_EQ(RaisedText([] { Ensure(); }), "act:ensure(): missing values");
  EXPECT_EQ(RaisedText([] { Ensure(1, false); }), "ensure not ok");
  EXPECT_EQ(RaisedText([] { Ensure(1, Error("gone")); }), "gone");
  EXPECT_EQ(RaisedText([] { Ensure(1, 2); }), "act:ensure(): last value must be of type bool or error");
}

TEST_F(ActTest, ScanConvertsAndChecks) {
  int n = 0;
  double d = 0;
  std::string s;
  Ensure(std::int64_t{7}, 2.5f, "txt", true).Scan(&n, &d, &s);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, "txt");

  EXPECT_EQ(RaisedText([] { Ensure(1, 2, true).Scan(nullptr); }),
            "act:vals.scan(): number of arguments mismatch");
  int target = 0;
  EXPECT_EQ(RaisedText([&] { Ensure(1, true).Scan(target); }),
            "act:vals.scan(): argument must be pointer");
  // A failure midway leaves the earlier targets set.
  int first = 0, second = 0;
  EXPECT_EQ(RaisedText([&] { Ensure(9, "x", true).Scan(&first, &second); }),
            "act:vals.scan(): argument type mismatch");
  EXPECT_EQ(first, 9);

  struct Pair {
    int a;
  };
  Pair p{0};
  Ensure(Pair{4}, true).Scan(&p);
  EXPECT_EQ(p.a, 4);
}

TEST_F(ActTest, CatchTargets) {
  // No target: the error is returned.
  EXPECT_EQ(Catch([] { Raise("x"); }).Text(), "x");
  EXPECT_FALSE(Catch([] {}));

  // A place: set only when there is an error.
  Error place("earlier");
  Catch(&place, [] {});
  EXPECT_EQ(place.Text(), "earlier");
  Catch(&place, [] { Assert(false); });
  EXPECT_EQ(place.Text(), "assertion failed");

  // An operation: called once even when nothing was raised.
  int calls = 0;
  Error got = Catch([] {}, [&](Error e) {
    ++calls;
    EXPECT_FALSE(e);
    return Error("replaced");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.Text(), "replaced");

  // Anything raised becomes an error: a standard exception by its text, other values by
  // their default text form.
  EXPECT_EQ(Catch([] { throw std::runtime_error("std"); }).Text(), "std");
  EXPECT_EQ(Catch([] { Raise(42); }).Text(), "42");
  EXPECT_THAT(Catch([] { throw 3; }).Text(), HasSubstr("int"));
}

TEST_F(ActTest, CatchKeepsWrappedErrors) {
  struct Coded : Error::Body {
    std::string Text() const override { return "coded"; }
    int code = 404;
  };
  Error err = Catch([] { Raise(Error("outer", Error(std::make_shared<Coded>()))); });
  ASSERT_NE(err.As<Coded>(), nullptr);
  EXPECT_EQ(err.As<Coded>()->code, 404);

  // A value that is an error of its own is raised and caught as that error.
  struct Answer {
    Error AsError() const { return Error(std::make_shared<Coded>()); }
  };
  err = Catch([] { Raise(Answer{}); });
  ASSERT_NE(err.As<Coded>(), nullptr);
  EXPECT_EQ(Value(Answer{}).kind(), Value::Kind::kError);
}

TEST_F(ActTest, CatchLogsByLevel) {
  auto w = std::make_shared<CapturingWriter>();

  // Level 0: nothing is logged.
  SetLogWriter(nullptr);
  EXPECT_EQ(CatchLogLevel(), 0);
  Catch([] { Raise("silent"); });

  // Any destination other than standard output or error logs text and stack lines.
  SetLogWriter(w);
  EXPECT_EQ(CatchLogLevel(), 2);
  caller::CatchHere();
  auto writes = w->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_THAT(writes[0], StartsWith("x\n- ("));
  EXPECT_THAT(writes[0], HasSubstr("act_test.cpp:"));
  EXPECT_EQ(writes[0].back(), '\n');

  SetLogWriter(StdErr());
  EXPECT_EQ(CatchLogLevel(), 1);
  SetLogWriter(StdOut());
  EXPECT_EQ(CatchLogLevel(), 1);
}

TEST_F(ActTest, LogWritesWholeLines) {
  auto w = std::make_shared<CapturingWriter>();
  SetLogWriter(w);
  Log("n=%d", 5);
  Log("done\n");
  EXPECT_THAT(w->writes(), ElementsAre("n=5\n", "done\n"));

  // Concurrent writers: one write per line.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) Log("line %d", i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(w->writes().size(), 402u);
}

TEST_F(ActTest, FailureRemembersWhereItWasRaised) {
  try {
    caller::RaiseHere();
    FAIL();
  } catch (const Failure& f) {
    auto lines = f.StackLines();
    ASSERT_FALSE(lines.empty());
    // The innermost line is the raising function, with this file and a real line number.
    EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\(.*act_test\.cpp:[0-9]+\) caller::RaiseHere\(\))"));
  }
}

TEST_F(ActTest, IntegerDivisionByZeroRaisesEveryTime) {
  TrapIntegerDivision();
  // Each trap leaves the handler by unwinding: the next one on this thread must trap too.
  for (int i = 0; i < 3; ++i) {
    try {
      caller::DivideHere(i);
      FAIL();
    } catch (const Failure& f) {
      EXPECT_STREQ(f.what(), "runtime error: integer divide by zero");
      ASSERT_FALSE(f.StackLines().empty());
      EXPECT_THAT(f.StackLines()[0], HasSubstr("caller::DivideHere"));
    }
  }
}

TEST_F(ActTest, TraceStartsAtTheCaller) {
  auto lines = caller::TraceHere();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("act_test.cpp:"));
  EXPECT_THAT(lines[0], HasSubstr("caller::TraceHere"));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr(") act::Trace")));
}

}  // namespace
}  // namespace act
