#include "apilog/logger.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "apilog/ring.h"
#include "http/server.h"
#include "httpc/client.h"
#include "kesh/kesh.h"
#include "zel/reply.h"
#include "zel/trace.h"

namespace apilog {

using Clock = std::chrono::steady_clock;

PostFunc HttpPoster(const std::string& collector) {
  const std::string url = "http://" + collector + "/api/submit";
  return [url](std::string& body, Clock::time_point deadline) -> act::Error {
    httpc::HttpRequest req;
    if (act::Error err = httpc::MakeRequest("POST", url, {}, &req)) return err;
    // Borrowed, not copied: a batch is some 64 KB, and its buffer is kept for the next one.
    req.body.swap(body);
    req.headers.Set("Content-Type", "application/octet-stream");
    req.deadline = deadline;
    act::Error result = httpc::ExecHttpRequest(
        req, [](const httpc::HttpRequest&, const httpc::HttpResponse& resp) -> act::Error {
          if (resp.status != 200) return act::Error(resp.status_text);
          zel::Reply reply;
          if (act::Error err = reply.UnmarshalJSON(resp.body)) return err;
          if (reply.Code() != 200) {
            std::string mesg = reply.Mesg();
            return act::Error(mesg.empty() ? reply.Error() : mesg);
          }
          return act::Error();
        });
    req.body.swap(body);
    return result;
  };
}

namespace {

// A thread's encoding buffer is kept for its next record, unless an outsized record grew it.
constexpr std::size_t kKeptBuffer = 64 * 1024;

}  // namespace

class Logger::Impl {
 public:
  Impl(std::string collector, bool debug, LoggerOptions options)
      : debug_(debug), o_(std::move(options)), debug_lines_(std::max<std::size_t>(o_.handoff, 2)) {
    o_.batch = std::max<std::size_t>(o_.batch, 1);
    o_.posts = std::max<std::size_t>(o_.posts, 1);
    o_.backlog = std::max<std::size_t>(o_.backlog, 1);
    if (!o_.post) o_.post = HttpPoster(collector);
    if (!o_.on_io_thread) o_.on_io_thread = http::OnIoThread;
    if (!o_.debug_out) o_.debug_out = kesh::NewWriter(kesh::WithWriterDebugMode());
    ticker_ = std::thread([this] { RunTicker(); });
    for (std::size_t i = 0; i < o_.posts; ++i) posters_.emplace_back([this] { RunPoster(); });
  }

  bool debug() const { return debug_; }

  void Put(const Record& r) {
    if (!accepting_.load()) return DropRecords(1);
    if (!r.sampled) return PutDebug(r);
    // Encoded before the batch's lock is taken: the lock covers a copy only.
    thread_local std::string text;
    text.clear();
    AppendRecord(r, 0, &text);
    Add(text, r.logged_nano);
    if (text.capacity() > kKeptBuffer) std::string().swap(text);
  }

  void Stop() {
    std::call_once(stop_once_, [this] {
      accepting_ = false;
      {
        std::lock_guard lock(post_mu_);
        stop_deadline_ = Clock::now() + o_.stop_bound;
      }
      stopping_ = true;
      Poke();
      ticker_.join();
      for (std::thread& t : posters_) t.join();
      // Records of calls that raced with the stop.
      std::string text;
      while (debug_lines_.TryPop(&text)) DropRecords(1);
      {
        std::lock_guard lock(batch_mu_);
        if (batch_) DropRecords(batch_->records);
      }
      ReportDrops(Clock::now(), true);
    });
  }

  LoggerStats Stats() const {
    return LoggerStats{.posted_batches = posted_batches_.load(),
                       .posted_records = posted_records_.load(),
                       .failed_batches = failed_batches_.load(),
                       .dropped_records = dropped_records_.load(),
                       .dropped_batches = dropped_batches_.load(),
                       .debug_records = debug_records_.load()};
  }

 private:
  // Encoded records as the JSON list the collector takes: "[" and the records separated by
  // ",", the closing "]" added when the batch is handed to a post.
  struct Batch {
    std::string body;
    std::size_t records = 0;
    std::int64_t first_nano = 0;  // the first record's logged_nano
  };
  using BatchPtr = std::unique_ptr<Batch>;

