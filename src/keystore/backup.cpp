/*
 * Writes periodic archives of the key store, checks them and restores from them. Backup takes one
 * copy of the database and puts it into a tar as "boltdb", followed by JSON listings made from
 * that same copy. VerifyArchive extracts the copy again and compares the listings with it record
 * for record. RestoreArchive verifies first, then swaps an extracted copy into place while it
 * holds locks on the old and the new file. RunBackups repeats the cycle until told to stop and
 * leaves its duration and failure count in two atomics for LastBackupCycles.
 */
#include "keystore/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "act/act.h"
#include "act/sleep.h"
#include "act/strings.h"
#include "crypto/crypto.h"
#include "ident/user.h"
#include "kesh/kesh.h"
#include "keystore/keys.h"
#include "keystore/secret.h"
#include "store/store.h"
#include "zel/json.h"
#include "zel/record.h"

namespace keystore {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Removes a file when the scope ends, whatever happened.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  // The result of unlink is ignored, so the guard can be set up before the file exists and does no
  // harm after the file has been renamed away.
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An open file descriptor, closed when the scope ends unless Close did it.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // fd_ becomes -1 before the close, so the destructor does not close the number again even when
  // close fails. Call it once: a second call would close -1 and report an error.
  act::Error Close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return act::ErrnoError("close", errno);
    return {};
  }

 private:
  int fd_;
};

// Local time to the second, such as 20240305_140709. Names with the same prefix then sort by age
// while local time moves forward, which Thin relies on.
std::string Stamp(Clock::time_point t) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  return text;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive keeps the message inside the archive object, so this must run before the object is
// freed. The text may be null, for which a fixed text stands in.
act::Error ArchiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return act::Error(act::Sprintf("%s: %s", what, text ? text : "unknown archive error"));
}

// A tar archive written entry by entry. Headers carry only name, size, type and mode 0600,
// so archives of equal content are equal byte for byte.
class TarWriter {
 public:
  // The restricted pax format adds extended headers only where a plain tar header cannot hold a
  // value, such as a very large size. The descriptor stays the caller's: freeing the archive does
  // not close it.
  act::Error Open(int fd) {
    a_.reset(archive_write_new());
    if (!a_) return act::Error("archive_write_new failed");
    if (archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK ||
        archive_write_open_fd(a_.get(), fd) != ARCHIVE_OK) {
      return ArchiveError(a_.get(), "open archive");
    }
    return {};
  }

  // Starts an entry. size must be the exact number of bytes passed to Data afterwards, because the
  // tar header is written before the content.
  act::Error Header(const std::string& name, std::int64_t size) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_size(e.get(), size);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_mtime(e.get(), 0, 0);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) {
      return ArchiveError(a_.get(), "write header of " + name);
    }
    return {};
  }

  // One call may take fewer bytes than offered, so the rest is offered again. Once the size
  // declared in the header is used up libarchive takes 0 bytes, and that counts as an error so
  // that surplus data is not dropped silently.
  act::Error Data(std::string_view bytes) {
    while (!bytes.empty()) {
      la_ssize_t n = archive_write_data(a_.get(), bytes.data(), bytes.size());
      if (n <= 0) return ArchiveError(a_.get(), "write archive");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  act::Error File(const std::string& name, const std::string& bytes) {
    if (act::Error err = Header(name, static_cast<std::int64_t>(bytes.size()))) return err;
    return Data(bytes);
  }

  // Writes the end marker and flushes the last block.
  act::Error Close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return ArchiveError(a_.get(), "close archive");
    return {};
  }

 private:
  std::unique_ptr<archive, ArchiveDeleter> a_;
};

