/*
 * Checks records from both ends. The first tests run a made-up request through the trace entry and
 * exit and compare the record that the exit hook builds; the encoding tests fill a Record by hand
 * and compare the JSON text written from it; the last one feeds credentials through the masking.
 * The exit hook and the service identity are state inside zel that outlasts a single call, so
 * whoever installs one here takes it out again, and a later test relies on finding no identity.
 */
#include "apilog/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/recorder.h"
#include "http/request.h"
#include "zel/json.h"
#include "zel/reply.h"
#include "zel/trace.h"

namespace apilog {
namespace {

// Runs one request through the framework's trace entry and exit; `during` may add to the
// context as handlers do. Returns the record the exit hook made.
Record RecordOf(http::Request r, const zel::Reply& reply,
                const std::function<void(zel::TraceContext&)>& during = {}) {
  // Stays empty when the hook never runs, so value() below throws instead of handing back a blank
  // record that could pass for a real one.
  std::optional<Record> made;
  // The hook holds a reference to the local `made`, which is why it has to be taken out again
  // before this function returns.
  zel::SetTraceExitHook([&](const zel::TraceContext& c) { made = MakeRecord(c); });
  std::shared_ptr<zel::TraceContext> ctx = zel::ApiOnEnter(r, "/api/item/{id}");
  // Runs between entry and exit because the record is made during ApiOnExit: an attribute,
  // argument text or sent body that came later would not be in it.
  if (during) during(*ctx);
  zel::ApiOnExit(r, reply);
  zel::SetTraceExitHook(nullptr);
  return made.value();
}

// A POST that continues a caller's trace, from an IPv6 peer whose brackets must survive into
// `cli_addr`.
http::Request Req() {
  http::Request r;
  r.method = "POST";
  r.path = "/api/item/7";
  r.remote_addr = "[::1]:4711";
  r.headers.Add("User-Agent", "jig/2.1");
  // Upper-case hex on purpose: the record is expected to hold the same ids in lower case. The
  // caller's span id turns up as `prev_span`, and the flags "01" make the trace sampled.
  r.headers.Add("Traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01");
  return r;
}

TEST(ApiLogRecord, TakesTheCallFromItsTraceContext) {
  // The third value, "V9.abc", has no member in Record; the other three are expected as `svcname`,
  // `svcaddr` and `environ`.
  zel::SetServiceInfo(
      std::make_shared<zel::ServiceInfo>(zel::ServiceInfo{"tazrin", "line-3", "V9.abc", "prod"}));
  // Read before the call starts, as the lower bound for `start_nano`.
  const std::int64_t before = NowNano();
  Record r = RecordOf(Req(), zel::Reply(200).WithData({{"n", 1}}), [](zel::TraceContext& c) {
    c.Attr("#order", "A12");
    c.Attr("user", "ann");
    c.SetArgs([] { return std::string(R"({"n":[5]})"); });
  });
  // Taken out at once: LeavesOutWhatTheContextLacks expects empty service fields and would find
  // these values otherwise.
  zel::SetServiceInfo(nullptr);

  // The trace id and flags are the caller's, but the span id is made new for this call, so it can
  // only be checked for its shape of 16 hex digits.
  EXPECT_TRUE(std::regex_match(r.traceparent,
                               std::regex("00-4bf92f3577b34da6a3ce929d0e0e4736-[0-9a-f]{16}-01")))
      << r.traceparent;
  EXPECT_EQ(r.prev_span, "00f067aa0ba902b7");
  EXPECT_EQ(r.environ, "prod");
  EXPECT_EQ(r.svcname, "tazrin");
  EXPECT_EQ(r.svcaddr, "line-3");
  EXPECT_EQ(r.http_method, "POST");
  EXPECT_EQ(r.http_route, "/api/item/{id}");
  EXPECT_EQ(r.api_path, "/api/item/7");
  EXPECT_EQ(r.cli_addr, "[::1]:4711");
  EXPECT_EQ(r.user_agent, "jig/2.1");
  EXPECT_EQ(r.indexes, (std::map<std::string, std::string>{{"order", "A12"}}));
  EXPECT_EQ(r.props, (std::map<std::string, std::string>{{"user", "ann"}}));
  EXPECT_EQ(r.args, R"({"n":[5]})");
  // Nothing emitted this reply, so there is no sent body to share and the text has to be in
  // `reply`.
  EXPECT_EQ(r.reply, zel::Reply(200).WithData({{"n", 1}}).String());
  EXPECT_TRUE(r.sampled);
  EXPECT_GE(r.start_nano, before);
  EXPECT_GE(r.spent_nano, 0);
  // The record is made after the call has ended, so its time cannot lie before start plus
  // duration.
  EXPECT_GE(r.logged_nano, r.start_nano + r.spent_nano);
}

TEST(ApiLogRecord, TakesTheSentReplyAsItIs) {
  zel::Reply reply = zel::Reply(200).WithData({{"n", 1}});
  http::testing::Recorder sent;
  // `during` emits the same Reply object that ApiOnExit gets afterwards, so the body kept by Emit
  // is there when the record is made. Emitting a copy would not show this.
  Record r = RecordOf(Req(), reply, [&](zel::TraceContext&) { reply.Emit(sent); });
  ASSERT_NE(r.reply_sent, nullptr);
  EXPECT_EQ(*r.reply_sent, sent.body);
  EXPECT_EQ(r.reply, "");
  // Unless it has something to mask.
  zel::Reply login = zel::Reply(200).WithData({{"token", "abc"}});
  r = RecordOf(Req(), login, [&](zel::TraceContext&) { login.Emit(sent); });
  // "token" is one of kSecretFields, so the body as sent may not be shared; the record falls back
  // to a masked text of its own in `reply`.
  EXPECT_EQ(r.reply_sent, nullptr);
  EXPECT_EQ(nlohmann::json::parse(r.reply)["data"]["token"], kMasked);
}

TEST(ApiLogRecord, LeavesOutWhatTheContextLacks) {
  http::Request req = Req();
  // Without a Traceparent header the trace starts here, which leaves `prev_span` empty; the user
  // agent goes with the same line.
  req.headers = {};
  Record r = RecordOf(req, zel::Reply(404));
  EXPECT_EQ(r.svcname, "");  // no service identity installed
  EXPECT_EQ(r.environ, "");
  EXPECT_EQ(r.prev_span, "");
  EXPECT_EQ(r.user_agent, "");
  EXPECT_EQ(r.args, "");  // arguments never recorded: they failed validation, say
  EXPECT_TRUE(r.indexes.empty());
  EXPECT_TRUE(r.props.empty());
}

TEST(ApiLogRecord, AStreamedReplyIsNotHeldOpen) {
  struct Bytes : zel::ByteStream {
    std::size_t Read(std::span<char>) override { return 0; }
  };
  auto stream = std::make_shared<Bytes>();
  Record r = RecordOf(Req(), zel::Reply::Raw(200).WithMimeType("image/png").WithStream(stream));
  // The envelope describes the raw reply by code and type; the stream's content has no part in it.
  EXPECT_EQ(r.reply, R"({"code":200,"mime":"image/png","raw":true})");
  // The temporary Reply is gone by now, so the one owner left is `stream` itself. A record that
  // kept the reply or its stream alive would raise the count to 2 or more.
  EXPECT_EQ(stream.use_count(), 1);
}

TEST(ApiLogRecord, AttributesGoToPropsOrIndexes) {
  struct Case {
    std::string name;
    const char* map;  // "props" or "indexes"
    std::string key;
  };
  // The marker is one character, not one byte: "\xC3\xA9t\xC3\xA9" loses both bytes of its first
  // letter and keeps its last letter whole. An empty name has nothing to strip and ends up in
  // `indexes` under the empty key, just as "-" does.
  const Case cases[] = {
      {"user", "props", "user"},
      {"User", "props", "User"},
      {"9lives", "props", "9lives"},
      {"#order", "indexes", "order"},
      {"_x", "indexes", "x"},
      {"-", "indexes", ""},
      {"", "indexes", ""},
      {"\xC2\xA7sn", "indexes", "sn"},                // a two-byte marker
      {"\xC3\xA9t\xC3\xA9", "indexes", "t\xC3\xA9"},  // not an ASCII letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r =
        RecordOf(Req(), zel::Reply(200), [&](zel::TraceContext& ctx) { ctx.Attr(c.name, "v"); });
    const auto& m = std::string(c.map) == "props" ? r.props : r.indexes;
    EXPECT_EQ(m, (std::map<std::string, std::string>{{c.key, "v"}}));
    // Shows that the name did not land in the other map as well.
    EXPECT_EQ(r.props.size() + r.indexes.size(), 1u);
  }
}

// Leaves several members empty, `indexes` among them, so that the key test can see that empty ones
// are written too.
Record Sample() {
  Record r;
  r.traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  r.http_method = "GET";
  r.api_path = "/api/<b>&";
  r.props = {{"user", "ann"}};
  r.args = R"({"n":[5]})";
  r.reply = R"({"code":200})";
  r.start_nano = 1700000000000000000;
  r.spent_nano = 1500;
  r.logged_nano = 1700000000000002000;
  return r;
}

TEST(ApiLogEncode, KeysInOrderAndEveryKeyPresent) {
  std::string text;
  AppendRecord(Sample(), 0, &text);
  // ordered_json keeps the keys as they stand in the text; plain nlohmann::json sorts them and
  // would hide a wrong order.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"traceparent", "prev_span", "environ", "svcname",
                                            "svcaddr", "http_method", "http_route", "api_path",
                                            "cli_addr", "user_agent", "indexes", "props", "args",
                                            "reply", "start_nano", "spent_nano", "logged_nano"}));
  EXPECT_EQ(v["indexes"], nlohmann::ordered_json::object());
  EXPECT_EQ(v["props"]["user"], "ann");
  EXPECT_EQ(v["api_path"], "/api/<b>&");
  EXPECT_EQ(v["reply"], R"({"code":200})");
  EXPECT_EQ(v["start_nano"], 1700000000000000000);
  EXPECT_EQ(v["spent_nano"], 1500);
  // Doubles of this size lie 256 apart, so a number that passed through one would be rounded to
  // 1700000000000002048.
  EXPECT_EQ(v["logged_nano"], 1700000000000002000);
}

