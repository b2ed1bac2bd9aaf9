/*
 * Keeps key=value entries in a map, each with a rising number that tells its age, and converts
 * them to and from the text of a tracestate header. Set is the one way in: it trims and checks key
 * and value before it stores them, and AddHeader passes each received entry through it. String
 * sorts by the number, newest first. Set, Get, String and Clear each lock mu_, which is not
 * recursive, so none of them may be called with it held.
 */
#include "zel/state.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "act/format.h"
#include "act/strings.h"

namespace zel {
namespace {

constexpr std::size_t kMaxSimpleKey = 256;
// The longest tenant, the '@' and the longest system make 241 + 1 + 14 = 256 bytes, as long as the
// longest simple key.
constexpr std::size_t kMaxTenantId = 241;
constexpr std::size_t kMaxSystemId = 14;
constexpr std::size_t kMaxValue = 256;

// The code point that starts at s[i] (U+FFFD for a byte that starts no valid UTF-8
// sequence), so a message names the character the caller wrote, not one of its bytes.
std::uint32_t CodePointAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int n;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3, cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  // The last byte needed is s[i + n], so a sequence cut off by the end of the text stops here,
  // before a read past it.
  if (i + n >= s.size()) return 0xFFFD;
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    // Each following byte adds six bits: E4 B8 AD starts with 4, becomes 0x138 and ends as 0x4E2D.
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses values written with more bytes than they need (E0 80 80 gives 0, below 0x800),
  // surrogates, and values past the last code point (F4 90 80 80 gives 0x110000).
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

act::Error CheckKeyPart(std::string_view part, std::string_view name, std::size_t max) {
  if (part.empty() || part.size() > max) {
    return act::Error(act::Sprintf("tracestate: length of '%s' must be between 1 and %d", name,
                                   static_cast<int>(max)));
  }
  if (!IsLowerOrDigit(part[0])) {
    return act::Error("tracestate key must start with a digit or lowercase letter");
  }
  for (std::size_t i = 1; i < part.size(); ++i) {
    const char c = part[i];
    if (IsLowerOrDigit(c) || c == '*' || c == '-' || c == '/' || c == '_') continue;
    // The bytes before `i` were accepted and are therefore ASCII, so `i` is never in the middle of
    // a character.
    return act::Error(
        act::Sprintf("tracestate key contains invalid character 0x%02X", CodePointAt(part, i)));
  }
  return {};
}

act::Error CheckKey(std::string_view key) {
  // Splits at the first '@'; a second one lands in the system part and is refused there.
  const auto at = key.find('@');
  if (at == std::string_view::npos) return CheckKeyPart(key, "simple-key", kMaxSimpleKey);
  if (act::Error err = CheckKeyPart(key.substr(0, at), "tenant-id", kMaxTenantId)) return err;
  return CheckKeyPart(key.substr(at + 1), "system-id", kMaxSystemId);
}

act::Error CheckValue(std::string_view value) {
  if (value.empty() || value.size() > kMaxValue) {
    return act::Error("tracestate: length of value must be between 1 and 256");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Bytes from 0x80 up fail whether char is signed (below ' ') or unsigned (above '~').
    if (c >= ' ' && c <= '~' && c != ',' && c != '=') continue;
    return act::Error(
        act::Sprintf("tracestate value contains invalid character 0x%02X", CodePointAt(value, i)));
  }
  return {};
}

}  // namespace

act::Error TraceState::Set(std::string_view key, std::string_view value) {
  key = act::Trim(key);
  if (act::Error err = CheckKey(key)) return err;
  // Drops blanks only: a trailing tab stays and makes CheckValue refuse the value.
  const auto end = value.find_last_not_of(' ');
  value = end == std::string_view::npos ? std::string_view() : value.substr(0, end + 1);
  if (act::Error err = CheckValue(value)) return err;

  std::lock_guard lock(mu_);
  // Taken after both checks and under the lock, so a refused entry uses no number and no two
  // entries share one.
  const std::uint64_t order = ++max_;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{std::string(value), order});
  } else {
    it->second = Entry{std::string(value), order};
  }
  return {};
}

std::string TraceState::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::string() : it->second.value;
}

std::string TraceState::String() const {
  std::lock_guard lock(mu_);
  // Points into the map, so the lock must be held until the text is built.
  std::vector<const std::pair<const std::string, Entry>*> list;
  list.reserve(entries_.size());
  for (const auto& e : entries_) list.push_back(&e);
  std::sort(list.begin(), list.end(),
            [](auto* a, auto* b) { return a->second.order > b->second.order; });
  std::string text;
  for (const auto* e : list) {
    if (!text.empty()) text += ',';
    text += e->first;
    text += '=';
    text += e->second.value;
  }
  return text;
}

void TraceState::AddHeader(std::string_view header) {
  // Stored last to first, so the header's first entry ends up the newest.
  std::vector<std::string_view> members;
  // With `<=`, an empty header or one ending in a comma yields a last empty member, which is
  // skipped below for want of an '='.
  for (std::size_t pos = 0; pos <= header.size();) {
    auto comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    members.push_back(header.substr(pos, comma - pos));
    pos = comma + 1;
  }
  // For "a=1,a=2" this stores a=2 and then replaces it by a=1. The lock is taken per entry, so
  // other threads may add theirs in between.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    const std::string_view member = act::Trim(*it);
    const auto eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    (void)Set(member.substr(0, eq), member.substr(eq + 1));
  }
}

void TraceState::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  // Numbering can restart because no older entry is left to compare with.
  max_ = 0;
}

}  // namespace zel
