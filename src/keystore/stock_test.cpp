/*
 * Runs the stock functions and board binding against the database that the KeyStoreTest fixture
 * supplies, which must hold no stock when a test begins. Records enter through SaveCPU, ResetCPU
 * or IssueCpuKey, and bindings through Relation::Save. A binding is kept twice, as the CPU's
 * used_by and as the board's entry, so the tests read both sides back with UsedBy and Rel. Two
 * tests call from several threads to show that a bind, or a first key request, runs as one
 * transaction. Tests that issue keys create master key 1 beforehand, except where its absence is
 * what they check.
 */
#include "keystore/stock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "keystore/keys.h"
#include "keystore/keystore_testing.h"
#include "keystore/relation.h"
#include "zel/reply.h"

namespace keystore {
namespace {

using testing::KeyStoreTest;

// A confirmed record with fixed contents. SaveCPU writes it without a board entry, so a `used_by`
// given here creates only the CPU's half of a binding, which some tests want.
CPU MakeCPU(std::string ident, std::string used_by = "", int stat = kStockConfirmed) {
  CPU c;
  c.Ident = std::move(ident);
  c.MKey = 1;
  c.Batch = "b";
  c.UsedBy = std::move(used_by);
  c.Stat = stat;
  c.Updated = "2024-01-05 09:30:00";
  return c;
}

// Reduces a listing to its CPU-IDs with their order kept, so one comparison checks both selection
// and sorting.
std::vector<std::string> Idents(const std::vector<CPU>& list) {
  std::vector<std::string> out;
  for (const CPU& c : list) out.push_back(c.Ident);
  return out;
}

// The board's side of a binding: the CPU-ID the board points at, or nullopt when it is bound to
// nothing.
std::optional<std::string> Rel(store::DB& db, const std::string& serial) {
  std::optional<std::string> cpuid;
  EXPECT_FALSE(LookupBoard(db, serial, &cpuid));
  return cpuid;
}

// The CPU's side of a binding. A CPU not in stock fails the test here, so "" in a passing test
// means a free CPU.
std::string UsedBy(store::DB& db, const std::string& ident) {
  CPU c;
  EXPECT_FALSE(LoadCPU(db, ident, &c));
  return c.UsedBy;
}

TEST(StockRecord, JsonFormTimeTextAndBatch) {
  CPU c = MakeCPU("X", "S1");
  // The exact text can be compared because nlohmann::json sorts object keys by default, whatever
  // order to_json sets them in.
  EXPECT_EQ(
      nlohmann::json(c).dump(),
      R"({"batch":"b","ident":"X","mkey":1,"stat":1,"updated":"2024-01-05 09:30:00","used_by":"S1"})");
  EXPECT_EQ(nlohmann::json::parse(nlohmann::json(c).dump()).get<CPU>().UsedBy, "S1");
  // nlohmann's plain conversion to an unsigned type would wrap -1 to 18446744073709551615 instead
  // of throwing, and the record would then name an absurd master key.
  EXPECT_THROW(nlohmann::json::parse(R"({"mkey":-1})").get<CPU>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"({"ident":5})").get<CPU>(), nlohmann::json::exception);