TEST(ApiLogEncode, EscapesThatGrowEveryByteFitTheRoomMade) {
  // Control characters take six bytes each, quotes two, in values and in the call's own
  // names, short and long; one record after another into the same text.
  std::string text;
  // Three lengths, two characters and two indents give twelve records in one growing string, so
  // room is needed both in a fresh string and behind existing text.
  for (const std::size_t len : {1, 300, 5000}) {
    for (const char c : {'\x01', '"'}) {
      // At length 5000, the control character makes 30000 bytes out of each such value, the quote
      // 10000.
      const std::string worst(len, c);
      Record r;
      r.traceparent = r.api_path = r.reply = worst;
      r.indexes = {{worst, worst}, {"", ""}};
      r.props = {{worst + "p", worst}};
      // The longest number the field can hold: a sign and 19 digits.
      r.start_nano = INT64_MIN;
      for (const int indent : {0, 4}) {
        const std::size_t at = text.size();
        AppendRecord(r, indent, &text);
        // Parses from `at` on, because the parser rejects a second object after the first.
        const nlohmann::json v = nlohmann::json::parse(text.substr(at));
        EXPECT_EQ(v["api_path"], worst);
        EXPECT_EQ(v["indexes"][worst], worst);
        EXPECT_EQ(v["props"][worst + "p"], worst);
        EXPECT_EQ(v["start_nano"], INT64_MIN);
      }
    }
  }
}

