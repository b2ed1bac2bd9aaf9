/*
 * Keeps the CPU stock as JSON records under their CPU-ID and derives a CPU's key from its record.
 * A stock record and the "rel" bucket point at each other, so a reset removes the board's entry in
 * the same transaction that rewrites the record. Key requests by CPU and by board meet in one
 * helper, which checks the master key's state before deriving. Issuing a key reads first and opens
 * a write transaction only for an unknown CPU.
 */
#include "keystore/stock.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "crypto/crypto.h"
#include "keystore/keys.h"
#include "keystore/relation.h"
#include "store/store.h"
#include "zel/args.h"
#include "zel/record.h"

namespace keystore {

namespace {

// Turns JSON exceptions into an error that names the record. `*out` is assigned only after the
// whole conversion, so a failure leaves it as it was.
act::Error Decode(std::string_view ident, std::string_view value, CPU* out) {
  try {
    *out = nlohmann::json::parse(value).get<CPU>();
  } catch (const nlohmann::json::exception& e) {
    return act::Error(act::Sprintf("stock record '%s': %s", ident, e.what()));
  }
  return {};
}

// Walks the keys that contain `filter` (lower-cased) in key order; `fn` returns false to stop.
void WalkMatches(store::Tx& tx, std::string_view filter,
                 const std::function<bool(std::string_view key, std::string_view value)>& fn) {
  std::optional<store::Bucket> stock = tx.GetBucket(kStockBucket);
  if (!stock) return;
  const std::string needle = zel::LowerText(filter);
  store::Cursor c = stock->NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) {
    // Case is ignored for matching only: "cpu-0" finds "CPU-01", and `fn` still gets the key as
    // stored.
    if (!needle.empty() && zel::LowerText(c.Key()).find(needle) == std::string::npos) continue;
    if (!fn(c.Key(), c.Value())) return;
  }
}

}  // namespace

// Stat comes from stored JSON and may be any integer, so an unknown one gives an empty label.
std::string_view StockLabel(int stat) {
  switch (stat) {
    case kStockRegistered:
      return "入库中";
    case kStockConfirmed:
      return "已入库";
    case kStockUsed:
      return "已使用";
    default:
      return "";
  }
}

void to_json(nlohmann::json& j, const CPU& c) {
  j = nlohmann::json{{"ident", c.Ident},    {"mkey", c.MKey}, {"batch", c.Batch},
                     {"used_by", c.UsedBy}, {"stat", c.Stat}, {"updated", c.Updated}};
}

void from_json(const nlohmann::json& j, CPU& c) {
  // Starting from defaults keeps values of a reused object from surviving where a field is absent
  // or null.
  c = CPU{};
  zel::ReadField(j, "ident", c.Ident);
  if (auto it = j.find("mkey"); it != j.end() && !it->is_null()) {
    // get<std::uint64_t>() would convert other numbers silently, turning -1 into 2^64 - 1, so the
    // type is checked first.
    if (!it->is_number_unsigned()) {
      throw nlohmann::json::type_error::create(302, "mkey is not a uint64", &j);
    }
    c.MKey = it->get<std::uint64_t>();
  }
  zel::ReadField(j, "batch", c.Batch);
  zel::ReadField(j, "used_by", c.UsedBy);
  if (auto it = j.find("stat"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, "stat is not an int", &j);
    }
    c.Stat = it->get<int>();
  }
  zel::ReadField(j, "updated", c.Updated);
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  // Local time of the process, not UTC. The text takes 19 characters and a terminator, well within
  // the buffer.
  std::tm tm{};
  localtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// 16 random bytes give 32 hex digits.
std::string NewBatch() { return crypto::HexEncode(crypto::RandomBytes(16)); }

act::Error LoadCPU(store::Tx& tx, std::string_view ident, CPU* out) {
  std::optional<store::Bucket> stock = tx.GetBucket(kStockBucket);
  std::optional<std::string> value;
  if (stock) value = stock->Get(ident);
  // A missing bucket and a missing record give the same not-found error, which callers tell apart
  // from an undecodable record.
  if (!value) return NotFound("CPU '%s' not found", ident);
  return Decode(ident, *value, out);
}

act::Error LoadCPU(store::DB& db, std::string_view ident, CPU* out) {
  return db.View([&](store::Tx& tx) { return LoadCPU(tx, ident, out); });
}

void PutCPU(store::Tx& tx, const CPU& cpu) {
  // Replaces the whole record, so callers that change one field must load the record first.
  tx.CreateBucketIfNotExists(kStockBucket).Put(cpu.Ident, nlohmann::json(cpu).dump());
}

act::Error SaveCPU(store::DB& db, const CPU& cpu) {
  return db.Update([&](store::Tx& tx) -> act::Error {
    PutCPU(tx, cpu);
    return {};
  });
}

act::Error ResetCPU(store::DB& db, std::string_view ident,
                    std::chrono::system_clock::time_point now) {
  // Nothing is copied from the old record, so its master key number, batch and board are dropped.
  CPU fresh;
  fresh.Ident = ident;
  fresh.Stat = kStockRegistered;
  fresh.Updated = TimeText(now);
  return db.Update([&](store::Tx& tx) -> act::Error {
    CPU old;
    if (act::Error err = LoadCPU(tx, ident, &old); !err && !old.UsedBy.empty()) {
      if (std::optional<store::Bucket> rel = tx.GetBucket(kRelBucket);
          rel && rel->Get(old.UsedBy) == fresh.Ident) {
        rel->Delete(old.UsedBy);
      }
    }
    // An undecodable old record is replaced like any other: that is what a reset is for.
    PutCPU(tx, fresh);
    return {};
  });
}

