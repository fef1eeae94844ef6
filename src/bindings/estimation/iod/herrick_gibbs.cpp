// The Herrick-Gibbs estimator as `norvane.estimation.HerrickGibbsIOD`.
#include <array>
#include <vector>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "estimation/iod/herrick_gibbs.hpp"

namespace nv::py {
namespace {

std::expected<std::array<CartesianState, 3>, PythonError> three_states(const std::vector<CartesianState>& states) {
  if (states.size() != 3) {
    return std::unexpected(
        PythonError{PyExc_ValueError, fmt::format("HerrickGibbsIOD requires exactly 3 states, got {}", states.size())});
  }
  return std::array<CartesianState, 3>{states[0], states[1], states[2]};
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::HerrickGibbsIOD, "HerrickGibbsIOD", "estimation") {
  return Class<HerrickGibbsIOD>(R"(Herrick-Gibbs IOD from three position states.

Accurate to fourth order in the time steps and suited to closely spaced observations: the
positions must lie within 5 degrees of each other. Only the positions and epochs of the states
are read; the positions are used in the axes they are given and the result is labelled TEME.

Attributes:
    states (list[CartesianState]): The three input states.
    mu (float): Central-body gravitational parameter [km^3/s^2].)")
      .init({"states", "mu"},
            [](const std::vector<CartesianState>& states, double mu) -> std::expected<HerrickGibbsIOD, PythonError> {
              auto three = three_states(states);
              if (!three) return std::unexpected(std::move(three.error()));
              return HerrickGibbsIOD{*three, mu};
            })
      .getter(
          "states",
          [](const HerrickGibbsIOD& h) { return std::vector<CartesianState>(h.states.begin(), h.states.end()); },
          "The three input states supplied at construction.")
      .setter("states",
              [](HerrickGibbsIOD& h, const std::vector<CartesianState>& states) -> std::expected<void, PythonError> {
                auto three = three_states(states);
                if (!three) return std::unexpected(std::move(three.error()));
                h.states = *three;
                return {};
              })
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
