/*
 * Refuses tank masses and specific impulses outside their ranges, and builds tanks and thrusters
 * only from values that passed.
 */
#include "propagation/targeting/propulsion_checks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

std::expected<void, Error> check_tank_mass(double mass) {
  // Zero passes, so an empty tank is valid; NaN and the infinities fail.
  if (std::isfinite(mass) && mass >= 0.0) return {};
  return std::unexpected(Error::invalid_argument(
      fmt::format("tank propellant mass {} kg is not finite and non-negative", format_display(mass))));
}

std::expected<void, Error> check_specific_impulse(double isp) {
  // Zero is refused because the mass flow rate divides by this value.
  if (std::isfinite(isp) && isp > 0.0) return {};
  return std::unexpected(Error::invalid_argument(
      fmt::format("thruster specific impulse {} s is not finite and strictly positive", format_display(isp))));
}

std::expected<Tank, Error> make_tank(std::string id, double mass) {
  if (auto usable = check_tank_mass(mass); !usable) return std::unexpected(std::move(usable.error()));
  return Tank{std::move(id), mass};
}

std::expected<Thruster, Error> make_thruster(std::string id, double thrust, double isp) {
  if (auto usable = check_specific_impulse(isp); !usable) return std::unexpected(std::move(usable.error()));
  // Connections start empty and are added through `with_connection`.
  return Thruster{std::move(id), {}, thrust, isp};
}

}  // namespace nv
