/*
 * Checks form encoding, request building, the exchange and the reading of envelopes, with real
 * sockets on the loopback address instead of a faked libcurl. A test builds its request with
 * MakeRequest, runs it through ExecHttpRequest or ExecZelRequest, and compares the outcome with
 * what the peer sent or recorded. The Exchange fixture picks its answer by path and runs on server
 * threads, so what it shares with the test body is locked or atomic. RawAnswer sends fixed bytes,
 * which allows replies that break off inside the header. The time limits in the tests are matched
 * to the sleeps in Exchange::Serve; change them together.
 */
#include "httpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "factory/version.h"
#include "http/request.h"
#include "http/response.h"
#include "http/test_client.h"
#include "testing/temp_dir.h"
#include "zel/reply.h"

namespace httpc {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A name with an empty value still gives a pair ("B="), while a name with no values gives nothing
// at all. Escaping works on UTF-8 bytes, so "é" becomes the two escapes %C3%A9, and "~-_." pass
// unchanged.
TEST(EncodeForm, NamesInByteOrderValuesEscaped) {
  static const struct {
    Form form;
    const char* want;
  } kCases[] = {
      {{{"b", {"2"}}, {"a", {"x y"}}}, "a=x+y&b=2"},
      {{{"a", {"1", "0"}}, {"B", {""}}}, "B=&a=1&a=0"},  // upper case sorts first
      {{{"k", {}}}, ""},
      {{{"q", {"é&=+/%~-_."}}}, "q=%C3%A9%26%3D%2B%2F%25~-_."},
      {{{"a b", {"\n"}}}, "a+b=%0A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeForm(c.form), c.want);
  }
}

// The same form is used for the three methods, so the rows differ just in where it ends up: POST
// leaves the URL's own "keep=1" alone, GET drops "old=1" in favour of the form.
TEST(MakeRequest, FormGoesToBodyOrQuery) {
  const Form form{{"b", {"2"}}, {"a", {"x y"}}};
  static const struct {
    const char* method;
    const char* url;
    const char* want_url;
    const char* want_body;
  } kCases[] = {
      {"POST", "http://erp:8081/api/x?keep=1", "http://erp:8081/api/x?keep=1", "a=x+y&b=2"},
      {"GET", "http://erp:8081/api/x?old=1", "http://erp:8081/api/x?a=x+y&b=2", ""},
      {"DELETE", "http://erp/api/x", "http://erp/api/x?a=x+y&b=2", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    HttpRequest req;
    ASSERT_FALSE(MakeRequest(c.method, c.url, form, &req));
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.url, c.want_url);
    EXPECT_EQ(req.body, c.want_body);
    // The first word is the name of the test executable, so renaming the test binary breaks this
    // expectation and the one in SendsFormAndHeaders.
    EXPECT_EQ(req.headers.Get("User-Agent"), "httpc_test " + factory::SysVer());
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
    // The deadline stays unset here; filling in the default is left to ExecHttpRequest.
    EXPECT_FALSE(req.deadline);
  }
  HttpRequest req;
  ASSERT_FALSE(MakeRequest("GET", "http://erp/api/x?old=1", {}, &req));
  EXPECT_EQ(req.url, "http://erp/api/x") << "an empty form clears the query";

  // Methods are compared exactly: lower-case "get" is refused just like "PUT", and the message
  // repeats the method as it was given.
  EXPECT_EQ(MakeRequest("PUT", "http://erp/api/x", form, &req).Text(),
            "method 'PUT' not supported");
  EXPECT_EQ(MakeRequest("get", "http://erp/api/x", form, &req).Text(),
            "method 'get' not supported");
  // 99999 is above the highest port, 65535, so the URL parser's own error comes back; just its
  // prefix is compared.
  EXPECT_THAT(MakeRequest("GET", "http://erp:99999/x", form, &req).Text(), StartsWith("parse "));
}

// What the server saw of the last request.
struct Seen {
  // `remote` is the client's address as the server reports it; ReusesTheThreadsConnection compares
  // it between two requests to tell whether they shared a connection.
  std::string method, target, host, user_agent, content_type, body, remote;
};

// A loopback server whose answer depends on the path.
class Exchange : public ::testing::Test {
 protected:
  // A handler may still be asleep after its client has given up: /stall sleeps on while the same
  // test goes on to ask for /paced. Several workers keep the second request from having to wait
  // for the first.
  Exchange()
      : server_({.address = "127.0.0.1", .workers = 4},
                [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {}

  void Serve(http::ResponseWriter& w, http::Request& r) {
    {
      // The lock ends with this block, before the branches that sleep; held longer, it would make
      // Last() wait for a slow handler. Recording comes before answering, so a client that has its
      // reply finds its own request in seen_.
      std::lock_guard lock(mu_);
      seen_ = {r.method,
               r.target,
               r.host,
               r.headers.Get("User-Agent"),
               r.headers.Get("Content-Type"),
               r.body,
               r.remote_addr};
    }
    const std::string& p = r.path;
    if (p == "/ok") {
      (void)w.Write(R"({"code": 200, "mesg": "fine", "data": {"a": 1, "s": "x"}})");
    } else if (p == "/empty") {
      (void)w.Write(R"({"code": 200})");
    } else if (p == "/bad-gateway") {
      w.WriteHeader(502);
      (void)w.Write("upstream down\n");
    } else if (p == "/http404") {
      // The body alone would read as a success, so this path shows that the HTTP status is judged
      // before the envelope.
      w.WriteHeader(404);
      (void)w.Write(R"({"code": 200})");
    } else if (p == "/malformed") {
      (void)w.Write(R"({"code": 200, "data": {"cut)");
    } else if (p == "/no-code") {
      (void)w.Write(R"({"mesg": "x"})");
    } else if (p == "/refused") {
      (void)w.Write(R"({"code": 404, "mesg": "not found", "data": [1]})");
    } else if (p == "/slow") {
      // Longer than the 300 ms deadline and the 1.5 s bound in DeadlineCoversTheExchange, yet well
      // within the default of 9 s.
      std::this_thread::sleep_for(2s);
      (void)w.Write(R"({"code": 200})");
    } else if (p == "/stream") {
      // Flushing after each write sends the parts out separately, so the sink can be given the
      // body in more than one piece.
      for (int i = 0; i < 3; ++i) {
        (void)w.Write("part" + std::to_string(i) + ";");
        (void)w.Flush();
      }
    } else if (p == "/file") {
      // Six is the length of "abc" and "def" together; the flush between them lets the head and
      // the first half leave before the rest.
      w.Header().Set("Content-Length", "6");
      w.Header().Set("X-FileName", "a.bin");
      (void)w.Write("abc");
      (void)w.Flush();
      (void)w.Write("def");
    } else if (p == "/no-body") {
      w.WriteHeader(204);
    } else if (p == "/stall") {
      (void)w.Write("begin;");
      (void)w.Flush();
      // Five times the idle limit of 500 ms and beyond the test's 2 s bound, so a client that
      // waited for "end" would fail the test.
      std::this_thread::sleep_for(2500ms);
      (void)w.Write("end");
    } else if (p == "/paced") {
      // The rest follows a short while after the client took the first piece.
      (void)w.Write("begin;");
      (void)w.Flush();
      // Waits for the sink to report the first piece, but at most 500 times 10 ms, about 5 s, so a
      // client that fails early does not hold the handler for good.
      for (int i = 0; i < 500 && !taken_; ++i) std::this_thread::sleep_for(10ms);
      // Below the 500 ms idle limit, so this silence is allowed by itself; the exchange could be
      // cut off just by counting the sink's own delay as well.
      std::this_thread::sleep_for(200ms);
      (void)w.Write("end");
    }
  }

  // Uses EXPECT_FALSE because the ASSERT macros return without a value and so cannot stand in a
  // function that returns something.
  HttpRequest Get(const std::string& path) {
    HttpRequest req;
    EXPECT_FALSE(MakeRequest("GET", server_.Url(path), {}, &req));
    return req;
  }
  // Returns a copy made under the lock, so the caller can go on reading it while the server
  // records another request.
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  Seen seen_;                       // guarded by mu_
  std::atomic<bool> taken_{false};  // the client has taken the first piece of /paced
  // Declared last, so it is built after the mutex, the record and the flag its handler uses, and
  // destroyed before them. Moving it up would let a handler touch members that do not exist yet or
  // any more.
  http::testing::TestServer server_;
};

TEST_F(Exchange, SendsFormAndHeaders) {
  HttpRequest req;
  ASSERT_FALSE(MakeRequest("POST", server_.Url("/ok"), {{"b", {"2"}}, {"a", {"x y"}}}, &req));
  HttpResponse got;
  ASSERT_FALSE(ExecHttpRequest(req, [&](const HttpRequest&, const HttpResponse& r) {
    got = r;
    return act::Error();
  }));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.status_text, "200 OK");
  EXPECT_THAT(got.body, HasSubstr("fine"));
  Seen s = Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.body, "a=x+y&b=2");
  EXPECT_EQ(s.user_agent, "httpc_test " + factory::SysVer());
  EXPECT_EQ(s.content_type, "application/x-www-form-urlencoded");

  // The object that held the POST is filled again, so the empty body seen below also shows that
  // nothing of the earlier form is left over.
  ASSERT_FALSE(MakeRequest("GET", server_.Url("/ok?old=1"), {{"a", {"x y"}}}, &req));
  // Changes the Host value alone; the connection still goes to the address in the URL, which is
  // how the request reaches the test server.
  req.host = "erp.example:8081";
  ASSERT_FALSE(ExecHttpRequest(req));
  s = Last();
  EXPECT_EQ(s.target, "/ok?a=x+y");
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.content_type, "application/x-www-form-urlencoded") << "also on GET";
  EXPECT_EQ(s.host, "erp.example:8081");
}

// Bodies beyond curl's 64 KB upload buffer, beyond the larger one it is given, and a small
// one after them on the same thread's handle, each whole and in order.
TEST_F(Exchange, BodiesOfEverySizeArriveWhole) {
  // The sizes are 65537, 307200, 1536000 and 10 bytes. The small one comes last so that leftovers
  // of a larger upload on the reused handle would show.
  for (const std::size_t size : {(64u << 10) + 1, 300u << 10, 1500u << 10, 10u}) {
    SCOPED_TRACE(size);
    HttpRequest req;
    ASSERT_FALSE(MakeRequest("POST", server_.Url("/empty"), {}, &req));
    req.body.resize(size);
    // The letters repeat after 26 bytes, and 65536 leaves a remainder of 16 when divided by 26, so
    // a 64 KB piece lost or out of place shifts the pattern and breaks the comparison.
    for (std::size_t i = 0; i < size; ++i) req.body[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(ExecHttpRequest(req));
    // Compared inside EXPECT_TRUE so that a failure prints the number of bytes that arrived
    // instead of two bodies of up to 1.5 MB.
    EXPECT_TRUE(Last().body == req.body) << Last().body.size() << " bytes arrived";
  }
}

TEST_F(Exchange, ReusesTheThreadsConnection) {
  ASSERT_FALSE(ExecHttpRequest(Get("/ok")));
  // Both requests must run on this thread, since connections are kept per thread; a request from
  // another thread would have a connection of its own.
  std::string first = Last().remote;
  ASSERT_FALSE(ExecHttpRequest(Get("/empty")));
  EXPECT_EQ(Last().remote, first);
}

// Every outcome of reading an envelope; failures other than the peer's own reply become
// code 500 with the failure's text and the stack lines as data.
TEST_F(Exchange, ZelRequestOutcomes) {
  // Code 0 stands for "no error". Messages are compared by prefix because a decoder's text goes on
  // with details of the position, which are of no interest here.
  static const struct {
    const char* path;
    int code;
    const char* mesg;  // prefix
  } kCases[] = {
      {"/ok", 0, ""},
      {"/empty", 0, ""},
      {"/bad-gateway", 500, "502 Bad Gateway"},
      {"/http404", 500, "404 Not Found"},
      {"/malformed", 500, "[json.exception.parse_error.101]"},
      {"/no-code", 500, "reply.Unmarshal: code missing or invalid"},
      {"/refused", 404, "not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    act::Error err = ExecZelRequest(Get(c.path));
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const zel::Reply* r = zel::ReplyOf(err);
    ASSERT_NE(r, nullptr) << err.Text();
    EXPECT_EQ(r->Code(), c.code);
    EXPECT_THAT(r->Mesg(), StartsWith(c.mesg));
    if (c.code == 500) {
      ASSERT_TRUE(r->Data().is_array());
      // The stack lines depend on the build and the call path, so just their type is checked.
      for (const json& line : r->Data()) EXPECT_TRUE(line.is_string());
    } else {
      // nlohmann::json compares numbers by value across integer and floating types, so the peer's
      // [1] equals the 1.0 written here.
      EXPECT_EQ(r->Data(), json::array({1.0})) << "the peer's data stays with its reply";
    }
  }
}

TEST_F(Exchange, DataConversion) {
  json got;
  ASSERT_FALSE(ExecZelRequest(Get("/ok"), [&](const json& data) { got = data; }));
  EXPECT_EQ(got["a"], 1);
  EXPECT_EQ(got["s"], "x");
  // `got` still holds the object of the previous call, so finding null afterwards proves that the
  // reader was called although the envelope has no data.
  ASSERT_FALSE(ExecZelRequest(Get("/empty"), [&](const json& data) { got = data; }));
  EXPECT_TRUE(got.is_null()) << "absent data reads as null";

  // Two ways for a reader to fail: the library's type error, from asking an object for a string,
  // and an error raised by the reader itself. Both must come back as a reply with the failure's
  // text, not as an exception.
  act::Error err =
      ExecZelRequest(Get("/ok"), [](const json& data) { (void)data.get<std::string>(); });
  const zel::Reply* r = zel::ReplyOf(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code(), 500);
  EXPECT_THAT(r->Mesg(), HasSubstr("type must be string"));
  err = ExecZelRequest(Get("/ok"), [](const json&) { act::Raise(act::Error("no fit")); });
  ASSERT_NE(zel::ReplyOf(err), nullptr);
  EXPECT_EQ(zel::ReplyOf(err)->Mesg(), "no fit");
}

TEST_F(Exchange, DeadlineCoversTheExchange) {
  HttpRequest req = Get("/slow");
  // The deadline is a point in time, not a duration, so it is set right before the call; a request
  // kept for later use needs a new one.
  req.deadline = std::chrono::steady_clock::now() + 300ms;
  auto start = std::chrono::steady_clock::now();
  act::Error err = ExecZelRequest(req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_NE(zel::ReplyOf(err), nullptr);
  EXPECT_EQ(zel::ReplyOf(err)->Code(), 500);
  // Leaves out the first letter so that "Timed out" and "timed out" both match.
  EXPECT_THAT(err.Text(), HasSubstr("imed out"));

  // A deadline already past when the call begins has its own text, different from that of an
  // exchange that ran out of time.
  req.deadline = std::chrono::steady_clock::now() - 1ms;
  EXPECT_THAT(ExecHttpRequest(req).Text(), HasSubstr("deadline exceeded"));
}

TEST_F(Exchange, StreamsIntoASink) {
  HttpRequest req = Get("/stream");
  std::vector<std::string> pieces;
  req.sink = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return act::Error();
  };
  HttpResponse got;
  ASSERT_FALSE(ExecHttpRequest(req, [&](const HttpRequest&, const HttpResponse& r) {
    got = r;
    return act::Error();
  }));
  std::string all;
  // The pieces are joined before comparing because the transport may merge or split what the
  // server flushed; just the order and the sum are certain.
  for (const std::string& p : pieces) all += p;
  EXPECT_EQ(all, "part0;part1;part2;");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "") << "nothing is held when a sink takes the body";

  // The sink's error comes back with its text unchanged, without the method and URL that transport
  // errors carry in front. The same holds below for an error raised instead of returned.
  req.sink = [](std::string_view) { return act::Error("disk full"); };
  EXPECT_EQ(ExecHttpRequest(req).Text(), "disk full");
  req.sink = [](std::string_view) -> act::Error { act::Raise(act::Error("raised")); };
  EXPECT_EQ(ExecHttpRequest(req).Text(), "raised");
}

// A proxy learns status and header fields before it passes on the first byte, and can refuse
// the body altogether.
TEST_F(Exchange, HeadComesBeforeTheBody) {
  HttpRequest req = Get("/file");
  std::vector<std::string> events;
  req.on_head = [&](const HttpResponse& head) {
    // The body is appended to the event so that the comparison below, which ends in "body:", also
    // proves it is still empty at this point.
    events.push_back(head.status_text + " " + head.headers.Get("X-FileName") + " " +
                     head.headers.Get("Content-Length") + " body:" + head.body);
    return act::Error();
  };
  req.sink = [&](std::string_view piece) {
    events.emplace_back(piece);
    return act::Error();
  };
  ASSERT_FALSE(ExecHttpRequest(req));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "200 OK a.bin 6 body:");
  std::string body;
  // Starts at 1 because event 0 is the head; had a piece reached the sink first, the check of
  // events[0] would have failed.
  for (std::size_t i = 1; i < events.size(); ++i) body += events[i];
  EXPECT_EQ(body, "abcdef");

  // Refused at the head: nothing reaches the sink, the refusal is the outcome.
  for (const char* path : {"/bad-gateway", "/no-body"}) {
    SCOPED_TRACE(path);
    req = Get(path);
    events.clear();
    req.on_head = [&](const HttpResponse& head) {
      events.push_back(head.status_text);
      return act::Error("refused " + head.status_text);
    };
    req.sink = [&](std::string_view piece) {
      events.emplace_back(piece);
      return act::Error();
    };
    act::Error err = ExecHttpRequest(req);
    // Exactly one event means that the sink got nothing and that the head was not reported twice,
    // for a reply with a body as well as for one without.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(err.Text(), "refused " + events[0]);
  }
  EXPECT_EQ(events[0], "204 No Content") << "called at the end when there is no body";
}

// No deadline at all, yet a server that goes silent is given up after the idle limit; a sink
// that takes its time (a slow reader behind a proxy) is not the server's silence.
TEST_F(Exchange, IdleLimitWithoutDeadline) {
  // With neither a deadline nor an idle limit, the 2 s of silence on /slow must be waited out.
  HttpRequest req = Get("/slow");
  req.deadline = kNoDeadline;
  EXPECT_FALSE(ExecHttpRequest(req));

  ASSERT_FALSE(MakeRequest("GET", server_.Url("/stall"), {{"key", {"s3cret"}}}, &req));
  req.deadline = kNoDeadline;
  req.idle_timeout = 500ms;
  std::string got;
  req.sink = [&](std::string_view piece) {
    got += piece;
    return act::Error();
  };
  auto start = std::chrono::steady_clock::now();
  act::Error err = ExecHttpRequest(req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The error names the URL without its query, which is why the request carries a key that must
  // not turn up in the text.
  EXPECT_THAT(err.Text(), StartsWith("GET " + server_.Url("/stall") + ": nothing received for"));
  EXPECT_THAT(err.Text(), HasSubstr("500ms"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("s3cret")));
  // What arrived before the silence has already reached the sink, so a caller that gets this error
  // may hold part of a body.
  EXPECT_EQ(got, "begin;");

  req = Get("/paced");
  req.idle_timeout = 500ms;
  got.clear();
  req.sink = [&](std::string_view piece) {
    // Only the first piece is delayed, as `got` is empty just then. The 1200 ms exceed the idle
    // limit of 500 ms, and taken_ is set after them, so the server keeps silent throughout; if
    // sink time counted, the exchange would end here.
    if (got.empty()) std::this_thread::sleep_for(1200ms);
    got += piece;
    taken_ = true;
    return act::Error();
  };
  EXPECT_FALSE(ExecHttpRequest(req));
  EXPECT_EQ(got, "begin;end");
}

// A server that answers each connection with `answer` as it stands and closes.
class RawAnswer {
 public:
  explicit RawAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back.
    // Listening begins before the thread starts, so a client can connect even if accept has not
    // been reached.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The thread takes one connection and ends, so each exchange needs a RawAnswer of its own.
    thread_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request before answering. Closing a socket with
      // unread input can reset the connection and cost the client the answer. The search comes
      // before recv, so a complete request does not block on another read.
      for (ssize_t n; request.find("\r\n\r\n") == std::string::npos &&
                      (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~RawAnswer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    // Joined before the descriptor is closed, so the thread cannot be left using a number that the
    // system has given to another file.
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fw"; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A peer that closes inside the header block has not answered, whatever libcurl makes of it:
// a streamed download must not come out as a whole empty file. A body delimited by the close
// is whole.
TEST(ExecHttpRequest, HeaderCutOffIsAFailure) {
  // In the second case the field lines are whole and just the blank line is missing; in the third
  // a complete interim header comes first, so having seen the end of some header block is not
  // enough. The last case has no Content-Length, so the close is its regular end.
  const struct {
    const char* name;
    const char* answer;
    const char* error;  // "" for success
    const char* body;
  } kCases[] = {
      {"inside a field", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCon",
       "the response header was cut off", ""},
      {"before the blank line", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n",
       "the response header was cut off", ""},
      {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1",
       "the response header was cut off", ""},
      {"body ended by the close", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\nimage", "", "image"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawAnswer peer(c.answer);
    HttpRequest req;
    ASSERT_FALSE(MakeRequest("GET", peer.Url(), {{"key", {"s3cret"}}}, &req));
    int heads = 0;
    std::string body;
    req.on_head = [&](const HttpResponse&) {
      ++heads;
      return act::Error();
    };
    req.sink = [&](std::string_view piece) {
      body += piece;
      return act::Error();
    };
    act::Error err = ExecHttpRequest(req);
    if (*c.error != '\0') {
      // The whole text is compared, which also proves that the query with its key is left out.
      EXPECT_EQ(err.Text(), "GET " + peer.Url() + ": " + c.error);
      EXPECT_EQ(heads, 0) << "the head of an answer that never came";
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(heads, 1);
    }
    EXPECT_EQ(body, c.body);
  }
}

// The session token travels in the query; transport errors must not show it.
TEST(ExecHttpRequest, TransportErrorHidesTheQuery) {
  // Relies on nothing listening on port 1 of this host, so that connecting fails at once and no
  // server is needed.
  HttpRequest req;
  ASSERT_FALSE(MakeRequest("GET", "http://127.0.0.1:1/api/x", {{"t", {"s3cret"}}}, &req));
  act::Error err = ExecHttpRequest(req);
  EXPECT_THAT(err.Text(), StartsWith("GET http://127.0.0.1:1/api/x: "));
  EXPECT_THAT(err.Text(), Not(HasSubstr("s3cret")));
  // The envelope reader turns the transport error into a reply whose message may be passed on, so
  // the query must be absent there too.
  err = ExecZelRequest(req);
  const zel::Reply* r = zel::ReplyOf(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code(), 500);
  EXPECT_THAT(r->Mesg(), Not(HasSubstr("s3cret")));
}

// https to an address with a Host value: the certificate is checked against the Host value.
TEST(ExecHttpRequest, TlsServerNameFromHost) {
  testing_util::TempDir dir("httpc_tls");
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  // The certificate is self-signed and therefore serves as its own authority in ca_file below. It
  // names erp.test and no IP address, which the second half of the test depends on. The openssl
  // command must be installed.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=erp.test "
      "-addext subjectAltName=DNS:erp.test -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string host_seen;
  http::testing::TestServer server(
      {.address = "127.0.0.1", .tls_cert_file = cert, .tls_key_file = key},
      [&](http::ResponseWriter& w, http::Request& r) {
        host_seen = r.host;
        (void)w.Write(R"({"code": 200})");
      });
  HttpRequest req;
  ASSERT_FALSE(MakeRequest("GET", server.Url("/x"), {}, &req));
  req.ca_file = cert;
  req.host = "erp.test";
  EXPECT_FALSE(ExecZelRequest(req)) << "the name of the certificate";
  EXPECT_EQ(host_seen, "erp.test");
  req.host.clear();
  act::Error err = ExecHttpRequest(req);
  EXPECT_THAT(err.Text(), HasSubstr("certificate")) << "the address is not the certificate's name";
}

}  // namespace
}  // namespace httpc