namespace {

// The key of a CPU read in `tx`: its master key must be there and in use.
act::Error KeyOf(store::Tx& tx, std::string_view seal_key, const CPU& cpu, std::string* key) {
  MasterKey master;
  // A missing master key stays a not-found error but is reworded to name the CPU; other errors
  // pass unchanged.
  if (act::Error err = LoadMasterKey(tx, cpu.MKey, &master)) {
    if (!IsNotFound(err)) return err;
    return NotFound("CPU'%s'的母密钥(%d)不存在", cpu.Ident, cpu.MKey);
  }
  // Disabling a master key thus stops key derivation for every CPU that refers to it, without
  // touching their records.
  if (master.Stat != 0) {
    return act::Refuse(act::Refusal::Kind::kForbidden, "CPU'%s'的母密钥(%d)已停用", cpu.Ident,
                       cpu.MKey);
  }
  return DeriveCpuKey(seal_key, master.Data, cpu.Ident, cpu.Batch, key);
}

}  // namespace

act::Error IssueCpuKey(store::DB& db, std::string_view seal_key, std::string_view ident,
                       std::chrono::system_clock::time_point now, std::string* key) {
  // A known CPU needs no write transaction.
  bool missing = false;
  act::Error err = db.View([&](store::Tx& tx) -> act::Error {
    CPU cpu;
    act::Error err = LoadCPU(tx, ident, &cpu);
    // Taken from the CPU lookup alone: KeyOf also answers not found when the master key is gone,
    // and that must not lead to creating the CPU.
    missing = IsNotFound(err);
    return err ? err : KeyOf(tx, seal_key, cpu, key);
  });
  if (!missing) return err;
  return db.Update([&](store::Tx& tx) -> act::Error {
    CPU cpu;
    // Looked up again because another caller may have added the CPU between the two transactions.
    // Its record is then used, since a second random batch would give a different key.
    act::Error err = LoadCPU(tx, ident, &cpu);
    const bool fresh = IsNotFound(err);
    if (fresh) {
      cpu = CPU();
      cpu.Ident = ident;
      cpu.MKey = 1;
      cpu.Batch = NewBatch();
      cpu.Stat = kStockRegistered;
      cpu.Updated = TimeText(now);
    } else if (err) {
      return err;
    }
    // Derived before the record is written, so a missing or disabled master key 1 leaves no new
    // CPU in stock.
    if (act::Error err = KeyOf(tx, seal_key, cpu, key)) return err;
    if (fresh) PutCPU(tx, cpu);
    return {};
  });
}

act::Error BoardKeyMaterial(store::DB& db, std::string_view seal_key, std::string_view serial,
                            bool* bound, std::string* key, std::string* batch) {
  *bound = false;
  return db.View([&](store::Tx& tx) -> act::Error {
    const std::optional<std::string> cpuid = LookupBoard(tx, serial);
    // No binding is a success with `*bound` false, and so is a binding to a CPU that is not in
    // stock; `*key` and `*batch` then stay untouched.
    if (!cpuid) return {};
    CPU cpu;
    act::Error err = LoadCPU(tx, *cpuid, &cpu);
    if (IsNotFound(err)) return {};
    if (err) return err;
    *bound = true;
    *batch = cpu.Batch;
    // This can still fail with `*bound` already true, so the error has to be checked first.
    return KeyOf(tx, seal_key, cpu, key);
  });
}

act::Error ConfirmCPU(store::DB& db, std::string_view ident,
                      std::chrono::system_clock::time_point now) {
  return db.Update([&](store::Tx& tx) -> act::Error {
    CPU cpu;
    if (act::Error err = LoadCPU(tx, ident, &cpu)) return err;
    cpu.Stat = kStockConfirmed;
    cpu.Updated = TimeText(now);
    PutCPU(tx, cpu);
    return {};
  });
}

act::Error CountStock(store::DB& db, std::string_view filter, std::uint64_t* count) {
  std::uint64_t n = 0;
  act::Error err = db.View([&](store::Tx& tx) -> act::Error {
    if (filter.empty()) {
      // Without a filter the bucket's own count serves, and no walk is needed.
      if (std::optional<store::Bucket> stock = tx.GetBucket(kStockBucket)) n = stock->Count();
      return {};
    }
    WalkMatches(tx, filter, [&](std::string_view, std::string_view) {
      ++n;
      return true;
    });
    return {};
  });
  if (err) return err;
  *count = n;
  return {};
}

act::Error LoadStock(store::DB& db, std::string_view filter, std::uint64_t limit,
                     std::uint64_t offset, std::vector<CPU>* out) {
  std::vector<CPU> list;
  act::Error err = db.View([&](store::Tx& tx) -> act::Error {
    // The callback can only say stop, so a decoding error is carried out of the walk here.
    act::Error failed;
    std::uint64_t skipped = 0;
    // The limit is tested after a record is added, so without this a limit of 0 would return one.
    if (limit == 0) return {};
    WalkMatches(tx, filter, [&](std::string_view key, std::string_view value) {
      // The offset counts matching records, and skipped ones are not decoded, so a damaged one
      // among them does not fail the call.
      if (skipped < offset) {
        ++skipped;
        return true;
      }
      CPU cpu;
      failed = Decode(key, value, &cpu);
      if (failed) return false;
      list.push_back(std::move(cpu));
      // With offset 1 and limit 2 over matches A, B, C, D: A is skipped, B makes the size 1 and
      // goes on, C makes it 2 and stops before D.
      return list.size() < limit;
    });
    return failed;
  });
  if (err) return err;
  *out = std::move(list);
  return {};
}

}  // namespace keystore
