// The Herrick-Gibbs estimator as `norvane.estimation.HerrickGibbsIOD`.
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "estimation/iod/herrick_gibbs.hpp"

// Estimates the velocity at the middle of three known positions and gives it to Python as a full
// state. Construction narrows the list to exactly three states and keeps them with mu; solve
// passes both to the native estimator with the interpreter lock released. States and mu can be
// reassigned, and since no result is kept the next solve uses the new values.
NV_PY_CLASS(nv::HerrickGibbsIOD, "HerrickGibbsIOD", "estimation") {
  return Class<HerrickGibbsIOD>(R"(Herrick-Gibbs IOD from three position states.

Accurate to fourth order in the time steps and suited to closely spaced observations: the
positions must lie within 5 degrees of each other. Only the positions and epochs of the states
are read; the positions are used in the axes they are given and the result is labelled TEME.

Attributes:
    states (list[CartesianState]): The three input states.
    mu (float): Central-body gravitational parameter [km^3/s^2].)")
      .init({"states", "mu"},
            [](const std::vector<CartesianState>& states, double mu) -> std::expected<HerrickGibbsIOD, Error> {
              // Only the count is tested here. Three positions 10 degrees apart, beyond the 5
              // degree limit, still make a valid object, and the error comes from solve.
              auto three = exactly_three("HerrickGibbsIOD", "states", states);
              if (!three) return std::unexpected(std::move(three.error()));
              // The states are copied out of the checked array, so the object does not depend on
              // the list it was built from.
              return HerrickGibbsIOD{*three, mu};
            })
      .getter(
          "states",
          [](const HerrickGibbsIOD& h) { return std::vector<CartesianState>(h.states.begin(), h.states.end()); },
          "The three input states supplied at construction.")
      .setter<&HerrickGibbsIOD::set_states>("states")
      .field<&HerrickGibbsIOD::mu>("mu", "Central-body gravitational parameter [km³/s²].", "mu")
      .method(
          "solve", {}, [](const HerrickGibbsIOD& h) { return HerrickGibbsIOD::solve(h.states, h.mu); },
          R"(Runs the Herrick–Gibbs estimator.

Releases the GIL during the solve.

Returns:
    CartesianState: The state at the middle epoch (TEME label, velocity present).

Raises:
    ValueError: when the positions are more than 5 degrees apart, mu is not positive, a
        position is zero, the positions are not coplanar, or two epochs coincide.)",
          release_gil);
}
