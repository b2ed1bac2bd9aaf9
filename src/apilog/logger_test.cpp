/*
 * Feeds records to a Logger through Put and checks batch sizes, counters and diagnostic lines
 * against a fake post function. The fixture sends act::Log output into a capture and builds
 * options that post to its Collector; a test then sets tick, age and limits so that the trigger it
 * is about decides when a batch leaves. The post function and the logger's own threads reach the
 * fakes while the test body runs, so the fakes lock their state and must outlive the Logger, which
 * each test holds as a local declared after them.
 */
#include "apilog/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "act/act.h"

namespace apilog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Record Rec(int i, bool sampled = true) {
  Record r;
  r.traceparent = "00-" + std::to_string(i);
  r.logged_nano = NowNano();
  r.sampled = sampled;
  return r;
}

// Collects the diagnostic lines written through act::Log while it lives.
class LogCapture : public act::LogWriter {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  // Gives copies, so a test can look through them while the logger's threads go on writing.
  std::vector<std::string> Lines(std::string_view containing) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A collector fake: records the size of each batch posted; can fail, or hang until the
// deadline or its release.
class Collector {
 public:
  PostFunc Func() {
    // A call is counted on entry, before it can hang or fail, while a size is added on success
    // alone. So Calls tells that posts have begun, and Sizes what arrived.
    return [this](std::string& body, Clock::time_point deadline) {
      std::unique_lock lock(mu_);
      ++calls_;
      cv_.notify_all();
      if (hang_) {
        // The wait gives up the mutex, so several posts can hang at once and the test can still
        // count or release them. A post released after its deadline fails all the same.
        cv_.wait_until(lock, deadline, [&] { return !hang_; });
        if (Clock::now() >= deadline) return act::Error("POST: deadline exceeded");
      }
      if (!fail_.empty()) return act::Error(fail_);
      // A batch is a JSON array with one element per record, so its size is the record count.
      sizes_.push_back(static_cast<int>(nlohmann::json::parse(body).size()));
      cv_.notify_all();
      return act::Error();
    };
  }
  void Hang(bool on) {
    std::lock_guard lock(mu_);
    hang_ = on;
    cv_.notify_all();
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  // Waits until `n` batches arrived (at most `wait`); gives the sizes so far.
  std::vector<int> Sizes(std::size_t n = 0, std::chrono::milliseconds wait = 0ms) {
    std::unique_lock lock(mu_);
    // With the default n of 0 the condition holds at once and this is a plain snapshot. After a
    // timeout the sizes so far are returned, and the caller's assertion fails rather than the test
    // hanging.
    cv_.wait_for(lock, wait, [&] { return sizes_.size() >= n; });
    return sizes_;
  }
  int Calls(int n = 0, std::chrono::milliseconds wait = 0ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return calls_ >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  std::string fail_;
  std::vector<int> sizes_;
  int calls_ = 0;
};

class ApiLogLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { act::SetLogWriter(log_); }
  void TearDown() override { act::SetLogWriter(act::StdErr()); }

  LoggerOptions Options(bool io_thread = false) {
    LoggerOptions o;
    o.post = collector_.Func();
    o.on_io_thread = [io_thread] { return io_thread; };
    return o;
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  Collector collector_;
};

TEST_F(ApiLogLoggerTest, ABurstGoesOutAsFullBatchesAndTheRestAtTheTick) {
  Logger logger("c:1", false, Options());
  const auto start = Clock::now();
  // 300 records make two batches of 128 and leave 44. As the stage hands over sixteen at a time,
  // 32 of those are in the batch and 12 still in the thread's stage until the tick collects both.
  for (int i = 0; i < 300; ++i) logger.Put(Rec(i));
  // The wait is shorter than the default tick of one second, so what arrives within it left
  // because it was full.
  std::vector<int> sizes = collector_.Sizes(2, 500ms);
  ASSERT_EQ(sizes.size(), 2u) << "the full batches go at once";
  EXPECT_EQ(sizes, (std::vector<int>{128, 128}));
  sizes = collector_.Sizes(3, 2s);
  EXPECT_EQ(sizes, (std::vector<int>{128, 128, 44}));
  EXPECT_LE(Clock::now() - start, 1500ms);
  logger.Stop();
  EXPECT_EQ(logger.Stats().posted_records, 300);
}

TEST_F(ApiLogLoggerTest, AnOldBatchGoesWithTheNextRecord) {
  LoggerOptions o = Options();
  o.tick = 1h;
  o.batch_age = 100ms;
  Logger logger("c:1", false, o);
  logger.Put(Rec(1));
  std::this_thread::sleep_for(150ms);
  // The batch is past its age by now, but age is looked at when a record is added, and the tick is
  // an hour away.
  EXPECT_TRUE(collector_.Sizes().empty());
  logger.Put(Rec(2));
  EXPECT_EQ(collector_.Sizes(1, 2s), std::vector<int>{2});
}

TEST_F(ApiLogLoggerTest, AFailedPostIsLoggedOnceAndNotRetried) {
  collector_.Fail("500 Internal Server Error");
  LoggerOptions o = Options();
  o.tick = 50ms;
  Logger logger("c:1", false, o);
  for (int i = 0; i < 5; ++i) logger.Put(Rec(i));
  ASSERT_EQ(collector_.Calls(1, 2s), 1);
  std::this_thread::sleep_for(300ms);  // several ticks
  EXPECT_EQ(collector_.Calls(), 1);
  EXPECT_EQ(
      log_->Lines("apilog"),
      std::vector<std::string>{"apilog: 5 call records not posted: 500 Internal Server Error\n"});
  EXPECT_EQ(logger.Stats().failed_batches, 1);
}

TEST_F(ApiLogLoggerTest, BackedUpPostsDropBatchesAndSayHowManyOncePerInterval) {
  collector_.Hang(true);
  LoggerOptions o = Options();
  o.posts = 1;
  o.backlog = 1;
  // Long enough that no tick sends a part of a batch, or reports, while the test fills them.
  o.tick = 1s;
  // Must outlast the polls and sleeps below, which can take over eight seconds together. A timeout
  // before that would fail the hanging post and let the waiting batch move up, changing the
  // counts.
  o.post_timeout = 10s;
  o.drop_report = 1h;
  o.stop_bound = 10s;  // the two batches are posted before Stop returns
  Logger logger("c:1", false, o);
  // One batch in the post, one waiting, three dropped: memory stays bounded. The first batch
  // is in the post before the others come, as it would be on a busy line.
  for (int i = 0; i < 128; ++i) logger.Put(Rec(i));
  ASSERT_EQ(collector_.Calls(1, 2s), 1);
  for (int i = 128; i < 5 * 128; ++i) logger.Put(Rec(i));
  for (int i = 0; i < 50 && logger.Stats().dropped_batches < 3; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 100 && log_->Lines("dropped").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2200ms);  // more ticks: still one report
  EXPECT_EQ(logger.Stats().dropped_batches, 3);
  EXPECT_EQ(logger.Stats().dropped_records, 3 * 128);
  EXPECT_EQ(log_->Lines("dropped").size(), 1u);
  EXPECT_EQ(log_->Lines("dropped")[0],
            "apilog: 384 call records dropped: 384 in 3 batches the posts could not take, 0 "
            "when the queue was full or closed\n");

  collector_.Hang(false);
  logger.Stop();
  EXPECT_EQ(logger.Stats().posted_records, 2 * 128);
}

TEST_F(ApiLogLoggerTest, StopWithAHangingCollectorKeepsToItsBound) {
  collector_.Hang(true);
  LoggerOptions o = Options();
  o.tick = 1h;
  o.post_timeout = 400ms;
  o.stop_bound = 400ms;
  Logger logger("c:1", false, o);
  for (int i = 0; i < 10 * 128 + 5; ++i) logger.Put(Rec(i));
  ASSERT_EQ(collector_.Calls(4, 2s), 4);  // every post in flight hangs
  const auto t0 = Clock::now();
  logger.Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  const LoggerStats s = logger.Stats();
  EXPECT_EQ(s.posted_records, 0);
  // Each record is either dropped or part of a failed post, and the sum takes failed batches to be
  // full ones. If just the four posts in flight fail, that is 512 records, and the other 773 of
  // 1285 are dropped.
  EXPECT_EQ(s.dropped_records + 128 * s.failed_batches, 10 * 128 + 5);
}

// Holds whoever writes a debug record inside the write until released.
struct BlockingDebugOut : act::LogWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int entered = 0;
  void Write(std::string_view) override {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    // No timeout here: a writer stays until Release. The flag is not reset, so later writes pass
    // straight through.
    cv.wait(lock, [&] { return released; });
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(ApiLogLoggerTest, IoThreadsNeverWaitForTheDebugLogNorDoFullBatches) {
  auto out = std::make_shared<BlockingDebugOut>();
  std::atomic<bool> io{true};
  LoggerOptions o = Options();
  o.handoff = 8;
  o.tick = 1h;
  o.on_io_thread = [&io] { return io.load(); };
  o.debug_out = out;
  Logger logger("c:1", true, o);
  logger.Put(Rec(0, false));  // the ticker takes it and stops in its debug write
  // Without this wait record 0 could still hold one of the eight hand-off places, and 101 records
  // would be dropped instead of 100.
  out->WaitEntered(1);

  // If any of these waited, the test would hang here: a bounded wait tells instead.
  auto puts = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 108; ++i) logger.Put(Rec(i, false));  // 8 fill the hand-off
    for (int i = 0; i < 128; ++i) logger.Put(Rec(200 + i));    // a full batch
  });
  ASSERT_EQ(puts.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(logger.Stats().dropped_records, 100);
  EXPECT_EQ(collector_.Sizes(1, 2s), std::vector<int>{128}) << "posted without the ticker";

  io = false;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    logger.Put(Rec(9, false));
    done = true;
  });
  // The ticker is still held in its first write, so the second entry can come only from the
  // worker.
  out->WaitEntered(2);
  EXPECT_FALSE(done) << "a worker writes its debug record itself";
  out->Release();
  worker.join();
  logger.Stop();
  const LoggerStats s = logger.Stats();
  // The record the ticker was held in, the eight handed off, and the worker's own.
  EXPECT_EQ(s.debug_records, 1 + 8 + 1);
  EXPECT_EQ(s.posted_records, 128);
  EXPECT_EQ(s.dropped_records, 100);
}

