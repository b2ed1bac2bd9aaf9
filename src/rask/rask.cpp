/*
 * Receives files in numbered chunks and joins them. Serve reads the arguments, applies the
 * optional check and the per-token request count, and hands an Upload to Receive, which writes the
 * chunk into the token's work folder and counts what is there. Once chunks 1 to cnt are present,
 * the request queues a job for the one merger thread and blocks until the file is joined into the
 * store. Progress is kept on the disk alone, so an upload can go on after a stop. files_mu keeps
 * joins and chunk removal apart.
 */
#include "rask/rask.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "act/act.h"
#include "act/sleep.h"
#include "act/stderr.h"
#include "act/strings.h"
#include "crypto/crypto.h"
#include "http/form.h"

namespace rask {

namespace {

using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSlack = 2048;  // room for a form's other fields
constexpr std::size_t kMultipartMemory = 8192;
constexpr std::size_t kCopyBuffer = 1 << 20;  // what a join holds in memory at once
// 600 polls of 100 ms make a request wait about 60 seconds for a joined file to appear.
constexpr int kJoinPolls = 600;
constexpr auto kJoinPoll = std::chrono::milliseconds(100);
constexpr auto kJanitorEvery = std::chrono::seconds(60);
constexpr auto kRateIdle = std::chrono::seconds(600);
// The result of a join cut short by a stop: its chunks stay for the next status request.
constexpr char kStopped[] = "upload service stopped";

// ---- files ----

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The size of the regular file at `path`, or -1 when there is none.
std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

act::Error MkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return act::Error("mkdir " + path + ": " + ec.message());
  return {};
}

// One write may take just a part of the data, so the loop moves past what was taken and goes on
// with the rest. EINTR means that a signal came before a byte was written, so the call is
// repeated.
act::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return act::ErrnoError("write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the names in folder `dir` (new files, renames) survive a power cut.
act::Error SyncDir(const std::string& dir) {
  act::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return act::ErrnoError("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return act::ErrnoError("sync " + dir, errno);
  return {};
}

// Writes `data` to `path` (created or truncated) and forces it to the disk before returning,
// so that an acknowledged chunk is never lost or short.
act::Error WriteFileSynced(const std::string& path, std::string_view data) {
  act::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return act::ErrnoError("open " + path, errno);
  if (act::Error err = WriteAll(fd.get(), data, path)) return err;
  if (::fsync(fd.get()) != 0) return act::ErrnoError("sync " + path, errno);
  // Close is checked as well, because a file system may report a late write error there.
  if (fd.Close() != 0) return act::ErrnoError("close " + path, errno);
  return {};
}

// Both names must lie in `dir`, as that is the one folder synced. rename replaces an existing file
// in one step, so a reader finds the old file or the new one, not a partial one.
act::Error RenameSynced(const std::string& from, const std::string& to, const std::string& dir) {
  if (::rename(from.c_str(), to.c_str()) != 0) return act::ErrnoError("rename " + from, errno);
  return SyncDir(dir);
}

// Reads in blocks of 1 MiB, so a large file needs no more memory than a small one. *hex is set on
// success alone.
act::Error FileMd5(const std::string& path, std::string* hex) {
  act::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return act::ErrnoError("open " + path, errno);
  crypto::Md5Stream md5;
  std::string buf(kCopyBuffer, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return act::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    md5.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  std::string digest = md5.Final();
  if (digest.empty()) return act::Error("md5 failed");
  *hex = crypto::HexEncode(digest);
  return {};
}

// Chunk 2 of 3 of a.zip is a.zip.chunk_2_of_3. Count and RemoveChunks match names of this form, so
// a change here must be made there too.
std::string ChunkName(const std::string& name, std::int64_t idx, std::int64_t cnt) {
  return act::Sprintf("%s.chunk_%d_of_%d", name, idx, cnt);
}

// Removes every file of `work` named `name` + ".chunk_" + anything, then `work` itself when
// that left it empty.
void RemoveChunks(const std::string& work, const std::string& name) {
  // The name's chunks go whatever their count, so parts left from an upload cut into other pieces
  // are removed too, as are .tmp files. The rmdir at the end fails on a folder that still holds
  // files, which keeps a token's other uploads.
  const std::string prefix = name + ".chunk_";
  if (DIR* d = ::opendir(work.c_str())) {
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) doomed.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& f : doomed) ::unlink((work + "/" + f).c_str());
  }
  ::rmdir(work.c_str());
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr) != 1) {
    act::Raise(act::Error("sha256 failed"));
  }
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

// ---- the reply ----

// An answer of the upload service: HTTP status 200 and the JSON object {data, mesg, code}.
struct Answer {
  int code = 200;
  std::string mesg;
  std::optional<ojson> data;
};

void Emit(http::ResponseWriter& w, const Answer& a) {
  ojson body = ojson::object();
  if (a.data) body["data"] = *a.data;
  body["mesg"] = a.mesg;
  body["code"] = a.code;
  std::string text;
  try {
    // Texts can hold bytes from the client that are not valid UTF-8. With `replace` they come out
    // as the replacement character, where the default handler would throw.
    text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    act::Stderr("rask:reply.Emit: %s", e.what());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(text);
}

// With 100 the data is the number of the next chunk to send, or 0 when just the whole-file MD5 is
// awaited. For 400, 404 and 413 the text is the message and there is no data. Other codes, such as
// the 504 of MergeAndWait, get an empty message and the text as data.
Answer FromResult(const Result& res) {
  switch (res.code) {
    case 100:
      return {100, "awaiting next chunk", ojson(res.text)};
    case 200:
      return {200, "file uploaded successfully", ojson("")};
    case 400:
    case 404:
    case 413:
      return {res.code, res.text, std::nullopt};
    case 500:
      return {500, "internal server error", ojson(res.text)};
    default:
      return {res.code, "", ojson(res.text)};
  }
}

// A refusal while the arguments are read, answered as it stands.
struct Refusal {
  Answer answer;
};
// Leaves ReadRequest at once, also from within IntArg; ServeHTTP catches the Refusal and sends its
// answer.
[[noreturn]] void Refuse(int code, std::string mesg, std::optional<ojson> data = std::nullopt) {
  throw Refusal{Answer{code, std::move(mesg), std::move(data)}};
}

// ---- arguments ----

// Values of the three sources; a later source replaces an earlier one for the same name.
struct Sources {
  http::Values cookies, form, query;

  // The query wins over the form and the form over the cookies. A name that is present but empty
  // still wins: with cnt= in the query and cnt=3 in the form this returns an empty text, and
  // IntArg then takes its fallback.
  std::optional<std::string> Get(std::string_view name) const {
    for (const http::Values* v : {&query, &form, &cookies}) {
      if (auto it = v->find(name); it != v->end()) return it->second;
    }
    return std::nullopt;
  }
};

// A decimal integer as a client writes it; refuses anything else with the data a client
// needs to find its mistake.
std::int64_t IntArg(const Sources& src, std::string_view key, std::int64_t fallback) {
  std::optional<std::string> val = src.Get(key);
  if (!val || val->empty()) return fallback;
  std::string_view digits = *val;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be used up: 12x parses as 12 but stops before the x and is refused. A
  // number too large for 64 bits is refused as well, with its own reason in the data.
  if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  ojson data = ojson::object();
  data["key"] = key;
  data["val"] = *val;
  data["err"] = act::Sprintf("strconv.Atoi: parsing %q: %s", *val, why);
  Refuse(400, "not a valid integer", std::move(data));
}

std::string ClientHost(const std::string& remote_addr) {
  std::string_view a = remote_addr;
  if (a.starts_with('[')) {
    std::size_t close = a.find(']');
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  std::size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon)
    return std::string(a.substr(0, colon));
  return remote_addr;
}

std::string Md5Hex(std::string_view data) { return crypto::HexEncode(crypto::Md5(data)); }

// ---- merging ----

struct MergeJob {
  std::string work;  // the uploader's work folder
  std::string name;  // file name
  std::int64_t cnt = 1;
  std::string store_dir;  // folder of the joined file
  std::string joined;     // the name the joined file takes (with ".chunk_1_of_1" to verify)
  std::promise<Result> reply;
};

}  // namespace

// The digest gives a folder name of 64 hex digits whatever the token's length and content, so no
// character of the token itself reaches a path. The mapping must stay the same, or uploads under
// way would lose sight of their earlier chunks.
std::string TokenFolder(std::string_view token) { return Sha256Hex(token); }

// Drops trailing slashes, then what stands before the last slash left: a/b.zip and a/b.zip/ both
// give b.zip. A lone slash stays as it is, and ReadRequest refuses it.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

// An empty TMPDIR counts as unset. The default queue folder lies inside the default store folder.
Settings DefaultSettings() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return Settings{.queue = base + "/rask/queue", .store = base + "/rask"};
}

