/*
 * Answers which roles exist and what they are called from one fixed table, so an entry added to
 * kTable reaches all three functions.
 */
#include "ident/role.h"

namespace ident {

namespace {

constexpr RoleEntry kTable[] = {
    {1, "管理员", "管理用户、母密钥和CPU库存", kAdministrator},
};

}  // namespace

bool Role::Valid() const {
  for (const RoleEntry& e : kTable) {
    if (Is(e.role)) return true;
  }
  return false;
}

std::span<const RoleEntry> RoleTable() { return kTable; }

std::string RoleNames(Role role) {
  std::string out;
  for (const RoleEntry& e : kTable) {
    if (!role.Is(e.role)) continue;
    // Two matching entries would read 'a'或'b'; no match gives an empty string.
    if (!out.empty()) out += "或";
    out += "'";
    out += e.name;
    out += "'";
  }
  return out;
}

}  // namespace ident
