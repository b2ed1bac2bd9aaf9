// Master keys: the records of bucket "keys", numbered by the bucket's own sequence, and the
// CPU key material derived from them. A master key's bytes are stored sealed under a key
// derived from the installation secret and are opened only to derive a CPU key; they never
// leave the service otherwise and are never logged.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "act/refusal.h"

namespace store {
class DB;
class Tx;
}  // namespace store

namespace keystore {

inline constexpr std::string_view kKeysBucket = "keys";
inline constexpr std::string_view kStockBucket = "stock";
inline constexpr std::string_view kRelBucket = "rel";

inline constexpr std::size_t kMasterKeySize = 32;

// A master key record, stored as JSON under its number (MasterKeyId) in bucket "keys".
struct MasterKey {
  std::string ID;         // "id", left out when empty: the number in decimal, set in listings
  std::string Data;       // "data": the sealed key bytes; "" in listings
  std::string Name;       // "name"
  std::uint8_t Stat = 0;  // "stat": 0 in use, 1 disabled
};
void to_json(nlohmann::json& j, const MasterKey& k);
void from_json(const nlohmann::json& j, MasterKey& k);

// The 8-byte big-endian key of a master key number, so keys sort by number.
std::string MasterKeyId(std::uint64_t number);

// The refusal for a record that is not there, told apart from store failures by IsNotFound.
template <class... A>
act::Error NotFound(std::string tmpl, A&&... args) {
  return act::Refuse(act::Refusal::Kind::kNotFound, std::move(tmpl), std::forward<A>(args)...);
}
inline bool IsNotFound(const act::Error& err) {
  return act::IsRefusal(err, act::Refusal::Kind::kNotFound);
}

// The key that seals master key bytes at rest, derived from the installation secret under a
// label of its own, so that no other key shares it.
std::string MasterKeySealKey(std::string_view secret);

// Makes a master key named `name` (normalised by the display-name rule `un`; a refused name is
// refused as invalid: "母密钥" + the rule) with 32 fresh random bytes, under the next number of the
// bucket's sequence.
act::Error CreateMasterKey(store::DB& db, std::string_view seal_key, std::string_view name,
                           std::uint64_t* number);
// Renames (a non-empty `name`, as given) and/or sets the state (`stat` 0 or 1; other values
// leave it). A missing key is refused as not found: "需编辑的母密钥不存在".
act::Error EditMasterKey(store::DB& db, std::uint64_t number, std::string_view name, int stat);
// The stored record (Data sealed), or a not-found error.
act::Error LoadMasterKey(store::DB& db, std::uint64_t number, MasterKey* out);
act::Error LoadMasterKey(store::Tx& tx, std::uint64_t number, MasterKey* out);
// Every key in number order with ID set and Data blanked; `stat` 0 or 1 keeps only keys in
// that state, any other value keeps all. A missing bucket gives an empty list.
act::Error ListMasterKeys(store::DB& db, int stat, std::vector<MasterKey>* out);

// The key material of a CPU: lower-case hex of HMAC-SHA-256 under the master key's bytes of
// cpuid + ":" + batch. `sealed` is the stored Data; fails when it does not open under
// `seal_key`.
act::Error DeriveCpuKey(std::string_view seal_key, std::string_view sealed, std::string_view cpuid,
                        std::string_view batch, std::string* key);

// The stored (sealed) form of key bytes, and back.
act::Error SealKeyData(std::string_view seal_key, std::string_view plain, std::string* sealed);
act::Error OpenKeyData(std::string_view seal_key, std::string_view sealed, std::string* plain);

}  // namespace keystore