  EXPECT_TRUE(std::regex_match(TimeText(std::chrono::system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  std::string a = NewBatch(), b = NewBatch();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(StockLabel(0), "入库中");
  EXPECT_EQ(StockLabel(1), "已入库");
  EXPECT_EQ(StockLabel(2), "已使用");
  EXPECT_EQ(StockLabel(3), "");
}

TEST_F(KeyStoreTest, StockSearchIsACaseInsensitiveSubstringInKeyOrder) {
  // The count and the list start out filled, so the checks below show that both calls overwrite
  // their results even when there is no bucket.
  std::uint64_t n = 7;
  std::vector<CPU> list{MakeCPU("x")};
  ASSERT_FALSE(CountStock(db(), "", &n));  // no bucket
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(LoadStock(db(), "", 10, 0, &list));
  EXPECT_TRUE(list.empty());
  CPU missing;
  EXPECT_TRUE(IsNotFound(LoadCPU(db(), "xABy", &missing)));

  // Saved out of order on purpose. Keys sort by their bytes as stored, capitals before small
  // letters: AB, CPU-Äb, a-b, ab1, xABy, zzz. Folding case affects only the matching, not this
  // order.
  for (const char* id : {"xABy", "ab1", "a-b", "zzz", "AB", "CPU-Äb"}) {
    ASSERT_FALSE(SaveCPU(db(), MakeCPU(id)));
  }
  struct Case {
    std::string filter;
    std::uint64_t limit, offset;
    std::uint64_t count;
    std::vector<std::string> idents;
  };
  // The count ignores limit and offset. For "ab" with limit 2 and offset 1 the matches are AB, ab1
  // and xABy: the count stays 3, while the listing skips AB and returns the other two. An offset
  // equal to the count gives an empty list, not an error.
  const Case cases[] = {
      {"ab", 10, 0, 3, {"AB", "ab1", "xABy"}},
      {"AB", 10, 0, 3, {"AB", "ab1", "xABy"}},
      {"ab", 2, 1, 3, {"ab1", "xABy"}},
      {"ab", 10, 3, 3, {}},
      {"äB", 10, 0, 1, {"CPU-Äb"}},  // letters beyond ASCII fold too
      {"", 2, 0, 6, {"AB", "CPU-Äb"}},
      {"", 100, 4, 6, {"xABy", "zzz"}},
      {"a-b", 10, 0, 1, {"a-b"}},
      {"nothing", 10, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " " + std::to_string(c.offset));
    ASSERT_FALSE(CountStock(db(), c.filter, &n));
    EXPECT_EQ(n, c.count);
    // `list` still holds the previous case's records, so LoadStock has to replace them rather than
    // append.
    ASSERT_FALSE(LoadStock(db(), c.filter, c.limit, c.offset, &list));
    EXPECT_EQ(Idents(list), c.idents);
  }

  // A record that does not decode fails the listing, not the count.
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    // Written straight into the bucket, because PutCPU could only store a well-formed record.
    tx.GetBucket(kStockBucket)->Put("abc", "{broken");
    return {};
  }));
  ASSERT_FALSE(CountStock(db(), "ab", &n));
  // The three earlier matches plus "abc".
  EXPECT_EQ(n, 4u);
  // In key order "abc" is third, after AB and ab1, so a limit of 10 makes the listing reach it.
  act::Error err = LoadStock(db(), "ab", 10, 0, &list);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("stock record 'abc'"));
}

TEST_F(KeyStoreTest, RebindingMovesBothSidesAtOnce) {
  for (const char* id : {"X", "Y"}) ASSERT_FALSE(SaveCPU(db(), MakeCPU(id)));

  // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // comma inside them would split the macro's argument.
  ASSERT_FALSE((Relation{"S1", "X"}.Save(db())));
  EXPECT_EQ(UsedBy(db(), "X"), "S1");
  EXPECT_EQ(Rel(db(), "S1"), "X");

  // The board takes another CPU: the old one is free again.
  ASSERT_FALSE((Relation{"S1", "Y"}.Save(db())));
  EXPECT_EQ(UsedBy(db(), "X"), "");
  EXPECT_EQ(UsedBy(db(), "Y"), "S1");
  EXPECT_EQ(Rel(db(), "S1"), "Y");

  // The CPU moves to another board: the old board no longer points at it.
  ASSERT_FALSE((Relation{"S2", "Y"}.Save(db())));
  EXPECT_EQ(UsedBy(db(), "Y"), "S2");
  EXPECT_EQ(Rel(db(), "S2"), "Y");
  EXPECT_EQ(Rel(db(), "S1"), std::nullopt);

  // Binding the same pair again changes nothing.
  ASSERT_FALSE((Relation{"S2", "Y"}.Save(db())));
  // Freeing the previous partner after writing the new binding would leave this pair unbound,
  // since both are the same here.
  EXPECT_EQ(UsedBy(db(), "Y"), "S2");
  EXPECT_EQ(Rel(db(), "S2"), "Y");
}

TEST_F(KeyStoreTest, BindingToAnUnknownCpuChangesNothing) {
  // Without any stock the error is the same.
  act::Error err = Relation{"S1", "Z"}.Save(db());
  EXPECT_EQ(err.Text(), "CPU 'Z'不存在");
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_EQ(Rel(db(), "S1"), std::nullopt);

  ASSERT_FALSE(SaveCPU(db(), MakeCPU("X")));
  ASSERT_FALSE((Relation{"S1", "X"}.Save(db())));
  // The release of S1 happens first; the failed bind must undo it.
  EXPECT_EQ((Relation{"S1", "Z"}.Save(db())).Text(), "CPU 'Z'不存在");
  // Both sides are checked, as undoing only one would leave S1 and X disagreeing.
  EXPECT_EQ(UsedBy(db(), "X"), "S1");
  EXPECT_EQ(Rel(db(), "S1"), "X");
}