  // Adds an encoded record to the batch; a full or old batch then goes to a post.
  void Add(std::string_view text, std::int64_t logged_nano) {
    std::unique_lock lock(batch_mu_);
    if (!batch_) batch_ = GetBatch();
    Batch& b = *batch_;
    b.body.push_back(b.records == 0 ? '[' : ',');
    b.body.append(text);
    if (b.records++ == 0) b.first_nano = logged_nano;
    const bool old = logged_nano - b.first_nano >
                     std::chrono::duration_cast<std::chrono::nanoseconds>(o_.batch_age).count();
    if (b.records < o_.batch && !old) return;
    BatchPtr full = std::move(batch_);
    lock.unlock();
    Handoff(std::move(full), false);
  }

  // An unsampled record in debug mode: written at once, except by an I/O thread, which hands
  // it to the ticker.
  void PutDebug(const Record& r) {
    std::string text;
    AppendRecord(r, 4, &text);
    text += '\n';
    if (!o_.on_io_thread()) return WriteDebug(text);
    if (!debug_lines_.TryPush(text)) return DropRecords(1);
    Poke();
  }

  void WriteDebug(const std::string& text) {
    try {
      o_.debug_out->Write(text);
      ++debug_records_;
    } catch (...) {
      DropRecords(1);
    }
  }

  // Wakes the ticker before its tick.
  void Poke() {
    {
      std::lock_guard lock(tick_mu_);
      poked_ = true;
    }
    tick_cv_.notify_one();
  }

  void RunTicker() {
    Clock::time_point next_tick = Clock::now() + o_.tick;
    while (!stopping_.load()) {
      {
        std::unique_lock lock(tick_mu_);
        tick_cv_.wait_until(lock, next_tick, [&] { return poked_; });
        poked_ = false;
      }
      std::string text;
      while (debug_lines_.TryPop(&text)) WriteDebug(text);
      const Clock::time_point now = Clock::now();
      if (now >= next_tick) {
        while (next_tick <= now) next_tick += o_.tick;
        SendBatch(false);
        ReportDrops(now, false);
      }
    }
    // The stop: what is batched goes out, within the bound.
    std::string text;
    while (debug_lines_.TryPop(&text)) WriteDebug(text);
    SendBatch(true);
    {
      std::lock_guard lock(post_mu_);
      no_more_batches_ = true;
    }
    post_cv_.notify_all();
  }

  // Hands the batch to a post when it holds records.
  void SendBatch(bool flush) {
    BatchPtr batch;
    {
      std::lock_guard lock(batch_mu_);
      batch = std::move(batch_);
    }
    if (batch) Handoff(std::move(batch), flush);
  }

  // Gives the batch to a posting thread, or drops it when the backlog is full (during the
  // stop: once the stop bound has passed) or the posting threads have ended.
  void Handoff(BatchPtr batch, bool flush) {
    batch->body.push_back(']');
    std::unique_lock lock(post_mu_);
    if (flush) {
      backlog_room_cv_.wait_until(lock, stop_deadline_,
                                  [&] { return backlog_.size() < o_.backlog; });
    }
    if (!no_more_batches_ && backlog_.size() < o_.backlog) {
      backlog_.push_back(std::move(batch));
      lock.unlock();
      post_cv_.notify_one();
      return;
    }
    lock.unlock();
    DropBatch(batch->records);
    PutBatch(std::move(batch));
  }

  void RunPoster() {
    for (;;) {
      BatchPtr batch;
      Clock::time_point deadline;
      {
        std::unique_lock lock(post_mu_);
        post_cv_.wait(lock, [&] { return !backlog_.empty() || no_more_batches_; });
        if (backlog_.empty()) return;
        batch = std::move(backlog_.front());
        backlog_.pop_front();
        deadline = std::min(Clock::now() + o_.post_timeout, stop_deadline_);
      }
      backlog_room_cv_.notify_one();  // a stopping ticker may wait for room
      if (deadline <= Clock::now()) {
        DropBatch(batch->records);
      } else {
        Post(*batch, deadline);
      }
      PutBatch(std::move(batch));
    }
  }

