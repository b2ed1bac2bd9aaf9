#include "apilog/logger.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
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
  return [url](const std::string& body, Clock::time_point deadline) -> act::Error {
    httpc::HttpRequest req;
    if (act::Error err = httpc::MakeRequest("POST", url, {}, &req)) return err;
    req.body = body;
    req.headers.Set("Content-Type", "application/octet-stream");
    req.deadline = deadline;
    return httpc::ExecHttpRequest(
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
  };
}

class Logger::Impl {
 public:
  Impl(std::string collector, bool debug, LoggerOptions options)
      : debug_(debug),
        o_(std::move(options)),
        queue_(std::max<std::size_t>(o_.queue, 2)),
        handoff_(std::max<std::size_t>(o_.handoff, 2)) {
    o_.batch = std::max<std::size_t>(o_.batch, 1);
    if (o_.wake_at == 0) {
      o_.wake_at = std::min(
          o_.batch, std::max<std::size_t>(std::min(queue_.capacity(), handoff_.capacity()) / 2, 1));
    }
    o_.posts = std::max<std::size_t>(o_.posts, 1);
    o_.backlog = std::max<std::size_t>(o_.backlog, 1);
    if (!o_.post) o_.post = HttpPoster(collector);
    if (!o_.on_io_thread) o_.on_io_thread = http::OnIoThread;
    if (!o_.debug_out) o_.debug_out = kesh::NewWriter(kesh::WithWriterDebugMode());
    submitter_ = std::thread([this] { RunSubmitter(); });
    for (std::size_t i = 0; i < o_.posts; ++i) posters_.emplace_back([this] { RunPoster(); });
  }

  bool debug() const { return debug_; }

