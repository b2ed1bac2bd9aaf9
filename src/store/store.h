// The embedded transactional key-value store: one LMDB file with named buckets, read and
// write transactions, cursors in key order, per-bucket sequence counters and a hot copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"

// LMDB's handles, kept out of this header.
struct MDB_env;
struct MDB_txn;
struct MDB_cursor;

namespace store {

class DB;
class Tx;

struct Options {
  unsigned mode = 0600;  // permission bits of the data and lock files when created
  // How long Open waits for another process to release the file before giving up.
  std::chrono::milliseconds lock_wait{1000};
  // Opens an existing file (a hot copy, say) for reading only: no lock file is made beside
  // it, Update fails, and the file must be a valid database.
  bool read_only = false;
  // Upper bound of the file size. The file grows as data is written; a write that would pass
  // the bound fails with a "database file ... is full" error.
  std::size_t map_size = std::size_t{4} << 30;
};

// Store failures inside a transaction (a full database, a key of unsupported size, a damaged
// file) raise act::Failure carrying the error; View and Update end the transaction and let
// the failure through. Keys are compared bytewise (memcmp order); keys are 1 to 511 bytes.
//
// Bucket, Cursor and the views they hand out belong to the transaction that made them and must
// not be used after it ends. Views of keys and values also end at the next change made in the
// same write transaction.

// A walk over a bucket's keys in byte order. Each move returns whether it landed on a key;
// Key() and Value() are valid only then.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  ~Cursor();

  bool First();
  bool Last();
  bool Next();
  bool Prev();
  // Moves to the first key not less than `key` (a prefix lands on the first key it starts).
  bool Seek(std::string_view key);

  std::string_view Key() const { return key_; }
  std::string_view Value() const { return value_; }

 private:
  friend class Bucket;
  Cursor(MDB_cursor* cursor, const DB* db) : cursor_(cursor), db_(db) {}
  bool Move(int op, std::string_view key = {});

  MDB_cursor* cursor_ = nullptr;
  const DB* db_ = nullptr;
  std::string_view key_, value_;
};

// A named collection of keys inside a transaction. A cheap value; copies name the same bucket.
class Bucket {
 public:
  const std::string& Name() const { return name_; }

  std::optional<std::string> Get(std::string_view key) const;
  // Writes need a write transaction; raise otherwise.
  void Put(std::string_view key, std::string_view value);
  // Returns whether the key was there.
  bool Delete(std::string_view key);
  // Number of keys.
  std::uint64_t Count() const;

  // The bucket's counter: NextSequence advances and returns it (1, 2, ...). It is stored with
  // the transaction, so an aborted Update gives its numbers out again and a committed one
  // never does. It never shows among the keys.
  std::uint64_t NextSequence();
  std::uint64_t Sequence() const;

  Cursor NewCursor() const;
  // Calls `fn` for every key in byte order; stops at, and returns, the first error.
  act::Error ForEach(
      const std::function<act::Error(std::string_view key, std::string_view value)>& fn) const;

 private:
  friend class Tx;
  Bucket(Tx* tx, unsigned dbi, std::string name) : tx_(tx), dbi_(dbi), name_(std::move(name)) {}

  Tx* tx_;
  unsigned dbi_;
  std::string name_;
};

// One transaction, handed to the function given to View or Update.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool Writable() const { return writable_; }
  // The bucket as this transaction sees it, or nullopt when it does not exist.
  std::optional<Bucket> GetBucket(std::string_view name);
  // Needs a write transaction. Names are 1 to 400 bytes without NUL.
  Bucket CreateBucketIfNotExists(std::string_view name);
  // Removes the bucket with its keys and its counter; returns whether it existed.
  bool DeleteBucket(std::string_view name);

 private:
  friend class DB;
  friend class Bucket;
  Tx(DB* db, MDB_txn* txn, bool writable) : db_(db), txn_(txn), writable_(writable) {}
  void RequireWritable() const;

  DB* db_;
  MDB_txn* txn_;
  bool writable_;
  // Bucket handles opened by this transaction; the DB learns them when it commits.
  std::vector<std::pair<std::string, unsigned>> pending_;
};

// One database file, open for the life of the object. Safe for use by many threads at once:
// any number of View calls run beside one Update at a time (others wait for it).
class DB {
 public:
  // Opens or creates the file at `path` and takes an exclusive lock on it (shared for a
  // read-only open), waiting up to `lock_wait` for another holder. Errors: a missing folder
  // or read-only file satisfies act::IsNotExist; a lock held past the wait gives
  // "timeout: database file <path> is locked by another process".
  static act::Error Open(const std::string& path, const Options& options, std::unique_ptr<DB>* out);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs `fn` in a read transaction: one consistent snapshot for the whole call.
  act::Error View(const std::function<act::Error(Tx&)>& fn);
  // Runs `fn` in a write transaction and commits it, on disk, when `fn` returns no error.
  // An error or an exception from `fn` aborts the transaction; the exception is rethrown.
  // Not to be called from inside another Update on the same thread.
  act::Error Update(const std::function<act::Error(Tx&)>& fn);

  // Writes a consistent copy of the whole file, as of one moment, to `fd` (from its current
  // offset); the copy is a database file itself. Writers are held off only briefly. May run
  // inside a View, not inside an Update.
  act::Error CopyTo(int fd);
  // The same into a new file `path` (mode 0600), replacing it atomically; on failure nothing
  // is left at `path`.
  act::Error CopyToFile(const std::string& path);

  const std::string& Path() const { return path_; }
  // Waits for running transactions and closes the file; later calls fail. Idempotent.
  void Close();

 private:
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  struct Handles;
  DB(std::string path, const Options& options);
  act::Error OpenEnv();
  // The error of LMDB code `rc` in operation `op`, in words a log reader can act on.
  act::Error LmdbError(std::string_view op, int rc) const;
  [[noreturn]] void Fail(std::string_view op, int rc) const;
  // Guards a transaction against Close: false when the database is closed.
  bool Enter();
  void Leave();
  // A read transaction, reused when one is free; returns LMDB's code.
  int BeginRead(MDB_txn** txn);
  void EndRead(MDB_txn* txn);

  std::string path_;
  Options options_;
  int lock_fd_ = -1;
  MDB_env* env_ = nullptr;
  std::unique_ptr<Handles> handles_;
  std::atomic<bool> closed_{false};
  std::atomic<int> active_{0};  // transactions and copies running
};

}  // namespace store