struct Handler::Impl {
  Settings s;
  LogFunc log = [](const std::string& line) { act::StdOut()->Write(line + "\n"); };
  BeforeUpload before;

  // Held while chunk files are joined or removed, so that no request removes chunks that
  // a join still reads.
  std::mutex files_mu;

  std::mutex mu;
  std::condition_variable_any cv;
  // Points to jobs on the stacks of Merge calls. They stay alive because Merge blocks until its
  // reply is set.
  std::deque<MergeJob*> jobs;  // guarded by mu
  bool stopped = false;        // guarded by mu
  std::jthread merger;

  struct Rate {
    int active = 0;
    Clock::time_point last;
  };
  std::mutex rate_mu;
  std::map<std::string, Rate, std::less<>> rates;  // guarded by rate_mu
  std::jthread janitor;

  template <class... A>
  void Logf(std::string_view tmpl, A&&... args) {
    // Trailing newlines are cut because the default log function adds one itself.
    std::string line = act::Sprintf(tmpl, std::forward<A>(args)...);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    log(line);
  }

  // An isolated service keeps one store folder per token, so equal file names of two tokens do not
  // meet. Otherwise they share a folder, and a later join replaces the earlier file.
  std::string StoreDir(const std::string& token) const {
    return s.isolated ? s.store + "/" + TokenFolder(token) : s.store;
  }

