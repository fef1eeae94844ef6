// The closed roster of relative-orbit geometries the RPO planner can occupy around a target.
// Named configurations (safety ellipse, co-elliptic corridor) are parameterisations of these
// four, not members.
#pragma once

#include <array>
#include <expected>
#include <string_view>

#include "enums/enum_traits.hpp"
#include "enums/option_error.hpp"

namespace nv {

#define NV_RELATIVE_ORBIT_FAMILY_MEMBERS(X) \
  X(NMC, "NMC")                             \
  X(FMC, "FMC")                             \
  X(PERCH, "Perch")                         \
  X(DRIFT, "Drift")
NV_DECLARE_ENUM(RelativeOrbitFamily, NV_RELATIVE_ORBIT_FAMILY_MEMBERS)

// Every family in roster order: the one source of "all families".
inline constexpr std::array<RelativeOrbitFamily, 4> ALL_RELATIVE_ORBIT_FAMILIES = {
    RelativeOrbitFamily::NMC, RelativeOrbitFamily::FMC, RelativeOrbitFamily::PERCH, RelativeOrbitFamily::DRIFT};

// Flown ballistically (one insertion impulse, then nothing): every family but FMC.
constexpr bool is_pure_coast(RelativeOrbitFamily family) { return family != RelativeOrbitFamily::FMC; }

// The family a name denotes: the member names and the spelled-out circumnavigation aliases,
// ASCII case-insensitive, nothing trimmed. Otherwise "unknown RelativeOrbitFamily variant: '{}'"
// with the name as given.
std::expected<RelativeOrbitFamily, OptionError> relative_orbit_family_from_string(std::string_view name);

}  // namespace nv
