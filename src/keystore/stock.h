// The CPU stock: one record per CPU-ID in bucket "stock", registered by a jig or an
// administrator, confirmed when its key is written, and bound to a board (relation.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"

namespace store {
class DB;
class Tx;
}  // namespace store

namespace keystore {

// Stored states; listings show kStockUsed for a confirmed CPU with a board.
inline constexpr int kStockRegistered = 0;
inline constexpr int kStockConfirmed = 1;
inline constexpr int kStockUsed = 2;

// The label of a listed state; "" for an unknown one.
std::string_view StockLabel(int stat);

struct CPU {
  std::string Ident;       // "ident": the CPU-ID, also the record's key
  std::uint64_t MKey = 0;  // "mkey": number of the CPU's master key; 0 = none
  std::string Batch;       // "batch"
  std::string UsedBy;      // "used_by": serial of the board the CPU is on; "" when free
  int Stat = 0;            // "stat"
  std::string Updated;     // "updated": local time of the last change, TimeText
};
void to_json(nlohmann::json& j, const CPU& c);
void from_json(const nlohmann::json& j, CPU& c);

// Local time as "2024-01-05 09:30:00".
std::string TimeText(std::chrono::system_clock::time_point t);

// A fresh batch text: 16 random bytes as 32 lower-case hexadecimal characters.
std::string NewBatch();

// The record under `ident`, or a not-found error (IsNotFound), also without the bucket.
act::Error LoadCPU(store::Tx& tx, std::string_view ident, CPU* out);
act::Error LoadCPU(store::DB& db, std::string_view ident, CPU* out);
// Puts the record under its Ident, replacing any record there. Needs a write transaction.
void PutCPU(store::Tx& tx, const CPU& cpu);
act::Error SaveCPU(store::DB& db, const CPU& cpu);

// An administrator's fresh record for `ident` (mkey 0, no batch, state 0, `now`), replacing
// any record there. A board the old record was bound to no longer points at the CPU.
act::Error ResetCPU(store::DB& db, std::string_view ident,
                    std::chrono::system_clock::time_point now);

// The key material for CPU `ident` (DeriveCpuKey). A CPU not in stock is registered first
// (master key 1, a fresh batch, state 0, `now`) in the same transaction that reads it, so
// concurrent first requests agree on one batch. A master key that is missing is a 404 reply,
// a disabled one a 403 reply; nothing is stored then.
act::Error IssueCpuKey(store::DB& db, std::string_view seal_key, std::string_view ident,
                       std::chrono::system_clock::time_point now, std::string* key);
// The key material of the CPU bound to board `serial`, read in one transaction so that key
// and batch belong to the same record: the key as IssueCpuKey gives it (nothing is
// registered here) and the CPU's batch. `*bound` is false, with no error, when the board is
// bound to nothing or to a CPU not in stock; master-key refusals as IssueCpuKey.
act::Error BoardKeyMaterial(store::DB& db, std::string_view seal_key, std::string_view serial,
                            bool* bound, std::string* key, std::string* batch);
// Marks the CPU's key as written: state 1, `now`. A CPU not in stock is a not-found error.
act::Error ConfirmCPU(store::DB& db, std::string_view ident,
                      std::chrono::system_clock::time_point now);

// The number of stock keys containing `filter` (both lower-cased); every key when empty.
act::Error CountStock(store::DB& db, std::string_view filter, std::uint64_t* count);
// Up to `limit` records of the matching keys in key order, after skipping `offset` matches.
act::Error LoadStock(store::DB& db, std::string_view filter, std::uint64_t limit,
                     std::uint64_t offset, std::vector<CPU>* out);

}  // namespace keystore
