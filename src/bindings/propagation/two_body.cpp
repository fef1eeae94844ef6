#include "bindings/propagation/two_body.hpp"

#include <cmath>

#include <fmt/format.h>

#include "bindings/core/callable.hpp"
#include "bindings/elements/classes.hpp"
#include "core/format.hpp"
#include "twobody/two_body.hpp"

namespace nv::py {

PyMethodDef* propagate_two_body_def() {
  static PyMethodDef* def = function(
      "propagate_two_body", {"state", "dt", "mu", "max_iterations"},
      [](const CartesianState& state, double dt, double mu,
         std::uint64_t max_iterations) -> std::expected<CartesianState, Error> {
        if (!state.velocity)
          return std::unexpected(Error::invalid_argument("state must have velocity for two-body propagation"));
        // The solver keeps the interpreter lock and runs up to max_iterations steps; with such a
        // mu it can never converge, so it is refused before the first step.
        if (!(std::isfinite(mu) && mu > 0.0))
          return std::unexpected(Error::invalid_argument(
              fmt::format("mu must be finite and positive; got {} km^3/s^2", format_display(mu))));
        auto moved = propagate_two_body_universal(state.position, *state.velocity, max_iterations, dt, mu);
        if (!moved) return std::unexpected(std::move(moved.error()));
        return CartesianState{state.epoch.add_span(TimeSpan::from_seconds(dt)), moved->position, moved->velocity,
                              std::nullopt, state.reference_frame};
      },
      R"(The state moved by ``dt`` under two-body gravity.

Solves the universal Kepler equation by Newton steps. The frame is kept as it is; no
perturbation is applied.

Args:
    state (CartesianState): The starting state; it must carry a velocity.
    dt (float): Time step, negative goes backwards [s].
    mu (float): Gravitational parameter [km³/s²].
    max_iterations (int): Most Newton steps taken.

Returns:
    CartesianState: The state at the epoch moved by ``dt`` [km, km/s].

Raises:
    ValueError: when the state has no velocity, ``mu`` is not finite and positive, the radius
        is zero or collapses, or the iteration does not converge.)");
  return def;
}

}  // namespace nv::py
