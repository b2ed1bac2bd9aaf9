// Role masks: which rights a user holds. Role bits live in bits 40 to 63 so that an access
// token can carry the login number in the low 40 bits beside them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ident {

class Role {
 public:
  // The bits that carry roles; the low 40 bits carry none.
  static constexpr std::uint64_t kRoleBits = ~((std::uint64_t{1} << 40) - 1);

  constexpr Role() = default;
  constexpr explicit Role(std::uint64_t mask) : mask_(mask) {}

  constexpr std::uint64_t Mask() const { return mask_; }
  // True when the two masks share a role bit.
  constexpr bool Is(Role other) const { return (mask_ & other.mask_ & kRoleBits) != 0; }
  // True when the mask shares a bit with an entry of the role table.
  bool Valid() const;

  friend constexpr bool operator==(Role, Role) = default;

 private:
  std::uint64_t mask_ = 0;
};

// The role index i (1 to 24) is bit 39 + i.
constexpr Role RoleOfIndex(int i) { return Role(std::uint64_t{1} << (39 + i)); }

// The one role this service knows; the access checks ask for it.
inline constexpr Role kAdministrator = RoleOfIndex(1);

struct RoleEntry {
  int idx;
  std::string_view name;
  std::string_view memo;
  Role role;
};

// The fixed role table, by index.
std::span<const RoleEntry> RoleTable();

// The names of the table entries that share a bit with `role`, each in single quotes,
// joined by "或" ("'管理员'").
std::string RoleNames(Role role);

}  // namespace ident
