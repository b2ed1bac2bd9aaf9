#include "store/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "act/act.h"

namespace store {
namespace {

// Bucket X lives in the LMDB database "bucket:X". The registry "meta" maps every existing
// bucket name to its sequence counter (8 bytes, big-endian); a bucket exists exactly when
// its registry entry does. "meta" does not start with the prefix, so no bucket name reaches it.
constexpr std::string_view kBucketPrefix = "bucket:";
constexpr const char* kMetaName = "meta";
constexpr std::size_t kMaxBucketName = 400;
constexpr unsigned kMaxDbs = 128;
// The worker pool holds up to one read transaction per thread, often two.
constexpr unsigned kMaxReaders = 256;
// Reset read transactions kept for reuse: they keep their reader slot, which saves a trip
// through the lock file's reader table.
constexpr std::size_t kMaxFreeReaders = 32;

// The database whose write transaction runs on this thread. LMDB's writer lock is not
// recursive: a nested Update or a hot copy would wait for itself forever.
thread_local const DB* tl_writing = nullptr;

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view Str(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

std::string EncodeSeq(std::uint64_t n) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) b[i] = static_cast<char>(n & 0xff);
  return b;
}

std::uint64_t DecodeSeq(std::string_view b) {
  std::uint64_t n = 0;
  for (unsigned char c : b.substr(0, 8)) n = (n << 8) | c;
  return n;
}

[[noreturn]] void RaiseText(std::string text) { act::Raise(act::Error(std::move(text))); }

}  // namespace

struct DB::Handles {
  std::shared_mutex mu;
  // Bucket name -> its LMDB handle; guarded by mu. Handles are never closed while the file is
  // open, so a handle stays valid for every transaction that can see its bucket. A commit that
  // opened new handles holds mu exclusively, so a read transaction begun under mu (shared)
  // sees both the commit's data and its handles, or neither.
  std::unordered_map<std::string, MDB_dbi> dbis;
  bool has_meta = false;  // false only for a read-only file made without the registry
  MDB_dbi meta = 0;

  std::mutex free_mu;
  std::vector<MDB_txn*> free_readers;  // guarded by free_mu

  std::optional<MDB_dbi> Find(const std::string& name) {
    std::shared_lock lock(mu);
    auto it = dbis.find(name);
    if (it == dbis.end()) return std::nullopt;
    return it->second;
  }
};

// ---- DB ----

DB::DB(std::string path, const Options& options)
    : path_(std::move(path)), options_(options), handles_(std::make_unique<Handles>()) {}

DB::~DB() { Close(); }

act::Error DB::Open(const std::string& path, const Options& options, std::unique_ptr<DB>* out) {
  out->reset();
  std::unique_ptr<DB> db(new DB(path, options));
  const int flags = O_CLOEXEC | (options.read_only ? O_RDONLY : O_RDWR | O_CREAT);
  db->lock_fd_ = ::open(path.c_str(), flags, options.mode);
  if (db->lock_fd_ < 0) return act::ErrnoError("open " + path, errno);

  // LMDB's own locks only coordinate readers and writers; this one keeps a second service
  // process off the file altogether. flock belongs to the open file description, so it also
  // holds against a second Open in this process.
  const auto deadline = std::chrono::steady_clock::now() + options.lock_wait;
  const int how = options.read_only ? LOCK_SH : LOCK_EX;
  while (::flock(db->lock_fd_, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return act::ErrnoError("flock " + path, errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return act::Error(
          act::Sprintf("timeout: database file %s is locked by another process", path));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), deadline - now));
  }
  if (act::Error err = db->OpenEnv()) return err;
  *out = std::move(db);
  return {};
}

