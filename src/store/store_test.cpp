/*
 * Exercises the store through real database files in a temporary folder: transactions, buckets,
 * cursors, locking, hot copies and error texts. The fixture opens db_ before each test, and its
 * Put, Get and Keys helpers each run a whole transaction, so Put cannot be used from within an
 * Update callback. Checks inside a callback see the transaction's own view, while checks after it
 * see what was committed or rolled back. An open database holds a lock on its file, so opening
 * path_ again succeeds only once db_ has let go of it.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "act/act.h"
#include "act/test_util.h"
#include "testing/temp_dir.h"

namespace store {
namespace {

using act::Error;

// Fills the eight bytes from the last to the first, so the most significant byte leads and byte
// order equals numeric order: 255 ends in 00 ff, 256 in 01 00, and 255 sorts first.
std::string BigEndian(std::uint64_t n) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) b[i] = static_cast<char>(n & 0xff);
  return b;
}

// A fresh folder per test with a database file "config.db" in it.
class StoreTest : public testing_util::TempDirTest {
 protected:
  void SetUp() override { db_ = OpenOrDie(path_); }

  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a failed
  // open the caller gets whatever Open left in db, which may be null.
  static std::unique_ptr<DB> OpenOrDie(const std::string& path, Options options = {}) {
    std::unique_ptr<DB> db;
    Error err = DB::Open(path, options, &db);
    EXPECT_FALSE(err) << err.Text();
    return db;
  }

  void Reopen() {
    // The old handle must go first. While it is open it holds the file lock, and the new open
    // would wait and then time out.
    db_.reset();
    db_ = OpenOrDie(path_);
  }

  // The ASSERT below leaves only this helper when it fails; the calling test goes on.
  void Put(const std::string& bucket, const std::string& key, const std::string& value) {
    Error err = db_->Update([&](Tx& tx) {
      tx.CreateBucketIfNotExists(bucket).Put(key, value);
      return Error();
    });
    ASSERT_FALSE(err) << err.Text();
  }

  std::optional<std::string> Get(const std::string& bucket, const std::string& key) {
    std::optional<std::string> out;
    Error err = db_->View([&](Tx& tx) {
      // A missing bucket and a missing key both come back as nullopt. The value is moved out of
      // the transaction as an owned string, so it can be used after the View has ended.
      if (auto b = tx.GetBucket(bucket)) out = b->Get(key);
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  // Keys of the bucket in cursor order, forwards or backwards.
  std::vector<std::string> Keys(const std::string& bucket, bool backwards = false) {
    std::vector<std::string> keys;
    db_->View([&](Tx& tx) {
      // The bucket must exist, as the result of GetBucket is dereferenced unchecked.
      Cursor c = tx.GetBucket(bucket)->NewCursor();
      for (bool ok = backwards ? c.Last() : c.First(); ok; ok = backwards ? c.Prev() : c.Next()) {
        keys.emplace_back(c.Key());
      }
      return Error();
    });
    return keys;
  }

  const std::string path_ = dir_ / "config.db";
  // Being a member of the derived class, it is destroyed before the base class and the temporary
  // folder kept there.
  std::unique_ptr<DB> db_;
};

TEST_F(StoreTest, PutGetDelete) {
  Put("users", "alice", "{\"a\":1}");
  // The explicit length keeps the leading zero byte, at which a plain literal would end. Values
  // are arbitrary bytes, not C strings.
  Put("users", "bob", std::string("\0\xff", 2));
  Put("users", "alice", "{\"a\":2}");  // replaces
  EXPECT_EQ(Get("users", "alice"), "{\"a\":2}");
  EXPECT_EQ(Get("users", "bob"), std::string("\0\xff", 2));
  EXPECT_EQ(Get("users", "carol"), std::nullopt);
  EXPECT_EQ(Get("stock", "alice"), std::nullopt);

  Error err = db_->Update([](Tx& tx) {
    Bucket b = *tx.GetBucket("users");
    EXPECT_TRUE(b.Delete("alice"));
    EXPECT_FALSE(b.Delete("alice"));
    // Deleting with an empty key just finds nothing, whereas Put raises for one.
    EXPECT_FALSE(b.Delete(""));
    EXPECT_EQ(b.Count(), 1u);
    // An empty value is still a value: Get must give "" for it and not nullopt, also after
    // reopening.
    b.Put("empty", "");
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Get("users", "alice"), std::nullopt);
  EXPECT_EQ(Get("users", "empty"), "");

  Reopen();  // committed means on disk
  EXPECT_EQ(Get("users", "bob"), std::string("\0\xff", 2));
  EXPECT_EQ(Get("users", "empty"), "");
}

TEST_F(StoreTest, KeySizes) {
  Error err = db_->Update([](Tx& tx) {
    Bucket b = tx.CreateBucketIfNotExists("k");
    // 511 bytes is the longest key accepted, so 511 and 512 test both sides of the limit.
    b.Put(std::string(511, 'x'), "longest");
    EXPECT_EQ(act::RaisedText([&] { b.Put("", "v"); }), "key required");
    EXPECT_EQ(act::RaisedText([&] { b.Put(std::string(512, 'x'), "v"); }),
              "key too large (512 bytes)");
    // Reading with a key that could never have been stored is no error; the answer is simply that
    // it is absent.
    EXPECT_EQ(b.Get(""), std::nullopt);
    EXPECT_EQ(b.Get(std::string(512, 'x')), std::nullopt);
    return Error();
  });
  // The two refused Puts were caught inside the callback and must not spoil the transaction: it
  // still commits the 511-byte key.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Get("k", std::string(511, 'x')), "longest");
}

TEST_F(StoreTest, Buckets) {
  db_->View([](Tx& tx) {
    EXPECT_FALSE(tx.Writable());
    EXPECT_EQ(tx.GetBucket("users"), std::nullopt);
    EXPECT_EQ(act::RaisedText([&] { tx.CreateBucketIfNotExists("users"); }),
              "database transaction is read-only");
    return Error();
  });

  // Names that look like the store's own bookkeeping are ordinary, separate buckets.
  const char* const names[] = {"users", "meta", "bucket:users", "bucket:", "b\xe4"};
  // Each bucket holds its own name under the same key, so buckets that got mixed up would show a
  // wrong value.
  for (const char* name : names) Put(name, "k", name);
  Reopen();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Get(name, "k"), name);
    // Exactly one key also shows that no bookkeeping entry turns up among a bucket's keys.
    EXPECT_EQ(Keys(name), std::vector<std::string>{"k"});
  }

  Error err = db_->Update([](Tx& tx) {
    EXPECT_TRUE(tx.Writable());
    EXPECT_EQ(act::RaisedText([&] { tx.CreateBucketIfNotExists(""); }), "bucket name required");
    // A name with a zero byte inside must be refused. Only the fact that something is raised is
    // checked, not the wording.
    EXPECT_NE(act::RaisedText([&] { tx.CreateBucketIfNotExists(std::string("a\0b", 3)); }), "");
    Bucket b = tx.CreateBucketIfNotExists("users");
    // Moves the counter off zero, so that the later check for a counter of 0 in the recreated
    // bucket proves something.
    b.NextSequence();
    EXPECT_TRUE(tx.DeleteBucket("users"));
    EXPECT_FALSE(tx.DeleteBucket("users"));
    EXPECT_FALSE(tx.DeleteBucket("never"));
    // The deletion is visible at once within the same transaction, before any commit.
    EXPECT_EQ(tx.GetBucket("users"), std::nullopt);
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Get("users", "k"), std::nullopt);
  EXPECT_EQ(Get("meta", "k"), "meta");

  // A bucket made again after deletion starts empty, counter included.
  err = db_->Update([](Tx& tx) {
    Bucket b = tx.CreateBucketIfNotExists("users");
    EXPECT_EQ(b.Count(), 0u);
    EXPECT_EQ(b.Sequence(), 0u);
    EXPECT_EQ(b.Get("k"), std::nullopt);
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
}

// The expected order below is that of unsigned bytes. "\x00z" follows BigEndian(65536) because its
// second byte is larger than zero, and BigEndian(1 << 63) starts with byte 80 hex, which puts it
// after "b" and before "\xff"; signed comparison would put both of these last two at the front.
TEST_F(StoreTest, CursorWalksInByteOrder) {
  // Inserted out of order; big-endian numbers sort by value, texts by bytes.
  const std::vector<std::string> sorted = {BigEndian(0),
                                           BigEndian(1),
                                           BigEndian(255),
                                           BigEndian(256),
                                           BigEndian(65536),
                                           std::string("\x00z", 2),
                                           "A",
                                           "a",
                                           "ab",
                                           "abc",
                                           "b",
                                           BigEndian(1ull << 63),
                                           "\xff"};
  std::vector<std::string> shuffled = sorted;
  // The fixed seed keeps the insertion order the same from run to run, so a failure can be
  // repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  Error err = db_->Update([&](Tx& tx) {
    Bucket b = tx.CreateBucketIfNotExists("c");
    // The value is derived from the key, so a cursor that paired a key with another entry's value
    // would be noticed.
    for (const std::string& k : shuffled) b.Put(k, "v" + k);
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(Keys("c"), sorted);
  EXPECT_EQ(Keys("c", true), std::vector<std::string>(sorted.rbegin(), sorted.rend()));

  // Seek goes to the first key equal to or greater than the one asked for. "aa" lies between "a"
  // and "ab" and lands on "ab"; "abd" is past "abc" and lands on "b"; "\xff\x01" is past the last
  // key and lands nowhere.
  struct {
    std::string seek;
    std::optional<std::string> lands;
  } const seeks[] = {
      {"", BigEndian(0)},
      {"a", "a"},
      {"aa", "ab"},
      {"abd", "b"},
      {BigEndian(2), BigEndian(255)},
      {"\xff", "\xff"},
      {"\xff\x01", std::nullopt},
  };
  db_->View([&](Tx& tx) {
    Bucket b = *tx.GetBucket("c");
    // One cursor serves all the seeks. After "abd" has landed on "b", BigEndian(2) lies further
    // back, so Seek must search from the start and not from the current position.
    Cursor c = b.NewCursor();
    for (const auto& s : seeks) {
      SCOPED_TRACE(s.seek);
      bool ok = c.Seek(s.seek);
      EXPECT_EQ(ok, s.lands.has_value());
      if (ok) {
        EXPECT_EQ(c.Key(), *s.lands);
        EXPECT_EQ(c.Value(), "v" + *s.lands);
      }
    }
    std::vector<std::string> walked;
    EXPECT_FALSE(b.ForEach([&](std::string_view k, std::string_view v) {
      EXPECT_EQ(v, "v" + std::string(k));
      // The callback gets views, so the key is copied into a string to be compared after the walk.
      walked.emplace_back(k);
      return Error();
    }));
    EXPECT_EQ(walked, sorted);
    int calls = 0;
    // An error from the callback ends the walk and becomes the result of ForEach. Of the 13 keys
    // only three are visited, as the third call returns "stop".
    EXPECT_EQ(b.ForEach([&](std::string_view, std::string_view) {
                 return ++calls == 3 ? Error("stop") : Error();
               }).Text(),
              "stop");
    EXPECT_EQ(calls, 3);
    return Error();
  });
}

TEST_F(StoreTest, SequenceIsKeptAndRolledBack) {
  // Draws a number, stores a key under it and then commits or aborts. The number is kept outside
  // the transaction, so it can be compared even when the transaction is rolled back.
  auto next = [&](bool commit) {
    std::uint64_t n = 0;
    Error err = db_->Update([&](Tx& tx) {
      Bucket b = tx.CreateBucketIfNotExists("keys");
      n = b.NextSequence();
      b.Put(BigEndian(n), "{}");
      return commit ? Error() : Error("abort");
    });
    EXPECT_EQ(bool(err), !commit);
    return n;
  };
  EXPECT_EQ(next(true), 1u);
  EXPECT_EQ(next(true), 2u);
  EXPECT_EQ(next(false), 3u);  // aborted: 3 is given again
  EXPECT_EQ(next(true), 3u);
  Reopen();
  EXPECT_EQ(next(true), 4u);
  db_->View([](Tx& tx) {
    Bucket b = *tx.GetBucket("keys");
    // The four committed calls gave 1, 2, 3 and 4. The aborted one left neither a key nor a gap in
    // the numbers.
    EXPECT_EQ(b.Sequence(), 4u);
    EXPECT_EQ(b.Count(), 4u);  // the counter is not a key
    EXPECT_EQ(act::RaisedText([&] { b.NextSequence(); }), "database transaction is read-only");
    return Error();
  });
  EXPECT_EQ(Keys("keys"),
            (std::vector<std::string>{BigEndian(1), BigEndian(2), BigEndian(3), BigEndian(4)}));
}

TEST_F(StoreTest, ErrorOrExceptionRollsBack) {
  Put("users", "alice", "1");
  struct {
    const char* name;
    // How the callback finishes after its writes: by returning an error, by act::Raise or by a
    // plain C++ exception.
    std::function<Error()> end;
  } const cases[] = {
      {"error", [] { return Error("refused"); }},
      {"failure", []() -> Error { act::Raise(Error("raised")); }},
      {"exception", []() -> Error { throw std::runtime_error("thrown"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool threw = false;
    Error err;
    try {
      err = db_->Update([&](Tx& tx) {
        tx.GetBucket("users")->Put("alice", "2");
        tx.CreateBucketIfNotExists("fresh").Put("k", "v");  // a new bucket rolls back too
        return c.end();
      });
    } catch (...) {
      threw = true;
    }
    // A failure may reach the caller as a returned error or as an exception. Either will do, as
    // long as it is not silent.
    EXPECT_EQ(threw || bool(err), true);
    // The old value must be back. The next case starts another Update on the same database, which
    // also needs this transaction to be over.
    EXPECT_EQ(Get("users", "alice"), "1");
    EXPECT_EQ(Get("fresh", "k"), std::nullopt);
  }
  // The bucket whose creation was rolled back can be made later.
  Put("fresh", "k", "v");
  EXPECT_EQ(Get("fresh", "k"), "v");
  Reopen();
  EXPECT_EQ(Get("fresh", "k"), "v");
}

TEST_F(StoreTest, ReadersSeeOneSnapshotBesideAWriter) {
  // The writer keeps "a" and "b" equal and creates buckets while readers run; a reader must
  // never see them differ, nor see a snapshot move under it.
  constexpr int kWrites = 150;
  // Set by the writer after its last write; the readers poll it to know when to stop.
  std::atomic<bool> done{false};
  std::atomic<int> views{0};
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      Error err = db_->Update([&](Tx& tx) {
        Bucket b = tx.CreateBucketIfNotExists("pair");
        b.Put("a", std::to_string(i));
        b.Put("b", std::to_string(i));
        // Every tenth write adds a bucket in the same transaction as the pair, so the value of "a"
        // tells which "late" buckets a snapshot must contain.
        if (i % 10 == 0) tx.CreateBucketIfNotExists("late" + std::to_string(i)).Put("n", "x");
        return Error();
      });
      // EXPECT and not ASSERT: an ASSERT would leave the lambda before done is set, and the
      // readers would loop forever.
      EXPECT_FALSE(err) << err.Text();
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        Error err = db_->View([&](Tx& tx) {
          auto b = tx.GetBucket("pair");
          // Until the first write is committed there is no pair to compare.
          if (!b) return Error();
          std::optional<std::string> a = b->Get("a");
          // Gives the writer a chance to commit between the two reads, so that a snapshot that
          // moved would be caught.
          std::this_thread::yield();
          EXPECT_EQ(b->Get("b"), a);
          EXPECT_EQ(tx.GetBucket("pair")->Get("a"), a);
          const int i = std::stoi(*a);
          for (int n = 10; n <= i; n += 10) {
            auto late = tx.GetBucket("late" + std::to_string(n));
            EXPECT_TRUE(late.has_value());
            if (late) {
              EXPECT_EQ(late->Get("n"), "x");
            }
          }
          // The next bucket in line must not be there yet. With i = 37 the snapshot has late10,
          // late20 and late30, and 37 / 10 * 10 + 10 gives late40, which comes only with write 40.
          EXPECT_EQ(tx.GetBucket("late" + std::to_string(i / 10 * 10 + 10)), std::nullopt);
          return Error();
        });
        EXPECT_FALSE(err) << err.Text();
        ++views;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  // Guards against a run in which no reader got a turn. Views made before the pair existed count
  // too.
  EXPECT_GT(views.load(), 0);
  EXPECT_EQ(Get("pair", "a"), std::to_string(kWrites));
}

TEST_F(StoreTest, SecondOpenerTimesOut) {
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<DB> second;
  Error err = DB::Open(path_, Options{}, &second);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Text(), "timeout: database file " + path_ + " is locked by another process");
  EXPECT_EQ(second, nullptr);
  // With default options Open keeps waiting for the lock and fails only after about a second. The
  // wide upper bound leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(10));
  Options reading;
  reading.read_only = true;
  reading.lock_wait = std::chrono::milliseconds(100);
  // A read-only opener is held off by the lock as well. Searching backwards from position 0 can
  // only match at the very start, so a result of 0 means the text has this prefix.
  EXPECT_EQ(DB::Open(path_, reading, &second).Text().rfind("timeout: ", 0), 0u);

  // The lock is retried during the wait: released after 200 ms, the second opener gets in.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    db_->Close();
  });
  err = DB::Open(path_, Options{}, &second);
  // The thread uses db_, so it has to be finished before db_ is replaced below.
  release.join();
  ASSERT_FALSE(err) << err.Text();
  db_ = std::move(second);
  Put("users", "alice", "1");
}

TEST_F(StoreTest, FileModes) {
  for (unsigned mode : {0600u, 0640u}) {
    SCOPED_TRACE(mode);
    // The mode appears in decimal in the name: 0600 gives mode384.db and 0640 gives mode416.db.
    const std::string path = dir_ / "mode" + std::to_string(mode) + ".db";
    Options options;
    options.mode = mode;
    auto db = OpenOrDie(path, options);
    // The lock file beside the database must get the same permissions as the database itself.
    for (const std::string& p : {path, path + "-lock"}) {
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, mode) << p;
    }
  }
}

TEST_F(StoreTest, MissingFolderOrFile) {
  Options reading;
  reading.read_only = true;
  // Two ways to find nothing: the folder is missing, so the file cannot be created, and the file
  // is missing while a read-only open may not create it.
  struct {
    std::string path;
    Options options;
  } const cases[] = {
      {dir_ / "missing/config.db", Options{}},
      {dir_ / "absent.db", reading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<DB> db;
    Error err = DB::Open(c.path, c.options, &db);
    EXPECT_TRUE(act::IsNotExist(err)) << err.Text();
    EXPECT_FALSE(act::IsPermission(err));
    EXPECT_EQ(err.Text(), "open " + c.path + ": No such file or directory");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.db"));
}

TEST_F(StoreTest, HotCopyWhileWriting) {
  // Each write keeps "n" equal to the number of keys in "rows", so a copy taken in the middle
  // of a write would show them differ.
  std::atomic<bool> done{false};
  // Both Puts are in one transaction, and i starts at 1, so after every commit the number of rows
  // equals "n".
  std::thread writer([&] {
    for (int i = 1; !done && i < 100000; ++i) {
      Error err = db_->Update([&](Tx& tx) {
        tx.CreateBucketIfNotExists("rows").Put(BigEndian(i), std::string(100, 'r'));
        tx.CreateBucketIfNotExists("count").Put("n", std::to_string(i));
        return Error();
      });
      ASSERT_FALSE(err) << err.Text();
    }
  });
  while (Get("count", "n") == std::nullopt) std::this_thread::yield();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string copy = dir_ / "copy" + std::to_string(round) + ".db";
    Error err;
    // The first copy is made outside any transaction, the other two inside a View on the calling
    // thread.
    if (round == 0) {
      err = db_->CopyToFile(copy);
    } else {
      // From a thread that holds a read transaction: the copy has its own.
      db_->View([&](Tx&) {
        err = db_->CopyToFile(copy);
        return Error();
      });
    }
    ASSERT_FALSE(err) << err.Text();
    // A finished copy is a single file. Opening it read-only must not add a lock file either,
    // which is checked again further down.
    EXPECT_FALSE(std::filesystem::exists(copy + "-lock"));
    EXPECT_EQ(std::filesystem::file_size(copy) % 4096, 0u);

    Options reading;
    reading.read_only = true;
    auto copied = OpenOrDie(copy, reading);
    ASSERT_NE(copied, nullptr);
    err = copied->View([](Tx& tx) {
      auto rows = tx.GetBucket("rows");
      auto count = tx.GetBucket("count");
      EXPECT_TRUE(rows && count);
      if (rows && count) {
        // Equal numbers show that the copy is one committed state, although the writer kept going
        // meanwhile.
        EXPECT_EQ(std::to_string(rows->Count()), count->Get("n"));
        EXPECT_EQ(rows->Get(BigEndian(1)), std::string(100, 'r'));
      }
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(copied->Update([](Tx&) { return Error(); }).Text(),
              "database file " + copy + " is open for reading only");
    EXPECT_FALSE(std::filesystem::exists(copy + "-lock"));
  }
  done = true;
  writer.join();

  // Inside an Update the copy would wait for the Update's own lock.
  Error err = db_->Update([&](Tx&) { return db_->CopyToFile(dir_ / "inside.db"); });
  EXPECT_EQ(err.Text(), "database file " + path_ + ": hot copy inside an Update");
  // The refusal comes before anything is created at the target path.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "inside.db"));
  // A failed copy leaves nothing behind.
  EXPECT_TRUE(act::IsNotExist(db_->CopyToFile(dir_ / "missing/copy.db")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename());
  }
  // Directory entries come in no particular order, so they are sorted. The exact list also shows
  // that no temporary file was left by the successful, refused or failed copies.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.db", "config.db-lock", "copy0.db", "copy1.db",
                                             "copy2.db"}));
}

TEST_F(StoreTest, ReadOnlyOpenChecksTheFile) {
  // Files that exist but are no database. The second is 8192 bytes long, so it cannot be turned
  // down merely for being empty.
  struct {
    const char* name;
    std::string content;
  } const cases[] = {
      {"empty", ""},
      {"text", std::string(8192, 'x')},
  };
  Options reading;
  reading.read_only = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Open reads it.
    std::ofstream(path, std::ios::binary) << c.content;
    std::unique_ptr<DB> db;
    Error err = DB::Open(path, reading, &db);
    EXPECT_TRUE(err);
    EXPECT_EQ(db, nullptr);
  }
}

TEST_F(StoreTest, FullDatabaseIsAnError) {
  db_.reset();
  Options small;
  // One MiB, or 1048576 bytes. The loop below tries to store 1000 values of 4000 bytes, about four
  // times as much, and so must hit the limit well before its end.
  small.map_size = 1 << 20;
  db_ = OpenOrDie(path_, small);
  Put("rows", "first", "kept");
  std::string text;
  try {
    db_->Update([](Tx& tx) {
      Bucket b = tx.CreateBucketIfNotExists("rows");
      for (int i = 0; i < 1000; ++i) b.Put(BigEndian(i), std::string(4000, 'x'));
      return Error();
    });
  } catch (const act::Failure& f) {
    // The failure raised by Put passes through Update as an exception. If none came, text would
    // stay empty and the check below would fail.
    text = f.what();
  }
  EXPECT_EQ(text.rfind("database file " + path_ + " is full: ", 0), 0u) << text;
  // A function that swallows the failure cannot commit the broken transaction.
  Error err = db_->Update([](Tx& tx) {
    Bucket b = tx.CreateBucketIfNotExists("rows");
    b.Put("third", "lost");
    // The value alone, 4 MiB, exceeds the whole map. RaisedText catches the failure, so the
    // callback returns success and it is left to the commit to refuse.
    act::RaisedText([&] { b.Put("big", std::string(4 << 20, 'x')); });
    return Error();
  });
  EXPECT_EQ(err.Text().rfind("commit " + path_ + ": MDB_BAD_TXN", 0), 0u) << err.Text();
  // Nothing of the failed transactions stays, and the database goes on working.
  db_->View([](Tx& tx) {
    // Only "first" remains: neither the rows stored before the map was full nor "third" were kept.
    EXPECT_EQ(tx.GetBucket("rows")->Count(), 1u);
    return Error();
  });
  Put("rows", "second", "fits");
  EXPECT_EQ(Get("rows", "second"), "fits");
}

TEST_F(StoreTest, MisuseGivesErrors) {
  // The inner Update returns an error instead of waiting for a lock its own thread holds, and the
  // outer callback passes that error on.
  Error err = db_->Update([&](Tx&) { return db_->Update([](Tx&) { return Error(); }); });
  EXPECT_EQ(err.Text(), "database file " + path_ + ": Update inside an Update on the same thread");

  // A read inside a write on the same thread is fine.
  Put("users", "alice", "1");
  err = db_->Update([&](Tx& tx) {
    tx.GetBucket("users")->Put("alice", "2");
    return db_->View([](Tx& inner) {
      // The inner View reads the last committed state, so it sees "1" and not the "2" its own
      // thread has yet to commit.
      EXPECT_EQ(inner.GetBucket("users")->Get("alice"), "1");
      return Error();
    });
  });
  EXPECT_FALSE(err) << err.Text();

  db_->Close();
  // Closing twice is allowed. Later transactions then report an error instead of running.
  db_->Close();
  EXPECT_EQ(db_->View([](Tx&) { return Error(); }).Text(), "database file " + path_ + " is closed");
  EXPECT_EQ(db_->Update([](Tx&) { return Error(); }).Text(),
            "database file " + path_ + " is closed");
}

}  // namespace
}  // namespace store
