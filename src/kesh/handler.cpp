#include "kesh/handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <vector>

#include "act/strings.h"
#include "kesh/files.h"
#include "kesh/local_time.h"

namespace kesh {
namespace {

constexpr std::string_view kBasename = "basename";
constexpr std::string_view kDefaultBase = "log";
constexpr std::string_view kPartSuffix = ".part";

// Records are formatted into a per-thread buffer outside the handler's lock. A record written
// while another is being formatted on the same thread (a referenced value whose text form
// logs) gets a buffer of its own.
class FormatBuffer {
 public:
  FormatBuffer() : shared_(!in_use_) {
    if (shared_) {
      in_use_ = true;
      buf_.clear();
      if (buf_.capacity() > (1 << 16)) buf_.shrink_to_fit();
    }
  }
  ~FormatBuffer() {
    if (shared_) in_use_ = false;
  }
  FormatBuffer(const FormatBuffer&) = delete;
  FormatBuffer& operator=(const FormatBuffer&) = delete;
  std::string& str() { return shared_ ? buf_ : own_; }

 private:
  static thread_local std::string buf_;
  static thread_local bool in_use_;
  bool shared_;
  std::string own_;
};
thread_local std::string FormatBuffer::buf_;
thread_local bool FormatBuffer::in_use_ = false;

// A base name may name a file in a subfolder of the log directory, never one outside it.
bool InsideLogDir(std::string_view base) {
  if (base.empty() || base[0] == '/' || base.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= base.size()) {
    std::size_t slash = base.find('/', start);
    if (slash == std::string_view::npos) slash = base.size();
    if (base.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return base.back() != '/';
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A rotated file of a log: "<log>.<yyyymmdd_hhmmss>[.<n>][.gz]".
struct Rotated {
  std::string name;
  std::string stamp;
  std::uint64_t counter = 0;
  bool gz = false;
  bool part = false;  // a compression left unfinished by an earlier process
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only names this handler makes count as rotated files, so that a live log whose name
// extends another's ("a" and "a.b") is never taken for an archive.
bool ParseRotated(std::string_view rest, Rotated* r) {
  if (rest.size() < 15 || !AllDigits(rest.substr(0, 8)) || rest[8] != '_' ||
      !AllDigits(rest.substr(9, 6))) {
    return false;
  }
  r->stamp = std::string(rest.substr(0, 15));
  rest.remove_prefix(15);
  if (rest.empty()) return true;
  if (rest.size() > 1 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9') {
    std::size_t end = rest.find('.', 1);
    std::string_view digits = rest.substr(1, end == std::string_view::npos ? end : end - 1);
    if (!AllDigits(digits) || digits.size() > 9) return false;
    r->counter = std::stoull(std::string(digits));
    rest.remove_prefix(1 + digits.size());
  }
  if (rest.starts_with(".gz")) {
    r->gz = true;
    rest.remove_prefix(3);
    if (rest == kPartSuffix) {
      r->part = true;
      return true;
    }
  }
  return rest.empty();
}

}  // namespace

// ---- standard error ----

void StderrHandler::Emit(LogItem item) {
  if (auto it = item.Attr.find(kBasename); it != item.Attr.end()) item.Attr.erase(it);
  FormatBuffer buffer;
  std::string& text = buffer.str();
  item.AppendTo(&text);
  // Nobody to tell when standard error itself fails.
  (void)WriteAll(STDERR_FILENO, text);
}

// ---- housekeeping ----

// State shared by a handler and its housekeeping thread. The thread holds its own reference,
// so it stays valid when the handler is closed from inside the thread's error report.
struct RotatedHandler::Housekeeping {
  int keep;
  ErrorSink report;

  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::string> queue;  // guarded by mu
  bool closed = false;            // guarded by mu
  bool busy = false;              // guarded by mu

  // Held while a rotated name is chosen and while an archive replaces its source, so a
  // rotation never picks the name of a file that is being compressed or was just archived.
  std::mutex names;

  void Push(const std::string& log) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // One pass handles every rotated file of a log.
      if (std::find(queue.begin(), queue.end(), log) != queue.end()) return;
      queue.push_back(log);
    }
    wake.notify_one();
  }

  void Run() {
    for (;;) {
      std::string log;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return closed || !queue.empty(); });
        if (closed) break;
        log = std::move(queue.front());
        queue.pop_front();
        busy = true;
      }
      try {
        Sweep(log);
      } catch (const std::exception& e) {
        Report(act::Error(std::string("housekeeping ") + log + ": " + e.what()));
      } catch (...) {
        Report(act::Error("housekeeping " + log + ": unknown failure"));
      }
      {
        std::lock_guard lock(mu);
        busy = false;
      }
      idle.notify_all();
    }
    {
      std::lock_guard lock(mu);
      queue.clear();
      busy = false;
    }
    idle.notify_all();
  }