TEST_F(KeyStoreTest, ReleaseLeavesACpuThatNamesAnotherBoard) {
  // A database written before boards lost their stale entries: S1 still points at X,
  // which is on S2 now.
  ASSERT_FALSE(SaveCPU(db(), MakeCPU("X", "S2")));
  ASSERT_FALSE(SaveCPU(db(), MakeCPU("Y")));
  // Written directly, because Save drops S1's entry when X moves to S2 and so can't produce this
  // state. No relation has been saved yet, hence the bucket is created first.
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    tx.CreateBucketIfNotExists(kRelBucket).Put("S1", "X");
    tx.GetBucket(kRelBucket)->Put("S2", "X");
    return {};
  }));
  ASSERT_FALSE((Relation{"S1", "Y"}.Save(db())));
  // Releasing S1 may clear X's `used_by` only if it names S1. Clearing it regardless would free a
  // CPU that S2 still points at.
  EXPECT_EQ(UsedBy(db(), "X"), "S2");
  EXPECT_EQ(Rel(db(), "S2"), "X");
  EXPECT_EQ(Rel(db(), "S1"), "Y");
}

TEST_F(KeyStoreTest, ConcurrentRebindingKeepsBothSidesConsistent) {
  const std::vector<std::string> cpus{"C0", "C1", "C2", "C3"};
  const std::vector<std::string> boards{"B0", "B1", "B2"};
  for (const std::string& id : cpus) ASSERT_FALSE(SaveCPU(db(), MakeCPU(id)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Boards repeat every 3 steps and CPUs every 4, so 12 steps in a row take a thread through
        // all 12 pairs. For example, t=1 and i=2 binds B0 (3 % 3) to C1 (9 % 4). Threads thus keep
        // taking boards and CPUs from one another.
        EXPECT_FALSE((Relation{boards[(t + i) % 3], cpus[(t * 7 + i) % 4]}.Save(db())));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Every board points at a CPU that names it, and every CPU's board points back.
  for (const std::string& b : boards) {
    // Which pairs survive depends on timing, so only agreement is checked. A board may have lost
    // its CPU to another one and is then skipped.
    if (std::optional<std::string> c = Rel(db(), b)) {
      EXPECT_EQ(UsedBy(db(), *c), b);
    }
  }
  for (const std::string& c : cpus) {
    // With four CPUs and three boards at least one CPU ends up free; free ones have no board to
    // compare.
    if (std::string b = UsedBy(db(), c); !b.empty()) {
      EXPECT_EQ(Rel(db(), b), c);
    }
  }
}

TEST_F(KeyStoreTest, BoardKeyMaterialIsTheBoundCpusKeyAndBatch) {
  auto now = std::chrono::system_clock::now();
  std::uint64_t n = 0;
  // IssueCpuKey registers an unknown CPU with master key 1, so that key has to exist before the
  // call.
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "line", &n));
  std::string issued;
  ASSERT_FALSE(IssueCpuKey(db(), seal(), "CPU1", now, &issued));
  ASSERT_FALSE((Relation{"BOARD1", "CPU1"}.Save(db())));
  CPU cpu;
  ASSERT_FALSE(LoadCPU(db(), "CPU1", &cpu));

  bool bound = false;
  std::string key, batch;
  ASSERT_FALSE(BoardKeyMaterial(db(), seal(), "BOARD1", &bound, &key, &batch));
  EXPECT_TRUE(bound);
  EXPECT_EQ(key, issued);
  EXPECT_EQ(batch, cpu.Batch);

  ASSERT_FALSE(BoardKeyMaterial(db(), seal(), "BOARD2", &bound, &key, &batch));
  // `bound` was true from the call before, so this shows that it is reset for an unbound board.
  EXPECT_FALSE(bound);

  // The last argument 1 disables the master key. The board is still bound, so the next call must
  // report an error instead of `bound` = false.
  ASSERT_FALSE(EditMasterKey(db(), 1, "", 1));
  act::Error err = BoardKeyMaterial(db(), seal(), "BOARD1", &bound, &key, &batch);
  EXPECT_EQ(zel::ReplyFor(err).Code(), 403) << err.Text();
}

