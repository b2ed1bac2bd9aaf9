/*
 * Checks what a Reply sends and how it is read back: the JSON envelope with its fixed fields, raw
 * bodies and their headers, error text, localized messages and the answers of the panic handlers.
 * Some tests emit into a Recorder and compare status, headers and body; others ask the Reply
 * itself. Fixed fields, debug mode, sampler, exit hook and log writer are set through free
 * functions and outlast a test, so the fixture or the test has to set them back.
 */
#include "zel/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/recorder.h"
#include "http/request.h"
#include "zel/i18n.h"
#include "zel/json.h"
#include "zel/trace.h"

namespace zel {
namespace {

using nlohmann::json;

using http::testing::Recorder;

class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { FixedReplyFields(json{{"service", "S"}, {"version", "V"}}); }
  // Runs even after a failed ASSERT has cut a test short, so debug mode cannot leak into the next
  // one.
  void TearDown() override { SetDebugMode(false); }
};

TEST_F(ReplyTest, JsonEnvelope) {
  Recorder w;
  Reply(200).WithData(json{{"a", 1}}).Emit(w);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  // Compared as exact text, to hold the layout too: four-space indents, keys in sorted order and a
  // newline at the end.
  EXPECT_EQ(w.body,
            "{\n    \"code\": 200,\n    \"data\": {\n        \"a\": 1\n    },\n"
            "    \"service\": \"S\",\n    \"version\": \"V\"\n}\n");

  Recorder w2;
  Reply(404).WithHelp("not found").Emit(w2);
  EXPECT_EQ(w2.code, 200);  // the outcome travels in "code"
  EXPECT_EQ(json::parse(w2.body), (json{{"code", 404}, {"mesg", "not found"}, {"service", "S"},
                                        {"version", "V"}}));

  Recorder w3;
  Reply(200).WithHelpf("<b>%d</b>", 1).WithData("").Emit(w3);
  // '<' and '>' leave as escapes inside the JSON text, while '/' stays as it is.
  EXPECT_THAT(w3.body, ::testing::HasSubstr("\"mesg\": \"\\u003cb\\u003e1\\u003c/b\\u003e\""));
  // Empty text still counts as data and gets its field; the 404 reply above, given no data, has
  // none.
  EXPECT_THAT(w3.body, ::testing::HasSubstr("\"data\": \"\","));
}

TEST_F(ReplyTest, FixedFieldsNeverOverrideTheReply) {
  // "code" loses to the reply's own 201, and "mesg" stays hidden even though this reply has no
  // message to put in its place. Only "address", which no reply field claims, comes through.
  FixedReplyFields(json{{"code", 1}, {"mesg", "x"}, {"address", "h"}});
  json j = Reply(201).MarshalJSON();
  EXPECT_EQ(j["code"], 201);
  EXPECT_FALSE(j.contains("mesg"));
  EXPECT_EQ(j["address"], "h");
}

TEST_F(ReplyTest, EmittedEnvelopeIsItsMarshalledForm) {
  // Fixed fields that sort before, between and after the reply's own, and two it must hide.
  FixedReplyFields(json{{"address", "h"}, {"code", 1}, {"datum", 2}, {"mesg", "x"}, {"zz", {1}}});
  // Between them the cases leave out and fill in both data and message, and include null, an empty
  // array, markup characters and non-ASCII text, where two ways of writing JSON could differ.
  const Reply cases[] = {
      Reply(200),
      Reply(200).WithData(json{{"b", {{"c", json::array({1, "<&>"})}}}, {"a", nullptr}}),
      Reply(404).WithHelpf("用户'%s'不存在", "1"),
      Reply(200).WithData(json::array()).WithHelp("m"),
  };
  // In a call with a sampled trace the body is kept for the exit hook.
  SetTraceSampler([](const http::Request&) { return true; });
  for (const bool hook : {false, true}) {
    SetTraceExitHook(hook ? TraceExitHookFunc([](const TraceContext&) {}) : nullptr);
    for (const Reply& c : cases) {
      SCOPED_TRACE(c.String() + (hook ? " with a hook" : ""));
      http::Request call;
      // The request has no Traceparent header, so ApiOnEnter takes the sampler's yes and marks the
      // thread as serving a sampled call until ApiOnExit. Without a hook no call is entered at
      // all.
      if (hook) ApiOnEnter(call, "/api/x");
      Recorder w;
      // A copy is emitted, so `c` stays untouched as the source of the expected text.
      Reply r(c);
      r.Emit(w);
      if (hook) ApiOnExit(call, r);
      EXPECT_EQ(w.body, MarshalJson(c.MarshalJSON(), 4) + "\n");
      EXPECT_EQ(c.String(), MarshalJson(c.MarshalJSON()));
      if (hook) {
        ASSERT_NE(r.Emitted(), nullptr);
        // The kept body must equal the sent one byte for byte, final newline included.
        EXPECT_EQ(*r.Emitted(), w.body);
        // Emitted again outside the call: nothing is kept.
        Recorder again;
        r.Emit(again);
      }
      // Holds on both passes: without a hook nothing was kept, and with one the second Emit, made
      // after ApiOnExit, has dropped the earlier body.
      EXPECT_EQ(r.Emitted(), nullptr);
    }
  }
  // Both settings are process-wide; an empty sampler brings back DefaultTraceSampler.
  SetTraceExitHook(nullptr);
  SetTraceSampler(nullptr);
}

TEST_F(ReplyTest, RawReplies) {
  // Unlike the envelope, a raw reply sends its code as the HTTP status. The body is the data, or
  // the message when there is no data. The type follows suit: plain text once there is a message,
  // bytes otherwise, unless the reply names its own.
  struct {
    const char* name;
    Reply reply;
    int status;
    const char* type;
    // The message in a form a header can carry. A line break would end the field, so it becomes a
    // space; bytes that are not UTF-8 go out as base64, where FF FE gives "//4=".
    const char* mesg_header;
    const char* body;
  } cases[] = {
      {"bytes", Reply::Raw(200).WithData("abc"), 200, "application/octet-stream", "", "abc"},
      {"refusal", Reply::Raw(403).WithHelp("denied"), 403, "text/plain; charset=utf-8", "denied",
       "denied"},
      {"invalid utf-8 message", Reply::Raw(400).WithHelp("\xff\xfe"), 400,
       "text/plain; charset=utf-8", "//4=", "//4="},
      {"own type", Reply::Raw(200).WithMimeType("image/png").WithBytes("PNG"), 200, "image/png",
       "", "PNG"},
      {"line breaks in header", Reply::Raw(500).WithHelp("a\nb").WithData("x"), 500,
       "text/plain; charset=utf-8", "a b", "x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    c.reply.Emit(w);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.Get("X-Zel-Mesg"), c.mesg_header);
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(ReplyTest, RawDataMustBeBytes) {
  Reply r = Reply::Raw(200);
  // A raw body has no encoding step for JSON values, so an object and a null are refused when they
  // are set, not when the reply is emitted. Text passes, as "abc" does in RawReplies.
  EXPECT_THROW(r.WithData(json{{"a", 1}}), act::Failure);
  EXPECT_THROW(r.WithData(json()), act::Failure);
  EXPECT_THROW(r.WithStream(nullptr), act::Failure);
}

TEST_F(ReplyTest, StreamedRawBody) {
  struct Chunks : ByteStream {
    int left = 3;
    std::size_t Read(std::span<char> buf) override {
      // `left` goes 3, 2, 1, 0 and the fourth read reports the end. It is -1 after that, so a
      // reader that went on would get another 'x' and the body would no longer match.
      if (left-- == 0) return 0;
      buf[0] = 'x';
      return 1;
    }
  };
  Recorder w;
  Reply::Raw(200).WithStream(std::make_shared<Chunks>()).Emit(w);
  EXPECT_EQ(w.body, "xxx");
}

TEST_F(ReplyTest, ErrorText) {
  // With no message the text falls back to the status phrase; a message takes its place.
  EXPECT_EQ(Reply(404).Error(), "HTTP/404 Not Found");
  EXPECT_EQ(Reply(401).WithHelpf("token %s", "expired").Error(), "HTTP/401 token expired");
  // A reply is an error value that is found again after it was raised and caught.
  act::Error err = act::Catch([] { act::Raise(Reply(409).WithHelp("busy")); });
  ASSERT_NE(ReplyOf(err), nullptr);
  EXPECT_EQ(ReplyOf(err)->Code(), 409);
  EXPECT_EQ(err.Text(), "HTTP/409 busy");
}

TEST_F(ReplyTest, LocalizedMessage) {
  Reply r(400);
  r.WithHelpf("value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", "n", 15000, 9999);
  EXPECT_EQ(r.Mesg(), "value (15000) greater than max (9999) (arg: n)");
  // The localizer comes after the arguments, and 15000 must still turn into 15,000, so a reply has
  // to keep its format and arguments and not just the finished text.
  r.WithLocalizer(LocalizerFor("en"));
  EXPECT_EQ(r.Mesg(), "value (15,000) greater than max (9,999) (arg: n)");
}

TEST_F(ReplyTest, Unmarshal) {
  struct {
    const char* in;
    const char* err;  // nullptr: no error
    int code;
    const char* mesg;
    json data;
  } const cases[] = {
      {R"({"code":404.0,"mesg":"x","data":[1]})", nullptr, 404, "x", json::array({1.0})},
      {R"({"code":200.9})", nullptr, 200, "", json()},
      {R"({"code":"200"})", "reply.Unmarshal: code missing or invalid", 0, "", json()},
      {R"({"mesg":"x"})", "reply.Unmarshal: code missing or invalid", 0, "", json()},
      {R"([1])", "reply.Unmarshal: code missing or invalid", 0, "", json()},
  };
  // Stays in force until the end of the test, where standard error is set again.
  act::SetLogWriter(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Reply r(0);
    act::Error err = r.UnmarshalJSON(c.in);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
      // The remaining columns mean nothing for a refused input.
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Mesg(), c.mesg);
    EXPECT_EQ(r.Data(), c.data);
    if (!c.data.is_null()) {
      // Needed beside the comparison above, since json treats 1 and 1.0 as equal: the input [1]
      // must come back as a floating-point number.
      EXPECT_TRUE(r.Data()[0].is_number_float());
    }
  }
  Reply r(0);
  EXPECT_TRUE(r.UnmarshalJSON("{bad"));
  act::SetLogWriter(act::StdErr());
}

TEST_F(ReplyTest, FailureReplies) {
  Recorder w;
  // Outside debug mode the client gets a general message and empty data; "boom" shows up in the
  // data only once debug mode is on.
  Reply r = ApiPanicHandler(w, act::Value("boom"));
  json j = json::parse(w.body);
  EXPECT_EQ(j["code"], 500);
  EXPECT_EQ(j["data"], "");
  EXPECT_EQ(j["mesg"], std::string(kTechnicalIssue));

  SetDebugMode(true);
  Recorder w2;
  ApiPanicHandler(w2, act::Value("boom"));
  EXPECT_EQ(json::parse(w2.body)["data"], "boom");

  // Debug mode is still on here, so this covers the raw handler in that mode only.
  Recorder w3;
  RawPanicHandler(w3, act::Value(act::Error("disk full")));
  EXPECT_EQ(w3.code, 500);
  EXPECT_EQ(w3.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w3.headers.Get("X-Zel-Mesg"), "disk full");
  EXPECT_EQ(w3.body, "disk full");
}

}  // namespace
}  // namespace zel
