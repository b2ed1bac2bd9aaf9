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

// Records a thread gathers before it adds them to the batch.
constexpr std::size_t kStaged = 16;
// A thread's staging buffer is kept for its next records, unless an outsized record grew it.
constexpr std::size_t kKeptBuffer = 64 * 1024;

// Numbers the loggers, so that a thread tells its stages apart.
std::atomic<std::uint64_t> next_logger_id{1};

}  // namespace

class Logger::Impl {
 public:
  Impl(std::string collector, bool debug, LoggerOptions options)
      : id_(next_logger_id++),
        debug_(debug),
        o_(std::move(options)),
        debug_lines_(std::max<std::size_t>(o_.handoff, 2)) {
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
    // Encoded into the thread's own stage; the shared batch is taken once per kStaged
    // records, or when a record waited too long.
    Stage& stage = LocalStage();
    std::unique_lock lock(stage.mu);
    if (stage.closed) return DropRecords(1);  // the stop came after the check above
    AppendRecord(r, 0, &stage.text);
    stage.records.emplace_back(stage.text.size(), r.logged_nano);
    const std::int64_t batch_first = batch_first_nano_.load(std::memory_order_relaxed);
    if (stage.records.size() < kStaged && !Old(stage.records.front().second, r.logged_nano) &&
        (batch_first == 0 || !Old(batch_first, r.logged_nano))) {
      return;
    }
    Unstage(stage);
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
      for (const std::shared_ptr<Stage>& stage : Stages()) {
        std::lock_guard lock(stage->mu);
        DropRecords(stage->records.size());
        stage->records.clear();
        stage->closed = true;
      }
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

  // One thread's records not yet in the batch: only that thread and the ticker touch it, so
  // the I/O threads do not pass the batch's lock and memory back and forth at every record.
  struct Stage {
    std::mutex mu;
    std::string text;  // the records' JSON, one after another
    std::vector<std::pair<std::size_t, std::int64_t>> records;  // end in `text`, logged_nano
    bool owner_gone = false;  // the thread ended; the ticker forgets the stage once empty
    bool closed = false;      // the logger stopped
  };

  // This thread's stage for this logger, made and registered at its first record.
  Stage& LocalStage() {
    // Stages by logger id; a thread rarely sees more than one logger.
    struct Mine {
      std::vector<std::pair<std::uint64_t, std::shared_ptr<Stage>>> stages;
      ~Mine() {
        for (auto& [id, stage] : stages) {
          std::lock_guard lock(stage->mu);
          stage->owner_gone = true;
        }
      }
    };
    thread_local Mine mine;
    for (auto& [id, stage] : mine.stages) {
      if (id == id_) return *stage;
    }
    std::erase_if(mine.stages, [](const auto& e) {
      std::lock_guard lock(e.second->mu);
      return e.second->closed;
    });
    auto stage = std::make_shared<Stage>();
    {
      std::lock_guard lock(stages_mu_);
      stages_.push_back(stage);
    }
    mine.stages.emplace_back(id_, stage);
    return *stage;
  }

  std::vector<std::shared_ptr<Stage>> Stages() {
    std::lock_guard lock(stages_mu_);
    return stages_;
  }

  // Whether a record logged at `then` is too old to wait at `now`.
  bool Old(std::int64_t then, std::int64_t now) const {
    return now - then > std::chrono::duration_cast<std::chrono::nanoseconds>(o_.batch_age).count();
  }

  // Moves the stage's records (its lock held) to the batch, one by one: a batch that is full,
  // or whose first record is old when one is added, goes to a post.
  void Unstage(Stage& stage) {
    std::vector<BatchPtr> ready;
    {
      std::lock_guard lock(batch_mu_);
      std::size_t begin = 0;
      for (const auto& [end, logged_nano] : stage.records) {
        if (!batch_) batch_ = GetBatch();
        Batch& b = *batch_;
        b.body.push_back(b.records == 0 ? '[' : ',');
        b.body.append(stage.text, begin, end - begin);
        begin = end;
        if (b.records++ == 0) b.first_nano = logged_nano;
        if (b.records >= o_.batch || Old(b.first_nano, logged_nano)) {
          ready.push_back(std::move(batch_));
        }
      }
      batch_first_nano_.store(batch_ ? batch_->first_nano : 0, std::memory_order_relaxed);
    }
    stage.text.clear();
    stage.records.clear();
    if (stage.text.capacity() > kKeptBuffer) std::string().swap(stage.text);
    for (BatchPtr& b : ready) Handoff(std::move(b), false);
  }

  // Moves every thread's records to the batch, and forgets the stages of ended threads.
  void UnstageAll() {
    std::lock_guard list_lock(stages_mu_);
    std::erase_if(stages_, [this](const std::shared_ptr<Stage>& stage) {
      std::lock_guard lock(stage->mu);
      if (!stage->records.empty()) Unstage(*stage);
      return stage->owner_gone;
    });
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
        UnstageAll();
        SendBatch(false);
        ReportDrops(now, false);
      }
    }
    // The stop: what is batched goes out, within the bound.
    std::string text;
    while (debug_lines_.TryPop(&text)) WriteDebug(text);
    UnstageAll();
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
      batch_first_nano_.store(0, std::memory_order_relaxed);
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

  const std::uint64_t id_;
  const bool debug_;
  LoggerOptions o_;
  std::mutex stages_mu_;
  std::vector<std::shared_ptr<Stage>> stages_;  // guarded by stages_mu_
  // The batch being filled; none until a record comes. Its lock is held for copies, never
  // while anything waits.
  std::mutex batch_mu_;
  BatchPtr batch_;  // guarded by batch_mu_
  // The first record's logged_nano of batch_, 0 when there is none: threads look at it
  // without the lock.
  std::atomic<std::int64_t> batch_first_nano_{0};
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