TEST(ApiLogEncode, TheReplySentIsWrittenCompact) {
  // Blanks and line breaks go only where they are outside strings.
  using nlohmann::json;
  // Structural characters inside strings must not be taken for structure, nor an escaped quote for
  // the end of a string. "1234567\\" and "12345678\"" put the character to escape in the eighth
  // and the ninth byte, on either side of an eight-byte step. The 5000 blanks in "long" belong to
  // a string and must all survive.
  const json values[] = {
      json::object(),
      json::array(),
      json(7),
      json("a, b: {c} [d]"),
      json{{"code", 200}, {"data", {{"core", "V1"}, {"gui", ""}}}, {"mesg", " x  y\n"}},
      json{{"a", json::array()}, {"o", json::object()}, {"n", nullptr}, {"t", true}},
      json{{"deep", {{"list", {1, json::array({2, json::object()}), {{"k", "v"}}}}}}},
      json{{"quote\"s", "\" }\\"}, {"esc\\", "\\\""}, {"ctl", "\n\t"}, {"<&>", "\u2028"}},
      json{{"\u4e2d", "\u4e2d\u6587 \u00e9"}, {"eight888", "1234567\\"}, {"s", "12345678\""}},
      json::array({json::array({json::array()}), "]", "[", 0.5, -3}),
      json{{"long", std::string(5000, ' ') + "\"" + std::string(5000, '\n')}},
  };
  for (const json& v : values) {
    const std::string compact = zel::MarshalJson(v, 0);
    SCOPED_TRACE(compact.substr(0, 100));
    Record r;
    // Indented by four and ended with a line break, so there are blanks to drop wherever the value
    // has members or elements.
    r.reply_sent = std::make_shared<const std::string>(zel::MarshalJson(v, 4) + "\n");
    for (const int indent : {0, 4}) {
      std::string text;
      AppendRecord(r, indent, &text);
      // `reply` is a JSON string that itself holds JSON text, so one parse yields the inner text.
      // It is compact for both indents: `indent` lays out the record, not the reply inside it.
      EXPECT_EQ(json::parse(text)["reply"], compact);
    }
  }
}

