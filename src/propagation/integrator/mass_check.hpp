// The mass drag and radiation pressure divide by, checked where a satellite meets those forces.
#pragma once

#include <expected>

#include "core/error.hpp"
#include "propagation/integrator/settings.hpp"

namespace nv {

// A NaN, infinite, zero or negative mass would make drag and radiation pressure vanish, blow up
// or push the wrong way. "mass must be finite and positive where drag or radiation pressure is
// on, got {} kg" (invalid argument) when either is on; any mass passes when both are off.
std::expected<void, Error> check_mass_for_forces(const ForceModelSettings& forces, double mass);

}  // namespace nv