  // ---- the merge task ----

  Result Merge(const std::string& work, const std::string& name, std::int64_t cnt,
               const std::string& store_dir) {
    // In verify mode the file is stored under a pending name; Receive gives it the final one once
    // the whole-file MD5 fits.
    MergeJob job{.work = work,
                 .name = name,
                 .cnt = cnt,
                 .store_dir = store_dir,
                 .joined = store_dir + "/" + name + (s.verify ? ".chunk_1_of_1" : ""),
                 .reply = {}};
    std::future<Result> done = job.reply.get_future();
    {
      std::lock_guard lock(mu);
      // Tested under the same lock as the push. A job queued before `stopped` is set is answered
      // by RunMerger's last sweep, and a later one is turned away here, so the wait on `done`
      // cannot last for ever.
      if (stopped) return {500, kStopped};
      jobs.push_back(&job);
    }
    cv.notify_all();
    return done.get();
  }

  void RunMerger(std::stop_token stop) {
    while (true) {
      MergeJob* job = nullptr;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [&] { return !jobs.empty(); });
        // A stop wins over waiting jobs: they stay in the queue and get kStopped in the sweep
        // below.
        if (stop.stop_requested()) break;
        job = jobs.front();
        jobs.pop_front();
      }
      Result res;
      try {
        res = Join(*job, stop);
      } catch (...) {
        // An exception must become a result here. Leaving the thread function it would end the
        // process, and the request behind this job would have no reply.
        res = {500, act::ToError(std::current_exception()).Text()};
      }
      job->reply.set_value(std::move(res));
    }
    std::lock_guard lock(mu);
    stopped = true;
    for (MergeJob* job : jobs) job->reply.set_value({500, kStopped});
    jobs.clear();
  }

  Result Join(const MergeJob& job, std::stop_token stop) {
    // Held for the whole join, pauses included, so a request that wants to remove chunks waits
    // until the join ends.
    std::lock_guard files(files_mu);
    // The chunks are looked up before the output is opened, so that a second job for an upload
    // already joined leaves the stored file alone.
    for (std::int64_t i = 1; i <= job.cnt; ++i) {
      if (FileSize(job.work + "/" + ChunkName(job.name, i, job.cnt)) < 0) {
        // Joined by an earlier request of a parallel pair: its chunks are gone.
        if (Exists(job.joined) || !Exists(job.work)) return {200, "0"};
        return {404, "file not found"};
      }
    }
    // New creates just the top store folder; that of an isolated token is made here, at its first
    // join.
    if (act::Error err = MkdirAll(job.store_dir)) return {500, err.Text()};
    // The same folder as the final name, so that the rename stays within one file system.
    // ReadRequest refuses names that begin with a dot, which keeps an upload from taking this one.
    const std::string out_path = job.store_dir + "/." + job.name;
    act::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return {500, act::ErrnoError("open " + out_path, errno).Text()};
    // Whatever stops the join before the rename leaves no half file behind.
    auto abandon = [&](Result r) {
      out.Reset();
      ::unlink(out_path.c_str());
      return r;
    };
    std::string buf(kCopyBuffer, '\0');
    std::int64_t total = 0;
    for (std::int64_t i = 1; i <= job.cnt; ++i) {
      const std::string in_path = job.work + "/" + ChunkName(job.name, i, job.cnt);
      act::Fd in(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in.valid()) return abandon({500, act::ErrnoError("open " + in_path, errno).Text()});
      while (true) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return abandon({500, act::ErrnoError("read " + in_path, errno).Text()});
        }
        if (n == 0) break;
        total += n;
        // Counted again from the bytes read, as Count took the sizes earlier and without files_mu.
        // A sum equal to the limit passes.
        if (total > s.limit) return abandon({413, "file too large"});
        if (act::Error err = WriteAll(out.get(), std::string_view(buf.data(), n), out_path)) {
          return abandon({500, err.Text()});
        }
        if (stop.stop_requested()) return abandon({500, kStopped});
      }
      // SleepFor returns false when the stop cuts it short.
      if (s.merge_pause.count() > 0 && !act::SleepFor(stop, s.merge_pause)) {
        return abandon({500, kStopped});
      }
    }
    if (total == 0) return abandon({400, "empty upload"});
    // The data must be on the disk before the rename gives it its final name. In the other order a
    // power cut could leave that name with content missing.
    if (::fsync(out.get()) != 0) {
      return abandon({500, act::ErrnoError("sync " + out_path, errno).Text()});
    }
    if (out.Close() != 0) return abandon({500, act::ErrnoError("close " + out_path, errno).Text()});
    if (act::Error err = RenameSynced(out_path, job.joined, job.store_dir)) {
      return abandon({500, err.Text()});
    }
    // The chunks go only now that the joined file is safely in place.
    RemoveChunks(job.work, job.name);
    return {200, "0"};
  }

  // ---- receiving ----

  // The chunks of 1..cnt present in `work`: the first number missing (0 when none is), the sum
  // of their sizes and whether there is any. One listing of the folder, so that a huge `cnt`
  // costs nothing.
  struct Census {
    std::int64_t first_missing = 0;
    std::int64_t total = 0;
    bool any = false;
  };
  // With chunks 1, 2 and 4 of 5 present, first_missing is 3 and total holds the sizes of all
  // three. A .tmp file does not end in the suffix and is passed over.
  static Census Count(const std::string& work, const std::string& name, std::int64_t cnt) {
    Census c;
    const std::string prefix = name + ".chunk_";
    const std::string suffix = act::Sprintf("_of_%d", cnt);
    std::vector<std::int64_t> present;
    if (DIR* d = ::opendir(work.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view f = e->d_name;
        if (!f.starts_with(prefix) || !f.ends_with(suffix)) continue;
        // Prefix and suffix can share an underscore: for the name x, the file x.chunk_of_3 has 12
        // characters and matches both, which need 13. Without this test the length below would
        // wrap around.
        if (f.size() < prefix.size() + suffix.size()) continue;
        std::string_view num = f.substr(prefix.size(), f.size() - prefix.size() - suffix.size());
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), i);
        // The number must be written the way ChunkName writes it, so 02 is not taken for a second
        // copy of chunk 2.
        if (ec != std::errc() || end != num.data() + num.size() || i < 1 || i > cnt ||
            std::to_string(i) != num) {
          continue;
        }
        std::int64_t size = FileSize(work + "/" + std::string(f));
        if (size < 0) continue;
        present.push_back(i);
        c.total += size;
      }
      ::closedir(d);
    }
    c.any = !present.empty();
    std::sort(present.begin(), present.end());
    std::int64_t want = 1;
    for (std::int64_t i : present) {
      if (i != want) break;
      ++want;
    }
    c.first_missing = want > cnt ? 0 : want;
    return c;
  }

  // Merges and tells the result the way the client expects it: in verify mode a joined file
  // still waits for the whole-file MD5 (100 "0").
  Result MergeAndWait(const std::string& work, const Upload& up, const std::string& store_dir) {
    Result res = Merge(work, up.name, up.cnt, store_dir);
    // A join that failed drops the upload as any failure while receiving does.
    if (res.code == 500 && res.text != kStopped) return Fail(work, up, act::Error(res.text));
    if (res.code != 200) return res;
    if (res.text != "0") return res;
    const std::string joined = store_dir + "/" + up.name + (s.verify ? ".chunk_1_of_1" : "");
    // After a join of its own the request finds the file at the first look. The wait is for the
    // case where Join saw the work folder gone but no joined file yet.
    for (int i = 0; !Exists(joined); ++i) {
      if (i == kJoinPolls) return {504, "file processing timeout"};
      std::this_thread::sleep_for(kJoinPoll);
    }
    return s.verify ? Result{100, "0"} : Result{200, "0"};
  }

  Result Receive(const Upload& up) {
    const std::string work = s.queue + "/" + TokenFolder(up.token);
    const std::string store_dir = StoreDir(up.token);
    if (act::Error err = MkdirAll(work)) return Fail(work, up, err);
    if (up.chunk_error) return Fail(work, up, up.chunk_error);

    // Progress is read from the work folder at each call, so chunks may come in any order and in
    // parallel; the request that finds the set complete starts the join.
    if (up.chunk) {
      const std::string chunk_path = work + "/" + ChunkName(up.name, up.idx, up.cnt);
      // The chunk is written under a name that Count does not match and takes its real name after
      // the checks. So a half-written or refused chunk is not counted or joined, and one sent
      // again replaces the earlier one whole.
      const std::string tmp_path = chunk_path + ".tmp";
      const std::string_view data = *up.chunk;
      if (act::Error err = WriteFileSynced(tmp_path, data)) return Fail(work, up, err);
      std::string refusal;
      const auto n = static_cast<std::int64_t>(data.size());
      // A size of 0 means that none was given, so there is nothing to compare.
      if (up.size > 0 && n != up.size) {
        refusal = "size mismatch";
      } else {
        if (!up.md5.empty()) {
          std::string actual = Md5Hex(data);
          if (actual != up.md5) {
            refusal = act::Sprintf("md5 mismatch, given: %s, actual: %s", up.md5, actual);
          }
        }
        if (s.chunk > 0 && n > s.chunk) {
          refusal = act::Sprintf("chunk size %d exceeds limit %d", n, s.chunk);
        }
      }
      if (!refusal.empty()) {
        ::unlink(tmp_path.c_str());
        return {400, refusal};
      }
      if (act::Error err = RenameSynced(tmp_path, chunk_path, work)) return Fail(work, up, err);
      Census c = Count(work, up.name, up.cnt);
      if (c.total > s.limit) return {413, "file too large"};
      // With chunks 1 and 3 of 3 here, the client is told 2.
      if (c.first_missing != 0) return {100, std::to_string(c.first_missing)};
      return MergeAndWait(work, up, store_dir);
    }

    // A status or verification request.
    Census c = Count(work, up.name, up.cnt);
    if (c.any) {
      if (c.first_missing != 0) return {100, std::to_string(c.first_missing)};
      // Every chunk is here but the file is not joined yet: the last chunk's request is still
      // on its way to the merge task, or a join was interrupted. Join it (the merge task
      // answers at once when that request gets there first) rather than drop the chunks.
      return MergeAndWait(work, up, store_dir);
    }
    // Without a chunk, an MD5 stands for the whole file, and it is looked at just for chunk 1 of
    // 1.
    const bool whole_md5 = !up.md5.empty() && up.cnt == 1 && up.idx == 1;
    const std::string joined = store_dir + "/" + up.name;
    Result res;
    // A file under its final name comes before a pending one. A wrong MD5 is reported but leaves
    // this file in place, whereas the pending file below is removed.
    if (FileSize(joined) >= 0) {
      res = {200, "0"};
      if (whole_md5) {
        std::string actual;
        if (act::Error err = FileMd5(joined, &actual)) return Fail(work, up, err);
        if (actual != up.md5) res = {400, "file md5 mismatch"};
      }
    } else if (const std::string pending = joined + ".chunk_1_of_1";
               s.verify && FileSize(pending) >= 0) {
      // Joined but not verified: the 0 says that no chunk is missing and the whole-file MD5 is
      // still awaited.
      if (!whole_md5) return {100, "0"};
      std::string actual;
      if (act::Error err = FileMd5(pending, &actual)) return Fail(work, up, err);
      if (actual != up.md5) {
        ::unlink(pending.c_str());
        return {400, "file md5 mismatch"};
      }
      if (act::Error err = RenameSynced(pending, joined, store_dir)) return Fail(work, up, err);
      res = {200, "0"};
    } else {
      return {404, "file not found"};
    }
    // The file is joined: what is left of its chunks (other counts, stray ".tmp" files) goes.
    std::lock_guard files(files_mu);
    RemoveChunks(work, up.name);
    return res;
  }

  // A failure while receiving: logged, the upload's chunks dropped, answered 500.
  Result Fail(const std::string& work, const Upload& up, const act::Error& err) {
    // Callers must not hold files_mu, which is taken below and is not recursive.
    Logf("upload of '%s' failed: %s", up.name, err.Text());
    {
      std::lock_guard files(files_mu);
      RemoveChunks(work, up.name);
    }
    return {500, err.Text()};
  }

  // ---- rate control ----

  bool CountIn(const std::string& token) {
    std::lock_guard lock(rate_mu);
    Rate& r = rates[token];
    // A refused request is not counted, so CountOut may run only after this function returned
    // true.
    if (r.active >= s.conns) return false;
    ++r.active;
    r.last = Clock::now();
    return true;
  }
  void CountOut(const std::string& token) {
    std::lock_guard lock(rate_mu);
    auto it = rates.find(token);
    // The janitor may have dropped the entry in the meantime.
    if (it == rates.end()) return;
    // An entry goes with the token's last running request, so the map does not grow with tokens
    // seen in the past.
    if (--it->second.active <= 0) rates.erase(it);
  }
  void RunJanitor(std::stop_token stop) {
    while (act::SleepFor(stop, kJanitorEvery)) {
      std::lock_guard lock(rate_mu);
      const auto now = Clock::now();
      std::erase_if(rates, [&](const auto& kv) { return now - kv.second.last > kRateIdle; });
    }
  }

  // ---- HTTP ----

  Upload ReadRequest(const http::Request& r, Sources* src, http::MultipartForm* form) {
    for (const http::Cookie& c : r.cookies) src->cookies.emplace(c.name, c.value);
    src->query = r.query;
    // up.chunk will be a view into the request body, `form` or `src`, so the caller must keep all
    // three alive for as long as it uses the Upload.
    Upload up;
    // Without a chunk limit the largest size_t switches the test off. With a limit of 1000, bodies
    // of up to 3048 bytes pass here, and Receive tests the chunk itself against 1000.
    const std::size_t read_limit =
        s.chunk > 0 ? static_cast<std::size_t>(s.chunk) + kReadSlack : std::size_t(-1);
    const bool over = r.body.size() > read_limit;
    const std::string ct = r.headers.Get("Content-Type");
    http::MediaType media;
    if (!ct.empty()) {
      if (act::Error err = http::ParseMediaType(ct, &media)) Refuse(400, err.Text());
    }
    std::string file_name;
    if (media.type == "multipart/form-data") {
      if (over) Refuse(413, "read limit exceeded");
      act::Assert(http::ParseMultipart(ct, r.body, kMultipartMemory, form));
      src->form = form->values;
      std::size_t names = 0;
      // upper_bound jumps past the files of the same field, so this counts distinct field names:
      // two parts named file count as 1, while file and other count as 2 and are refused.
      for (auto it = form->files.begin(); it != form->files.end();
           it = form->files.upper_bound(it->first)) {
        ++names;
      }
      if (names != 1) Refuse(400, "invalid multipart form (file header count not 1)");
      auto it = form->files.find("file");
      if (it == form->files.end())
        Refuse(400, "invalid multipart form (no matching file component)");
      up.chunk = std::string_view(it->second.content);
      file_name = it->second.filename;
    } else if (media.type == "application/octet-stream") {
      // The chunk is read while it is stored; one too large fails the upload there.
      if (over) {
        // Receive hands this to Fail, so the answer is 500 and the upload's chunks are dropped.
        // The other two forms are refused with 413 before the work folder is touched.
        up.chunk_error = act::Error("read limit exceeded");
      } else {
        up.chunk = std::string_view(r.body);
      }
    } else {
      // Other content types, or none, are read as a URL-encoded form. Without a file field there
      // is no chunk, which makes this a status or verification request.
      if (over) Refuse(413, "read limit exceeded");
      act::Assert(http::ParseUrlEncoded(r.body, &src->form));
      if (auto it = src->form.find("file"); it != src->form.end()) {
        up.chunk = std::string_view(it->second);
      }
    }

    std::optional<std::string> name = src->Get("name");
    if (!name || name->empty()) name = file_name;
    if (name->empty()) Refuse(400, "missing 'name'");
    up.name = BaseName(*name);
    // Names that would not stay a plain file of the work and store folders (or that could
    // pass for a join in progress) are refused.
    if (up.name.empty() || up.name.starts_with('.') || up.name.find('\0') != std::string::npos ||
        up.name.find('/') != std::string::npos) {
      Refuse(400, act::Sprintf("invalid 'name', given %q", *name));
    }
    up.cnt = IntArg(*src, "cnt", 1);
    if (up.cnt < 1) Refuse(400, act::Sprintf("'cnt' must be positive, given '%d'", up.cnt));
    up.idx = IntArg(*src, "idx", 1);
    if (up.idx < 1) Refuse(400, act::Sprintf("'idx' must be positive, given '%d'", up.idx));
    up.size = IntArg(*src, "size", 0);
    if (up.size < 0) Refuse(400, act::Sprintf("'size' must not be negative, given '%d'", up.size));
    up.md5 = act::AsciiLower(src->Get("md5").value_or(""));
    if (s.check && up.md5.empty()) Refuse(400, "missing 'md5'");
    // The token comes from the query alone, not through Get, so a `t` in the form or in a cookie
    // has no effect.
    up.token = http::FirstValue(r.query, "t");
    return up;
  }

  Answer Serve(const http::Request& r) {
    // Both are declared here, outside ReadRequest, because the chunk in `up` may point into them.
    Sources src;
    http::MultipartForm form;
    Upload up = ReadRequest(r, &src, &form);
    if (before) {
      // The check gets the token as the client sent it, possibly empty, and runs before the
      // request is counted or stored.
      if (act::Error err = before(up.token, r)) return {403, err.Text(), std::nullopt};
    }
    // The client's address and the file name stand in for a missing token. Later chunks and status
    // requests must then come from the same address with the same name to find the work folder.
    if (up.token.empty()) up.token = Md5Hex(ClientHost(r.remote_addr) + ":" + up.name);
    if (s.conns > 0) {
      if (!CountIn(up.token)) return {429, "rate control: too many requests", std::nullopt};
      // The destructor counts the request out on a return and on an exception alike; without it a
      // failed upload would use up one of the token's places.
      struct Out {
        Impl* impl;
        const std::string& token;
        ~Out() { impl->CountOut(token); }
      } out{this, up.token};
      return FromResult(Receive(up));
    }
    return FromResult(Receive(up));
  }
};