TEST(ApiLogEncode, CompactForTheCollectorIndentedForTheLog) {
  Record r;
  r.api_path = "/a<b>&\xFF\n\xE4\xB8\xAD\xE2\x80\xA8\"\\";  // ... 中, U+2028, quote, backslash
  r.indexes = {{"k", "v"}};
  std::string compact;
  AppendRecord(r, 0, &compact);
  // The replacement character's bytes stand in ordinary literals between the raw ones, since a raw
  // literal would keep "\xEF" as four characters.
  EXPECT_EQ(compact,
            R"({"traceparent":"","prev_span":"","environ":"","svcname":"","svcaddr":"",)"
            R"("http_method":"","http_route":"","api_path":"/a\u003cb\u003e\u0026)"
            "\xEF\xBF\xBD"
            R"(\n)"
            "\xE4\xB8\xAD"
            R"(\u2028\"\\","cli_addr":"","user_agent":"","indexes":{"k":"v"},"props":{},"args":"",)"
            R"("reply":"","start_nano":0,"spent_nano":0,"logged_nano":0})");
  std::string indented;
  AppendRecord(r, 4, &indented);
  // "<", ">" and "&" stay as they are here, while U+2028 is escaped in both forms. An empty map
  // remains "{}" on its line; a filled one puts its entries one level deeper, at eight blanks.
  EXPECT_EQ(indented,
            "{\n"
            "    \"traceparent\": \"\",\n"
            "    \"prev_span\": \"\",\n"
            "    \"environ\": \"\",\n"
            "    \"svcname\": \"\",\n"
            "    \"svcaddr\": \"\",\n"
            "    \"http_method\": \"\",\n"
            "    \"http_route\": \"\",\n"
            "    \"api_path\": \"/a<b>&\xEF\xBF\xBD\\n\xE4\xB8\xAD\\u2028\\\"\\\\\",\n"
            "    \"cli_addr\": \"\",\n"
            "    \"user_agent\": \"\",\n"
            "    \"indexes\": {\n"
            "        \"k\": \"v\"\n"
            "    },\n"
            "    \"props\": {},\n"
            "    \"args\": \"\",\n"
            "    \"reply\": \"\",\n"
            "    \"start_nano\": 0,\n"
            "    \"spent_nano\": 0,\n"
            "    \"logged_nano\": 0\n"
            "}");
}

