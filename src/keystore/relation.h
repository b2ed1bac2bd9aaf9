// The binding of boards to CPUs: bucket "rel" maps a board serial to the bare CPU-ID, and the
// CPU record's `used_by` names the board the other way. Both sides change in one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "act/error.h"

namespace store {
class DB;
class Tx;
}  // namespace store

namespace keystore {

struct Relation {
  std::string Serial;  // board serial number
  std::string CpuID;

  // Binds the board to the CPU in one write transaction: the CPU the board held is released
  // (its `used_by` cleared when it still names the board), the board the CPU was on loses its
  // entry, then both sides name each other. A CPU that is not in stock is the error
  // "CPU '<id>'不存在" (IsNotFound); on any error nothing changes.
  act::Error Save(store::DB& db) const;
};

// The CPU-ID bound to the board, or nullopt; in its own read transaction, or in `tx`.
act::Error LookupBoard(store::DB& db, std::string_view serial, std::optional<std::string>* cpuid);
std::optional<std::string> LookupBoard(store::Tx& tx, std::string_view serial);

}  // namespace keystore