Handler::Handler() : impl_(std::make_unique<Impl>()) {}

// Both threads work on Impl by reference, so they must have ended before impl_ is destroyed.
Handler::~Handler() { Stop(); }

act::Error Handler::New(std::optional<Settings> settings, std::shared_ptr<Handler>* out) {
  std::shared_ptr<Handler> h(new Handler());
  Impl& impl = *h->impl_;
  const Settings defaults = DefaultSettings();
  impl.s = settings ? std::move(*settings) : defaults;
  // A settings section replaces the defaults as a whole; what it leaves at zero takes the
  // handler's own default (an empty queue would put work folders at the root).
  if (impl.s.queue.empty()) impl.s.queue = defaults.queue;
  if (impl.s.store.empty()) impl.s.store = defaults.store;
  if (impl.s.limit <= 0) impl.s.limit = defaults.limit;
  // The folders are made before the threads start, so a failure here leaves no thread running and
  // *out untouched.
  if (act::Error err = MkdirAll(impl.s.queue)) return err;
  if (act::Error err = MkdirAll(impl.s.store)) return err;
  impl.merger = std::jthread([&impl](std::stop_token stop) { impl.RunMerger(stop); });
  if (impl.s.conns > 0) {
    impl.janitor = std::jthread([&impl](std::stop_token stop) { impl.RunJanitor(stop); });
  }
  *out = std::move(h);
  return {};
}

