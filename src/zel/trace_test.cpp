/*
 * Drives requests through ApiOnEnter and ApiOnExit on the calling thread, with no server, and
 * checks what the context holds before, during and after its end. Sampler, exit hook and service
 * description are process-wide, so the fixture puts them back after each of its tests, and a test
 * installs them before it enters a request. Data meant to be compared after the exit are copied
 * beforehand or inside the hook, because ending a context clears it even while a test still holds
 * a reference. Separate tests cover header parsing, the pooling of contexts across requests and
 * threads, a raising hook and the rate of the default sampler.
 */
#include "zel/trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "act/act.h"
#include "http/request.h"

namespace zel {
namespace {

// The length is checked apart from the pattern, which by itself accepts one or more digits;
// regex_match must cover the whole string, so an upper-case digit or a stray character anywhere
// fails.
bool IsLowerHex(const std::string& s, std::size_t n) {
  return s.size() == n && std::regex_match(s, std::regex("[0-9a-f]+"));
}

TEST(TraceparentTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* trace_id;
    const char* parent_id;
    int flags;
  };
  // Accepted rows expect ids in lower case whatever the input used, and the flags byte is kept
  // whole: "Fe" gives 0xfe, not just its sampled bit. Each refused row departs from a well-formed
  // header in one respect, apart from the empty text.
  const Case cases[] = {
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", true,
       "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true,
       "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", 0},
      {"00-00000000000000000000000000000001-0000000000000001-Fe", true,
       "00000000000000000000000000000001", "0000000000000001", 0xfe},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, "", "", 0},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false, "", "", 0},    // 31 digits
      {"00-4bf92f3577b34da6a3ce929d0e0e47366-00f067aa0ba902b7-01", false, "", "", 0},  // 33 digits
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b-01", false, "", "", 0},    // 15 digits
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ", false, "", "", 0},
      {" 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902bx-01", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0x", false, "", "", 0},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false, "", "", 0},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false, "", "",
       0},  // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false, "", "",
       0},  // zero parent id
      {"", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<TraceParent> tp = ParseTraceparent(c.text);
    // Fatal on a mismatch, since the lines below dereference the optional. Refused rows leave the
    // loop body early, so their empty ids are never compared.
    ASSERT_EQ(tp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(tp->trace_id, c.trace_id);
    EXPECT_EQ(tp->parent_id, c.parent_id);
    EXPECT_EQ(tp->flags, c.flags);
  }
}

// Restores the process-wide settings every test may change.
class TraceTest : public ::testing::Test {
 protected:
  // The hooks and samplers installed by these tests capture locals of the test body by reference.
  // They must be gone before another test serves a request, or they would be called with dangling
  // references.
  void TearDown() override {
    SetTraceSampler(nullptr);
    SetTraceExitHook(nullptr);
    SetServiceInfo(nullptr);
  }

  // Takes a list of pairs and uses Add, so a header name may occur more than once, as the two
  // Tracestate lines of a later test need.
  static http::Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/keygen";
    req.remote_addr = "127.0.0.1:5000";
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    return req;
  }
};