  // Nothing is reported once the handler is closed: the sink may refer to it.
  void Report(const act::Error& err) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
    }
    report(err);
  }

  // Compresses the rotated files of `log` and prunes its archives.
  void Sweep(const std::string& log) {
    std::string dir = detail::Parent(log);
    std::string prefix = log.substr(dir == "/" ? 1 : dir.size() + 1) + ".";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      Report(act::ErrnoError("open " + dir, errno));
      return;
    }
    std::vector<Rotated> archives, plain, parts;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      Rotated r;
      if (!name.starts_with(prefix) || !ParseRotated(name.substr(prefix.size()), &r)) continue;
      r.name = dir + "/" + std::string(name);
      struct stat st;
      if (::lstat(r.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      (r.part ? parts : r.gz ? archives : plain).push_back(std::move(r));
    }
    ::closedir(d);

    // This thread is the only one compressing these files, so a ".part" now is left over.
    for (const Rotated& r : parts) ::unlink(r.name.c_str());
    for (Rotated& r : plain) {
      if (act::Error err = Compress(r.name)) {
        // The file stays as it is; the next rotation of the log tries again.
        Report(err);
        continue;
      }
      r.name += ".gz";
      r.gz = true;
      archives.push_back(std::move(r));
    }
    std::sort(archives.begin(), archives.end(), [](const Rotated& a, const Rotated& b) {
      return a.stamp != b.stamp ? a.stamp < b.stamp : a.counter < b.counter;
    });
    std::size_t drop = 0;
    // Keeps at most keep - 1 archives beside the live file; a failed delete is let go.
    while (archives.size() - drop >= static_cast<std::size_t>(keep)) {
      ::unlink(archives[drop++].name.c_str());
    }
  }

  // Gzips `src` (fastest level) into src + ".gz" through a temporary ".part" file, then
  // deletes `src`. On failure `src` stays and no partial archive is left.
  act::Error Compress(const std::string& src) {
    const std::string gz = src + ".gz";
    const std::string part = gz + std::string(kPartSuffix);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return act::ErrnoError("open " + src, errno);
    act::Error err = Gzip(in, src, part);
    ::close(in);
    if (!err) {
      std::lock_guard lock(names);
      if (::rename(part.c_str(), gz.c_str()) != 0) {
        err = act::ErrnoError("rename " + part + " " + gz, errno);
      } else if (::unlink(src.c_str()) != 0) {
        return act::ErrnoError("remove " + src, errno);
      }
    }
    if (err) ::unlink(part.c_str());
    return err;
  }

  // Writes what `in` holds to a new gzip file `part`; `part` may be left behind on failure.
  static act::Error Gzip(int in, const std::string& src, const std::string& part) {
    // Opened here rather than by gzopen so that a failure carries its errno.
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return act::ErrnoError("open " + part, errno);
    gzFile z = ::gzdopen(out, "wb1");
    if (z == nullptr) {
      ::close(out);
      return act::Error("gzip " + part + ": cannot start the compressor");
    }
    constexpr unsigned kChunk = 1 << 16;
    ::gzbuffer(z, kChunk);
    std::vector<char> buf(kChunk);
    act::Error err;
    while (!err) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = act::ErrnoError("read " + src, errno);
      } else if (n == 0) {
        break;
      } else if (::gzwrite(z, buf.data(), static_cast<unsigned>(n)) == 0) {
        err = GzError(z, part);
      }
    }
    // Writes the rest of the stream and the trailer, and closes `out`.
    const int rc = ::gzclose_w(z);
    if (rc == Z_ERRNO && !err) err = act::ErrnoError("write " + part, errno);
    if (rc != Z_OK && !err) err = act::Error("gzip " + part + ": compressor failed");
    return err;
  }

  static act::Error GzError(gzFile z, const std::string& part) {
    int code = Z_OK;
    const char* text = ::gzerror(z, &code);
    if (code == Z_ERRNO) return act::ErrnoError("write " + part, errno);
    return act::Error("gzip " + part + ": " + (text != nullptr ? text : "compressor failed"));
  }
};

// ---- rotated files ----

std::shared_ptr<RotatedHandler> RotatedHandler::New(std::string_view dir, std::int64_t split,
                                                    int keep, act::Error* error, Hooks hooks) {
  std::string abs;
  if (act::Error err = detail::Absolute(dir, &abs)) {
    if (error != nullptr) *error = err;
    return nullptr;
  }
  if (error != nullptr) *error = act::Error();
  return std::make_shared<RotatedHandler>(std::move(abs), split, keep, std::move(hooks));
}

