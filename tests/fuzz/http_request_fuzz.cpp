// The request head as a client sends it: the bytes are split into requests by the HTTP
// parser the server uses (pipelined requests included), and each becomes an http::Request
// the way the server builds one (header fields, cookies, target), then is routed.
#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/form.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/router.h"

namespace {

struct Message {
  std::string method;
  std::string url;
  http::Headers headers;
  std::string body;
};

// Collects parser callbacks into messages. http_parser may hand over a name, value or body in
// several pieces, so the callbacks append, and in_value marks that the name is finished.
struct Split {
  std::vector<Message> done;
  Message current;
  std::string field, value;
  bool in_value = false;

  // Stores the pending header, if there is one, and clears the state for the next. A name without
  // a value is still stored, with an empty value.
  void EndField() {
    if (!field.empty() || in_value) current.headers.Add(field, value);
    field.clear();
    value.clear();
    in_value = false;
  }
};

Split* Of(http_parser* p) { return static_cast<Split*>(p->data); }

// The value-initialised struct leaves the other callbacks null, which http_parser skips. Returning
// 0 lets parsing go on.
const http_parser_settings kSettings = [] {
  http_parser_settings s{};
  s.on_url = [](http_parser* p, const char* at, std::size_t n) {
    Of(p)->current.url.append(at, n);
    return 0;
  };
  s.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
    Split* s = Of(p);
    // A name piece after a value starts a new header: for "Host: a" then "X: b", the arrival of
    // "X" stores Host with "a" first. Without this test "X" would be appended to "Host".
    if (s->in_value) s->EndField();
    s->field.append(at, n);
    return 0;
  };
  s.on_header_value = [](http_parser* p, const char* at, std::size_t n) {
    Split* s = Of(p);
    s->in_value = true;
    s->value.append(at, n);
    return 0;
  };
  s.on_headers_complete = [](http_parser* p) {
    Split* s = Of(p);
    // No further name follows the last header to push it out, so it is stored here.
    s->EndField();
    s->current.method = http_method_str(static_cast<http_method>(p->method));
    return 0;
  };
  s.on_body = [](http_parser* p, const char* at, std::size_t n) {
    Of(p)->current.body.append(at, n);
    return 0;
  };
  s.on_message_complete = [](http_parser* p) {
    Split* s = Of(p);
    s->done.push_back(std::move(s->current));
    // A moved-from message has unspecified contents, and the next pipelined request appends to it,
    // so it must start afresh.
    s->current = Message{};
    return 0;
  };
  return s;
}();

class Echo : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    (void)w.Write(r.PathValue("name"));
  }
};

http::Router& Routes() {
  // Built on the first call, shared by later inputs and never deleted.
  static http::Router* router = [] {
    auto* r = new http::Router();
    auto echo = std::make_shared<Echo>();
    r->Handle("/", echo);
    r->Handle("/api/version", echo);
    r->Handle("/api/user/{name}", echo);
    r->Handle("/dl/{name...}", echo);
    return r;
  }();
  return *router;
}

// Moves the headers and body out of `m`, so a message can be served only once.
void Serve(Message& m) {
  http::Request r;
  r.method = m.method;
  r.headers = std::move(m.headers);
  r.host = r.headers.Get("Host");
  r.cookies = http::ParseCookies(r.headers);
  for (const http::Cookie& c : r.cookies) FUZZ_CHECK(!c.name.empty());
  r.body = std::move(m.body);
  // A true result is an error: a target that is refused ends the run for this message before
  // routing.
  if (http::SetTarget(&r, m.url)) return;
  FUZZ_CHECK(r.raw_path == "*" || r.raw_path.starts_with('/'));

  const std::string ct = r.headers.Get("Content-Type");
  http::MediaType media;
  if (!http::ParseMediaType(ct, &media)) {
    if (media.type == "multipart/form-data") {
      http::MultipartForm form;
      (void)http::ParseMultipart(ct, r.body, 1 << 20, &form);
    } else {
      http::Values values;
      (void)http::ParseUrlEncoded(r.body, &values);
    }
  }

  const std::string clean = http::CleanPath(r.path);
  // Cleaning must be idempotent and leave no ".." segment; a name such as "/..a" passes, since the
  // dots are not a whole segment.
  FUZZ_CHECK(http::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  http::testing::Recorder w;
  Routes().ServeHTTP(w, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Split split;
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = &split;
  http_parser_execute(&parser, &kSettings, reinterpret_cast<const char*>(data), size);
  // The parser's result is ignored: requests completed before a syntax error are still served,
  // while an unfinished one stays in `current` and is dropped.
  for (Message& m : split.done) Serve(m);
  return 0;
}