act::Error DB::OpenEnv() {
  int rc = mdb_env_create(&env_);
  if (rc != 0) return LmdbError("create environment for", rc);
  mdb_env_set_maxdbs(env_, kMaxDbs);
  mdb_env_set_maxreaders(env_, kMaxReaders);
  if ((rc = mdb_env_set_mapsize(env_, options_.map_size)) != 0) return LmdbError("size", rc);
  // A read-only open is for copies nobody writes to: no lock file appears beside them.
  const unsigned flags =
      MDB_NOSUBDIR | MDB_NOTLS | (options_.read_only ? MDB_RDONLY | MDB_NOLOCK : 0);
  if ((rc = mdb_env_open(env_, path_.c_str(), flags, options_.mode)) != 0) {
    return LmdbError("open", rc);
  }
  if (!options_.read_only) {
    // Reader slots of processes that died holding them would pin old pages forever; with the
    // file lock held no other live process can own one.
    int dead = 0;
    mdb_reader_check(env_, &dead);
  }

  // Open a handle for every bucket now: read transactions never open handles themselves,
  // since LMDB allows only one transaction at a time to do that.
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env_, nullptr, options_.read_only ? MDB_RDONLY : 0, &txn)) != 0) {
    return LmdbError("begin transaction on", rc);
  }
  auto fail = [&](std::string_view op, int code) {
    mdb_txn_abort(txn);
    return LmdbError(op, code);
  };
  rc = mdb_dbi_open(txn, kMetaName, options_.read_only ? 0 : MDB_CREATE, &handles_->meta);
  if (rc == 0) {
    handles_->has_meta = true;
    MDB_cursor* c = nullptr;
    if ((rc = mdb_cursor_open(txn, handles_->meta, &c)) != 0) return fail("read buckets of", rc);
    std::vector<std::string> names;
    MDB_val k, v;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      names.emplace_back(Str(k));
    }
    mdb_cursor_close(c);
    if (rc != MDB_NOTFOUND) return fail("read buckets of", rc);
    for (const std::string& name : names) {
      MDB_dbi dbi;
      if ((rc = mdb_dbi_open(txn, (std::string(kBucketPrefix) + name).c_str(), 0, &dbi)) != 0) {
        return fail(act::Sprintf("open bucket %q of", name), rc);
      }
      handles_->dbis.emplace(name, dbi);
    }
  } else if (!(options_.read_only && rc == MDB_NOTFOUND)) {
    return fail("open bucket registry of", rc);
  }
  // Committing (also a read transaction) keeps the handles opened in it.
  if ((rc = mdb_txn_commit(txn)) != 0) return LmdbError("commit", rc);
  return {};
}

