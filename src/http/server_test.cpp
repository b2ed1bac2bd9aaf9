// The server over real sockets on 127.0.0.1: what handlers see, what clients get, and
// how it copes with slow, vanishing, greedy and malformed clients.
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/test_client.h"
#include "testing/temp_dir.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::Pair;
using testing::RawClient;
using ::testing::StartsWith;
using testing::TestServer;

// A gate handlers wait at until the test opens it.
class Gate {
 public:
  // Sets the flag under the lock before notifying, so a waiter that is just about to sleep cannot
  // miss it. Nothing closes the gate again: once open, later calls of Wait return true at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns whether the gate was open in the end, false when the timeout ran out first. The
  // predicate covers both an Open that came before the wait and a spurious wake-up. The bound
  // keeps a handler from holding its worker for ever when a test fails before it opens the gate.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  // Guards open_, which the test thread sets and handler threads read.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Server, HandsOverTheWholeRequest) {
  // Declared before the server, as is seen, so that both are destroyed after it and a handler can
  // still use them while the server shuts down.
  std::mutex mu;
  std::optional<Request> seen;
  TestServer server({}, [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    // Takes a copy, because the checks run on the test thread after the handler has returned. It
    // is stored before the answer is written, so a client that has read "ok" knows that seen is
    // filled.
    seen = r;
    w.Write("ok");
  });
  RawClient c(server.port());
  // Sent as raw bytes, since the test needs what a normal client would tidy up: a broken percent
  // escape, a header name repeated in another case, and two Cookie lines.
  ASSERT_TRUE(c.Send(
      "POST /a%20b/c?x=1&y=%zz&x=2 HTTP/1.1\r\nHost: h.example\r\nX-Multi: 1\r\nx-multi: 2\r\n"
      "Cookie: a=1; T=\"q\"\r\nCookie: c=3\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_THAT(c.ReadUntil("\r\n\r\nok", 5s), StartsWith("HTTP/1.1 200 OK\r\n"));

  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  const Request& r = *seen;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y=%zz&x=2");
  // The raw fields keep the bytes as sent, while path has %20 decoded to a space. The query is cut
  // off both forms of the path.
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=%zz&x=2");
  // The pair y=%zz cannot be decoded and is left out of the parsed query without failing the
  // request; raw_query above still has it. The repeated x stays as two entries in the order sent.
  EXPECT_THAT(r.query, ElementsAre(Pair("x", "1"), Pair("x", "2")));
  EXPECT_EQ(r.host, "h.example");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // Names keep their spelling, order and duplicates, yet the lookup below ignores case: "X-MULTI"
  // finds both X-Multi: 1 and x-multi: 2.
  EXPECT_THAT(names,
              ElementsAre("Host", "X-Multi", "x-multi", "Cookie", "Cookie", "Content-Length"));
  EXPECT_THAT(r.headers.Values("X-MULTI"), ElementsAre("1", "2"));
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const Cookie& k : r.cookies) cookies.emplace_back(k.name, k.value);
  // The two Cookie lines become one list in the order sent, and the quotes around the value of T
  // are removed.
  EXPECT_THAT(cookies, ElementsAre(Pair("a", "1"), Pair("T", "q"), Pair("c", "3")));
  EXPECT_EQ(r.body, "body");
  EXPECT_THAT(r.remote_addr, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_FALSE(r.tls);
}

TEST(Server, BracketsIpv6Peers) {
  // Held by pointer so that the server can be built inside the try block and still live after it.
  // Where it cannot listen on ::1 the constructor throws, and the test is skipped instead of
  // failed.
  std::unique_ptr<TestServer> server;
  try {
    server =
        std::make_unique<TestServer>(ServerOptions{.address = "::1"},
                                     [](ResponseWriter& w, Request& r) { w.Write(r.remote_addr); });
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  const auto reply = Fetch({.url = "http://[::1]:" + std::to_string(server->port()) + "/"});
  // The brackets keep the colons of the address apart from the one before the port; the port is
  // picked by the client's system, hence the pattern.
  EXPECT_THAT(reply.body, MatchesRegex("\\[::1\\]:[0-9]+"));
}

TEST(Server, ShapesResponses) {
  // Atomic because handlers set these two flags on a server thread while the test thread reads
  // them after the loop.
  std::atomic<bool> no_content_refused{false};
  std::atomic<bool> overflow_refused{false};
  auto router = std::make_shared<Router>();
  router->HandleFunc("/nothing", [](ResponseWriter&, Request&) {});
  // The second WriteHeader must change nothing: the table expects 201, not 404.
  router->HandleFunc("/first-status-wins", [](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    w.WriteHeader(404);
    w.Write("x");
  });
  router->HandleFunc("/write-only", [](ResponseWriter& w, Request&) { w.Write("hi"); });
  router->HandleFunc("/plain", [](ResponseWriter& w, Request&) { PlainError(w, "Nope", 418); });
  router->HandleFunc("/date", [](ResponseWriter& w, Request&) {
    w.Header().Set("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
  });
  // Each of CR and LF in a value is replaced by one space, so "a\r\nSet-Cookie: pwned=1" goes out
  // as "a  Set-Cookie: pwned=1" with two spaces and stays one header line. A field whose name
  // contains a space is not sent at all.
  router->HandleFunc("/inject", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Evil", "a\r\nSet-Cookie: pwned=1");
    w.Header().Add("Bad Name", "v");
  });
  router->HandleFunc("/multi", [](ResponseWriter& w, Request&) {
    w.Header().Add("Set-Cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
  });
  router->HandleFunc("/no-content", [&](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    // An act::Error converts to true when it holds an error, so the flag records that a body after
    // status 204 was refused.
    no_content_refused = static_cast<bool>(w.Write("x"));
  });
  // With 2 bytes declared, the 3 bytes of "abc" are refused as a whole and not cut to fit. None of
  // them counts towards the length, so the "ab" that follows still fills it exactly and the answer
  // completes.
  router->HandleFunc("/declared-over", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "2");
    overflow_refused = static_cast<bool>(w.Write("abc"));
    w.Write("ab");
  });
  TestServer server({}, router);

  struct Case {
    const char* path;
    long status;
    const char* body;
    // Header name and value; a null value means the header must be absent.
    std::vector<std::pair<const char*, const char*>> headers;
  };
  const Case cases[] = {
      {"/nothing", 200, "", {{"Content-Length", "0"}, {"Content-Type", nullptr}}},
      {"/first-status-wins", 201, "x", {}},
      {"/write-only", 200, "hi", {{"Content-Length", "2"}}},
      {"/plain",
       418,
       "Nope\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}},
      {"/date", 200, "", {{"Date", "Mon, 01 Jan 2001 00:00:00 GMT"}}},
      {"/inject",
       200,
       "",
       {{"X-Evil", "a  Set-Cookie: pwned=1"}, {"Set-Cookie", nullptr}, {"Bad Name", nullptr}}},
      {"/no-content", 204, "", {{"Content-Length", nullptr}}},
      {"/declared-over", 200, "ab", {{"Content-Length", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = Fetch({.url = server.Url(c.path)});
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Checked for every row: the server supplies a Date when the handler sets none, and a Date
    // from the handler has to have the same form.
    EXPECT_THAT(reply.headers.Get("Date"),
                MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                             "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
    for (const auto& [name, value] : c.headers) {
      if (value == nullptr) {
        EXPECT_FALSE(reply.headers.Has(name)) << name;
      } else {
        EXPECT_EQ(reply.headers.Get(name), value) << name;
      }
    }
  }
  EXPECT_TRUE(no_content_refused);
  EXPECT_TRUE(overflow_refused);
  // Fetched outside the table, because a row compares one value per name and this answer must
  // carry two separate Set-Cookie lines.
  EXPECT_THAT(Fetch({.url = server.Url("/multi")}).headers.Values("set-cookie"),
              ElementsAre("a=1", "b=2"));
}

TEST(Server, ShortDeclaredBodyIsCutNotCompleted) {
  // Declares 10 bytes and writes 3. The 7 missing bytes cannot be made up, so the client has to
  // see a transfer error and not a short body that passes for whole.
  TestServer server({}, [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    w.Write("abc");
  });
  EXPECT_NE(Fetch({.url = server.Url("/")}).error, "");
}

// A handler whose failure path answers after its body began (an upstream that broke off
// midway): the client must see a failure, never a complete answer with the failure text in it.
TEST(Server, FailureStatusAfterTheBodyBeganCutsTheAnswer) {
  // Counts the calls refused after the late status. Each run of the handler should add 2, one for
  // Write and one for Flush.
  std::atomic<int> refused_writes{0};
  TestServer server({}, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/declared") w.Header().Set("Content-Length", "100");
    // The first Write fixes the status at 200, so the WriteHeader(500) below comes too late to be
    // sent. For /chunked and /declared the Flush has already put "partial " on its way; for /held
    // it is still in the server when the failure happens.
    w.Write("partial ");
    if (r.path != "/held") w.Flush();
    w.WriteHeader(500);
    if (w.Write("failure text")) ++refused_writes;
    if (w.Flush()) ++refused_writes;
  });
  for (const char* path : {"/chunked", "/declared", "/held"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(Fetch({.url = server.Url(path)}).error, "");
    // The same request again over a plain socket, to look at the bytes themselves: the library
    // client above only tells that the transfer failed.
    RawClient c(server.port());
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string raw = c.ReadAll(5s);  // ends because the server closes
    EXPECT_THAT(raw, Not(HasSubstr("failure text")));
    EXPECT_THAT(raw, Not(HasSubstr("\r\n0\r\n\r\n"))) << "no final chunk";
    EXPECT_THAT(raw, Not(HasSubstr(" 500 ")));
    // For /held nothing was flushed before the failure, so the test does not require that any of
    // the body arrived.
    if (std::string_view(path) != "/held") {
      EXPECT_THAT(raw, HasSubstr("partial "));
    }
  }
  // 3 paths, 2 requests for each (Fetch and the raw client), 2 refused calls per request: 3 * 2 *
  // 2 = 12.
  EXPECT_EQ(refused_writes.load(), 12);
}

TEST(Server, HeadNeverCarriesABody) {
  TestServer server({}, [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello");
    if (r.path == "/stream") w.Flush();
  });
  for (const char* path : {"/held", "/stream"}) {
    SCOPED_TRACE(path);
    // A GET follows on the same connection: it must start right after the HEAD's header.
    RawClient c(server.port());
    // Both requests go out in one send, so the answers arrive back to back and any stray body byte
    // of the first would show up in front of the second.
    ASSERT_TRUE(c.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + path +
                       " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The first "hello" may only come from the GET. If the HEAD answer had a body, the read would
    // stop there and the check on the text after its header would fail.
    std::string got = c.ReadUntil("hello", 5s);
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string head = got.substr(0, end + 4);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
    // The length of "hello" is announced in both cases, although /stream flushes, and the answer
    // is never marked chunked: HEAD describes the body without sending it.
    EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 5\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("chunked")));
    EXPECT_THAT(got.substr(end + 4), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

TEST(Server, StreamsAfterFlush) {
  auto router = std::make_shared<Router>();
  router->HandleFunc("/chunked", [](ResponseWriter& w, Request&) {
    for (const char* piece : {"one ", "two ", "three"}) {
      // A true act::Error means failure, so ASSERT_FALSE demands success. A failed ASSERT leaves
      // only this lambda, which is allowed because it returns void; the test body goes on.
      ASSERT_FALSE(w.Write(piece));
      ASSERT_FALSE(w.Flush());
    }
  });
  router->HandleFunc("/declared", [](ResponseWriter& w, Request&) {
    // The three pieces of 3 bytes add up to the declared 9. With the length known beforehand a
    // flush needs no chunk framing, and the answer keeps its Content-Length.
    w.Header().Set("Content-Length", "9");
    for (const char* piece : {"abc", "def", "ghi"}) {
      w.Write(piece);
      w.Flush();
    }
  });
  TestServer server({}, router);

  auto chunked = Fetch({.url = server.Url("/chunked")});
  EXPECT_EQ(chunked.body, "one two three");
  EXPECT_EQ(chunked.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(chunked.headers.Has("Content-Length"));

  auto declared = Fetch({.url = server.Url("/declared")});
  EXPECT_EQ(declared.body, "abcdefghi");
  EXPECT_EQ(declared.headers.Get("Content-Length"), "9");
  EXPECT_FALSE(declared.headers.Has("Transfer-Encoding"));

  // A client that closes after the answer gets the body as is, ended by the close.
  RawClient c(server.port());
  // No length is declared here either, but since the connection ends with the answer, the close
  // marks the end of the body and the chunk framing is left out.
  ASSERT_TRUE(c.Send("GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string raw = c.ReadAll(5s);
  EXPECT_THAT(raw, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(raw, Not(HasSubstr("chunked")));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\none two three"));
}

TEST(Server, WriteFailsOnceTheClientHasGone) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> error;
  TestServer server({}, [&](ResponseWriter& w, Request&) {
    const std::string piece(64 << 10, 'x');
    act::Error err;
    // Ends the handler if no write ever fails, so the test reports a mismatch in place of a
    // handler that never returns.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!err && std::chrono::steady_clock::now() < deadline) {
      // Repeated until an error shows, because the first writes after the client has hung up can
      // still succeed: they only fill buffers, before the system reports the closed connection.
      err = w.Write(piece);
      if (!err) err = w.Flush();
    }
    std::lock_guard lock(mu);
    error = err.Text();
    cv.notify_all();
  });
  {
    RawClient c(server.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading part of the answer first makes sure that the handler is already streaming when the
    // client goes away.
    EXPECT_FALSE(c.ReadSome(1000, 5s).empty());
  }  // hangs up
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return error.has_value(); }));
  EXPECT_THAT(*error, StartsWith("http: "));
  // The request below runs the same handler, which takes mu when it ends; keeping the lock would
  // block that handler. Its answer never ends by itself, so Fetch gives up after 1s, and only the
  // status that came with the header is checked.
  lock.unlock();
  EXPECT_EQ(Fetch({.url = server.Url("/"), .timeout = 1s}).status, 200);  // still serving
}

TEST(Server, SlowReaderHoldsBackTheWriter) {
  // 48 MiB, written in pieces of 64 KiB, makes 768 rounds. It must be far more than the socket
  // buffers can hold, or the handler would finish without ever being held back.
  constexpr std::size_t kTotal = 48 << 20;
  // Bytes whose Write and Flush both succeeded. It grows only after both calls return, so it shows
  // from outside how far the handler got while the client reads nothing.
  std::atomic<std::size_t> accepted{0};
  TestServer server({}, [&](ResponseWriter& w, Request&) {
    const std::string piece(64 << 10, 'x');
    while (accepted < kTotal && !w.Write(piece) && !w.Flush()) accepted += piece.size();
  });
  RawClient c(server.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(1s);
  // Socket buffers on both sides hold some megabytes; the server must not queue the rest.
  EXPECT_LT(accepted.load(), kTotal / 2);
  // At least, not exactly, because the text read includes the response header. The request asked
  // for Connection: close, so the read ends with the answer.
  EXPECT_GE(c.ReadAll(20s).size(), kTotal);
  EXPECT_EQ(accepted.load(), kTotal);
}

TEST(Server, FullQueueIsAnswered503) {
  Gate gate;
  // Tells the test that /block has the only worker. /queued must not be sent earlier: while /block
  // was still waiting for the worker it would fill the queue of 1, and /queued would get the 503.
  std::atomic<int> entered{0};
  auto router = std::make_shared<Router>();
  router->HandleFunc("/", [&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++entered;
      gate.Wait();
    }
    w.Write("done");
  });
  router->Handle("/fast",
                 testing::NonBlocking([](ResponseWriter& w, Request&) { w.Write("fast"); }));
  TestServer server({.workers = 1, .queue_limit = 1}, router);
  // Runs on a thread of its own, since Fetch returns only with the answer and this one cannot come
  // until the gate opens.
  auto running =
      std::async(std::launch::async, [&] { return Fetch({.url = server.Url("/block")}); });
  while (entered == 0) std::this_thread::sleep_for(10ms);
  auto queued =
      std::async(std::launch::async, [&] { return Fetch({.url = server.Url("/queued")}); });
  std::this_thread::sleep_for(300ms);  // let it reach the queue

  // The third request at once: one is running, one fills the queue, so this one is turned away
  // without waiting. The short timeout makes a server that queued it fail here.
  const auto refused = Fetch({.url = server.Url("/refused"), .timeout = 2s});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.headers.Get("X-Content-Type-Options"), "nosniff");
  // A request that cannot block is served on the I/O thread, past the full pool.
  EXPECT_EQ(Fetch({.url = server.Url("/fast"), .timeout = 2s}).body, "fast");

  // Frees the worker, which then takes /queued. A full queue refuses newcomers only; the request
  // already waiting is still answered.
  gate.Open();
  EXPECT_EQ(running.get().body, "done");
  EXPECT_EQ(queued.get().body, "done");
}

// On a worker and on the I/O thread alike.
class HandlerExceptions : public ::testing::TestWithParam<bool> {};

TEST_P(HandlerExceptions, AreAnswered500) {
  const bool on_io_thread = GetParam();
  auto router = std::make_shared<Router>();
  // Registers a handler so that it runs where the test parameter says: wrapped by NonBlocking for
  // the I/O thread, as a plain function for a worker.
  auto handle = [&](const char* path, HandlerFunc fn) {
    if (on_io_thread) {
      router->Handle(path, testing::NonBlocking(std::move(fn)));
    } else {
      router->HandleFunc(path, std::move(fn));
    }
  };
  handle("/std", [](ResponseWriter&, Request&) { throw std::runtime_error("boom std"); });
  // A thrown value that is no std::exception has no what() text to log, but must be answered 500
  // like the others.
  handle("/int", [](ResponseWriter&, Request&) { throw 42; });
  // Status, header and body are all set but not flushed, so nothing has been sent. The server can
  // still drop the 202, X-Partial and "partial" and send a clean 500 instead.
  handle("/after-header", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Partial", "1");
    w.WriteHeader(202);
    w.Write("partial");
    throw std::runtime_error("late");
  });
  // The Flush sends the status line with 200, after which no 500 is possible; all that is left is
  // to break the connection off.
  handle("/after-flush", [](ResponseWriter& w, Request&) {
    w.Write("partial");
    w.Flush();
    throw std::runtime_error("too late");
  });
  handle("/ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  TestServer server({}, router);

  ::testing::internal::CaptureStderr();
  for (const char* path : {"/std", "/int", "/after-header"}) {
    SCOPED_TRACE(path);
    const auto reply = Fetch({.url = server.Url(path)});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Internal Server Error\n");
    EXPECT_FALSE(reply.headers.Has("X-Partial"));
  }
  // Once part of the answer went out, the client must see a failure, not a short answer.
  EXPECT_NE(Fetch({.url = server.Url("/after-flush")}).error, "");
  // Ends the capture, so it has to come after the last request that throws. Whatever is printed
  // later goes to the real standard error again.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ContainsRegex("http: panic serving 127\\.0\\.0\\.1:[0-9]+: boom std\n"));
  EXPECT_THAT(err, HasSubstr("too late\n"));
  EXPECT_EQ(Fetch({.url = server.Url("/ok")}).body, "ok");
}

// Bool() yields false and true, so each test of the suite runs twice; the lambda turns the value
// into a readable suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Server, HandlerExceptions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnIoThread" : "OnWorker"; });

// Waiting for a slow client on the I/O thread would wait for that very thread (until the
// write time-out): the answer is queued whole instead.
TEST(Server, NonBlockingHandlerNeverWaitsForItsOwnWrites) {
  // 8 MiB in pieces of 64 KiB, 128 rounds, for a client that reads nothing at first.
  constexpr std::size_t kTotal = 8 << 20;
  std::atomic<bool> returned{false};
  TestServer server({}, testing::NonBlocking([&](ResponseWriter& w, Request&) {
                      const std::string piece(64 << 10, 'x');
                      for (std::size_t n = 0; n < kTotal; n += piece.size()) {
                        // An error leaves the handler before returned is set, so the flag stands
                        // for having written everything and not merely for having ended.
                        if (w.Write(piece) || w.Flush()) return;
                      }
                      returned = true;
                    }));
  RawClient c(server.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(1s);  // reading nothing
  // Checked before the client reads its first byte: the handler must already be through, with the
  // unsent rest held by the server.
  EXPECT_TRUE(returned.load());
  const std::string raw = c.ReadAll(20s);
  const std::size_t body = raw.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // Skips the 4 bytes of the blank line that ends the header. The count is exact because
  // Connection: close keeps the body free of chunk sizes.
  EXPECT_EQ(raw.size() - body - 4, kTotal);
}

TEST(Server, TricklingClientHoldsNoWorker) {
  TestServer server({.workers = 1}, [](ResponseWriter& w, Request& r) { w.Write(r.path); });
  // 29 characters, sent one every 100ms, take about 2.9s. With a single worker, the request to
  // /fast could not be answered within its 1s if the unfinished one already occupied that worker.
  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n";
  auto slow = std::async(std::launch::async, [&] {
    RawClient c(server.port());
    for (char ch : request) {
      c.Send(std::string(1, ch));
      std::this_thread::sleep_for(100ms);
    }
    c.Send("\r\n");
    return c.ReadUntil("/slow", 5s);
  });
  // By now only a few characters of the slow request are sent, so /fast arrives well in the middle
  // of it.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch({.url = server.Url("/fast"), .timeout = 2s}).body, "/fast");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_THAT(slow.get(), StartsWith("HTTP/1.1 200 OK"));
}

TEST(Server, ConnectionsSpreadOverTheIoThreadsAndEachStaysOnOne) {
  std::mutex mu;
  // The address includes the client's port, so each connection has an entry of its own, with the
  // set of threads that served it.
  std::map<std::string, std::set<std::thread::id>> threads;  // by client address
  // NonBlocking matters here: the handler then runs on the I/O thread itself, and its thread id
  // tells which loop owns the connection.
  TestServer server({.io_threads = 3}, testing::NonBlocking([&](ResponseWriter& w, Request& r) {
                      std::lock_guard lock(mu);
                      threads[r.remote_addr].insert(std::this_thread::get_id());
                      w.Write("served");
                    }));
  std::vector<std::unique_ptr<RawClient>> clients;
  // All six connections are opened before any request and kept through the three rounds, so that
  // every one is served several times on the same socket.
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
  for (int round = 0; round < 3; ++round) {
    for (auto& c : clients) {
      ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_THAT(c->ReadUntil("served", 5s), HasSubstr("served"));
    }
  }
  std::set<std::thread::id> all;
  for (const auto& [client, ids] : threads) {
    // Three requests on one connection, one thread id: a connection that moved to another loop
    // would have two or more.
    EXPECT_EQ(ids.size(), 1u) << client;
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(threads.size(), clients.size());
  EXPECT_GE(all.size(), 2u);

  // Connections idle on every thread's loop are closed by a stop.
  const auto start = std::chrono::steady_clock::now();
  server.server().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An idle client gets the close and nothing before it, no error answer either.
  for (auto& c : clients) EXPECT_EQ(c->ReadAll(5s), "");
}

TEST(Server, ReadTimeoutClosesAStalledRequest) {
  TestServer server({.read_timeout = 1s}, [](ResponseWriter& w, Request&) { w.Write("x"); });
  RawClient c(server.port());
  // Stops in the middle of a header name, so the request can never be complete and no handler
  // runs.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHo"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ReadAll(5s), "");  // closed without an answer
  // Less than the 5s that ReadAll waits at most, which proves that the server closed the
  // connection and the client did not just stop reading.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Server, RefusesOversizedAndMalformedRequests) {
  TestServer server({.max_header_bytes = 1024, .max_body_bytes = 1024},
                    [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });

  // Exactly 1024 bytes pass: the limit is the largest body allowed, not the first one refused.
  EXPECT_EQ(Fetch({.method = "POST", .url = server.Url("/"), .body = std::string(1024, 'b')}).body,
            "1024");

  const auto too_big =
      Fetch({.method = "POST", .url = server.Url("/"), .body = std::string(64 << 10, 'b')});
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, "413 Request Entity Too Large");
  // curl asks "Expect: 100-continue" for large bodies and is answered before sending it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      Fetch({.method = "POST", .url = server.Url("/"), .body = std::string(2 << 20, 'b')}).status,
      413);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The chunked body declares no length; its chunk size 800 is hexadecimal for 2048, over the
  // limit of 1024. The long target counts towards the header limit, hence 431 for it as well.
  const Case cases[] = {
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"long target", "GET /" + std::string(4096, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // The result is not checked, since the server may refuse and close while the rest of the
    // request is still being sent. What counts is the answer.
    client.Send(c.request);
    EXPECT_THAT(client.ReadAll(5s), StartsWith(c.status_line));
  }
  EXPECT_EQ(Fetch({.url = server.Url("/")}).status, 200);
}

// Requests a client sends back to back on one connection, before any answer: each is
// answered, in the order sent, on that connection.
class Pipelining : public ::testing::TestWithParam<bool> {};

TEST_P(Pipelining, AnswersEveryRequestInOrder) {
  auto serve = [](ResponseWriter& w, Request& r) {
    // The first answer takes longest, so a reordering would show.
    if (r.path == "/1") std::this_thread::sleep_for(200ms);
    w.Write("[" + r.path + ":" + r.body + "]");
  };
  TestServer server({}, GetParam() ? testing::NonBlocking(serve) : MakeHandler(serve));
  for (int n : {2, 3, 5, 20}) {
    SCOPED_TRACE(n);
    std::string requests, expected;
    for (int i = 1; i <= n; ++i) {
      const std::string path = "/" + std::to_string(i);
      // Even requests are POSTs with a body, odd ones GETs without, so a body length taken wrongly
      // would shift the start of the next request. For n = 2 the expected text is
      // "[/1:][/2:b2][/last:]", in 3 answers.
      const std::string body = i % 2 == 0 ? "b" + std::to_string(i) : "";
      requests += (body.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: x\r\n";
      if (!body.empty()) requests += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      requests += "\r\n" + body;
      expected += "[" + path + ":" + body + "]";
    }
    // Only the last request asks for the close, which lets ReadAll end without waiting for its
    // timeout.
    requests += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    expected += "[/last:]";
    RawClient c(server.port());
    ASSERT_TRUE(c.Send(requests));
    const std::string raw = c.ReadAll(10s);
    std::string bodies;
    int answers = 0;
    // Walks from one status line to the next and collects the text from the end of each header up
    // to and including the closing bracket. The handler's brackets mark where a body ends, so no
    // length has to be parsed.
    for (std::size_t at = raw.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = raw.find("HTTP/1.1 200 OK\r\n", at + 1)) {
      ++answers;
      const std::size_t head_end = raw.find("\r\n\r\n", at);
      ASSERT_NE(head_end, std::string::npos);
      const std::size_t open = head_end + 4;
      bodies += raw.substr(open, raw.find(']', open) + 1 - open);
    }
    EXPECT_EQ(answers, n + 1) << raw;
    EXPECT_EQ(bodies, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Server, Pipelining, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnIoThread" : "OnWorker"; });

// What RFC 9112 says a server MUST refuse is refused before any handler runs, and the
// connection is closed after the refusal, so nothing sent behind it is taken as a request.
TEST(Server, RefusesMalformedHttp11Headers) {
  std::mutex mu;
  std::vector<std::string> served;
  TestServer server({}, [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    served.push_back(r.path);
    w.Write("ok");
  });
  // Appended to some of the refused requests. If the server went on reading after the refusal,
  // this one would be served, and it would show in served or as a second answer.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;  // null: served
  };
  // A missing Host is refused in HTTP/1.1 but accepted in HTTP/1.0, while two Hosts are refused in
  // both. Names are compared without regard to case, so Host and host count as two.
  const Case cases[] = {
      {"space before colon",
       "POST /te HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"space before colon, no body", "GET /a HTTP/1.1\r\nHost: x\r\nX-Name : v\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"space in the name", "GET /a HTTP/1.1\r\nHost: x\r\nX Name: v\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"no Host", "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two Hosts in HTTP/1.0", "GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n" + smuggled,
       "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/9.9", "GET /a HTTP/9.9\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/0.9", "GET /a HTTP/0.9\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/1.0 without Host", "GET /ok HTTP/1.0\r\n\r\n", nullptr},
      {"HTTP/1.1 with host", "GET /ok HTTP/1.1\r\nhost: x\r\nConnection: close\r\n\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // All cases share one server, so the list starts empty for each. The inner block releases
      // the lock before the request is sent, because the handler needs it.
      std::lock_guard lock(mu);
      served.clear();
    }
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = client.ReadAll(5s);
    // Below the 5s limit of ReadAll, so that a connection left open is noticed and not mistaken
    // for a closed one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the connection stayed open";
    std::lock_guard lock(mu);
    if (c.status_line == nullptr) {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(served, ElementsAre("/ok"));
      continue;
    }
    EXPECT_THAT(reply, StartsWith(c.status_line));
    EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
    // The search starts at 1 to pass over the status line at 0; a further "HTTP/" would be the
    // start of another answer.
    EXPECT_EQ(reply.find("HTTP/", 1), std::string::npos) << "answered twice: " << reply;
    EXPECT_THAT(served, ElementsAre());
  }
}

TEST(Server, ServesHttpsWithItsCertificate) {
  // Declared before the server, so the directory with the certificate and key outlives it.
  testing_util::TempDir dir("http_test");
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  // The test needs the openssl program; without a certificate nothing below could work, so it
  // stops here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  TestServer server({.tls_cert_file = cert, .tls_key_file = key},
                    [](ResponseWriter& w, Request& r) { w.Write(r.tls ? "tls" : "plain"); });
  // The certificate is self-signed, so the client has to be told to accept it. The body shows that
  // the handler sees r.tls set.
  EXPECT_EQ(Fetch({.url = server.Url("/"), .insecure = true}).body, "tls");
  // Plain HTTP on the TLS port fails for that client only.
  EXPECT_NE(Fetch({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/", .timeout = 2s})
                .error,
            "");
  EXPECT_EQ(Fetch({.url = server.Url("/"), .insecure = true}).body, "tls");

  // A Server of its own, because the test wants the error that Start returns. The certificate
  // exists and only the key file is missing, yet the message begins with the certificate.
  Server broken({.address = "127.0.0.1", .tls_cert_file = cert, .tls_key_file = cert + ".missing"},
                std::make_shared<Router>());
  EXPECT_THAT(broken.Start().Text(), StartsWith("http: TLS certificate"));
}

TEST(Server, StopLetsRequestsInProgressFinish) {
  std::atomic<bool> entered{false};
  TestServer server({}, [&](ResponseWriter& w, Request&) {
    entered = true;
    std::this_thread::sleep_for(500ms);
    w.Write("done");
  });
  // Built while the server runs, as it is used once more after the stop to show that nobody
  // listens there.
  const std::string url = server.Url("/");
  auto call = std::async(std::launch::async, [&] { return Fetch({.url = url}); });
  while (!entered) std::this_thread::sleep_for(10ms);
  // Called only once the handler has been entered, so the request counts as in progress. The 500ms
  // it still needs are well within the default shutdown_timeout of 30s.
  server.server().Stop();
  server.server().Wait();
  const auto reply = call.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_NE(Fetch({.url = url, .timeout = 1s}).error, "");  // no longer listening
}

// A request whose header came before the stop is received to its end and answered within
// the stop's bound; what comes after is refused: new connections, and new requests on the
// connections already open.
TEST(Server, StopReceivesRequestsWhoseHeaderCameBefore) {
  TestServer server({.shutdown_timeout = 10s},
                    [](ResponseWriter& w, Request& r) { w.Write(r.path + ":" + r.body); });
  RawClient uploading(server.port());
  RawClient idle(server.port());
  // Announces 10 bytes and sends 5, so the header is complete but the request is not.
  ASSERT_TRUE(uploading.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello"));
  ASSERT_TRUE(idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  // One answered request leaves this connection open and idle, ready for the second one after the
  // stop.
  EXPECT_THAT(idle.ReadUntil("/first:", 5s), StartsWith("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(300ms);  // the header of /up is read

  // Stop blocks until the upload is done, so it runs on a thread of its own; the time it returns
  // is kept to be compared with the end of the upload.
  auto stop = std::async(std::launch::async, [&] {
    server.server().Stop();
    return std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "the stop did not wait";
  EXPECT_NE(Fetch({.url = server.Url("/new"), .timeout = 2s}).error, "");
  // Goes out on a connection opened before the stop, but its header arrives after it, so it is
  // answered 503 and the connection is closed.
  ASSERT_TRUE(idle.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(idle.ReadAll(5s), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));

  std::this_thread::sleep_for(500ms);  // the body is slow to come
  // Completes the 10 declared bytes, and only now can the handler run.
  ASSERT_TRUE(uploading.Send("world"));
  const auto sent = std::chrono::steady_clock::now();
  const std::string reply = uploading.ReadAll(5s);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n/up:helloworld"));
  ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
  // The stop ends soon after the last request is answered and does not use up its bound of 10s.
  EXPECT_LT(stop.get() - sent, 3s);
}

TEST(Server, StopDoesNotWaitForAClientThatHasGone) {
  std::atomic<bool> entered{false};
  TestServer server({.shutdown_timeout = 10s}, [&](ResponseWriter& w, Request&) {
    entered = true;
    std::this_thread::sleep_for(300ms);  // the client hangs up meanwhile
    const std::string piece(64 << 10, 'x');
    // Writes until the first error. Were the loss of the client not noticed, the handler would
    // keep running and the stop would last until its bound.
    while (!w.Write(piece) && !w.Flush()) {
    }
  });
  RawClient c(server.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (!entered) std::this_thread::sleep_for(10ms);
  // Hangs up while the handler is still asleep and has written nothing.
  c.Close();
  const auto start = std::chrono::steady_clock::now();
  server.server().Stop();
  // Half the shutdown_timeout of 10s: passing means that the stop ended because the handler did,
  // not because the time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Server, StartReportsABusyPort) {
  TestServer first({}, [](ResponseWriter&, Request&) {});
  // The first server had a free port picked for it; asking for that very port must fail in Start
  // with an error text, not with an exception.
  Server second({.address = "127.0.0.1", .port = first.port()}, std::make_shared<Router>());
  EXPECT_THAT(second.Start().Text(), HasSubstr("already in use"));
}

}  // namespace
}  // namespace http
