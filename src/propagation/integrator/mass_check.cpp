/*
 * Guards the forces that divide by mass against an unusable one.
 */
#include "propagation/integrator/mass_check.hpp"

#include <cmath>

#include "core/format.hpp"

namespace nv {

std::expected<void, Error> check_mass_for_forces(const ForceModelSettings& forces, double mass) {
  // Infinity passes the sign test, so isfinite is what stops it; NaN fails both.
  if (!(forces.include_drag || forces.use_srp) || (std::isfinite(mass) && mass > 0.0)) return {};
  return std::unexpected(Error::invalid_argument(
      "mass must be finite and positive where drag or radiation pressure is on, got " + format_display(mass) + " kg"));
}

}  // namespace nv