TEST_F(KeyStoreTest, KeyMaterialIsIssuedOnceAndAgreesUnderConcurrentFirstRequests) {
  auto now = std::chrono::system_clock::now();
  std::string key;
  // No master key 1 yet: refused, and the CPU is not registered.
  act::Error err = IssueCpuKey(db(), seal(), "CPU1", now, &key);
  EXPECT_EQ(zel::ReplyFor(err).Code(), 404) << err.Text();
  EXPECT_EQ(zel::ReplyFor(err).Mesg(), "CPU'CPU1'的母密钥(1)不存在");
  CPU c;
  // Registration and the master-key check share one transaction, so the refusal must leave no
  // record behind.
  EXPECT_TRUE(IsNotFound(LoadCPU(db(), "CPU1", &c)));

  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "line", &n));
  // Sized before the threads start and not resized afterwards, since each thread writes through a
  // reference to its own element.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::string& k : keys) {
    // `k` is a reference, so capturing it by reference reaches the vector's element and stays
    // valid after the loop moves on.
    threads.emplace_back([&] { EXPECT_FALSE(IssueCpuKey(db(), seal(), "CPU1", now, &k)); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& k : keys) EXPECT_EQ(k, keys[0]);
  ASSERT_FALSE(LoadCPU(db(), "CPU1", &c));
  EXPECT_EQ(c.MKey, 1u);
  EXPECT_EQ(c.Stat, kStockRegistered);
  EXPECT_EQ(c.Batch.size(), 32u);
  EXPECT_EQ(c.Updated, TimeText(now));
  // A snapshot of the whole record. The later request passes a time one hour ahead, so a rewrite
  // would show in `updated`, which has a resolution of one second.
  const std::string first = nlohmann::json(c).dump();

  // A later request answers the same key and leaves the record as it is.
  ASSERT_FALSE(IssueCpuKey(db(), seal(), "CPU1", now + std::chrono::hours(1), &key));
  EXPECT_EQ(key, keys[0]);
  ASSERT_FALSE(LoadCPU(db(), "CPU1", &c));
  EXPECT_EQ(nlohmann::json(c).dump(), first);
  // Another CPU gets another key.
  std::string other;
  ASSERT_FALSE(IssueCpuKey(db(), seal(), "CPU2", now, &other));
  EXPECT_NE(other, key);

  // A disabled master key gives no key material; an R&D CPU (no master key) neither.
  ASSERT_FALSE(EditMasterKey(db(), 1, "", 1));
  err = IssueCpuKey(db(), seal(), "CPU1", now, &key);
  EXPECT_EQ(zel::ReplyFor(err).Code(), 403) << err.Text();
  EXPECT_EQ(zel::ReplyFor(err).Mesg(), "CPU'CPU1'的母密钥(1)已停用");
  // Enabled again, so that the refusal for RD1 below comes from its own record and not from the
  // disabled key.
  ASSERT_FALSE(EditMasterKey(db(), 1, "", 0));
  // The reset stores RD1 with master key 0. As the record exists, IssueCpuKey doesn't register it
  // with master key 1, and number 0 is answered as missing.
  ASSERT_FALSE(ResetCPU(db(), "RD1", now));
  err = IssueCpuKey(db(), seal(), "RD1", now, &key);
  EXPECT_EQ(zel::ReplyFor(err).Code(), 404) << err.Text();
}

TEST_F(KeyStoreTest, ConfirmingAKeyMarksTheCpu) {
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(IsNotFound(ConfirmCPU(db(), "X", now)));
  ASSERT_FALSE(SaveCPU(db(), MakeCPU("X", "S1", kStockRegistered)));
  ASSERT_FALSE(ConfirmCPU(db(), "X", now));
  CPU c;
  ASSERT_FALSE(LoadCPU(db(), "X", &c));
  // The stored state is 1 although the CPU has a board; kStockUsed appears only in listings.
  EXPECT_EQ(c.Stat, kStockConfirmed);
  EXPECT_EQ(c.Updated, TimeText(now));
  // Board and batch must survive: confirming changes only the state and the time.
  EXPECT_EQ(c.UsedBy, "S1");
  EXPECT_EQ(c.Batch, "b");
}

TEST_F(KeyStoreTest, ResetReplacesTheRecordAndItsBoardEntry) {
  ASSERT_FALSE(SaveCPU(db(), MakeCPU("X")));
  ASSERT_FALSE((Relation{"S1", "X"}.Save(db())));
  auto now = std::chrono::system_clock::now();
  ASSERT_FALSE(ResetCPU(db(), "X", now));
  CPU c;
  ASSERT_FALSE(LoadCPU(db(), "X", &c));
  // Compares the whole record, so a batch, board or master key left over from the old one would
  // fail. The initializers follow the member order: ident, mkey, batch, used_by, stat, updated.
  EXPECT_EQ(nlohmann::json(c), nlohmann::json(CPU{"X", 0, "", "", 0, TimeText(now)}));
  // Otherwise S1 would still point at a CPU whose `used_by` is empty.
  EXPECT_EQ(Rel(db(), "S1"), std::nullopt);
  // A new CPU-ID simply appears.
  ASSERT_FALSE(ResetCPU(db(), "N", now));
  ASSERT_FALSE(LoadCPU(db(), "N", &c));
  EXPECT_EQ(c.Stat, kStockRegistered);
}

}  // namespace
}  // namespace keystore