// The size found by fstat goes into the header, and exactly that many bytes follow. A file that
// grows meanwhile is cut at that size; one that shrinks is an error, since the entry would be
// incomplete.
act::Error CopyFileInto(TarWriter& tar, const std::string& name, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return act::ErrnoError("open " + path, errno);
  struct stat st {};
  act::Error err;
  if (::fstat(fd, &st) != 0) {
    err = act::ErrnoError("stat " + path, errno);
  } else {
    err = tar.Header(name, st.st_size);
  }
  std::vector<char> buf(1 << 20);
  // After a failed fstat or Header err is already set, so the loop does not run and control still
  // reaches the close below.
  for (std::int64_t left = st.st_size; !err && left > 0;) {
    // The read is capped at what is left: for a file of 2.5 MiB full reads take 1 MiB, 1 MiB and
    // 0.5 MiB, and nothing past the declared size is asked for.
    ssize_t n = ::read(fd, buf.data(), std::min<std::size_t>(buf.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? act::ErrnoError("read " + path, errno) : act::Error(path + ": file shrank");
      break;
    }
    err = tar.Data(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    left -= n;
  }
  ::close(fd);
  return err;
}

std::string JsonEntry(const nlohmann::json& list) { return zel::MarshalJson(list, 4) + "\n"; }

act::Error ParseRecord(std::string_view bucket, std::string_view key, std::string_view value,
                       nlohmann::json* out) {
  *out = nlohmann::json::parse(value, nullptr, false);
  // With exceptions turned off, malformed JSON parses to a discarded value, which is no object
  // either. One test thus covers broken text as well as lists and plain values, and callers may
  // index the result by field name.
  if (!out->is_object()) {
    return act::Error(act::Sprintf("record %q of bucket %q does not decode", key, bucket));
  }
  return {};
}

// The JSON entries of the copy `db`, from one read transaction.
act::Error WriteRecords(TarWriter& tar, store::DB& db) {
  return db.View([&](store::Tx& tx) -> act::Error {
    // A missing bucket writes no master_keys.json, while an empty one writes an empty list.
    // ArchiveCheck::Finish relies on this difference.
    if (std::optional<store::Bucket> keys = tx.GetBucket(kKeysBucket)) {
      nlohmann::json list = nlohmann::json::array();
      act::Error err = keys->ForEach([&](std::string_view id, std::string_view value) {
        nlohmann::json j;
        if (act::Error err = ParseRecord(kKeysBucket, id, value, &j)) return err;
        std::uint64_t number = 0;
        // The key is a big-endian number: the bytes 01 02 give 1 * 256 + 2 = 258. The unsigned
        // char matters, as a signed byte of 80 hex or more would fill the upper bits with ones.
        for (unsigned char c : id) number = number << 8 | c;
        j["id"] = number;
        list.push_back(std::move(j));
        return act::Error();
      });
      if (err) return err;
      if (act::Error err = tar.File("master_keys.json", JsonEntry(list))) return err;
    }
    std::optional<store::Bucket> stock = tx.GetBucket(kStockBucket);
    if (!stock) return {};
    nlohmann::json list = nlohmann::json::array();
    int file = 0;
    // Writes the collected records as the next numbered file and starts a new list. An empty list
    // writes nothing, so a stock that fills its last file exactly gets no empty file after it.
    // With 10000 records per file, 25000 CPUs give files 0001 and 0002 in full and 0003 with 5000.
    auto flush = [&]() -> act::Error {
      if (list.empty()) return {};
      act::Error err = tar.File(act::Sprintf("cpu_keys_%04d.json", ++file), JsonEntry(list));
      list = nlohmann::json::array();
      return err;
    };
    store::Cursor c = stock->NewCursor();
    // Records go out in cursor order, and CpuFile later walks the copy in that same order. Only
    // one file's worth of records is held in memory at a time.
    for (bool ok = c.First(); ok; ok = c.Next()) {
      nlohmann::json j;
      if (act::Error err = ParseRecord(kStockBucket, c.Key(), c.Value(), &j)) return err;
      list.push_back(std::move(j));
      if (list.size() == kCpuRecordsPerFile) {
        if (act::Error err = flush()) return err;
      }
    }
    return flush();
  });
}

// The MD5 digest of a file's content, or nullopt when it cannot be read.
std::optional<std::string> FileDigest(const fs::path& path) {
  // Reads the file in pieces of up to 1 MiB, so the size of an archive does not matter for memory.
  // Thin keeps a file for which this gives nullopt.
  act::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  crypto::Md5Stream md5;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (!md5.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return std::nullopt;
  }
  std::string digest = md5.Final();
  // An empty digest counts as a failure; otherwise two files that could not be hashed would look
  // equal and Thin would remove one of them.
  if (digest.empty()) return std::nullopt;
  return digest;
}

// Of the "*.tar" files with equal content only the last in name order stays. Only files that
// share their size with another one are read.
void Thin(const std::string& folder) {
  std::error_code ec;
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  std::map<std::uintmax_t, int> sizes;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // Work files end in .db, .part or .check, so the archive being written does not take part.
    // Other .tar files in the folder do, whatever database they are named after.
    if (name.size() < 4 || !name.ends_with(".tar")) continue;
    std::uintmax_t size = e.file_size(ec);
    if (ec) continue;
    files.emplace_back(name, size);
    ++sizes[size];
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, std::string> newest;  // digest -> name
  for (const auto& [name, size] : files) {
    // Equal content needs equal size, so a file with a size of its own cannot have a duplicate and
    // is not read.
    if (sizes[size] < 2) continue;
    std::optional<std::string> digest = FileDigest(fs::path(folder) / name);
    if (!digest) continue;
    // Names come in ascending order, so the one in the map is the older duplicate. With A, B and
    // C, where A and C are equal, A enters the map, B gets its own place, and C removes A and
    // takes over its entry.
    auto [it, fresh] = newest.try_emplace(*digest, name);
    if (!fresh) {
      fs::remove(fs::path(folder) / it->second, ec);  // a failure leaves the duplicate
      it->second = name;
    }
  }
}

// Whether `name` is a working file of a cycle: "." + archive name + ".db" (the hot copy, and
// the store's temporary file while it is written), ".part" or ".check".
bool IsWorkFile(std::string_view name) {
  // The leading dot keeps finished archives out: ".keys.db.20240305_140709.tar.part" matches,
  // "keys.db.20240305_140709.tar" does not. The ".tar" in each pattern spares other hidden files,
  // such as ".keys.db".
  return name.starts_with(".") &&
         (name.ends_with(".tar.db") || name.ends_with(".tar.part") ||
          name.ends_with(".tar.check") || name.find(".tar.db.tmp-") != std::string_view::npos);
}

// Removes what a killed cycle left behind.
void RemoveLeftovers(const std::string& folder) {
  // The names of a running cycle match as well, so Backup calls this before it creates its own
  // work files. A file that cannot be removed is left for a later cycle.
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (IsWorkFile(e.path().filename().string())) fs::remove(e.path(), ec);
  }
}

// An existing folder is accepted and has its mode set again on each call. The mode applies to the
// last folder of the path only, not to parents created on the way.
act::Error MakeFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return act::Error(act::Sprintf("create backup folder %s: %s", folder, ec.message()));
  // Archives hold the whole database: nobody but the service reads the folder.
  if (::chmod(folder.c_str(), 0700) != 0) return act::ErrnoError("chmod " + folder, errno);
  return {};
}

