// Decoders, header lists, cookies, targets and the small text helpers, without sockets.
#include "http/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "act/act.h"
#include "http/request.h"
#include "http/router.h"
#include "http/status.h"

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// Flattens the multimap so that one comparison covers names, values and order. Names come out in
// byte order and equal names in insertion order, so "a=1&b=2&a=3" gives a=1, a=3, b=2. Expected
// lists must be written in that order, not in the order of the input.
std::vector<std::pair<std::string, std::string>> Pairs(const Values& v) {
  return {v.begin(), v.end()};
}

// The pairs are compared in the error rows too, because a bad pair must not cost the good ones:
// "a=1&b=%zz&c=3" reports "%zz" and still yields a and c. Pairs are split at "&" alone, so in
// "a=1;b=2&c=3" the semicolon drops the whole piece "a=1;b=2" and only c=3 is left.
TEST(ParseUrlEncoded, Cases) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;
    const char* error;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"a=1&b=2&a=3", {{"a", "1"}, {"a", "3"}, {"b", "2"}}, ""},
      {"a=x+y&b=%41%2f&c", {{"a", "x y"}, {"b", "A/"}, {"c", ""}}, ""},
      {"&&a=&=v", {{"", "v"}, {"a", ""}}, ""},
      {"n=%E4%B8%AD", {{"n", "\xE4\xB8\xAD"}}, ""},
      {"a=1&b=%zz&c=3", {{"a", "1"}, {"c", "3"}}, "invalid URL escape \"%zz\""},
      {"a=%4&c=3", {{"c", "3"}}, "invalid URL escape \"%4\""},
      {"bad%=1", {}, "invalid URL escape \"%\""},
      {"x=%", {}, "invalid URL escape \"%\""},
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Values got;
    const act::Error err = ParseUrlEncoded(c.text, &got);
    EXPECT_EQ(Pairs(got), c.want);
    EXPECT_EQ(err.Text(), c.error);
  }
}

// The same text goes through both decoders to show that they differ in "+" alone. The error quotes
// the "%" with the two characters after it, here "%G0", and not the rest of the path.
TEST(Unescape, PlusOnlyInQueries) {
  std::string out;
  ASSERT_FALSE(PathUnescape("/a+b%20c", &out));
  EXPECT_EQ(out, "/a+b c");
  ASSERT_FALSE(QueryUnescape("a+b%20c", &out));
  EXPECT_EQ(out, "a b c");
  EXPECT_EQ(PathUnescape("/%G0", &out).Text(), "invalid URL escape \"%G0\"");
}

// What each form keeps, and that each decoder reads its encoder's text back.
TEST(Escape, QueryAndPathForms) {
  // `text` is a std::string because the last row holds a zero byte. That row passes the length 3
  // explicitly, since a plain C string would end before its first character.
  static const struct {
    std::string text;
    const char* query;
    const char* path;
  } kCases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"/$&+,:;=@", "%2F%24%26%2B%2C%3A%3B%3D%40", "/$&+,:;=@"},
      {"?#%'\"", "%3F%23%25%27%22", "%3F%23%25%27%22"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QueryEscape(c.text), c.query);
    EXPECT_EQ(PathEscape(c.text), c.path);
    std::string back;
    // The decoders leave their output unspecified after an error, so a failed decode ends the test
    // here instead of going on to compare `back`.
    ASSERT_FALSE(QueryUnescape(QueryEscape(c.text), &back));
    EXPECT_EQ(back, c.text);
    // `back` still holds the text from the query round trip, so the next comparison also requires
    // PathUnescape to replace the old content and not append to it.
    ASSERT_FALSE(PathUnescape(PathEscape(c.text), &back));
    EXPECT_EQ(back, c.text);
  }
}

// The values of "k" arrive as 3, 1, 2, which is neither ascending nor descending, so a sorted
// result would fail. The j=0 between them checks that other names do not disturb the order.
TEST(Values, AllValuesKeepOrder) {
  Values v;
  ASSERT_FALSE(ParseUrlEncoded("k=3&j=0&k=1&k=2", &v));
  EXPECT_THAT(AllValues(v, "k"), ElementsAre("3", "1", "2"));
  EXPECT_EQ(FirstValue(v, "k"), "3");
  EXPECT_EQ(FirstValue(v, "missing"), "");
}