  // One try; a failure is logged once and the batch is gone.
  void Post(Batch& batch, Clock::time_point deadline) {
    act::Error err;
    try {
      err = o_.post(batch.body, deadline);
    } catch (...) {
      err = act::ToError(std::current_exception());
    }
    const auto records = static_cast<std::int64_t>(batch.records);
    if (err) {
      ++failed_batches_;
      act::Log("apilog: %d call records not posted: %s", records, err.Text());
      return;
    }
    ++posted_batches_;
    posted_records_ += records;
  }

  void DropRecords(std::size_t records) {
    const auto n = static_cast<std::int64_t>(records);
    dropped_records_ += n;
    unreported_single_ += n;
  }

  void DropBatch(std::size_t records) {
    const auto n = static_cast<std::int64_t>(records);
    dropped_records_ += n;
    ++dropped_batches_;
    unreported_batched_ += n;
    ++unreported_batches_;
  }

  // One log record per interval at most, when records were dropped since the last one.
  void ReportDrops(Clock::time_point now, bool force) {
    if (!force && now < next_report_) return;
    const std::int64_t single = unreported_single_.exchange(0);
    const std::int64_t batched = unreported_batched_.exchange(0);
    const std::int64_t batches = unreported_batches_.exchange(0);
    if (single + batched == 0) return;
    act::Log(
        "apilog: %d call records dropped: %d in %d batches the posts could not take, %d "
        "when the queue was full or closed",
        single + batched, batched, batches, single);
    next_report_ = now + o_.drop_report;
  }

  BatchPtr GetBatch() {
    {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        BatchPtr b = std::move(pool_.back());
        pool_.pop_back();
        return b;
      }
    }
    auto b = std::make_unique<Batch>();
    b->body.reserve(o_.batch * 512);  // about the size of a record
    return b;
  }

  void PutBatch(BatchPtr b) {
    b->body.clear();
    b->records = 0;
    std::lock_guard lock(pool_mu_);
    // Every batch alive is being filled, waiting or being posted.
    if (pool_.size() < o_.posts + o_.backlog + 1) pool_.push_back(std::move(b));
  }

  const bool debug_;
  LoggerOptions o_;
  // The batch being filled; none until a record comes. Its lock is held for a copy, never
  // while anything waits.
  std::mutex batch_mu_;
  BatchPtr batch_;                 // guarded by batch_mu_
  Ring<std::string> debug_lines_;  // from I/O threads, for the ticker to write
  std::atomic<bool> accepting_{true};
  std::atomic<bool> stopping_{false};

  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool poked_ = false;  // guarded by tick_mu_

  std::mutex post_mu_;
  std::condition_variable post_cv_;          // posters wait for a batch
  std::condition_variable backlog_room_cv_;  // the stopping ticker waits for room
  std::deque<BatchPtr> backlog_;             // guarded by post_mu_
  bool no_more_batches_ = false;             // guarded by post_mu_
  Clock::time_point stop_deadline_ = Clock::time_point::max();  // guarded by post_mu_

  std::mutex pool_mu_;
  std::vector<BatchPtr> pool_;  // guarded by pool_mu_

  std::atomic<std::int64_t> posted_batches_{0}, posted_records_{0}, failed_batches_{0},
      dropped_records_{0}, dropped_batches_{0}, debug_records_{0};
  // Drops not yet told in the log.
  std::atomic<std::int64_t> unreported_single_{0}, unreported_batched_{0}, unreported_batches_{0};
  Clock::time_point next_report_{};  // the ticker's, then Stop's

  std::once_flag stop_once_;
  std::thread ticker_;
  std::vector<std::thread> posters_;
};

Logger::Logger(std::string collector, bool debug, LoggerOptions options)
    : impl_(std::make_unique<Impl>(std::move(collector), debug, std::move(options))) {}

Logger::~Logger() { Stop(); }

void Logger::Log(const zel::TraceContext& ctx) {
  if (ctx.Flags() == 0 && !impl_->debug()) return;
  impl_->Put(MakeRecord(ctx));
}

void Logger::Put(const Record& record) {
  if (!record.sampled && !impl_->debug()) return;
  impl_->Put(record);
}

void Logger::Stop() { impl_->Stop(); }

LoggerStats Logger::Stats() const { return impl_->Stats(); }

}  // namespace apilog