// Hands the current entry's data to `fn` in pieces.
act::Error ReadEntry(archive* a, const std::function<act::Error(std::string_view)>& fn) {
  // The buffer is reused, so a piece is valid only during the call to fn, which must copy what it
  // wants to keep. An error from fn ends the reading, and an empty entry does not call fn at all.
  std::vector<char> buf(1 << 20);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return ArchiveError(a, "read archive");
    if (n == 0) return {};
    if (act::Error err = fn(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return err;
  }
}

// Reads a key as a big-endian number: the bytes 03 E8 give 3 * 256 + 232 = 1000. WriteRecords
// derives its "id" in the same way, and both must agree for an archive to pass the check.
std::uint64_t KeyNumber(std::string_view id) {
  std::uint64_t number = 0;
  for (unsigned char c : id) number = number << 8 | c;
  return number;
}

// The first key, in byte order, whose value differs between two records; "" when they agree.
std::string FirstDifference(const nlohmann::json& a, const nlohmann::json& b) {
  // The set joins the field names of both records, so a field that only one of them has counts as
  // a difference too. {"a":1,"c":2} against {"a":1,"b":5,"c":3} gives "b". Both arguments must be
  // JSON objects, since it.key() throws on other values.
  std::set<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
  for (const std::string& k : keys) {
    auto x = a.find(k);
    auto y = b.find(k);
    if (x == a.end() || y == b.end() || *x != *y) return k;
  }
  return "";
}

// The JSON entries of an archive held against its database copy, record for record, in the
// order they come.
class ArchiveCheck {
 public:
  // Call Open first, then Entry for each JSON entry in archive order, then Finish. The database is
  // held by reference and must outlive the check.
  explicit ArchiveCheck(store::DB& copy) : copy_(copy) {}

  act::Error Open(ArchiveCounts* counts) {
    return copy_.View([&](store::Tx& tx) -> act::Error {
      // keys_ and stock_ stay unset when the bucket is missing, which is not the same as a bucket
      // with 0 records.
      if (auto b = tx.GetBucket(kKeysBucket)) keys_ = b->Count();
      if (auto b = tx.GetBucket(kStockBucket)) stock_ = b->Count();
      counts->master_keys = keys_.value_or(0);
      counts->cpus = stock_.value_or(0);
      // Bindings and users are counted for the caller only; no JSON entry lists them, so there is
      // nothing to compare.
      if (auto b = tx.GetBucket(kRelBucket)) counts->bindings = b->Count();
      if (auto b = tx.GetBucket(ident::kUsersBucket)) counts->users = b->Count();
      return {};
    });
  }

  act::Error Entry(const std::string& name, const std::string& text) {
    // Text that does not parse gives a discarded value, which the is_array tests below turn into
    // an error.
    nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (name == "master_keys.json") {
      if (keys_listed_) return act::Error("master_keys.json appears twice");
      if (!list.is_array()) return act::Error(name + " is not a JSON list");
      return MasterKeys(list);
    }
    // Files must come in sequence without gaps: after two of them only cpu_keys_0003.json is
    // accepted. Repeated, skipped and unknown names all end here.
    if (name != act::Sprintf("cpu_keys_%04d.json", files_ + 1)) {
      return act::Error(act::Sprintf("unexpected entry %q", name));
    }
    if (!list.is_array()) return act::Error(name + " is not a JSON list");
    // Only the last file may be short, because WriteRecords starts a new one when the current one
    // is full. A file after a short one means that records were lost or the archive was put
    // together differently.
    if (short_file_) return act::Error(name + " follows a file of fewer than 10000 records");
    if (list.empty() || list.size() > kCpuRecordsPerFile) {
      return act::Error(act::Sprintf("%s holds %d records", name, list.size()));
    }
    short_file_ = list.size() < kCpuRecordsPerFile;
    ++files_;
    return CpuFile(name, list);
  }

  // Finds what Entry cannot see, namely entries that did not come. If the copy holds 20005 CPUs
  // and the third file is absent, two full files pass Entry, and here 20000 does not match 20005.
  act::Error Finish() const {
    if (keys_ && !keys_listed_) {
      return act::Error(
          act::Sprintf("master_keys.json lists no records, the copy holds %d", *keys_));
    }
    if (stock_.value_or(0) != listed_cpus_) {
      return act::Error(act::Sprintf("cpu_keys files list %d records, the copy holds %d",
                                     listed_cpus_, stock_.value_or(0)));
    }
    return {};
  }

 private:
  // Walks the list and the bucket side by side. Position i of the list must be the i-th key of the
  // bucket, so a changed order fails as well as a changed value.
  act::Error MasterKeys(const nlohmann::json& list) {
    keys_listed_ = true;
    if (!keys_) {
      return act::Error(
          act::Sprintf("master_keys.json lists %d records, the copy has no keys", list.size()));
    }
    const auto count_error = [&] {
      return act::Error(act::Sprintf("master_keys.json lists %d records, the copy holds %d",
                                     list.size(), *keys_));
    };
    return copy_.View([&](store::Tx& tx) -> act::Error {
      // The bucket exists here: keys_ was set from it in Open, and the copy is opened read-only.
      store::Cursor c = tx.GetBucket(kKeysBucket)->NewCursor();
      std::size_t i = 0;
      for (bool ok = c.First(); ok; ok = c.Next(), ++i) {
        nlohmann::json stored;
        if (act::Error err = ParseRecord(kKeysBucket, c.Key(), c.Value(), &stored)) return err;
        const std::uint64_t number = KeyNumber(c.Key());
        // The stored value gets its id from the key, as WriteRecords does it; without this each
        // record would differ in "id".
        stored["id"] = number;
        if (i >= list.size()) return count_error();
        const nlohmann::json& listed = list[i];
        // is_object comes first because value() throws on other types. A missing "id" reads as
        // null, which does not equal a number.
        if (!listed.is_object() || listed.value("id", nlohmann::json()) != stored["id"]) {
          return act::Error(
              act::Sprintf("master_keys.json entry %d is %s, the copy has master key %d there",
                           i + 1, Shown(listed, "id"), number));
        }
        if (std::string field = FirstDifference(listed, stored); !field.empty()) {
          return act::Error(act::Sprintf(
              "master_keys.json: master key %d differs from the copy in %q", number, field));
        }
      }
      // The loop has counted the keys of the copy into i, so this catches a list that is too long:
      // with 3 keys and 4 entries i ends at 3. A list that is too short is caught inside the loop.
      if (i != list.size()) return count_error();
      return {};
    });
  }

  // Compares one file with the stretch of the stock that follows the last CPU of the file before
  // it. CPUs left over in the copy are no error here, as later files may list them; Finish
  // compares the totals.
  act::Error CpuFile(const std::string& name, const nlohmann::json& list) {
    return copy_.View([&](store::Tx& tx) -> act::Error {
      std::optional<store::Bucket> stock = tx.GetBucket(kStockBucket);
      std::optional<store::Cursor> c;
      bool ok = false;
      if (stock) {
        c.emplace(stock->NewCursor());
        // Each file runs in a read transaction of its own, so the place is found again by key. If
        // the last file ended at B, Seek stops on B and the next line steps on to the CPU after
        // it.
        ok = last_cpu_.empty() ? c->First() : c->Seek(last_cpu_);
        if (ok && !last_cpu_.empty() && c->Key() == last_cpu_) ok = c->Next();
      }
      // ok guards the cursor: without a stock bucket c is empty and ok is false, so the first
      // entry returns an error before c is used.
      for (std::size_t i = 0; i < list.size(); ++i, ok = ok && c->Next()) {
        const nlohmann::json& listed = list[i];
        if (!ok) {
          return act::Error(act::Sprintf("%s entry %d is %s, past the last CPU of the copy", name,
                                         i + 1, Shown(listed, "ident")));
        }
        const std::string ident(c->Key());
        if (!listed.is_object() || listed.value("ident", nlohmann::json()) != ident) {
          return act::Error(act::Sprintf("%s entry %d is %s, the copy has CPU %q there", name,
                                         i + 1, Shown(listed, "ident"), ident));
        }
        nlohmann::json stored;
        if (act::Error err = ParseRecord(kStockBucket, c->Key(), c->Value(), &stored)) return err;
        if (std::string field = FirstDifference(listed, stored); !field.empty()) {
          return act::Error(
              act::Sprintf("%s: CPU %q differs from the copy in %q", name, ident, field));
        }
        last_cpu_ = ident;
        ++listed_cpus_;
      }
      return {};
    });
  }

  // How an entry names itself: "CPU \"X\"", "master key 3", or what it is instead.
  static std::string Shown(const nlohmann::json& listed, const char* key) {
    if (!listed.is_object()) return "not a JSON object";
    auto it = listed.find(key);
    if (it == listed.end()) return act::Sprintf("a record without %q", key);
    if (std::string_view(key) == "id") return "master key " + it->dump();
    return "CPU " + it->dump();
  }

  store::DB& copy_;
  std::optional<std::uint64_t> keys_, stock_;  // record counts of the copy's buckets
  bool keys_listed_ = false;
  std::uint64_t listed_cpus_ = 0;
  int files_ = 0;
  bool short_file_ = false;
  std::string last_cpu_;  // the last CPU compared
};

// Copies the data of the current entry to `fd`.
act::Error ExtractTo(archive* a, int fd, const std::string& path) {
  // path serves the error messages only; the data goes to fd, which stays open for the caller.
  return ReadEntry(a, [&](std::string_view piece) -> act::Error {
    // write may accept only part of a piece, so the remainder is written again until nothing is
    // left.
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return act::ErrnoError("write " + path, errno);
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  });
}

// Opens `path` as a tar archive for reading.
act::Error OpenArchive(const std::string& path, std::unique_ptr<archive, ReaderDeleter>* out) {
  out->reset(archive_read_new());
  if (!*out) return act::Error("archive_read_new failed");
  // Only the tar format is enabled and no compression filter, which matches what TarWriter
  // produces. A compressed tar is not recognised.
  archive_read_support_format_tar(out->get());
  if (archive_read_open_filename(out->get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return ArchiveError(out->get(), "open " + path);
  }
  return {};
}

// Writes the "boltdb" entry of the archive at `path` to `fd`.
act::Error ExtractCopy(const std::string& path, int fd, const std::string& dest) {
  std::unique_ptr<archive, ReaderDeleter> a;
  if (act::Error err = OpenArchive(path, &a)) return err;
  archive_entry* e = nullptr;
  int rc;
  // Stops at the first "boltdb" entry. RestoreArchive has already run VerifyArchive, which refuses
  // an archive with two of them. Moving to the next header skips the data of entries passed over.
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    if (std::string_view(archive_entry_pathname(e)) == "boltdb")
      return ExtractTo(a.get(), fd, dest);
  }
  // The loop also ends on a read error, so a damaged archive is told apart from one that simply
  // has no such entry.
  if (rc != ARCHIVE_EOF) return ArchiveError(a.get(), "read " + path);
  return act::Error("no boltdb entry");
}

// Takes the exclusive lock a service holds on its database file, waiting up to a second.
act::Error LockDatabase(int fd, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // A blocking flock could wait forever, so the lock is tried without waiting about every 50 ms
  // until the deadline. The lock belongs to the open descriptor and lasts until that is closed,
  // also when the file is renamed.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return act::ErrnoError("flock " + path, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return act::Error(act::Sprintf(
          "database file %s is locked by a running service: stop it before restoring", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Refuses when the secret at `secret_file` does not open every master key of `copy`.
act::Error CheckSealedKeys(store::DB& copy, const std::string& secret_file) {
  // The sealed bytes are collected first and opened after the read transaction has ended.
  std::vector<std::pair<std::uint64_t, std::string>> sealed;
  act::Error err = copy.View([&](store::Tx& tx) -> act::Error {
    std::optional<store::Bucket> keys = tx.GetBucket(kKeysBucket);
    if (!keys) return {};
    return keys->ForEach([&](std::string_view id, std::string_view value) -> act::Error {
      nlohmann::json j;
      if (act::Error err = ParseRecord(kKeysBucket, id, value, &j)) return err;
      MasterKey key;
      zel::ReadField(j, "data", key.Data);
      sealed.emplace_back(KeyNumber(id), std::move(key.Data));
      return {};
    });
  });
  // A copy without master keys needs no secret, so the restore goes on even if the secret file is
  // missing.
  if (err || sealed.empty()) return err;
  struct stat st {};
  if (::stat(secret_file.c_str(), &st) != 0) {
    if (errno != ENOENT) return act::ErrnoError("stat " + secret_file, errno);
    return act::Error(act::Sprintf(
        "installation secret %s is missing: the archive's master keys open only with the "
        "secret they were sealed with",
        secret_file));
  }
  std::string secret;
  if (act::Error err = LoadSecret(secret_file, &secret)) return err;
  const std::string seal_key = MasterKeySealKey(secret);
  crypto::Wipe(secret);
  // Opening a key is the whole test and the plain bytes are not used. They are wiped before the
  // error is looked at, so both outcomes clear them. The first key that does not open ends the
  // check.
  for (const auto& [number, data] : sealed) {
    std::string plain;
    act::Error err = OpenKeyData(seal_key, data, &plain);
    crypto::Wipe(plain);
    if (err) {
      return act::Error(act::Sprintf(
          "installation secret %s does not open master key %d of the archive: put back the "
          "secret the backup was made with",
          secret_file, number));
    }
  }
  return {};
}

}  // namespace

// The folder sits beside the configuration file: "/etc/app/app.json" gives "/etc/app/backup". A
// bare file name has no parent path and gives "backup", relative to the working directory.
std::string BackupFolder(const std::string& config_source) {
  return (fs::path(config_source).parent_path() / "backup").string();
}

act::Error Backup(store::DB& db, const std::string& folder, Clock::time_point now,
                  std::string* archive) {
  if (act::Error err = MakeFolder(folder)) return err;
  RemoveLeftovers(folder);
  // A database /data/keys.db gives a name like keys.db.20240305_140709.tar. Two backups within one
  // second would share it, and the later rename would replace the earlier archive.
  const std::string name =
      act::Sprintf("%s.%s.tar", fs::path(db.Path()).filename().string(), Stamp(now));
  const std::string path = (fs::path(folder) / name).string();
  // The copy is the one state both the "boltdb" entry and the JSON entries come from.
  TempFile copy((fs::path(folder) / ("." + name + ".db")).string());
  if (act::Error err = db.CopyToFile(copy.path())) return err;
  std::unique_ptr<store::DB> snapshot;
  if (act::Error err = store::DB::Open(copy.path(), store::Options{.read_only = true}, &snapshot)) {
    return err;
  }

  // The archive grows under a hidden name in the target folder, so the rename at the end stays
  // within one file system and no half-written archive appears under a final name.
  TempFile part((fs::path(folder) / ("." + name + ".part")).string());
  // Declared before the writer: an archive freed unfinished still writes its end to the file.
  File out(::open(part.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd() < 0) return act::ErrnoError("create " + part.path(), errno);
  TarWriter tar;
  act::Error err = tar.Open(out.fd());
  // Each step runs only if those before it succeeded. The end marker must be written before the
  // fsync, otherwise the synced file would lack it.
  if (!err) err = CopyFileInto(tar, "boltdb", copy.path());
  if (!err) err = WriteRecords(tar, *snapshot);
  if (!err) err = tar.Close();
  if (!err && ::fsync(out.fd()) != 0) err = act::ErrnoError("fsync " + part.path(), errno);
  if (err) return err;
  if (act::Error err = out.Close()) return act::Error("close " + part.path(), err);
  snapshot.reset();

  // The new archive joins the comparison from the next cycle on, so an unchanged database
  // keeps the last two archives.
  Thin(folder);
  if (::rename(part.path().c_str(), path.c_str()) != 0) {
    return act::ErrnoError("rename " + part.path(), errno);
  }
  *archive = path;
  // The check reads the finished file back from its final place. When it fails the archive stays
  // there and *archive already names it, but the caller gets the error.
  if (act::Error err = VerifyArchive(path)) {
    return act::Error("backup check of " + path + " failed", err);
  }
  return {};
}

// Goes through the archive once. counts may be null and is written only after all checks have
// passed.
act::Error VerifyArchive(const std::string& path, ArchiveCounts* counts) {
  std::unique_ptr<archive, ReaderDeleter> a;
  if (act::Error err = OpenArchive(path, &a)) return err;
  const fs::path file(path);
  std::optional<TempFile> copy;  // outlives the database opened on it
  std::unique_ptr<store::DB> db;
  // Declared after db, and db after copy, so they are destroyed in the reverse order: first the
  // check, then the database it refers to, then the file beneath.
  std::optional<ArchiveCheck> check;
  ArchiveCounts found;
  // JSON entries met before the copy wait for it.
  std::vector<std::pair<std::string, std::string>> waiting;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(e);
    if (name == "boltdb") {
      if (db) return act::Error("boltdb appears twice");
      // Beside the archive, where the next cycle removes what a killed check left; for an
      // archive in a folder this process cannot write, in the temporary folder.
      copy.emplace((file.parent_path() / ("." + file.filename().string() + ".check")).string());
      act::Fd fd(::open(copy->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // Only a lack of write permission or a read-only file system leads to the temporary folder.
      // Other failures, such as a full disk, are reported.
      if (!fd.valid() && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        std::string temp = (fs::temp_directory_path() / "tazrin-check-XXXXXX").string();
        // mkstemp replaces the X characters in temp itself, so the guard takes the path only after
        // the call.
        fd = act::Fd(::mkstemp(temp.data()));
        if (fd.valid()) copy.emplace(temp);
      }
      if (!fd.valid()) return act::ErrnoError("create " + copy->path(), errno);
      if (act::Error err = ExtractTo(a.get(), fd.get(), copy->path())) return err;
      fd = act::Fd();
      if (act::Error err = store::DB::Open(copy->path(), store::Options{.read_only = true}, &db)) {
        return act::Error("boltdb does not open", err);
      }
      check.emplace(*db);
      if (act::Error err = check->Open(&found)) return act::Error("boltdb does not read", err);
      // The entries that waited are checked in the order in which they were read, since
      // ArchiveCheck expects the CPU files in sequence.
      for (const auto& [n, text] : waiting) {
        if (act::Error err = check->Entry(n, text)) return err;
      }
      waiting.clear();
      continue;
    }
    std::string data;
    act::Error err = ReadEntry(a.get(), [&](std::string_view piece) -> act::Error {
      data.append(piece);
      return {};
    });
    if (err) return err;
    if (check) {
      if (act::Error err = check->Entry(name, data)) return err;
    } else {
      // Nothing can be compared before the copy is there, so name and text are kept in memory.
      // Backup writes the copy first, so its own archives do not come this way.
      waiting.emplace_back(name, std::move(data));
    }
  }
  if (rc != ARCHIVE_EOF) return ArchiveError(a.get(), "read " + path);
  if (!check) return act::Error("no boltdb entry");
  if (act::Error err = check->Finish()) return err;
  if (counts) *counts = found;
  return {};
}

// Verifies the archive, locks the current database, extracts and checks the copy, locks that too,
// and only then renames. Until the first rename a failure leaves the current database in place,
// and *out is written only on success.
act::Error RestoreArchive(const std::string& archive, const std::string& database,
                          const std::string& secret_file, Clock::time_point now,
                          RestoreResult* out) {
  RestoreResult result;
  if (act::Error err = VerifyArchive(archive, &result.counts)) {
    return act::Error("archive " + archive + " does not verify", err);
  }
  // While this process holds the lock no service can open the old file.
  act::Fd current(::open(database.c_str(), O_RDWR | O_CLOEXEC));
  // A missing database is fine, as on a new installation: there is then nothing to lock or keep,
  // and result.kept is not set.
  if (!current.valid() && errno != ENOENT) return act::ErrnoError("open " + database, errno);
  if (current.valid()) {
    if (act::Error err = LockDatabase(current.get(), database)) return err;
  }

  // The copy is made beside the database, so that one rename puts it in place.
  const fs::path target(database);
  std::string fresh =
      (target.parent_path() / ("." + target.filename().string() + ".restore-XXXXXX")).string();
  // mkstemp writes the real name into fresh, which is why the guard is created after it.
  act::Fd fd(::mkstemp(fresh.data()));  // mode 0600
  if (!fd.valid()) return act::ErrnoError("create " + fresh, errno);
  TempFile cleanup(fresh);  // nothing is left there once the file has moved
  if (act::Error err = ExtractCopy(archive, fd.get(), fresh)) return err;
  // The content must be on disk before the renames, or a crash could leave the database name on a
  // file with missing data.
  if (::fsync(fd.get()) != 0) return act::ErrnoError("fsync " + fresh, errno);
  {
    // The block ends the life of this handle, so the copy is closed again before its file is
    // locked below.
    std::unique_ptr<store::DB> copy;
    if (act::Error err = store::DB::Open(fresh, store::Options{.read_only = true}, &copy)) {
      return act::Error("boltdb does not open", err);
    }
    if (act::Error err = CheckSealedKeys(*copy, secret_file)) return err;
  }
  // A service started from here on waits for this lock and then finds the restored file.
  if (act::Error err = LockDatabase(fd.get(), fresh)) return err;

  if (current.valid()) {
    // The old database is kept beside the new one, for example as keys.db.20240305_140709. With
    // RENAME_NOREPLACE the call fails if that name is taken, so a file kept earlier is not
    // overwritten.
    result.kept = database + "." + Stamp(now);
    if (::renameat2(AT_FDCWD, database.c_str(), AT_FDCWD, result.kept.c_str(), RENAME_NOREPLACE) !=
        0) {
      return act::ErrnoError("keep " + database + " as " + result.kept, errno);
    }
  }
  if (::rename(fresh.c_str(), database.c_str()) != 0) {
    // errno is saved first because the rename that puts the old file back may change it.
    int code = errno;
    if (current.valid()) ::rename(result.kept.c_str(), database.c_str());  // the old one back
    return act::ErrnoError("rename " + fresh + " to " + database, code);
  }
  // Syncing the folder makes the renames themselves durable. A failure is ignored, since the
  // restored file is already in place.
  act::Fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  *out = std::move(result);
  return {};
}

// Joins the texts from the outermost error to its cause, as in "archive x does not verify: boltdb
// does not open: ...". No error gives an empty text.
std::string ErrorChain(const act::Error& err) {
  std::string text;
  for (act::Error e = err; e; e = e.Unwrap()) {
    if (!text.empty()) text += ": ";
    text += e.Text();
  }
  return text;
}

namespace {
// -1 means that no cycle has ended yet, which LastBackupCycles reports as nullopt.
std::atomic<std::int64_t> last_cycle_ns{-1};
std::atomic<std::uint64_t> failed_cycles{0};
}  // namespace

BackupCycles LastBackupCycles() {
  // The two values are loaded one after the other and are not a joint snapshot: a read during an
  // update can pair the new duration with the old failure count. 1500000000 ns comes out as 1.5
  // seconds.
  const std::int64_t ns = last_cycle_ns.load(std::memory_order_relaxed);
  return {ns < 0 ? std::nullopt : std::optional<double>(static_cast<double>(ns) / 1e9),
          failed_cycles.load(std::memory_order_relaxed)};
}

void RunBackups(std::stop_token stop, store::DB& db, const std::string& folder,
                const kesh::Logger& log) {
  // The first cycle waits a minute. Later ones start an hour after the one before has ended, so
  // the start times drift by the length of a cycle. stop is passed only to these waits, and a
  // cycle that has begun runs to its end.
  if (!act::SleepFor(stop, std::chrono::seconds(60))) return;
  do {
    const auto started = std::chrono::steady_clock::now();
    // act::Catch turns a failed assertion into a value, so one failed backup does not end the
    // loop.
    const act::Error err = act::Catch([&] {
      std::string archive;
      act::Assert(Backup(db, folder, Clock::now(), &archive));
      log("backup written", "archive", archive);
    });
    // The duration is stored for failed cycles as well. It comes from the steady clock, so changes
    // of the system time do not distort it.
    last_cycle_ns.store(
        std::chrono::nanoseconds(std::chrono::steady_clock::now() - started).count(),
        std::memory_order_relaxed);
    if (err) failed_cycles.fetch_add(1, std::memory_order_relaxed);
  } while (act::SleepFor(stop, std::chrono::hours(1)));
}

}  // namespace keystore