// In the error rows the type stays empty except for "invalid media parameter", where it is already
// known and is kept; the parameters are empty in all of them. Repeating a parameter with the same
// value is accepted (a=1; a=1), and only a different value makes it a duplicate. The numbered
// pieces filename*0 and filename*1 are joined into one "filename".
TEST(ParseMediaType, Cases) {
  struct Case {
    const char* text;
    const char* type;
    std::vector<std::pair<std::string, std::string>> params;
    const char* error;
  };
  const Case cases[] = {
      {"application/json", "application/json", {}, ""},
      {" Application/JSON ; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}, ""},
      {"multipart/form-data; boundary=\"a b;c\"",
       "multipart/form-data",
       {{"boundary", "a b;c"}},
       ""},
      {"text/plain; a=1;", "text/plain", {{"a", "1"}}, ""},
      {"form-data; name=\"f\"; filename=\"x\\\"y.txt\"",
       "form-data",
       {{"filename", "x\"y.txt"}, {"name", "f"}},
       ""},
      {"attachment; filename*=UTF-8''%e2%82%ac%20rates",
       "attachment",
       {{"filename", "\xe2\x82\xac rates"}},
       ""},
      {"attachment; filename*0=\"a\"; filename*1=\"b\"", "attachment", {{"filename", "ab"}}, ""},
      {"", "", {}, "mime: no media type"},
      {"text/", "", {}, "mime: expected token after slash"},
      {"text plain", "", {}, "mime: expected slash after first token"},
      {"text/plain/x", "", {}, "mime: unexpected content after media subtype"},
      {"text/plain; a=1; a=2", "", {}, "mime: duplicate parameter name"},
      {"text/plain; a=1; a=1", "text/plain", {{"a", "1"}}, ""},
      {"text/plain; =1", "text/plain", {}, "mime: invalid media parameter"},
      {"text/plain; a=\"open", "text/plain", {}, "mime: invalid media parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new object per row keeps the type and parameters of an earlier row from satisfying or
    // spoiling this one.
    MediaType m;
    const act::Error err = ParseMediaType(c.text, &m);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(m.type, c.type);
    // The extra parentheses are needed because the preprocessor does not treat "<>" as brackets:
    // the comma between the pair's two types would otherwise split the macro argument.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(m.params.begin(), m.params.end())),
              c.params);
  }
}

// With this boundary a delimiter line is "--XyZ" and the closing one is "--XyZ--". The bodies
// below have to use exactly this spelling, upper and lower case included.
constexpr char kFormType[] = "multipart/form-data; boundary=XyZ";

TEST(ParseMultipart, FieldsAndFiles) {
  using namespace std::string_literals;
  // The "s" suffix on the first piece applies to the whole joined literal, so the body keeps its
  // full length past the zero byte in the file part. "--XyZ" counts as a delimiter only at the
  // start of a line, where trailing blanks are allowed; "--XyZ inside" in mid-line and "--XyZZ"
  // are content. The line break before a delimiter belongs to the delimiter, which is why the
  // first value is "one" without "\r\n". The "attachment" part has a name but is not form-data, so
  // it must not appear in the result.
  const std::string body =
      "preamble to ignore\r\n"s
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
      "one\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
      "two\r\nwith a line and --XyZ inside\r\n"
      "--XyZ \r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"C/dir/r\xC3\xA9port.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\x00\x01\r\n--XyZZ not a delimiter\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment; name=\"skipped\"\r\n\r\n"
      "x\r\n"
      "--XyZ--\r\n"
      "epilogue";
  MultipartForm form;
  // A `max_memory` of 0 does not forbid values, since the fixed 10 MiB allowance comes on top of
  // it.
  ASSERT_FALSE(ParseMultipart(kFormType, body, 0, &form));
  EXPECT_THAT(Pairs(form.values),
              ElementsAre(Pair("a", "one"), Pair("a", "two\r\nwith a line and --XyZ inside"),
                          Pair("empty", "")));
  // This must stop the test on a mismatch, because begin() is dereferenced next and an empty map
  // has nothing there.
  ASSERT_EQ(form.files.size(), 1u);
  const FilePart& f = form.files.begin()->second;
  EXPECT_EQ(form.files.begin()->first, "up");
  EXPECT_EQ(f.filename, "r\xC3\xA9port.bin");
  EXPECT_EQ(f.header.Get("content-type"), "application/octet-stream");
  // The suffix matters here as well: without it the expected text would end at its leading zero
  // byte and be empty.
  EXPECT_EQ(f.content, "\x00\x01\r\n--XyZZ not a delimiter"s);
}

// A body may use "\n" alone as its line ending, and the break before the delimiter is still taken
// off the value. A form made of just the closing delimiter has no parts and is no error, unlike a
// body without any delimiter.
TEST(ParseMultipart, BareLineFeedsAndEmptyForm) {
  MultipartForm form;
  ASSERT_FALSE(ParseMultipart(
      kFormType, "--XyZ\nContent-Disposition: form-data; name=k\n\nv\n--XyZ--\n", 0, &form));
  EXPECT_THAT(Pairs(form.values), ElementsAre(Pair("k", "v")));
  MultipartForm empty;
  EXPECT_FALSE(ParseMultipart(kFormType, "--XyZ--\r\n", 0, &empty));
  EXPECT_TRUE(empty.values.empty());
}

// The two end-of-input errors differ in how far parsing got. Without a first delimiter it is
// "multipart: NextPart: EOF"; once a part has begun it is "unexpected EOF", whether the input
// stops in the content or still in the part's header.
TEST(ParseMultipart, Errors) {
  struct Case {
    const char* content_type;
    std::string body;
    std::size_t max_memory;
    const char* error;
  };
  const std::string big(300, 'x');
  const Case cases[] = {
      {"text/plain", "", 0, "request Content-Type isn't multipart/form-data"},
      {"", "", 0, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "--x--", 0, "no multipart boundary param in Content-Type"},
      {kFormType, "no delimiter at all", 0, "multipart: NextPart: EOF"},
      {kFormType, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nunclosed", 0,
       "unexpected EOF"},
      {kFormType, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n", 0, "unexpected EOF"},
      {kFormType, "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--", 0,
       "malformed MIME header line: no colon here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MultipartForm form;
    EXPECT_EQ(ParseMultipart(c.content_type, c.body, c.max_memory, &form).Text(), c.error);
  }
}

TEST(ParseMultipart, LimitsValueBytesAndPartCount) {
  // Values may hold max_memory + 10 MiB; files do not count.
  const std::string value((10 << 20) + 101, 'v');
  // The value has 10485760 + 101 = 10485861 bytes. With `max_memory` 100 the limit is 10485860, so
  // it is too large by a single byte.
  const std::string one_value =
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + value + "\r\n--XyZ--";
  MultipartForm form;
  EXPECT_EQ(ParseMultipart(kFormType, one_value, 100, &form).Text(),
            "multipart: message too large");
  // One more byte of `max_memory` makes the limit exactly the value's size, which must pass. There
  // is no room left for the field name "a", so names must not count towards the limit.
  EXPECT_FALSE(ParseMultipart(kFormType, one_value, 101, &form));

  std::string many;
  // One part more than the 1000 allowed. The values add up to only 1001 bytes, far below 10 MiB,
  // so the number of parts alone must cause the error.
  for (int i = 0; i < 1001; ++i)
    many += "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n";
  many += "--XyZ--";
  EXPECT_EQ(ParseMultipart(kFormType, many, 0, &form).Text(), "multipart: message too large");
}

// The unrelated field sits between the two spellings of "X-A", so Set has to keep index 0, remove
// index 2 and leave "Other" in place. Names are stored as given and only compared without case.
TEST(Headers, CaseInsensitiveMultiValued) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("Other", "o");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_THAT(h.Values("X-A"), ElementsAre("1", "2"));
  h.Set("X-A", "3");  // keeps the first place, drops the rest
  EXPECT_THAT(h.fields(), ElementsAre(Pair("X-A", "3"), Pair("Other", "o")));
  h.Del("OTHER");
  EXPECT_FALSE(h.Has("other"));
  EXPECT_EQ(h.Find("nothing"), nullptr);
}

// Invalid pairs are dropped one at a time: "bad name" for the blank in it, "=nameless" for its
// missing name, and v for the backslash. An empty value is valid, so e stays. In " c = 3 " blanks
// are trimmed around the pair and the name but not after "=", which leaves " 3". "Cookie-Not"
// shows that the header name must match in full.
TEST(ParseCookies, SkipsInvalidPairs) {
  Headers h;
  h.Add("Cookie", "a=1; T=\"quoted\"; bad name=x; e=; =nameless; v=has\\slash;  c = 3 ");
  h.Add("cookie", "z=9");
  h.Add("Cookie-Not", "n=1");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Cookie& c : ParseCookies(h)) got.emplace_back(c.name, c.value);
  EXPECT_THAT(got, ElementsAre(Pair("a", "1"), Pair("T", "quoted"), Pair("e", ""), Pair("c", " 3"),
                               Pair("z", "9")));
}

TEST(SetTarget, Cases) {
  struct Case {
    const char* target;
    const char* raw_path;
    const char* path;
    const char* raw_query;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"/a%20b/c?x=1&y=2", "/a%20b/c", "/a b/c", "x=1&y=2", "", true},
      {"/p+q?", "/p+q", "/p+q", "", "", true},
      {"/f#frag", "/f", "/f", "", "", true},
      {"http://example.com:8080/x?q", "/x", "/x", "q", "example.com:8080", true},
      {"HTTPS://h", "/", "/", "", "h", true},
      {"*", "*", "*", "", "", true},
      {"/bad%zz", "", "", "", "", false},
      {"relative", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // SetTarget writes `host` only for absolute targets, so a request reused from the
    // "example.com:8080" row would carry that host into later rows.
    Request r;
    const act::Error err = SetTarget(&r, c.target);
    EXPECT_EQ(!err, c.ok) << err.Text();
    // After a failure some fields may already be set ("/bad%zz" has its raw path stored before
    // decoding fails), so the empty texts in those rows are placeholders and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.host, c.host);
  }
}

// A trailing slash survives cleaning: "/a/b/../" becomes "/a/", while "/a/b/.." becomes "/a". A
// ".." at the root has nothing to remove, so "/../.." ends as "/".
TEST(CleanPath, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},        {"//", "/"},          {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"}, {"/../..", "/"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},  {"/.", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(StatusText, StandardPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // A code without a standard phrase gives the empty text, not an error or a generic phrase.
  EXPECT_EQ(StatusText(299), "");
}

// The numbers are seconds since 1970-01-01 UTC. The first date checks that the day is padded to
// two digits ("06"), the second is the last second of a leap day.
TEST(HttpDate, ImfFixdateInUtc) {
  using namespace std::chrono;
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(784111777))),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(1709251199))),
            "Thu, 29 Feb 2024 23:59:59 GMT");
}

// Bad patterns are reported by throwing when the route is registered. The rows cover a missing
// leading slash, an empty segment, an empty or unclosed name, text before the brace, "..." before
// the last segment, a "-" in a name and a repeated name, whose second value PathValue could not
// reach because it returns the first match.
TEST(Router, RejectsMalformedPatterns) {
  const char* bad[] = {"", "x", "/a//b", "/{}", "/{a", "/a{b}", "/{a...}/b", "/{a-b}", "/{x}/{x}"};
  Router router;
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    EXPECT_THROW(router.HandleFunc(p, [](ResponseWriter&, Request&) {}), act::Failure);
  }
}

}  // namespace
}  // namespace http