TEST(ApiLogEncode, EscapesWhereverTheCharacterFalls) {
  // Plain text is copied in runs: each character at the start, amid and at the end of one.
  struct Case {
    std::string in, compact, indented;
  };
  const Case cases[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\x01", R"(\u0001)", R"(\u0001)"},
      {"\x1F", R"(\u001f)", R"(\u001f)"},
      {"<", R"(\u003c)", "<"},
      {"&", R"(\u0026)", "&"},
      {">", R"(\u003e)", ">"},
      {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x7F", "\x7F", "\x7F"},
      {"|", "|", "|"},  // found with the backslash, "<" and ">", and written as they are
      {"^", "^", "^"},
      {"~", "~", "~"},
      {" ", " ", " "},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xE2\x80\xA9", R"(\u2029)", R"(\u2029)"},
  };
  // Strings of some thousand bytes are measured before they are written; short ones are not.
  // Text is read eight bytes at a time, the last few of a string as a word of its own.
  for (const std::size_t len : {1, 3, 5, 13, 24, 5000, 5003}) {
    for (const Case& c : cases) {
      for (std::size_t at : {0, 1, 2, 4, 7, 8, 12, 15, 16, 23}) {
        // Length 13 is tried up to position 12 and length 24 up to 23, the last byte of each; the
        // two long strings have their cases near the start.
        if (at >= len) continue;
        SCOPED_TRACE(c.in + " at " + std::to_string(at) + " of " + std::to_string(len));
        // Counts the case as one byte: length 5 at position 2 gives "aa", the case, "bb". A longer
        // sequence makes the string longer by its extra bytes.
        const std::string head(at, 'a'), tail(len - 1 - at, 'b');
        Record r;
        r.api_path = head + c.in + tail;
        std::string compact, indented;
        AppendRecord(r, 0, &compact);
        AppendRecord(r, 4, &indented);
        // The closing quote and comma are part of the search, so a tail cut short or followed by
        // stray bytes fails too.
        EXPECT_NE(compact.find("\"api_path\":\"" + head + c.compact + tail + "\","),
                  std::string::npos)
            << compact;
        EXPECT_NE(indented.find("\"api_path\": \"" + head + c.indented + tail + "\",\n"),
                  std::string::npos)
            << indented;
      }
    }
  }
}

TEST(ApiLogSecrets, CredentialsAreMaskedInArgumentsAndReplies) {
  struct ArgsCase {
    std::string args, want;
  };
  // Names decide, not values: the "t" in the list of "sn" stays. Each element of a secret list is
  // masked singly, so "pass" with two values still shows two.
  const ArgsCase args_cases[] = {
      {R"({"n":[5],"sn":["t"]})", R"({"n":[5],"sn":["t"]})"},  // untouched, byte for byte
      {R"({"t":["tok"],"x":["1"]})", R"({"t":["***"],"x":["1"]})"},
      {R"({"otp":["123456"],"pass":["pw","pw2"],"user":["138"]})",
       R"({"otp":["***"],"pass":["***","***"],"user":["138"]})"},
      {R"(json: error "t":)", R"(json: error "t":)"},  // no object: as it is
  };
  for (const ArgsCase& c : args_cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(MaskArgs(c.args), c.want);
  }

  zel::Reply login = zel::Reply(200).WithData(
      {{"token", "abc"}, {"name", "ann"}, {"list", {{{"password", "pw"}, {"passwd", "$2a$"}}}}});
  nlohmann::json v = nlohmann::json::parse(ReplyText(login));
  // The envelope is masked at the top of `data` and inside objects in a list alike, while fields
  // beside the secrets keep their values.
  EXPECT_EQ(v["data"]["token"], "***");
  EXPECT_EQ(v["data"]["name"], "ann");
  EXPECT_EQ(v["data"]["list"][0]["password"], "***");
  EXPECT_EQ(v["data"]["list"][0]["passwd"], "***");
  EXPECT_EQ(v["code"], 200);
  zel::Reply key = zel::Reply(200).WithData({{"key", "00ff"}, {"otp_seed", nullptr}});
  v = nlohmann::json::parse(ReplyText(key));
  EXPECT_EQ(v["data"]["key"], "***");
  // A null holds no secret and stays null, so a reader can still tell an unset field from a masked
  // one.
  EXPECT_TRUE(v["data"]["otp_seed"].is_null());

  // The record holds them masked already.
  Record r = RecordOf(Req(), login, [](zel::TraceContext& c) {
    c.SetArgs([] { return std::string(R"({"t":["secret-1"]})"); });
  });
  std::string text;
  AppendRecord(r, 0, &text);
  EXPECT_EQ(text.find("secret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
}

}  // namespace
}  // namespace apilog
