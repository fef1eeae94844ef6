/*
 * Exposes two-body propagation to Python by tying the native state function to its name, its four
 * argument names and its docstring in one method record, which is built on the first request and
 * handed out by pointer afterwards.
 */
#include "bindings/propagation/two_body.hpp"

#include "bindings/core/callable.hpp"
#include "bindings/elements/classes.hpp"
#include "twobody/two_body.hpp"

namespace nv::py {

PyMethodDef* propagate_two_body_def() {
  // C++ initialises a function-local static exactly once, even when two threads make the first
  // call together.
  static PyMethodDef* def =
      function<&propagate_two_body_state>("propagate_two_body", {"state", "dt", "mu", "max_iterations"},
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
    ValueError: when the state has no velocity, ``mu`` is not finite and positive, ``dt`` is
        not finite or moves the epoch past the largest or smallest representable epoch, the
        radius is zero or collapses, or the iteration does not converge.)");
  return def;
}

}  // namespace nv::py
