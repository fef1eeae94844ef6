// The Lambert transfer problem as `norvane.estimation.LambertIOD` and its result
// `LambertSolution`.
#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "twobody/lambert.hpp"

// Poses a two-point transfer problem as a Python object and returns the velocities at both ends as
// a second, smaller one. The problem object only stores its inputs: each can be reassigned, and
// solve reads them all afresh with the interpreter lock released. Departure and arrival are told
// apart by the field they are in, not by their epochs, so exchanging the two states makes the time
// of flight negative and solve refuses it.
NV_PY_CLASS(nv::LambertIOD, "LambertIOD", "estimation") {
  return Class<LambertIOD>(R"(Single-revolution Lambert transfer between two positions.

Finds the two-body trajectory that leaves the first position at its epoch and reaches the
second at its epoch, by the universal variable. Only the positions and epochs of the two states
are read; both positions must be in the same inertial axes (frames are neither compared nor
converted) and the velocities come back in those axes. Nothing is checked at construction.

Attributes:
    state_1 (CartesianState): Departure position and epoch.
    state_2 (CartesianState): Arrival position and epoch.
    mu (float): Central-body gravitational parameter [km^3/s^2].
    prograde (bool): The transfer counter-clockwise about +Z (True) or clockwise (False).
    max_iterations (int): Newton-Raphson iteration budget (0 acts as 1).)")
      .init({"state_1", "state_2", "mu", "prograde", arg("max_iterations", std::uint64_t{100})},
            [](const CartesianState& s1, const CartesianState& s2, double mu, bool prograde,
               std::uint64_t max_iterations) {
              // The order changes here: Python passes prograde before the iteration limit, while
              // the native record takes the limit first. A plain value is returned, with no
              // expected around it, because no input is checked and this step reports no failure.
              return LambertIOD{s1, s2, mu, max_iterations, prograde};
            })
      .field<&LambertIOD::state_1>("state_1", "A copy of the departure state.")
      .field<&LambertIOD::state_2>("state_2", "A copy of the arrival state.")
      .field<&LambertIOD::mu>("mu", "Central-body gravitational parameter [km^3/s^2].", "mu")
      .field<&LambertIOD::prograde>("prograde", "Whether the transfer runs counter-clockwise about +Z.", "prograde")
      .field<&LambertIOD::max_iterations>("max_iterations", "Newton-Raphson iteration budget (0 acts as 1).",
                                          "max_iterations")
      .method<&solve_lambert>("solve", {}, R"(Solve the transfer.

Returns:
    LambertSolution: The velocities at both ends.

Raises:
    ValueError: when the time of flight or mu is not positive, a position is zero, the
        positions are 0 or 180 degrees apart, no single-revolution transfer takes the time of
        flight, or the iteration does not settle within the budget.)",
                              release_gil);
}

// No init is registered, so Python code gets this object from LambertIOD.solve and does not build
// it. Both velocities have getters only, which keeps them together as the answer to one problem.
NV_PY_CLASS(nv::LambertSolution, "LambertSolution", "estimation") {
  return Class<LambertSolution>(R"(The velocities of a Lambert transfer, in the axes of its positions.

Attributes:
    v1 (CartesianVector): Velocity at the departure position [km/s].
    v2 (CartesianVector): Velocity at the arrival position [km/s].)")
      .getter<&LambertSolution::v1>("v1", "Velocity at the departure position [km/s].")
      .getter<&LambertSolution::v2>("v2", "Velocity at the arrival position [km/s].");
}