TEST_F(TraceTest, EnterContinuesOrStartsTrace) {
  struct Case {
    const char* traceparent;  // nullptr: no header
    bool sampled;             // the sampler's answer
    const char* trace_id;     // nullptr: a new one
    const char* parent;
    int flags;
  };
  // In the first two rows the sampler's answer is the opposite of the header's flag, so the
  // expected flags show that a continued trace follows its header: 01 with a sampler saying no
  // stays 1, 00 with a sampler saying yes stays 0. In the rows that start a new trace the flags
  // equal the sampler's answer.
  const Case cases[] = {
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", false,
       "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true,
       "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", 0},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, nullptr, "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", true, nullptr, "", 1},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false, nullptr, "", 0},
      {nullptr, true, nullptr, "", 1},
      {nullptr, false, nullptr, "", 0},
  };
  auto info = std::make_shared<const ServiceInfo>(ServiceInfo{"svc", "addr", "1.0", "prod"});
  SetServiceInfo(info);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traceparent ? c.traceparent : "(none)");
    int asked = 0;
    // Captures this iteration's locals by reference; the next iteration installs a new sampler
    // before it enters a request, and TearDown removes the last one.
    SetTraceSampler([&](const http::Request&) {
      ++asked;
      return c.sampled;
    });
    http::Request req = MakeRequest({});
    if (c.traceparent) req.headers.Add("traceparent", c.traceparent);
    std::shared_ptr<TraceContext> ctx = ApiOnEnter(req, "/api/keygen");
    // Holds for every row: the sampler is asked exactly once per request, also when a valid header
    // makes its answer irrelevant.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(GetTraceContext(req), ctx);
    if (c.trace_id) {
      EXPECT_EQ(ctx->TraceId(), c.trace_id);
    } else {
      EXPECT_TRUE(IsLowerHex(ctx->TraceId(), 32)) << ctx->TraceId();
    }
    EXPECT_EQ(ctx->ParentSpanId(), c.parent);
    EXPECT_EQ(ctx->Flags(), c.flags);
    EXPECT_TRUE(IsLowerHex(ctx->SpanId(), 16)) << ctx->SpanId();
    // The caller's span id becomes the parent; the request gets a span id of its own.
    EXPECT_NE(ctx->SpanId(), "00f067aa0ba902b7");
    EXPECT_EQ(ctx->SpanName(), "GET /api/keygen");
    EXPECT_EQ(ctx->Route(), "/api/keygen");
    EXPECT_EQ(ctx->Request(), &req);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(ctx->Service(), nullptr);
    EXPECT_EQ(*ctx->Service(), *info);
    // 1.6e18 ns is a moment in 2020. A clock read in microseconds or milliseconds would stay far
    // below it, so this also checks the unit.
    EXPECT_GT(ctx->StartTime(), 1'600'000'000'000'000'000);
    // The literal "-0" supplies the first flag digit, which is enough because the rows only expect
    // flags 0 and 1.
    EXPECT_EQ(ctx->Traceparent(),
              "00-" + ctx->TraceId() + "-" + ctx->SpanId() + "-0" + std::to_string(c.flags));
    ApiOnExit(req, Reply(200));
  }
}

TEST_F(TraceTest, NewIdsDiffer) {
  http::Request a = MakeRequest({}), b = MakeRequest({});
  auto ca = ApiOnEnter(a, "/"), cb = ApiOnEnter(b, "/");
  EXPECT_NE(ca->TraceId(), cb->TraceId());
  EXPECT_NE(ca->SpanId(), cb->SpanId());
  EXPECT_EQ(GetTraceContext(MakeRequest({})), nullptr);
}

TEST_F(TraceTest, StateComesOnlyWithAValidParent) {
  const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // The two Tracestate headers are joined in order and the blank after a comma is dropped. "Bad=4"
  // is left out, as keys may not contain upper-case letters, while the valid entry beside it is
  // kept.
  http::Request with = MakeRequest(
      {{"Traceparent", kParent}, {"Tracestate", "a=1, b=2"}, {"Tracestate", "c=3,Bad=4"}});
  auto ctx = ApiOnEnter(with, "/");
  EXPECT_EQ(ctx->TraceState(), "a=1,b=2,c=3");
  ASSERT_FALSE(ctx->SetState("z", "9"));
  EXPECT_EQ(ctx->GetState("z"), "9");
  // A new key goes to the front, ahead of the entries received from the caller.
  EXPECT_EQ(ctx->TraceState(), "z=9,a=1,b=2,c=3");

  http::Headers out;
  ctx->Inject(out);
  EXPECT_EQ(out.Get("traceparent"), ctx->Traceparent());
  EXPECT_EQ(out.Get("tracestate"), "z=9,a=1,b=2,c=3");
  ApiOnExit(with, Reply(200));

  // The Tracestate is well formed here, but without a usable parent it is ignored, and Inject then
  // sends no such header at all.
  http::Request without = MakeRequest({{"Traceparent", "junk"}, {"Tracestate", "a=1"}});
  ctx = ApiOnEnter(without, "/");
  EXPECT_EQ(ctx->TraceState(), "");
  http::Headers out2;
  ctx->Inject(out2);
  EXPECT_FALSE(out2.Has("Tracestate"));
  ApiOnExit(without, Reply(200));
}

TEST_F(TraceTest, NewChildContinuesTheTrace) {
  http::Request req = MakeRequest({});
  auto ctx = ApiOnEnter(req, "/");
  auto child = ctx->NewChild("erp.Login");
  EXPECT_EQ(child->TraceId(), ctx->TraceId());
  EXPECT_EQ(child->Flags(), ctx->Flags());
  EXPECT_EQ(child->ParentSpanId(), ctx->SpanId());
  EXPECT_TRUE(IsLowerHex(child->SpanId(), 16));
  EXPECT_NE(child->SpanId(), ctx->SpanId());
  EXPECT_EQ(child->SpanName(), "erp.Login");
  // Not strictly greater, since two clock readings close together may be equal.
  EXPECT_GE(child->StartTime(), ctx->StartTime());
  EXPECT_EQ(child->Request(), nullptr);
  ApiOnExit(req, Reply(200));
}

