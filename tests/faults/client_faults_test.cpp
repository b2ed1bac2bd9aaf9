// Hostile clients: slow ones that trickle a request header byte by byte, and requests beyond
// the size limits. The trickling clients must cost the others nothing and be closed at the
// read time-out; an oversized request gets its refusal status and the connection closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "http/test_client.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The service's time to receive a whole request.
constexpr auto kReadTimeout = 60s;

class ClientIT : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // With a chunk size the service bounds a request body to max(chunk + 2 KiB, 1 MiB).
    conf_["upload"] = "{store: upload, queue: upload/queue, chunk: 65536}";
    child_ = Start(WriteConf());
  }
  std::unique_ptr<Child> child_;
};

constexpr std::size_t kBodyLimit = 1 << 20;

TEST_F(ClientIT, SlowClientsCostOthersNothingAndAreClosedAtTheReadTimeout) {
  // Each slow client sends one byte of its header every 100 ms: a header of 2 000 bytes
  // would take 200 s, far past the read time-out.
  const int slow = 8;
  const std::string header =
      "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n";
  const auto trickle_for = faults::Long() ? kReadTimeout + 30s : 3s;
  std::atomic<bool> stop = false;
  std::vector<std::future<std::pair<bool, std::chrono::milliseconds>>> trickles;
  for (int i = 0; i < slow; ++i) {
    trickles.push_back(std::async(std::launch::async, [&] {
      http::testing::RawClient c(static_cast<std::uint16_t>(port_));
      const auto start = std::chrono::steady_clock::now();
      bool closed = false;
      for (std::size_t at = 0; c.connected() && at < header.size() && !stop; ++at) {
        if (!c.Send(header.substr(at, 1))) {
          closed = true;
          break;
        }
        const std::string got = c.ReadAll(100ms, &closed);
        EXPECT_EQ(got.find("200 OK"), std::string::npos) << "a header never finished was answered";
        if (closed || std::chrono::steady_clock::now() - start > trickle_for) break;
      }
      return std::pair{closed, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)};
    }));
  }

  // Meanwhile ordinary requests are answered as usual.
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  const auto until =
      std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(trickle_for, 3s);
  while (std::chrono::steady_clock::now() < until || answered < 20) {
    const auto start = std::chrono::steady_clock::now();
    http::testing::Reply r = http::testing::Get(Url("/api/version"));
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    ASSERT_EQ(r.status, 200) << r.error;
    ++answered;
    std::this_thread::sleep_for(20ms);  // a jig's pace, not a load test
  }
  EXPECT_LT(slowest, 5s) << "an ordinary request waited behind the slow clients";

  for (auto& t : trickles) {
    const auto [closed, took] = t.get();
    if (faults::Long()) {
      EXPECT_TRUE(closed) << "a slow client was never closed";
      EXPECT_GE(took, kReadTimeout - 1s);
      EXPECT_LT(took, kReadTimeout + 20s);
      std::printf("[figure] slow client closed after %.1f s\n",
                  static_cast<double>(took.count()) / 1000);
    } else {
      EXPECT_FALSE(closed) << "a slow client was closed before the read time-out";
    }
  }
  std::printf("[figure] %d slow clients: %d ordinary requests answered, slowest %lld ms\n", slow,
              answered, static_cast<long long>(slowest.count()));
  EXPECT_FALSE(child_->Wait(0ms));
}

TEST_F(ClientIT, OversizedRequestsAreRefusedAndClosed) {
  const std::string body_head = "POST /api/version HTTP/1.1\r\nHost: x\r\n";
  std::string many_fields;
  for (int i = 0; i < 300; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string big_chunks;
  for (std::size_t sent = 0; sent <= kBodyLimit; sent += 0x10000) {
    big_chunks += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  }
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"header block past 64 KiB",
       "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'h') + "\r\n\r\n",
       "431"},
      {"request line past 64 KiB",
       "GET /api/version?" + std::string(70 << 10, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", "431"},
      {"300 header fields", "GET /api/version HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n",
       "431"},
      {"declared body past the limit",
       body_head + "Content-Length: " + std::to_string(kBodyLimit + 4096) + "\r\n\r\n" +
           std::string(1000, 'b'),
       "413"},
      {"chunked body past the limit",
       body_head + "Transfer-Encoding: chunked\r\n\r\n" + big_chunks + "0\r\n\r\n", "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::RawClient conn(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(conn.connected());
    const auto start = std::chrono::steady_clock::now();
    conn.Send(c.request);  // the server may close before it took everything
    bool closed = false;
    std::string got = conn.ReadAll(30s, &closed);
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << got.substr(0, 200);
    EXPECT_TRUE(closed) << "the connection stayed open";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 30s);
    std::printf("[figure] %s: %s and closed in %.2f s\n", c.name, got.substr(9, 3).c_str(),
                std::chrono::duration<double>(took).count());
    // A request just inside the limits still works.
    EXPECT_EQ(http::testing::Get(Url("/api/version")).status, 200);
  }
  EXPECT_FALSE(child_->Wait(0ms));
}

}  // namespace