RotatedHandler::RotatedHandler(std::string dir, std::int64_t split, int keep, Hooks hooks)
    : dir_(std::move(dir)),
      split_(split > 0 ? split : kDefaultSplit),
      hooks_(std::move(hooks)),
      housekeeping_(std::make_shared<Housekeeping>()) {
  if (!hooks_.clock) hooks_.clock = [] { return std::chrono::system_clock::now(); };
  if (!hooks_.on_error) hooks_.on_error = [this](const act::Error& err) { OnErr(err, this); };
  housekeeping_->keep = keep > 0 ? keep : kDefaultKeep;
  housekeeping_->report = hooks_.on_error;
  worker_ = std::jthread([hk = housekeeping_] { hk->Run(); });
}

RotatedHandler::~RotatedHandler() {
  Close();
  std::lock_guard lock(mu_);
  // Files opened by records emitted after Close.
  for (auto& [base, file] : files_) ::close(file.fd);
}

void RotatedHandler::Close() {
  if (closing_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    for (auto& [base, file] : files_) ::close(file.fd);
    files_.clear();
  }
  {
    std::lock_guard lock(housekeeping_->mu);
    housekeeping_->closed = true;
  }
  housekeeping_->wake.notify_all();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    // Closed from the housekeeping's own error report: the thread ends by itself.
    worker_.detach();
  } else {
    worker_.join();
  }
}

void RotatedHandler::Drain() {
  std::unique_lock lock(housekeeping_->mu);
  housekeeping_->idle.wait(lock, [&] {
    return housekeeping_->closed || (housekeeping_->queue.empty() && !housekeeping_->busy);
  });
}

void RotatedHandler::Report(const act::Error& err) const { hooks_.on_error(err); }

void RotatedHandler::Emit(LogItem item) {
  std::string base(kDefaultBase);
  if (auto it = item.Attr.find(kBasename); it != item.Attr.end()) {
    const auto* text = std::get_if<std::string>(&it->second);
    std::string_view trimmed = text ? act::Trim(*text) : std::string_view();
    if (trimmed.empty() || InsideLogDir(trimmed)) {
      if (!trimmed.empty()) base = trimmed;
      item.Attr.erase(it);
    }
    // A base name that would leave the log directory is not followed; the record goes to the
    // default log and keeps the name so the attempt shows.
  }
  FormatBuffer buffer;
  std::string& text = buffer.str();
  item.AppendTo(&text);

  act::Error errs[3];
  int nerr = 0;
  {
    std::lock_guard lock(mu_);
    auto f = files_.find(base);
    if (f == files_.end()) {
      std::string path = dir_ + "/" + base;
      if (act::Error err = detail::MakeDirs(detail::Parent(path))) {
        errs[nerr++] = err;
      } else {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat st;
        if (fd < 0) {
          errs[nerr++] = act::ErrnoError("open " + path, errno);
        } else if (::fstat(fd, &st) != 0) {
          errs[nerr++] = act::ErrnoError("stat " + path, errno);
          ::close(fd);
        } else {
          f = files_.emplace(base, File{fd, std::move(path), st.st_size}).first;
        }
      }
    }
    if (f != files_.end()) {
      File& file = f->second;
      if (int code = WriteFully(file.fd, text)) {
        errs[nerr++] = act::ErrnoError("write " + file.path, code);
        struct stat st;
        if (::fstat(file.fd, &st) == 0) file.size = st.st_size;
      } else {
        file.size += static_cast<std::int64_t>(text.size());
      }
      if (file.size >= split_) {
        std::string path = std::move(file.path);
        int fd = file.fd;
        files_.erase(f);
        if (::close(fd) != 0) errs[nerr++] = act::ErrnoError("close " + path, errno);
        if (act::Error err = Rotate(path)) {
          errs[nerr++] = err;
        } else {
          housekeeping_->Push(path);
        }
      }
    }
  }
  // Reported without the lock: the fallback may close this handler.
  for (int i = 0; i < nerr; ++i) Report(errs[i]);
}

act::Error RotatedHandler::Rotate(const std::string& path) {
  const std::string stamp = detail::FileStamp(hooks_.clock());
  LastRotation& last = last_rotation_[path];
  std::uint64_t n = last.stamp == stamp ? last.counter + 1 : 0;
  const std::string stem = path + "." + stamp;
  std::lock_guard lock(housekeeping_->names);
  // Several rotations within one second get counters: log.20240315_143005.1, .2, ...
  for (const std::uint64_t end = n + 1000000; n < end; ++n) {
    std::string target = n == 0 ? stem : stem + "." + std::to_string(n);
    if (Exists(target + ".gz")) continue;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) {
        return act::ErrnoError("rename " + path + " " + target, errno);
      }
      // No RENAME_NOREPLACE on this file system: the names lock keeps our own housekeeping
      // away, which is all that creates rotated names besides us.
      if (Exists(target)) continue;
      if (::rename(path.c_str(), target.c_str()) != 0) {
        return act::ErrnoError("rename " + path + " " + target, errno);
      }
    }
    last = LastRotation{stamp, n};
    return {};
  }
  return act::Error("rename " + path + ": no free rotated name");
}

}  // namespace kesh
