#include "keystore/relation.h"

#include "act/act.h"
#include "keystore/keys.h"
#include "keystore/stock.h"
#include "store/store.h"

namespace keystore {

act::Error Relation::Save(store::DB& db) const {
  return db.Update([&](store::Tx& tx) -> act::Error {
    std::optional<store::Bucket> rel = tx.GetBucket(kRelBucket);
    // Release the board.
    if (std::optional<std::string> held = rel ? rel->Get(Serial) : std::nullopt) {
      CPU old;
      if (!held->empty()) {
        act::Error err = LoadCPU(tx, *held, &old);
        if (err && !IsNotFound(err)) return err;
        // Only the board's own binding is undone; a CPU that moved on keeps its new board.
        if (!err && old.UsedBy == Serial) {
          old.UsedBy.clear();
          PutCPU(tx, old);
        }
      }
      rel->Delete(Serial);
    }
    // Bind.
    CPU cpu;
    if (act::Error err = LoadCPU(tx, CpuID, &cpu)) {
      if (IsNotFound(err)) return NotFound("CPU '%s'不存在", CpuID);
      return err;
    }
    store::Bucket bindings = tx.CreateBucketIfNotExists(kRelBucket);
    // The board the CPU was on must not keep pointing at it.
    if (!cpu.UsedBy.empty() && cpu.UsedBy != Serial && bindings.Get(cpu.UsedBy) == CpuID) {
      bindings.Delete(cpu.UsedBy);
    }
    cpu.UsedBy = Serial;
    PutCPU(tx, cpu);
    bindings.Put(Serial, CpuID);
    return {};
  });
}

std::optional<std::string> LookupBoard(store::Tx& tx, std::string_view serial) {
  std::optional<store::Bucket> rel = tx.GetBucket(kRelBucket);
  return rel ? rel->Get(serial) : std::nullopt;
}

act::Error LookupBoard(store::DB& db, std::string_view serial, std::optional<std::string>* cpuid) {
  return db.View([&](store::Tx& tx) -> act::Error {
    *cpuid = LookupBoard(tx, serial);
    return {};
  });
}

}  // namespace keystore
