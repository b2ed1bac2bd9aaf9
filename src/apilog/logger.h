// The queue of call records, the submitter that gathers them into batches, and the posting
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
// log (the batch is dropped then).
using PostFunc = std::function<act::Error(const std::string& body,
                                          std::chrono::steady_clock::time_point deadline)>;

// POSTs to "http://<collector>/api/submit" as "application/octet-stream"; HTTP status 200
// and a reply envelope with code 200 are success. Errors: the transport's, the status line,
// the decoder's, or the reply's message.
PostFunc HttpPoster(const std::string& collector);

// Sizes and times. The defaults are the service's; tests shorten them.
struct LoggerOptions {
  std::size_t queue = 256;  // records of threads that may wait, waiting for the submitter
  // Records of I/O threads waiting for the submitter; beyond them records are dropped.
  std::size_t handoff = 2048;
  std::size_t batch = 128;  // records per batch at most
  // The submitter is woken before its tick once this many records wait, in the queues and its
  // batch; 0 for a full batch (or half the smaller queue, when that is less). Records go out
  // in batches anyway, so waking it for each one would only cost the request threads a system
  // call.
  std::size_t wake_at = 0;
  std::chrono::milliseconds tick{1000};
  // How old a batch's first record may get before the batch goes out with the records the
  // submitter takes next (the tick sends it in any case).
  std::chrono::milliseconds batch_age{1000};
  std::chrono::milliseconds post_timeout{3000};
  std::size_t posts = 4;    // posts in flight at most
  std::size_t backlog = 4;  // batches waiting for a post; beyond them batches are dropped
  // At most one log record per interval tells how many records were dropped.
  std::chrono::milliseconds drop_report{10000};
  // How long Stop may take to post what is queued and batched.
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
  std::int64_t dropped_records = 0;  // never posted: hand-off full, backlog full, stop bound
  std::int64_t dropped_batches = 0;  // whole batches among them
  std::int64_t debug_records = 0;    // unsampled records written to the debug log
};

// The per-call logging function and what stands behind it: a queue of `queue` records for
// threads that may wait and a hand-off of `handoff` records for I/O threads, one submitter
// thread that gathers them into batches, and up to `posts` posting threads.
// Thread-safe; Log is called from every request thread at once.
class Logger {
 public:
  Logger(std::string collector, bool debug, LoggerOptions options = {});
  ~Logger();  // Stop()s
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // At the end of each call: a sampled call's record is queued; in debug mode an unsampled
  // one goes to the debug log; the others are dropped. Called on the call's thread before its
  // context is cleared. On an I/O thread it never waits: a full queue drops the record and
  // counts it. Elsewhere it waits for room, as long as the logger runs.
  void Log(const zel::TraceContext& ctx);
  // Queues a record made elsewhere, as Log does.
  void Put(Record record);

  // Stops taking records, posts what is queued and batched within `stop_bound`, and ends the
  // threads. What is not posted by then is dropped and counted. Safe to call more than once.
  void Stop();

  LoggerStats Stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace apilog