  void Put(Record r) {
    if (!accepting_.load()) return DropRecord();
    // An I/O thread serves many connections: it drops the record rather than wait.
    if (o_.on_io_thread()) {
      if (!handoff_.TryPush(r)) return DropRecord();
      return Pushed();
    }
    if (queue_.TryPush(r)) return Pushed();
    std::unique_lock lock(room_mu_);
    ++room_waiters_;
    while (!queue_.TryPush(r)) {
      if (!accepting_.load()) {
        --room_waiters_;
        return DropRecord();
      }
      Wake();
      // Bounded, so that a missed notification costs a moment, never the thread.
      room_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    --room_waiters_;
    lock.unlock();
    Pushed();
  }

  void Stop() {
    std::call_once(stop_once_, [this] {
      accepting_ = false;
      {
        std::lock_guard lock(post_mu_);
        stop_deadline_ = Clock::now() + o_.stop_bound;
      }
      { std::lock_guard lock(room_mu_); }
      room_cv_.notify_all();
      stopping_ = true;
      wake_.release();
      submitter_.join();
      for (std::thread& t : posters_) t.join();
      // Records of calls that raced with the stop.
      Record r;
      while (queue_.TryPop(&r) || handoff_.TryPop(&r)) DropRecord();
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
  using Batch = std::vector<Record>;
  using BatchPtr = std::unique_ptr<Batch>;

  std::size_t Waiting() const {
    return queue_.Size() + handoff_.Size() + in_batch_.load(std::memory_order_relaxed);
  }

  // Called after a record was queued: enough records wake the submitter before its tick.
  void Pushed() {
    if (Waiting() >= o_.wake_at) Wake();
  }

  // Wakes the submitter when it sleeps. Never waits.
  void Wake() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (idle_.exchange(false)) wake_.release();
  }

  void NotifyRoom() {
    if (room_waiters_.load() == 0) return;
    { std::lock_guard lock(room_mu_); }
    room_cv_.notify_all();
  }

  void RunSubmitter() {
    BatchPtr batch = GetBatch();
    Clock::time_point next_tick = Clock::now() + o_.tick;
    for (;;) {
      for (bool more = true; more;) {
        more = false;
        if (Take(queue_, batch, false)) {
          NotifyRoom();
          more = true;
        }
        if (Take(handoff_, batch, false)) more = true;
      }
      // Checked once the records that came are taken, not for each: those that waited for
      // the tick would otherwise go one by one.
      if (Old(*batch)) Handoff(batch, false);
      const Clock::time_point now = Clock::now();
      if (now >= next_tick) {
        while (next_tick <= now) next_tick += o_.tick;
        if (!batch->empty()) Handoff(batch, false);
        ReportDrops(now, false);
      }
      if (stopping_.load()) break;
      in_batch_.store(batch->size(), std::memory_order_relaxed);
      idle_.store(true);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      // Records below the mark wait for the tick, as the producers only wake it beyond.
      const bool work = (queue_.Ready() || handoff_.Ready()) && Waiting() >= o_.wake_at;
      if (!work && !stopping_.load()) (void)wake_.try_acquire_until(next_tick);
      idle_.store(false);
    }
    // The stop: what is queued goes out with the current batch, within the bound.
    while (Take(queue_, batch, true) || Take(handoff_, batch, true)) {
    }
    if (!batch->empty()) Handoff(batch, true);
    {
      std::lock_guard lock(post_mu_);
      no_more_batches_ = true;
    }
    post_cv_.notify_all();
  }

  // Moves the next record of `ring`, if there is one, straight into the batch (or, unsampled,
  // to the debug log).
  bool Take(Ring<Record>& ring, BatchPtr& batch, bool flush) {
    Record& r = batch->emplace_back();
    if (!ring.TryPop(&r)) {
      batch->pop_back();
      return false;
    }
    if (!r.sampled) {
      if (debug_) WriteDebug(r);
      batch->pop_back();
    } else if (batch->size() >= o_.batch) {
      Handoff(batch, flush);
    }
    return true;
  }

  // Whether the batch's first record was made more than batch_age ago.
  bool Old(const Batch& batch) const {
    return !batch.empty() &&
           NowNano() - batch.front().logged_nano >
               std::chrono::duration_cast<std::chrono::nanoseconds>(o_.batch_age).count();
  }

  void WriteDebug(const Record& r) {
    try {
      std::string text;
      AppendRecord(r, 4, &text);
      text += '\n';
      o_.debug_out->Write(text);
      ++debug_records_;
    } catch (...) {
      DropRecord();
    }
  }

  // Gives the batch to a posting thread, or drops it when the backlog is full (during the
  // stop: once the stop bound has passed); `batch` is a fresh one afterwards.
  void Handoff(BatchPtr& batch, bool flush) {
    std::unique_lock lock(post_mu_);
    if (flush) {
      backlog_room_cv_.wait_until(lock, stop_deadline_,
                                  [&] { return backlog_.size() < o_.backlog; });
    }
    if (backlog_.size() < o_.backlog) {
      backlog_.push_back(std::move(batch));
      lock.unlock();
      post_cv_.notify_one();
    } else {
      lock.unlock();
      DropBatch(batch->size());
      PutBatch(std::move(batch));
    }
    batch = GetBatch();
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
      backlog_room_cv_.notify_one();  // a stopping submitter may wait for room
      if (deadline <= Clock::now()) {
        DropBatch(batch->size());
      } else {
        Post(*batch, deadline);
      }
      PutBatch(std::move(batch));
    }
  }

  // One try; a failure is logged once and the batch is gone.
  void Post(const Batch& batch, Clock::time_point deadline) {
    act::Error err;
    try {
      err = o_.post(EncodeBatch(batch), deadline);
    } catch (...) {
      err = act::ToError(std::current_exception());
    }
    if (err) {
      ++failed_batches_;
      act::Log("apilog: %d call records not posted: %s", static_cast<std::int64_t>(batch.size()),
               err.Text());
      return;
    }
    ++posted_batches_;
    posted_records_ += static_cast<std::int64_t>(batch.size());
  }

  void DropRecord() {
    ++dropped_records_;
    ++unreported_single_;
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
    b->reserve(o_.batch);
    return b;
  }

  void PutBatch(BatchPtr b) {
    b->clear();
    std::lock_guard lock(pool_mu_);
    // Every batch alive is the current one, waiting or being posted.
    if (pool_.size() < o_.posts + o_.backlog + 1) pool_.push_back(std::move(b));
  }

  const bool debug_;
  LoggerOptions o_;
  Ring<Record> queue_;    // from threads that may wait
  Ring<Record> handoff_;  // from I/O threads
  std::atomic<bool> accepting_{true};
  std::atomic<bool> stopping_{false};
  // The submitter sleeps (or is about to): the next record must wake it.
  std::atomic<bool> idle_{false};
  std::atomic<std::size_t> in_batch_{0};  // records in the submitter's batch as it went to sleep
  std::counting_semaphore<> wake_{0};

  // Threads that may wait wait here for room in the queue.
  std::mutex room_mu_;
  std::condition_variable room_cv_;
  std::atomic<int> room_waiters_{0};

  std::mutex post_mu_;
  std::condition_variable post_cv_;          // posters wait for a batch
  std::condition_variable backlog_room_cv_;  // the stopping submitter waits for room
  std::deque<BatchPtr> backlog_;             // guarded by post_mu_
  bool no_more_batches_ = false;             // guarded by post_mu_
  Clock::time_point stop_deadline_ = Clock::time_point::max();  // guarded by post_mu_

  std::mutex pool_mu_;
  std::vector<BatchPtr> pool_;  // guarded by pool_mu_

  std::atomic<std::int64_t> posted_batches_{0}, posted_records_{0}, failed_batches_{0},
      dropped_records_{0}, dropped_batches_{0}, debug_records_{0};
  // Drops not yet told in the log.
  std::atomic<std::int64_t> unreported_single_{0}, unreported_batched_{0}, unreported_batches_{0};
  Clock::time_point next_report_{};  // the submitter's, then Stop's

  std::once_flag stop_once_;
  std::thread submitter_;
  std::vector<std::thread> posters_;
};

Logger::Logger(std::string collector, bool debug, LoggerOptions options)
    : impl_(std::make_unique<Impl>(std::move(collector), debug, std::move(options))) {}

Logger::~Logger() { Stop(); }

void Logger::Log(const zel::TraceContext& ctx) {
  if (ctx.Flags() == 0 && !impl_->debug()) return;
  impl_->Put(MakeRecord(ctx));
}

void Logger::Put(Record record) {
  if (!record.sampled && !impl_->debug()) return;
  impl_->Put(std::move(record));
}

void Logger::Stop() { impl_->Stop(); }

LoggerStats Logger::Stats() const { return impl_->Stats(); }

}  // namespace apilog
