/*
 * Turns equipment names and numbers into bits and back. Index checks each item against the name
 * table and gives its number, from which Add and HasBit work out word and bit. Covers and Info
 * walk the table, so they pass over bits outside it, while Merge, Encode and Decode work on whole
 * words and carry such bits along.
 */
#include "mfg/caps.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/strings.h"

namespace mfg {

// A name's position gives its number and so its bit: inserting or reordering names would change
// what already encoded text means, so new ones belong at the end.
const std::vector<std::string>& CapabilityNames() {
  static const std::vector<std::string> kNames = {
      "扫码枪",    "蓝牙",     "ERX",       "POE交换机", "频谱仪",    "信号发生器", "屏蔽箱",
      "15vDC电源", "5W衰减器", "20W衰减器", "射频线",    "IPC摄像头", "组网子结点",
  };
  return kNames;
}

nlohmann::json ToJson(const CapInfo& info) { return {{"id", info.id}, {"name", info.name}}; }

namespace {

const std::map<std::string, int, std::less<>>& NumberByName() {
  static const std::map<std::string, int, std::less<>> kByName = [] {
    std::map<std::string, int, std::less<>> m;
    const auto& names = CapabilityNames();
    for (std::size_t i = 0; i < names.size(); ++i) m.emplace(names[i], static_cast<int>(i + 1));
    return m;
  }();
  return kByName;
}

// The capability number of an item (getIdx), raising for anything outside the table.
int Index(const act::Value& item) {
  const auto count = static_cast<std::int64_t>(CapabilityNames().size());
  switch (item.kind()) {
    case act::Value::Kind::kInt:
      if (item.AsInt() >= 1 && item.AsInt() <= count) return static_cast<int>(item.AsInt());
      break;
    case act::Value::Kind::kUint:
      // Compared as unsigned, since a value above the signed range could turn negative in a cast;
      // narrowing to int happens only after the check.
      if (item.AsUint() >= 1 && item.AsUint() <= static_cast<std::uint64_t>(count)) {
        return static_cast<int>(item.AsUint());
      }
      break;
    case act::Value::Kind::kString:
      if (auto it = NumberByName().find(item.AsString()); it != NumberByName().end())
        return it->second;
      break;
    default:
      act::Raise(act::Error(act::Sprintf("capability: expect string or int, given %T", item)));
  }
  // Numbers outside 1 to 13 and unknown names end up here.
  act::Raise(act::Error(act::Sprintf("capability: '%v'未定义", item)));
}

// A word the vector does not hold counts as all clear, so sets of different lengths can be
// compared. Number 13 is word 0, shift 12.
bool HasBit(const std::vector<std::uint64_t>& words, int n) {
  const auto w = static_cast<std::size_t>(n - 1) / 64;
  return w < words.size() && (words[w] >> ((n - 1) % 64) & 1) != 0;
}

}  // namespace

void Capability::Set(std::initializer_list<act::Value> items) {
  // Built aside, so an item that raises leaves the current set as it was.
  Capability fresh;
  for (const auto& item : items) fresh.Add(item);
  *this = std::move(fresh);
}

void Capability::Add(const act::Value& item) {
  const int n = Index(item);
  const auto w = static_cast<std::size_t>(n - 1) / 64;
  if (words_.size() <= w) words_.resize(w + 1);
  // The 64-bit one matters: a plain int could not be shifted by up to 63.
  words_[w] |= std::uint64_t{1} << ((n - 1) % 64);
}

bool Capability::Has(const act::Value& item) const { return HasBit(words_, Index(item)); }

bool Capability::Covers(const Capability& required, std::vector<std::string>* missing) const {
  bool all = true;
  if (missing != nullptr) missing->clear();
  const auto& names = CapabilityNames();
  for (int n = 1; n <= static_cast<int>(names.size()); ++n) {
    if (HasBit(required.words_, n) && !HasBit(words_, n)) {
      // The loop goes on after a gap so that `missing` gets all of them.
      all = false;
      if (missing != nullptr) missing->push_back(names[static_cast<std::size_t>(n - 1)]);
    }
  }
  return all;
}

void Capability::Merge(const Capability& other) {
  if (words_.size() < other.words_.size()) words_.resize(other.words_.size());
  for (std::size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
}

std::vector<CapInfo> Capability::Info() const {
  std::vector<CapInfo> out;
  const auto& names = CapabilityNames();
  for (int n = 1; n <= static_cast<int>(names.size()); ++n) {
    if (HasBit(words_, n)) out.push_back(CapInfo{n, names[static_cast<std::size_t>(n - 1)]});
  }
  return out;
}

std::vector<std::string> Capability::Values() const {
  std::vector<std::string> out;
  for (auto& info : Info()) out.push_back(std::move(info.name));
  return out;
}

std::string Capability::String() const {
  std::string out;
  for (const auto& v : Values()) out += (out.empty() ? "" : ",") + v;
  return out;
}

// Looks at the bits, not the length: a decoded "0" stores one word and still counts as empty.
bool Capability::Empty() const {
  for (auto w : words_) {
    if (w != 0) return false;
  }
  return true;
}

std::string Capability::Encode() const {
  std::string out;
  // Zero words are written too, because a word's position decides which numbers its bits stand
  // for.
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(words_[i]);
  }
  return out;
}

act::Error Capability::Decode(std::string_view text) {
  std::vector<std::uint64_t> words;
  std::size_t from = 0;
  // With <=, empty text still gets one round; its piece is skipped and `from` becomes 1, which
  // ends the loop.
  while (from <= text.size()) {
    std::size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = act::Trim(text.substr(from, comma - from));
    from = comma + 1;
    if (piece.empty()) continue;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec == std::errc::result_out_of_range) {
      return act::Error(act::Sprintf("strconv.ParseUint: parsing %q: value out of range", piece));
    }
    // from_chars stops at the first character it cannot use, so "3x" reads as 3 and is refused
    // here for the rest.
    if (ec != std::errc() || p != piece.data() + piece.size()) {
      return act::Error(act::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", piece));
    }
    words.push_back(v);
  }
  words_ = std::move(words);
  return {};
}

}  // namespace mfg
