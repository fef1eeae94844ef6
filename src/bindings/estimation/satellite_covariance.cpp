/*
 * Moves a satellite's covariance to another epoch and registers that as a Python method. The
 * satellite must hold both a covariance and a Cartesian state, and these are tested first because
 * both optionals are dereferenced in the call to propagate_covariance. The propagation method is
 * then settled, and either the new matrix or the error, converted to a PythonError, goes back to
 * the binding.
 */
#include "bindings/estimation/satellite_covariance.hpp"

#include <optional>

#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/filters/covariance_propagation.hpp"

namespace nv::py {
namespace {

std::expected<CovarianceMatrix, PythonError> covariance_at_epoch(const Satellite& satellite,
                                                                 const ModifiedJulianDate& target,
                                                                 std::optional<PerformancePriority> priority) {
  const auto refuse = [](std::string text) { return std::unexpected(PythonError{PyExc_ValueError, std::move(text)}); };
  if (!satellite.covariance) {
    return refuse(
        fmt::format("Satellite {} has no covariance attached; use with_covariance() to set one", satellite.id));
  }
  // The Cartesian state supplies the epoch the covariance belongs to, so a satellite that has only
  // an element set is refused here as well.
  if (!satellite.cartesian_state) {
    return refuse(fmt::format(
        "Satellite {} has no cartesian_state; covariance propagation needs a known reference state at the source "
        "epoch \u2014 call with_cartesian_state() first",
        satellite.id));
  }
  // An explicit priority wins over the integrator's setting. With None on an integrator set to
  // Balanced, Balanced is used; passing Speed on that same satellite uses Speed for this call and
  // leaves the setting alone.
  const PerformancePriority chosen = priority.value_or(satellite.integrator.settings().performance_priority);
  auto out = propagate_covariance(satellite, *satellite.cartesian_state, *satellite.covariance, target, chosen);
  if (!out) return std::unexpected(PythonError::from(out.error()));
  return std::move(*out);
}

}  // namespace

Class<Satellite>& add_satellite_covariance_members(Class<Satellite>& c) {
  return c.method<&covariance_at_epoch>("covariance_at_epoch", {"target_epoch", arg("priority", none)},
                                        R"(The satellite's covariance moved to another epoch.

The covariance describes the uncertainty of ``cartesian_state`` at that state's epoch. Speed maps
it with the two-body state transition matrix; Balanced flies an unscented set of 13 states through
the satellite's integrator; Precision flies a seeded Monte Carlo of 1000 states. The result keeps
the covariance's type (a Relative covariance comes back in the RIC axes of the propagated state).

Args:
    target_epoch (ModifiedJulianDate): The epoch to move the covariance to.
    priority (PerformancePriority | None): The method; None takes the integrator's priority.

Returns:
    CovarianceMatrix: The covariance at the target epoch.

Raises:
    ValueError: when the satellite has no covariance or no Cartesian state, or the propagation
        fails.)",
                                        interruptible_call);
}

}  // namespace nv::py