TEST_F(ApiLogLoggerTest, ManyThreadsAtOnceLoseNothing) {
  for (bool io : {false, true}) {
    SCOPED_TRACE(io ? "I/O threads" : "workers");
    Collector collector;
    LoggerOptions o = Options(io);
    o.post = collector.Func();
    // Far above the 46 full batches to come, so none is dropped however far the posts lag behind.
    o.backlog = 1000;
    o.tick = 1h;  // only full batches until the stop
    o.batch_age = 1h;
    Logger logger("c:1", false, o);
    constexpr int kThreads = 6, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEach; ++i) logger.Put(Rec(t * kEach + i));
      });
    }
    for (std::thread& t : threads) t.join();
    // Each thread's 1000 records are 62 groups of sixteen and 8 more, so the ended threads leave
    // 48 records in their stages, which Stop has to collect.
    logger.Stop();
    const LoggerStats s = logger.Stats();
    const std::vector<int> sizes = collector.Sizes();
    // 6000 records are 46 batches of 128 and a last one of 112, hence 47 in all.
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 128), kThreads * kEach / 128);
    EXPECT_EQ(sizes.size(), kThreads * kEach / 128 + 1u);
    EXPECT_EQ(s.posted_records, kThreads * kEach);
  }
}

TEST_F(ApiLogLoggerTest, StopPostsWhatIsQueuedAndBatched) {
  LoggerOptions o = Options();
  o.tick = 1h;
  Logger logger("c:1", false, o);
  for (int i = 0; i < 300; ++i) logger.Put(Rec(i));
  const auto t0 = Clock::now();
  logger.Stop();
  EXPECT_LT(Clock::now() - t0, 3s);
  std::vector<int> sizes = collector_.Sizes();
  // Up to four posts run at once, so the order of arrival is not fixed.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{44, 128, 128}));
  EXPECT_EQ(logger.Stats().posted_records, 300);

  logger.Put(Rec(1000));  // after the stop: dropped, never waits
  EXPECT_EQ(logger.Stats().dropped_records, 1);
  logger.Stop();  // again: nothing happens
}

}  // namespace
}  // namespace apilog