// What the exit hook sees, copied out while it runs.
struct Seen {
  std::string traceparent, route, args, state;
  std::map<std::string, std::string> attrs;
  int code = 0;
  std::int64_t start = 0, end = 0;
  bool has_request = false;
};

TEST_F(TraceTest, ExitHandsTheFinishedContextToTheHook) {
  std::vector<Seen> seen;
  SetTraceExitHook([&](const TraceContext& c) {
    // The values follow the order of Seen's fields. Args() is tested before it is called, because
    // calling an empty std::function throws, and -1 marks a missing reply, which no status code
    // used here can be mistaken for.
    seen.push_back({c.Traceparent(), c.Route(), c.Args() ? c.Args()() : "", c.TraceState(),
                    c.Attrs(), c.Reply() ? c.Reply()->Code() : -1, c.StartTime(), c.EndTime(),
                    c.Request() != nullptr});
  });
  http::Request req = MakeRequest({});
  // The route differs from the request's path, so the check in the hook shows that it comes from
  // this argument.
  std::shared_ptr<TraceContext> ctx = ApiOnEnter(req, "/api/{id}");
  ctx->Attr("user", "ann");
  ctx->Attr("#order", "A12");
  ctx->SetArgs([] { return std::string("sn=1"); });
  ASSERT_FALSE(ctx->SetState("k", "v"));
  // Copied now, because the context yields only empty ids once the request has ended.
  const std::string traceparent = ctx->Traceparent();

  ApiOnExit(req, Reply(404));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].traceparent, traceparent);
  EXPECT_EQ(seen[0].route, "/api/{id}");
  EXPECT_EQ(seen[0].args, "sn=1");
  EXPECT_EQ(seen[0].state, "k=v");
  EXPECT_EQ(seen[0].attrs,
            (std::map<std::string, std::string>{{"#order", "A12"}, {"user", "ann"}}));
  EXPECT_EQ(seen[0].code, 404);
  EXPECT_GE(seen[0].end, seen[0].start);
  EXPECT_TRUE(seen[0].has_request);

  // Ended: detached from the request and cleared, though still held here.
  EXPECT_EQ(GetTraceContext(req), nullptr);
  EXPECT_EQ(ctx->TraceId(), "");
  EXPECT_EQ(ctx->SpanId(), "");
  EXPECT_EQ(ctx->ParentSpanId(), "");
  EXPECT_EQ(ctx->Reply(), nullptr);
  EXPECT_FALSE(ctx->Args());
  EXPECT_EQ(ctx->Request(), nullptr);
  EXPECT_EQ(ctx->Service(), nullptr);
  EXPECT_TRUE(ctx->Attrs().empty());
  EXPECT_EQ(ctx->TraceState(), "");
  EXPECT_EQ(ctx->StartTime(), 0);
  EXPECT_EQ(ctx->EndTime(), 0);
  EXPECT_EQ(ctx->Flags(), 0);

  // A second exit and an exit without a trace are no-ops.
  ApiOnExit(req, Reply(200));
  EXPECT_EQ(seen.size(), 1u);
}

// Threads keep their own references to the settings: one that served before sees a change
// made elsewhere at its next request, and the last setting is the one used.
TEST_F(TraceTest, ChangedSettingsReachThreadsThatServedBefore) {
  struct Step {
    std::string service;  // empty: none installed
    char hook;            // which hook is set, 0 for none
  };
  // Neighbouring steps change the service alone, the hook alone, or both in the last one. Each
  // step serves two requests, one on the main thread and one on a new thread, so the four steps
  // with a hook leave "xx", "xx", "yy" and "yy", and the last step adds nothing.
  const std::vector<Step> steps = {{"a", 'x'}, {"b", 'x'}, {"b", 'y'}, {"", 'y'}, {"c", 0}};
  std::string called;  // the hooks that ran, one letter each
  std::mutex mu;
  std::vector<std::thread> threads;
  for (const Step& s : steps) {
    SetServiceInfo(s.service.empty()
                       ? nullptr
                       : std::make_shared<const ServiceInfo>(ServiceInfo{s.service, "", "", ""}));
    const char hook = s.hook;
    SetTraceExitHook(hook == 0 ? TraceExitHookFunc() : [&called, &mu, hook](const TraceContext&) {
      std::lock_guard lock(mu);
      called += hook;
    });
    // Only the 'x' steps are sampled, yet 'y' is expected in the result too: the exit hook also
    // receives unsampled traces.
    SetTraceSampler([&s](const http::Request&) { return s.hook == 'x'; });
    // The main thread served at every step before; a new thread each step serves its first.
    for (int serve_on_new_thread = 0; serve_on_new_thread < 2; ++serve_on_new_thread) {
      auto serve = [&] {
        // Set inside the lambda because GoogleTest keeps scoped traces per thread; one set outside
        // would not show for the new thread.
        SCOPED_TRACE(s.service + " " + (hook ? std::string(1, hook) : "-"));
        http::Request req = MakeRequest({});
        std::shared_ptr<TraceContext> ctx = ApiOnEnter(req, "/api/version");
        EXPECT_EQ(ctx->Service() ? ctx->Service()->Name : "", s.service);
        EXPECT_EQ(ctx->Sampled(), s.hook == 'x');
        ApiOnExit(req, Reply(200));
      };
      if (serve_on_new_thread) {
        // Joined at once, so the step's settings stay in place while the thread serves, and the
        // text of called can be read without the lock at the end.
        std::thread(serve).join();
      } else {
        serve();
      }
    }
  }
  EXPECT_EQ(called, "xxxxyyyy");
}

