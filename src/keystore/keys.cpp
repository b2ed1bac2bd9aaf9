/*
 * Keeps master keys as JSON records in one bucket, keyed by number, with the key bytes sealed
 * under a key derived from the installation secret. CreateMasterKey generates and seals the bytes,
 * and DeriveCpuKey unseals them just long enough to compute one CPU's key. The same seal key has
 * to be passed to both. Loading, editing and listing work on the sealed form and need no seal key.
 */
#include "keystore/keys.h"

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/codec.h"
#include "crypto/crypto.h"
#include "ident/user.h"
#include "keystore/secret.h"
#include "store/store.h"
#include "zel/record.h"

namespace keystore {

namespace {

// Turns JSON exceptions into an act::Error, so none escapes through a store callback. `*out` is
// assigned only after parsing and conversion succeed.
act::Error Decode(std::string_view value, MasterKey* out) {
  try {
    *out = nlohmann::json::parse(value).get<MasterKey>();
  } catch (const nlohmann::json::exception& e) {
    return act::Error(act::Sprintf("master key record: %s", e.what()));
  }
  return {};
}

}  // namespace

void to_json(nlohmann::json& j, const MasterKey& k) {
  j = nlohmann::json{{"data", k.Data}, {"name", k.Name}, {"stat", k.Stat}};
  // Records written by CreateMasterKey have no ID set and so no "id" field; the number lives in
  // the bucket key alone.
  if (!k.ID.empty()) j["id"] = k.ID;
}

void from_json(const nlohmann::json& j, MasterKey& k) {
  // Starting from a fresh value gives absent fields their defaults instead of what `k` held
  // before.
  k = MasterKey{};
  zel::ReadField(j, "id", k.ID);
  zel::ReadField(j, "data", k.Data);
  zel::ReadField(j, "name", k.Name);
  if (auto it = j.find("stat"); it != j.end() && !it->is_null()) {
    // Checked before the narrowing below, which would turn 256 into 0. Negative numbers and
    // fractions are rejected as well; a missing or null "stat" keeps the default.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 255) {
      throw nlohmann::json::type_error::create(302, "stat is not a uint8", &j);
    }
    k.Stat = it->get<std::uint8_t>();
  }
}

// Eight bytes, highest first, so the bucket's byte order is the numeric order: 258 becomes six
// zero bytes, then 01 02.
std::string MasterKeyId(std::uint64_t number) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i, number >>= 8) key[i] = static_cast<char>(number & 0xff);
  return key;
}

// The label and the length are part of the derivation: changing either gives another key, and
// records sealed before would no longer open.
std::string MasterKeySealKey(std::string_view secret) {
  return DeriveKey(secret, "tazrin master key data", 32);
}

act::Error SealKeyData(std::string_view seal_key, std::string_view plain, std::string* sealed) {
  std::string bytes;
  if (act::Error err = crypto::Seal(seal_key, plain, &bytes)) return err;
  *sealed = act::Base64UrlEncode(bytes);
  return {};
}

// Reverses SealKeyData. Text that is not base64url and data that the key does not open give
// different errors, each wrapping its cause.
act::Error OpenKeyData(std::string_view seal_key, std::string_view sealed, std::string* plain) {
  std::string bytes;
  if (act::Error err = act::Base64UrlDecode(sealed, &bytes)) {
    return act::Error("master key data is not sealed", err);
  }
  if (act::Error err = crypto::Open(seal_key, bytes, plain)) {
    return act::Error("master key data does not open", err);
  }
  return {};
}

act::Error CreateMasterKey(store::DB& db, std::string_view seal_key, std::string_view name,
                           std::uint64_t* number) {
  MasterKey key;
  if (act::Error err = ident::un(name, &key.Name)) {
    return act::Refuse(act::Refusal::Kind::kInvalid, "%s", "母密钥" + err.Text());
  }
  std::string bytes(kMasterKeySize, '\0');
  if (act::Error err = crypto::FillRandom(bytes.data(), kMasterKeySize)) return err;
  act::Error err = SealKeyData(seal_key, bytes, &key.Data);
  // Wiped before the error is looked at, so the plain bytes are cleared whether or not sealing
  // worked.
  crypto::Wipe(bytes);
  if (err) return err;
  const std::string value = nlohmann::json(key).dump();
  // The number is drawn and the record stored in one transaction. `*number` is set before the
  // commit, so it counts only when no error is returned.
  return db.Update([&](store::Tx& tx) -> act::Error {
    store::Bucket keys = tx.CreateBucketIfNotExists(kKeysBucket);
    std::uint64_t n = keys.NextSequence();
    keys.Put(MasterKeyId(n), value);
    *number = n;
    return {};
  });
}

