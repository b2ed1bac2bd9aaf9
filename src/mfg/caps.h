// Station equipment as a bit set over a fixed table of 13 named capabilities, with a compact
// text form ("3" for capabilities 1 and 2).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "act/value.h"

namespace mfg {

// A capability as the catalogue describes it: {"id": number, "name": text}.
struct CapInfo {
  int id = 0;
  std::string name;

  bool operator==(const CapInfo&) const = default;
};
nlohmann::json ToJson(const CapInfo& info);

// The table, by number from 1: "扫码枪", "蓝牙", "ERX", … "组网子结点". Filled once.
const std::vector<std::string>& CapabilityNames();

// Capability n (from 1) is bit (n-1) % 64 of word (n-1) / 64. An item names a capability by
// number (any integer value) or by name (text); one outside the table raises
// "capability: '<item>'未定义", any other kind of value
// "capability: expect string or int, given <type>". Such items are programming errors.
class Capability {
 public:
  Capability() = default;
  Capability(std::initializer_list<act::Value> items) { Set(items); }

  // Replaces the set by exactly these items.
  void Set(std::initializer_list<act::Value> items);
  void Add(const act::Value& item);
  // False for an item beyond the stored words.
  bool Has(const act::Value& item) const;
  // Whether every capability of `required` is in this set; `missing` (when given) receives
  // the names of those that are not, in number order.
  bool Covers(const Capability& required, std::vector<std::string>* missing = nullptr) const;
  // Adds every capability of `other`.
  void Merge(const Capability& other);

  // The members of the table, in number order.
  std::vector<CapInfo> Info() const;
  std::vector<std::string> Values() const;
  // Values() joined with ",".
  std::string String() const;
  bool Empty() const;

  // The words as unsigned decimal numbers joined with ","; "" for an empty set.
  std::string Encode() const;
  // Reads Encode's form: pieces split at ",", trimmed, empty ones skipped, each an unsigned
  // 64-bit decimal number. A piece that does not read fails with the number reader's error
  // (`strconv.ParseUint: parsing "x": invalid syntax`) and leaves the set unchanged.
  act::Error Decode(std::string_view text);

  const std::vector<std::uint64_t>& words() const { return words_; }
  bool operator==(const Capability&) const = default;

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace mfg
