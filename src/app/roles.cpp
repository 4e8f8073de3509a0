/*
 * Converts between JSON lists of role names and target role numbers through a three-bit mask. The
 * two tables are inverses, so they must change together.
 */
#include "app/roles.h"

namespace tamboril::app {

namespace {

// Mask (bass = 1, drums = 2, other = 4) to target role, and back by role + 1.
constexpr std::array<int, 8> kTargetRoleForMask = {-1, 0, 1, 3, 2, 4, 5, 6};
constexpr std::array<int, 8> kMaskForTargetRole = {0, 1, 2, 4, 3, 5, 6, 7};

}  // namespace

int roleBit(const std::string& name) {
  for (size_t i = 0; i < kRoleNames.size(); ++i) {
    if (name == kRoleNames[i]) return 1 << i;
  }
  return 0;
}

int targetRoleForRoles(const nlohmann::json& roles) {
  int mask = 0;
  if (roles.is_array()) {
    for (const auto& role : roles) {
      if (role.is_string()) mask |= roleBit(role.get<std::string>());
    }
  }
  // roleBit yields only 0, 1, 2 or 4, so the mask stays within 0..7.
  return kTargetRoleForMask[mask];
}

nlohmann::json rolesForTargetRole(int role) {
  nlohmann::json names = nlohmann::json::array();
  if (role < -1 || role > 6) return names;
  // Role 2 reads entry 3, mask 4, which gives ["other"].
  const int mask = kMaskForTargetRole[role + 1];
  for (size_t i = 0; i < kRoleNames.size(); ++i) {
    if (mask & (1 << i)) names.push_back(kRoleNames[i]);
  }
  return names;
}

}  // namespace tamboril::app
