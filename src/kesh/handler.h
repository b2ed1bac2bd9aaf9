// Record handlers: standard error, and rotated files with gzip housekeeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "act/error.h"
#include "kesh/item.h"

namespace kesh {

// Takes finished records. Emit is called from any thread and never fails to its caller.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem item) = 0;
};

// Writes each record to standard error with one write(2) and without a lock, leaving out the
// attribute "basename".
class StderrHandler final : public Handler {
 public:
  void Emit(LogItem item) override;
};

// Writes records to files in a log directory, one file per base name, rotating a file after
// the record that makes it reach `split` bytes. A housekeeping thread gzips rotated files and
// keeps the newest `keep` - 1 archives of each log.
class RotatedHandler final : public Handler {
 public:
  static constexpr std::int64_t kDefaultSplit = 10485760;
  static constexpr int kDefaultKeep = 10;

  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ErrorSink = std::function<void(const act::Error&)>;
  // Replaceable parts, for tests.
  struct Hooks {
    // Time of rotations (the rotated files' names); the system clock when empty.
    Clock clock;
    // Receives every failure of writing, rotating and housekeeping; OnErr when empty. Called
    // without the handler's lock held, from logging threads and the housekeeping thread.
    ErrorSink on_error;
  };

  // A handler on `dir` (made absolute); `split` and `keep` of 0 or less take the defaults.
  // Fails, returning nullptr and setting *error, only when `dir` cannot be made absolute.
  static std::shared_ptr<RotatedHandler> New(std::string_view dir, std::int64_t split, int keep,
                                             act::Error* error = nullptr, Hooks hooks = {});

  RotatedHandler(std::string dir, std::int64_t split, int keep, Hooks hooks);
  ~RotatedHandler() override;
  RotatedHandler(const RotatedHandler&) = delete;
  RotatedHandler& operator=(const RotatedHandler&) = delete;

  // Writes the record to the file of its base name (attribute "basename", "log" when absent):
  // open on first use, write, rotate when due. A base name may name a file in a subfolder;
  // one that would leave the log directory is not followed: the record goes to "log" and
  // keeps the attribute. Failures go to the error sink and drop the record; a record already
  // written stays written.
  void Emit(LogItem item) override;

  // Ends the housekeeping (rotations queued but not yet handled are left for the next one)
  // and closes all open files. Records emitted afterwards are still written, but their
  // rotations are not housekept. Safe to call more than once and from the error sink.
  void Close();

  // Waits until the housekeeping has handled every rotation queued so far.
  void Drain();

  const std::string& dir() const { return dir_; }

 private:
  struct File {
    int fd;
    std::string path;
    // Bytes in the file: its size when opened plus what was written since. Tracking it
    // saves a status query per record; a failed write takes the size from the file again.
    std::int64_t size;
  };
  struct Housekeeping;

  // Renames the full file at `path` to a free rotated name. Needs mu_.
  act::Error Rotate(const std::string& path);
  void Report(const act::Error& err) const;

  const std::string dir_;
  const std::int64_t split_;
  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, File, std::less<>> files_;  // by base name; guarded by mu_
  struct LastRotation {
    std::string stamp;
    std::uint64_t counter = 0;
  };
  // By log path; guarded by mu_. Counters only grow within a second, so a name freed by
  // pruning is never reused for a newer file (it would sort as the oldest).
  std::map<std::string, LastRotation, std::less<>> last_rotation_;
  std::shared_ptr<Housekeeping> housekeeping_;
  std::jthread worker_;
  std::atomic<bool> closing_ = false;
};

// The error fallback of the rotated file handlers. Writes "ERROR: kesh: <text>" to standard
// error. For a permission error of the process-wide handler (`failed`), installs a rotated
// handler on $TMPDIR (or /tmp) with the default split and keep and closes `failed`; when
// `failed` already wrote there, standard error takes over instead, so records are not lost
// in a loop of failing handlers. For other errors, writes the call stack, one frame per line
// indented by three blanks.
void OnErr(const act::Error& err, const Handler* failed);

}  // namespace kesh
