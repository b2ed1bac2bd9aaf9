// Call records staged by the threads that make them, gathered into batches, and the posting
// of batches to the collector.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "act/act.h"
#include "act/error.h"
#include "apilog/record.h"

namespace zel {
class TraceContext;
}

namespace apilog {

// Sends one encoded batch; the exchange must end by `deadline`. An error is the failure to
// log (the batch is dropped then). The batch is done with afterwards: the function may take
// `body`'s bytes, though giving the buffer back lets the next batch reuse it.
using PostFunc =
    std::function<act::Error(std::string& body, std::chrono::steady_clock::time_point deadline)>;

// POSTs to "http://<collector>/api/submit" as "application/octet-stream"; HTTP status 200
// and a reply envelope with code 200 are success. Errors: the transport's, the status line,
// the decoder's, or the reply's message.
PostFunc HttpPoster(const std::string& collector);

// Sizes and times. The defaults are the service's; tests shorten them.
struct LoggerOptions {
  std::size_t batch = 128;  // records per batch at most
  // Unsampled records of I/O threads waiting for the debug log; beyond them records are
  // dropped.
  std::size_t handoff = 2048;
  std::chrono::milliseconds tick{1000};  // batches that hold records go out at each tick
  // How old a batch's first record may get before the batch goes out with the next record
  // added to it (the tick sends it in any case).
  std::chrono::milliseconds batch_age{1000};
  std::chrono::milliseconds post_timeout{3000};
  std::size_t posts = 4;    // posts in flight at most
  std::size_t backlog = 4;  // batches waiting for a post; beyond them batches are dropped
  // At most one log record per interval tells how many records were dropped.
  std::chrono::milliseconds drop_report{10000};
  // How long Stop may take to post what is batched.
  std::chrono::milliseconds stop_bound{3000};

  // Where batches go; HttpPoster(collector) when empty.
  PostFunc post;
  // Whether the calling thread must not wait; http::OnIoThread when empty.
  std::function<bool()> on_io_thread;
  // Where unsampled records go in debug mode, one line per record line; a log writer that
  // keeps its lines only while debug records are on, when null.
  std::shared_ptr<act::LogWriter> debug_out;
};

// What happened to the records so far.
struct LoggerStats {
  std::int64_t posted_batches = 0;
  std::int64_t posted_records = 0;
  std::int64_t failed_batches = 0;   // posts that failed (logged once each)
  std::int64_t dropped_records = 0;  // never posted: backlog full, stop bound, closed
  std::int64_t dropped_batches = 0;  // whole batches among them
  std::int64_t debug_records = 0;    // unsampled records written to the debug log
};

// The per-call logging function and what stands behind it. A sampled call's record is encoded
// at once by the call's thread into a stage of that thread's own, whose records go to the
// batch being filled sixteen at a time, at each tick, and with the thread's next record once
// they or the batch waited longer than `batch_age`; a full batch goes from there to up to `posts`
// posting threads, so that no record object crosses threads. A ticker thread moves the stages'
// records and sends the batch at each tick, and writes the debug records that I/O threads handed
// it. Thread-safe; Log is called from every request thread at once.
class Logger {
 public:
  Logger(std::string collector, bool debug, LoggerOptions options = {});
  ~Logger();  // Stop()s
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // At the end of each call: a sampled call's record is staged for the batch; in debug mode an
  // unsampled one is written to the debug log; the others are dropped. Called on the call's
  // thread before its context is cleared. No thread waits for room: a full batch leaves at
  // once (dropped and counted when `backlog` batches wait already), and the locks of the
  // stage and the batch are held for copies only. An I/O thread does not wait for the debug log: it
  // hands the record to the ticker (beyond `handoff` waiting, the record is dropped and counted).
  void Log(const zel::TraceContext& ctx);
  // Takes a record made elsewhere, as Log does.
  void Put(const Record& record);

  // Stops taking records, posts what is batched within `stop_bound`, and ends the threads.
  // What is not posted by then is dropped and counted. Safe to call more than once.
  void Stop();

  LoggerStats Stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace apilog