// An empty `name` or a `stat` other than 0 and 1 leaves that field as it is: ("", 1) changes only
// the status, ("x", -1) only the name. The sealed data is written back unchanged.
act::Error EditMasterKey(store::DB& db, std::uint64_t number, std::string_view name, int stat) {
  return db.Update([&](store::Tx& tx) -> act::Error {
    MasterKey key;
    if (act::Error err = LoadMasterKey(tx, number, &key)) {
      if (IsNotFound(err)) return NotFound("需编辑的母密钥不存在");
      return err;
    }
    if (!name.empty()) key.Name = name;
    if (stat == 0 || stat == 1) key.Stat = static_cast<std::uint8_t>(stat);
    // The bucket needs no check, because the load above found the record in this same transaction.
    tx.GetBucket(kKeysBucket)->Put(MasterKeyId(number), nlohmann::json(key).dump());
    return {};
  });
}

act::Error LoadMasterKey(store::Tx& tx, std::uint64_t number, MasterKey* out) {
  std::optional<store::Bucket> keys = tx.GetBucket(kKeysBucket);
  std::optional<std::string> value;
  if (keys) value = keys->Get(MasterKeyId(number));
  // A missing bucket and a missing record give the same not-found error, which callers tell apart
  // from a decoding failure with IsNotFound.
  if (!value) return NotFound("master key %d not found", number);
  return Decode(*value, out);
}

act::Error LoadMasterKey(store::DB& db, std::uint64_t number, MasterKey* out) {
  return db.View([&](store::Tx& tx) { return LoadMasterKey(tx, number, out); });
}

act::Error ListMasterKeys(store::DB& db, int stat, std::vector<MasterKey>* out) {
  std::vector<MasterKey> list;
  act::Error err = db.View([&](store::Tx& tx) -> act::Error {
    std::optional<store::Bucket> keys = tx.GetBucket(kKeysBucket);
    if (!keys) return {};
    return keys->ForEach([&](std::string_view id, std::string_view value) -> act::Error {
      MasterKey key;
      if (act::Error err = Decode(value, &key)) return err;
      // Returning no error skips this record and continues the walk. A `stat` other than 0 and 1
      // selects every key.
      if ((stat == 0 || stat == 1) && key.Stat != stat) return {};
      std::uint64_t number = 0;
      // The inverse of MasterKeyId: bytes 01 02 at the end give 1 * 256 + 2 = 258.
      for (unsigned char c : id) number = number << 8 | c;
      key.ID = std::to_string(number);
      // The list goes out without the sealed data; LoadMasterKey is the way to get it.
      key.Data.clear();
      list.push_back(std::move(key));
      return {};
    });
  });
  // `*out` is replaced only after a complete walk, so one undecodable record leaves the caller's
  // list untouched.
  if (err) return err;
  *out = std::move(list);
  return {};
}

// The result is the HMAC-SHA256 of "cpuid:batch" under the opened master key, as 64 hex digits;
// CPU000000 with batch b signs "CPU000000:b". Changing the message format would change every CPU
// key.
act::Error DeriveCpuKey(std::string_view seal_key, std::string_view sealed, std::string_view cpuid,
                        std::string_view batch, std::string* key) {
  std::string bytes;
  if (act::Error err = OpenKeyData(seal_key, sealed, &bytes)) return err;
  std::string message;
  message.reserve(cpuid.size() + 1 + batch.size());
  message.append(cpuid).append(":").append(batch);
  *key = crypto::HexEncode(crypto::HmacSha256(bytes, message));
  crypto::Wipe(bytes);
  return {};
}

}  // namespace keystore