// Neither this nor SetBeforeUpload takes a lock, so both must be called before requests are
// served.
void Handler::SetLog(LogFunc log) { impl_->log = std::move(log); }
void Handler::SetBeforeUpload(BeforeUpload check) { impl_->before = std::move(check); }
const Settings& Handler::settings() const { return impl_->s; }

// The way in without HTTP. ReadRequest's tests and the request count do not run here, so the
// caller must give a plain file name and an idx and cnt of at least 1.
Result Handler::Recv(const Upload& up) {
  try {
    return impl_->Receive(up);
  } catch (...) {
    return impl_->Fail(impl_->s.queue + "/" + TokenFolder(up.token), up,
                       act::ToError(std::current_exception()));
  }
}

// Can be called again, since a joined thread is no longer joinable. request_stop wakes the
// merger's wait and the janitor's sleep. Afterwards a chunk can still be stored, but a join is
// answered with kStopped.
void Handler::Stop() {
  if (impl_->merger.joinable()) {
    impl_->merger.request_stop();
    impl_->merger.join();
  }
  if (impl_->janitor.joinable()) {
    impl_->janitor.request_stop();
    impl_->janitor.join();
  }
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const Settings& s = impl_->s;
  // A request with `spec` in its query gets the settings that matter to a client, such as the
  // chunk size; no upload arguments are read.
  if (r.query.contains("spec")) {
    nlohmann::json spec = {{"check", s.check},
                           {"chunk", s.chunk},
                           {"conns", s.conns},
                           {"limit", s.limit},
                           {"verify", s.verify}};
    std::string text;
    try {
      text = spec.dump() + "\n";
    } catch (const std::exception& e) {
      act::Stderr("rask:spec.Encode: %s", e.what());
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(text);
    return;
  }
  if (s.cors) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers",
                   "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
  }
  Answer a;
  try {
    a = impl_->Serve(r);
  } catch (const Refusal& refusal) {
    a = refusal.answer;
  } catch (...) {
    // Whatever is not a Refusal counts as a failure: code 500, with the error text as the message
    // and the stack lines, one per row, as the data.
    std::exception_ptr e = std::current_exception();
    std::string stack;
    for (const std::string& line : act::StackLinesOf(e)) {
      if (!stack.empty()) stack += "\n";
      stack += line;
    }
    a = {500, act::ToError(e).Text(), ojson(stack)};
  }
  Emit(w, a);
}

}  // namespace rask