// A context someone still holds is not handed to the next request.
TEST_F(TraceTest, HeldContextIsNotReused) {
  http::Request a = MakeRequest({});
  std::shared_ptr<TraceContext> held = ApiOnEnter(a, "/a");
  ApiOnExit(a, Reply(200));
  // Each round drops its own context at the end, which leaves it free for reuse, so several rounds
  // give the pool repeated chances to hand out the held one by mistake.
  for (int i = 0; i < 8; ++i) {
    http::Request b = MakeRequest({});
    std::shared_ptr<TraceContext> next = ApiOnEnter(b, "/b");
    EXPECT_NE(next.get(), held.get());
    ApiOnExit(b, Reply(200));
  }
  // Still cleared after eight later requests; "/b" here would mean that one of them had written
  // into it.
  EXPECT_EQ(held->Route(), "");
}

// Contexts are pooled per thread: one made on a thread that has ended since, and those pooled
// by threads that ended, are freed (the leak check of the sanitizer builds tells otherwise),
// and a context ended elsewhere is not reused while held.
TEST_F(TraceTest, ContextsOutliveTheirThreadsAndAreFreed) {
  std::shared_ptr<TraceContext> from_ended;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        http::Request r = MakeRequest({});
        std::shared_ptr<TraceContext> ctx = ApiOnEnter(r, "/t");
        // Only one thread, in its first round, writes this variable, and it is read after the
        // joins, so it needs no lock.
        if (t == 0 && i == 0) from_ended = ctx;
        ApiOnExit(r, Reply(200));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(from_ended, nullptr);
  EXPECT_EQ(from_ended->Route(), "");  // ended
  http::Request r = MakeRequest({});
  std::shared_ptr<TraceContext> mine = ApiOnEnter(r, "/mine");
  EXPECT_NE(mine.get(), from_ended.get());
  ApiOnExit(r, Reply(200));
  from_ended.reset();  // into this thread's pool
}

// Collects the log text in memory. Both methods take the lock, and Text returns a copy, so a
// reader never shares the string with a thread that is still writing.
class CaptureLog : public act::LogWriter {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(TraceTest, FailingHookIsLoggedAndTheContextStillEnds) {
  auto log = std::make_shared<CaptureLog>();
  act::SetLogWriter(log);
  SetTraceExitHook([](const TraceContext&) { act::Raise(act::Error("collector gone")); });
  http::Request req = MakeRequest({});
  auto ctx = ApiOnEnter(req, "/");
  ApiOnExit(req, Reply(200));  // must not raise
  // The log writer is process-wide and not restored by the fixture, so it is put back here, before
  // any check.
  act::SetLogWriter(act::StdErr());
  // Compares the whole text: the failure is logged exactly once, as one line with the function's
  // name in front.
  EXPECT_EQ(log->Text(), "zel.ApiOnExit: collector gone\n");
  EXPECT_EQ(ctx->TraceId(), "");
  EXPECT_EQ(GetTraceContext(req), nullptr);
}

TEST(TraceSamplerTest, DefaultSamplesAboutOnePercent) {
  // The same blank request is used for every draw, so the answers differ by chance alone.
  http::Request req;
  int sampled = 0;
  constexpr int kDraws = 100000;
  for (int i = 0; i < kDraws; ++i) sampled += DefaultTraceSampler(req) ? 1 : 0;
  // Expected 1000, standard deviation about 31.
  EXPECT_GT(sampled, 700);
  // Both bounds lie 300 from the expected count, more than nine standard deviations, so a correct
  // sampler practically never fails by bad luck.
  EXPECT_LT(sampled, 1300);
}

}  // namespace
}  // namespace zel