void DB::Close() {
  static std::mutex close_mu;  // Close is rare; one lock for every database will do
  std::lock_guard lock(close_mu);
  closed_.store(true);
  for (int n = active_.load(); n != 0; n = active_.load()) active_.wait(n);
  if (env_ != nullptr) {
    for (MDB_txn* txn : handles_->free_readers) mdb_txn_abort(txn);
    handles_->free_readers.clear();
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

bool DB::Enter() {
  active_.fetch_add(1);
  if (closed_.load()) {
    Leave();
    return false;
  }
  return true;
}

void DB::Leave() {
  if (active_.fetch_sub(1) == 1) active_.notify_all();
}

act::Error DB::LmdbError(std::string_view op, int rc) const {
  if (rc == MDB_MAP_FULL) {
    MDB_envinfo info{};
    if (env_ != nullptr) mdb_env_info(env_, &info);
    return act::Error(act::Sprintf("database file %s is full: its map size of %d bytes is reached",
                                   path_, info.me_mapsize));
  }
  if (rc > 0) return act::ErrnoError(act::Sprintf("%s %s", op, path_), rc);
  return act::Error(act::Sprintf("%s %s: %s", op, path_, std::string(mdb_strerror(rc))));
}

void DB::Fail(std::string_view op, int rc) const { act::Raise(LmdbError(op, rc)); }

int DB::BeginRead(MDB_txn** txn) {
  {
    std::lock_guard lock(handles_->free_mu);
    if (!handles_->free_readers.empty()) {
      *txn = handles_->free_readers.back();
      handles_->free_readers.pop_back();
    }
  }
  std::shared_lock lock(handles_->mu);
  if (*txn != nullptr) {
    int rc = mdb_txn_renew(*txn);
    if (rc == 0) return 0;
    mdb_txn_abort(*txn);
    *txn = nullptr;
    return rc;
  }
  return mdb_txn_begin(env_, nullptr, MDB_RDONLY, txn);
}

void DB::EndRead(MDB_txn* txn) {
  mdb_txn_reset(txn);
  std::lock_guard lock(handles_->free_mu);
  if (handles_->free_readers.size() < kMaxFreeReaders) {
    handles_->free_readers.push_back(txn);
  } else {
    mdb_txn_abort(txn);
  }
}

act::Error DB::View(const std::function<act::Error(Tx&)>& fn) {
  if (!Enter()) return act::Error(act::Sprintf("database file %s is closed", path_));
  MDB_txn* txn = nullptr;
  if (int rc = BeginRead(&txn); rc != 0) {
    Leave();
    return LmdbError("begin read transaction on", rc);
  }
  act::Error err;
  try {
    Tx tx(this, txn, false);
    err = fn(tx);
  } catch (...) {
    EndRead(txn);
    Leave();
    throw;
  }
  EndRead(txn);
  Leave();
  return err;
}

act::Error DB::Update(const std::function<act::Error(Tx&)>& fn) {
  if (options_.read_only) {
    return act::Error(act::Sprintf("database file %s is open for reading only", path_));
  }
  if (tl_writing == this) {
    return act::Error(
        act::Sprintf("database file %s: Update inside an Update on the same thread", path_));
  }
  if (!Enter()) return act::Error(act::Sprintf("database file %s is closed", path_));
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) {
    Leave();
    return LmdbError("begin write transaction on", rc);
  }
  const DB* outer = tl_writing;
  tl_writing = this;
  auto end = [&] {
    tl_writing = outer;
    Leave();
  };

  Tx tx(this, txn, true);
  act::Error err;
  try {
    err = fn(tx);
  } catch (...) {
    mdb_txn_abort(txn);  // also closes the handles opened in it
    end();
    throw;
  }
  if (err) {
    mdb_txn_abort(txn);
    end();
    return err;
  }
  int rc;
  if (tx.pending_.empty()) {
    rc = mdb_txn_commit(txn);
  } else {
    std::unique_lock lock(handles_->mu);
    rc = mdb_txn_commit(txn);
    if (rc == 0) {
      for (auto& [name, dbi] : tx.pending_) handles_->dbis.emplace(name, dbi);
    }
  }
  end();
  if (rc != 0) return LmdbError("commit", rc);
  return {};
}

act::Error DB::CopyTo(int fd) {
  if (tl_writing == this) {
    return act::Error(act::Sprintf("database file %s: hot copy inside an Update", path_));
  }
  if (!Enter()) return act::Error(act::Sprintf("database file %s is closed", path_));
  // The copy runs in a read transaction of its own, begun while writers are held off.
  int rc = mdb_env_copyfd2(env_, fd, 0);
  Leave();
  if (rc != 0) return LmdbError("copy", rc);
  return {};
}

act::Error DB::CopyToFile(const std::string& path) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return act::ErrnoError("create " + tmp, errno);
  act::Error err = CopyTo(fd);
  if (!err && ::fsync(fd) != 0) err = act::ErrnoError("sync " + tmp, errno);
  if (::close(fd) != 0 && !err) err = act::ErrnoError("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = act::ErrnoError("rename " + tmp, errno);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

// ---- Tx ----

void Tx::RequireWritable() const {
  if (!writable_) RaiseText("database transaction is read-only");
}

std::optional<Bucket> Tx::GetBucket(std::string_view name) {
  DB::Handles& h = *db_->handles_;
  if (!h.has_meta || name.empty() || name.size() > kMaxBucketName) return std::nullopt;
  MDB_val k = Val(name), v;
  int rc = mdb_get(txn_, h.meta, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) db_->Fail(act::Sprintf("look up bucket %q in", name), rc);
  std::string key(name);
  for (const auto& [pending, dbi] : pending_) {
    if (pending == key) return Bucket(this, dbi, std::move(key));
  }
  std::optional<MDB_dbi> dbi = h.Find(key);
  if (!dbi) {
    RaiseText(act::Sprintf("database file %s: bucket %q has no handle", db_->path_, name));
  }
  return Bucket(this, *dbi, std::move(key));
}

Bucket Tx::CreateBucketIfNotExists(std::string_view name) {
  RequireWritable();
  if (name.empty()) RaiseText("bucket name required");
  if (name.size() > kMaxBucketName || name.find('\0') != std::string_view::npos) {
    RaiseText(act::Sprintf("bucket name %q is not allowed", name));
  }
  if (std::optional<Bucket> b = GetBucket(name)) return *b;

  DB::Handles& h = *db_->handles_;
  std::string key(name);
  std::optional<MDB_dbi> dbi;
  for (const auto& [pending, d] : pending_) {
    if (pending == key) dbi = d;
  }
  // A bucket deleted earlier keeps its (emptied) handle.
  if (!dbi) dbi = h.Find(key);
  if (!dbi) {
    MDB_dbi d;
    int rc = mdb_dbi_open(txn_, (std::string(kBucketPrefix) + key).c_str(), MDB_CREATE, &d);
    if (rc != 0) db_->Fail(act::Sprintf("create bucket %q in", name), rc);
    pending_.emplace_back(key, d);
    dbi = d;
  }
  const std::string zero = EncodeSeq(0);
  MDB_val k = Val(name), v = Val(zero);
  if (int rc = mdb_put(txn_, h.meta, &k, &v, 0); rc != 0) {
    db_->Fail(act::Sprintf("create bucket %q in", name), rc);
  }
  return Bucket(this, *dbi, std::move(key));
}

bool Tx::DeleteBucket(std::string_view name) {
  RequireWritable();
  std::optional<Bucket> b = GetBucket(name);
  if (!b) return false;
  // The LMDB database is only emptied: closing its handle would pull it from under read
  // transactions that still see the bucket.
  if (int rc = mdb_drop(txn_, b->dbi_, 0); rc != 0) {
    db_->Fail(act::Sprintf("delete bucket %q in", name), rc);
  }
  MDB_val k = Val(name);
  if (int rc = mdb_del(txn_, db_->handles_->meta, &k, nullptr); rc != 0) {
    db_->Fail(act::Sprintf("delete bucket %q in", name), rc);
  }
  return true;
}

// ---- Bucket ----

std::optional<std::string> Bucket::Get(std::string_view key) const {
  if (key.empty() ||
      key.size() > static_cast<std::size_t>(mdb_env_get_maxkeysize(tx_->db_->env_))) {
    return std::nullopt;  // no such key can be stored
  }
  MDB_val k = Val(key), v;
  int rc = mdb_get(tx_->txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) tx_->db_->Fail(act::Sprintf("read bucket %q of", name_), rc);
  return std::string(Str(v));
}

void Bucket::Put(std::string_view key, std::string_view value) {
  tx_->RequireWritable();
  if (key.empty()) RaiseText("key required");
  if (key.size() > static_cast<std::size_t>(mdb_env_get_maxkeysize(tx_->db_->env_))) {
    RaiseText(act::Sprintf("key too large (%d bytes)", key.size()));
  }
  MDB_val k = Val(key), v = Val(value);
  if (int rc = mdb_put(tx_->txn_, dbi_, &k, &v, 0); rc != 0) {
    tx_->db_->Fail(act::Sprintf("write bucket %q of", name_), rc);
  }
}

bool Bucket::Delete(std::string_view key) {
  tx_->RequireWritable();
  if (key.empty() ||
      key.size() > static_cast<std::size_t>(mdb_env_get_maxkeysize(tx_->db_->env_))) {
    return false;
  }
  MDB_val k = Val(key);
  int rc = mdb_del(tx_->txn_, dbi_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) tx_->db_->Fail(act::Sprintf("delete from bucket %q of", name_), rc);
  return true;
}

std::uint64_t Bucket::Count() const {
  MDB_stat st;
  if (int rc = mdb_stat(tx_->txn_, dbi_, &st); rc != 0) {
    tx_->db_->Fail(act::Sprintf("count bucket %q of", name_), rc);
  }
  return st.ms_entries;
}

std::uint64_t Bucket::Sequence() const {
  MDB_val k = Val(name_), v;
  int rc = mdb_get(tx_->txn_, tx_->db_->handles_->meta, &k, &v);
  if (rc != 0) tx_->db_->Fail(act::Sprintf("read sequence of bucket %q in", name_), rc);
  return DecodeSeq(Str(v));
}

std::uint64_t Bucket::NextSequence() {
  tx_->RequireWritable();
  const std::uint64_t next = Sequence() + 1;
  const std::string b = EncodeSeq(next);
  MDB_val k = Val(name_), v = Val(b);
  if (int rc = mdb_put(tx_->txn_, tx_->db_->handles_->meta, &k, &v, 0); rc != 0) {
    tx_->db_->Fail(act::Sprintf("write sequence of bucket %q in", name_), rc);
  }
  return next;
}

Cursor Bucket::NewCursor() const {
  MDB_cursor* c = nullptr;
  if (int rc = mdb_cursor_open(tx_->txn_, dbi_, &c); rc != 0) {
    tx_->db_->Fail(act::Sprintf("walk bucket %q of", name_), rc);
  }
  return Cursor(c, tx_->db_);
}

act::Error Bucket::ForEach(
    const std::function<act::Error(std::string_view key, std::string_view value)>& fn) const {
  Cursor c = NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) {
    if (act::Error err = fn(c.Key(), c.Value())) return err;
  }
  return {};
}

// ---- Cursor ----

Cursor::Cursor(Cursor&& other) noexcept
    : cursor_(std::exchange(other.cursor_, nullptr)),
      db_(other.db_),
      key_(other.key_),
      value_(other.value_) {}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    if (cursor_ != nullptr) mdb_cursor_close(cursor_);
    cursor_ = std::exchange(other.cursor_, nullptr);
    db_ = other.db_;
    key_ = other.key_;
    value_ = other.value_;
  }
  return *this;
}

Cursor::~Cursor() {
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
}

bool Cursor::First() { return Move(MDB_FIRST); }
bool Cursor::Last() { return Move(MDB_LAST); }
bool Cursor::Next() { return Move(MDB_NEXT); }
bool Cursor::Prev() { return Move(MDB_PREV); }
bool Cursor::Seek(std::string_view key) {
  if (key.empty()) return First();
  return Move(MDB_SET_RANGE, key);
}

bool Cursor::Move(int op, std::string_view key) {
  MDB_val k = Val(key), v{};
  int rc = mdb_cursor_get(cursor_, &k, &v, static_cast<MDB_cursor_op>(op));
  if (rc == MDB_NOTFOUND) {
    key_ = value_ = {};
    return false;
  }
  if (rc != 0) db_->Fail("walk", rc);
  key_ = Str(k);
  value_ = Str(v);
  return true;
}

}  // namespace store
