#pragma once
// Instrument roles and the processor's target role. The names "bass",
// "drums" and "other" are bits 0, 1 and 2 of a role mask; the processor
// takes one target role number per mask (-1 for none, 6 for all three).

#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace tamboril::app {

inline constexpr std::array<const char*, 3> kRoleNames = {"bass", "drums", "other"};

// The target role of a list of role names; elements that are not one of the
// three names are skipped, repeats count once. [] gives -1.
int targetRoleForRoles(const nlohmann::json& roles);

// The role names of a target role, in the order bass, drums, other; an empty
// list for roles outside -1..6 (and for -1).
nlohmann::json rolesForTargetRole(int role);

// The bit of a role name, or 0 for anything else.
int roleBit(const std::string& name);

}  // namespace tamboril::app
